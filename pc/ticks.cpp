/*
 * Builds the PC's tick count from two host clocks. The wall clock is read once, on first use, to
 * place the start within the local day; after that the monotonic clock alone moves the count, so
 * resetting the wall clock has no effect. A source set with SetTickSource replaces both for
 * TickCount, but MonotonicNs still reads the host.
 */
#include "pc/ticks.h"

#include <ctime>

namespace platform {
namespace {

constexpr unsigned __int128 kTickRateNumerator = 1193182;      // ticks ...
constexpr unsigned __int128 kTickRateDenominator = 65536000000000ull;  // ... per this many ns

TickSource tick_source = nullptr;

uint64_t NowNanoseconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t NanosecondsToTicks(uint64_t ns) {
  // The product needs 128 bits: a day's 86400000000000 ns times 1193182 is about 1.03e20, beyond
  // uint64_t.
  return static_cast<uint64_t>(ns * kTickRateNumerator / kTickRateDenominator);
}

struct StartPoint {
  uint64_t monotonic_ns;
  uint32_t ticks_at_start;
};

const StartPoint& Start() {
  static const StartPoint start = [] {
    StartPoint point;
    point.monotonic_ns = NowNanoseconds(CLOCK_MONOTONIC);
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    tm local;
    localtime_r(&wall.tv_sec, &local);
    uint64_t since_midnight_ns =
        (static_cast<uint64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1000000000ull +
        static_cast<uint64_t>(wall.tv_nsec);
    // A full day converts to 1573042 ticks, 2 above kTicksPerDay, so the last moments before
    // midnight wrap to 0 to 2.
    point.ticks_at_start = static_cast<uint32_t>(NanosecondsToTicks(since_midnight_ns) % kTicksPerDay);
    return point;
  }();
  return start;
}

// When the real count next changes after now (both on CLOCK_MONOTONIC, now read after
// the start point was taken).
uint64_t NextTickAfter(const StartPoint& start, uint64_t now_ns) {
  const uint64_t next_tick = NanosecondsToTicks(now_ns - start.monotonic_ns) + 1;
  // Rounded up so that converting back reaches next_tick: tick 1 begins at about 54925401.15 ns,
  // and 54925401 would still give 0.
  const uint64_t next_ns =
      static_cast<uint64_t>((next_tick * kTickRateDenominator + kTickRateNumerator - 1) / kTickRateNumerator);
  return start.monotonic_ns + next_ns;
}

}  // namespace

uint32_t TickCount() {
  if (tick_source) return tick_source();
  // Start() comes before the clock is read; on a first call the other order could make the
  // unsigned difference wrap.
  const StartPoint& start = Start();
  uint64_t elapsed = NanosecondsToTicks(NowNanoseconds(CLOCK_MONOTONIC) - start.monotonic_ns);
  return static_cast<uint32_t>(start.ticks_at_start + elapsed);
}

uint64_t MonotonicNs() { return NowNanoseconds(CLOCK_MONOTONIC); }

uint64_t TicksToNanoseconds(uint64_t ticks) {
  return static_cast<uint64_t>(ticks * kTickRateDenominator / kTickRateNumerator);
}

int MillisecondsToNextTick() {
  if (tick_source) return 1;
  const StartPoint& start = Start();
  const uint64_t now_ns = NowNanoseconds(CLOCK_MONOTONIC);
  const uint64_t wait_ms = (NextTickAfter(start, now_ns) - now_ns + 999999) / 1000000;
  return wait_ms < 1 ? 1 : static_cast<int>(wait_ms);
}

void SetTickSource(TickSource source) { tick_source = source; }

}  // namespace platform
