// Shared by the emulated interrupt services; not for callers of Int86x.
#pragma once

#include <cstdint>
#include <span>

#include "pc/interrupts.h"

namespace platform::services {

inline uint8_t HighByte(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
inline uint8_t LowByte(uint16_t word) { return static_cast<uint8_t>(word); }
inline uint16_t Word(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }

inline void Succeed(RegisterSet& registers) { registers.carry = false; }
inline void Fail(RegisterSet& registers, uint16_t code) {
  registers.carry = true;
  registers.ax = code;
}

// A table row: the interrupt or function number and the service that runs it.
struct ServiceRow {
  uint8_t number;
  void (*service)(RegisterSet&);
};

// The service of number's row; a number without a row fails as an unknown function.
void RunService(std::span<const ServiceRow> rows, uint8_t number, RegisterSet& registers);

// Writes bytes to standard output and flushes, so they keep their place among the
// trace items.
void WriteOutput(const uint8_t* bytes, int count);

// INT 21h, dispatched on AH.
void DosFunction(RegisterSet& registers);

}  // namespace platform::services
