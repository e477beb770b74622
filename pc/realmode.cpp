#include "pc/realmode.h"

#include <array>

#include "pc/ticks.h"

namespace platform {
namespace {

// 0040:006C, the BIOS's count of ticks since midnight, least significant byte first.
constexpr uint32_t kTickCountAddress = 0x46C;
constexpr uint32_t kTickCountSize = 4;

std::array<uint8_t, kRealModeSize> memory{};

bool InTickCount(uint32_t address) {
  return address >= kTickCountAddress && address < kTickCountAddress + kTickCountSize;
}

}  // namespace

uint8_t PeekByte(uint32_t address) {
  address %= kRealModeSize;
  if (InTickCount(address)) {
    return static_cast<uint8_t>(TicksSinceMidnight() >> (8 * (address - kTickCountAddress)));
  }
  return memory[address];
}

void PokeByte(uint32_t address, uint8_t value) {
  address %= kRealModeSize;
  if (!InTickCount(address)) memory[address] = value;
}

}  // namespace platform
