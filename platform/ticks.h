// The BIOS tick count: ticks since local midnight at start-up plus the ticks elapsed
// since on the monotonic clock, 1193182 / 65536 (about 18.2) a second.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kTicksPerDay = 0x1800B0;

// The full count since midnight, wrapping at kTicksPerDay (INT 1Ah).
uint32_t TicksSinceMidnight();
// The word at 0040:006C: the low 16 bits of the count.
inline uint16_t BiosTickWord() { return static_cast<uint16_t>(TicksSinceMidnight()); }
// Milliseconds until the count next changes (at least 1).
int MillisecondsToNextTick();

// Tests replace the clock; nullptr restores it.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);

}  // namespace platform
