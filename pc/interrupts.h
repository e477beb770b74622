// The PC's software interrupts and segment registers, as the DOS library's int86x and
// segread gave them, run against an emulated DOS and BIOS: the services a network
// program can use for real are listed in interrupts.cpp and dos_int21.cpp; every other
// interrupt or function returns its registers unchanged with carry set and AX = 1.
#pragma once

#include <cstdint>

namespace platform {

// The registers int86x loads and gives back. CS and SS are not among them: an
// interrupt runs on the server's own code and stack segments.
struct RegisterSet {
  uint16_t ax, bx, cx, dx, si, di;
  uint16_t ds, es;
  bool carry;
};

struct SegmentRegisters {
  uint16_t cs, ds, es, ss;
};

// The error codes the emulated services return in AX with carry set.
enum DosError : uint16_t {
  kDosInvalidFunction = 0x01,
  kDosFileNotFound = 0x02,
  kDosPathNotFound = 0x03,
  kDosAccessDenied = 0x05,
  kDosInvalidDrive = 0x0F,
  kDosRemoveCurrentDirectory = 0x10,
  kDosNotSameDevice = 0x11,
  kDosNoMoreFiles = 0x12,
};

// Issues software interrupt `number` with the registers and leaves the registers as
// the interrupt gave them back. When carry comes back set, errno is set from the
// error code in AL; otherwise errno is what it was before the call.
void Int86x(uint8_t number, RegisterSet& registers);

// The server's own segment registers: fixed values, with DS = ES = SS.
SegmentRegisters SegRead();

// Our own mappings between the host's errno and DOS error codes, both ways.
uint16_t DosErrorFromErrno(int error_number);
int ErrnoFromDosError(uint8_t code);

}  // namespace platform
