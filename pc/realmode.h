// The PC's real-mode memory: one MiB of bytes kept for the whole run, addressed as
// segment * 16 + offset modulo 2^20. The BIOS data area's tick count at 0040:006C
// follows the live tick count; writes there are ignored.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kRealModeSize = 1u << 20;

// Physical address of segment:offset, wrapped at one MiB as the 8086 did.
inline uint32_t PhysicalAddress(uint16_t segment, uint16_t offset) {
  return (static_cast<uint32_t>(segment) * 16 + offset) % kRealModeSize;
}

// The next byte's address, wrapping from the top of memory to 0.
inline uint32_t NextAddress(uint32_t address) { return (address + 1) % kRealModeSize; }

// Both take any address and use it modulo 2^20.
uint8_t PeekByte(uint32_t address);
void PokeByte(uint32_t address, uint8_t value);

}  // namespace platform
