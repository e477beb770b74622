// The check of a boot file's bytes that a recording states and the simulator tests
// before it plays the recording: 32-bit FNV-1a, small and the same on both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

inline constexpr uint32_t kBootCheckStart = 2166136261u;

constexpr uint32_t BootCheckStep(uint32_t check, uint8_t byte) { return (check ^ byte) * 16777619u; }

constexpr uint32_t BootCheck(const uint8_t* bytes, size_t length) {
  uint32_t check = kBootCheckStart;
  for (size_t k = 0; k < length; ++k) check = BootCheckStep(check, bytes[k]);
  return check;
}

}  // namespace wire
