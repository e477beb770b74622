// The BIOS tick count: ticks since local midnight at start-up plus the ticks elapsed
// since on the monotonic clock, 1193182 / 65536 (about 18.2) a second.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kTicksPerDay = 0x1800B0;

// Ticks since the local midnight before start-up; it never goes back, so the link's
// time-outs see no jump when a run passes midnight.
uint32_t TickCount();
// The full count since the last midnight, wrapping at kTicksPerDay (INT 1Ah).
inline uint32_t TicksSinceMidnight() { return TickCount() % kTicksPerDay; }
// The BIOS tick word the link time-outs run on: the low 16 bits of the count.
inline uint16_t BiosTickWord() { return static_cast<uint16_t>(TickCount()); }
// How long that many ticks last, 65536 / 1193182 s each, in nanoseconds.
uint64_t TicksToNanoseconds(uint64_t ticks);
// Milliseconds until the count next changes (at least 1).
int MillisecondsToNextTick();
// Now, in nanoseconds on CLOCK_MONOTONIC, the clock the count runs on and the one a
// stream link's deadlines are instants of.
uint64_t MonotonicNs();

// Tests replace the clock (the source gives TickCount); nullptr restores it.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);

}  // namespace platform
