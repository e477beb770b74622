#include "pc/interrupts.h"

#include <cerrno>
#include <cstdio>
#include <span>

#include "os/syscalls.h"
#include "pc/interrupt_services.h"
#include "pc/ticks.h"
#include "wire/fd.h"
#include "wire/fd.h"

namespace platform {
namespace {

using namespace services;

// Values of our choosing for a small-model program whose data and stack share one
// segment. Both lie well above the BIOS data area, so a program that uses DS:0 as
// scratch memory does not land on the tick count.
constexpr uint16_t kServerCodeSegment = 0x0C5A;
constexpr uint16_t kServerDataSegment = 0x1D3E;

// INT 10h: only teletype output.
void VideoService(RegisterSet& registers) {
  if (HighByte(registers.ax) != 0x0E) return Fail(registers, kDosInvalidFunction);
  uint8_t character = LowByte(registers.ax);
  WriteOutput(&character, 1);
  Succeed(registers);
}

// INT 1Ah: only the tick count. AL (the midnight flag) is always 0: the count itself
// wraps at midnight.
void TimeService(RegisterSet& registers) {
  if (HighByte(registers.ax) != 0x00) return Fail(registers, kDosInvalidFunction);
  uint32_t ticks = TicksSinceMidnight();
  registers.cx = static_cast<uint16_t>(ticks >> 16);
  registers.dx = static_cast<uint16_t>(ticks);
  registers.ax = Word(HighByte(registers.ax), 0);
  Succeed(registers);
}

constexpr ServiceRow kInterrupts[] = {
    {0x10, VideoService},
    {0x1A, TimeService},
    {0x21, DosFunction},
};

struct ErrnoRow {
  int error_number;
  uint16_t code;
};

// Host failures in DOS terms. ENOENT is "file not found"; the directory services
// turn it into "path not found" themselves.
constexpr ErrnoRow kErrnoToDos[] = {
    {ENOENT, kDosFileNotFound},    {ENOTDIR, kDosPathNotFound},   {ENAMETOOLONG, kDosPathNotFound},
    {ELOOP, kDosPathNotFound},     {EACCES, kDosAccessDenied},    {EPERM, kDosAccessDenied},
    {EEXIST, kDosAccessDenied},    {ENOTEMPTY, kDosAccessDenied}, {EISDIR, kDosAccessDenied},
    {EROFS, kDosAccessDenied},     {ENODEV, kDosInvalidDrive},    {EBUSY, kDosRemoveCurrentDirectory},
    {EXDEV, kDosNotSameDevice},
};

struct DosRow {
  uint8_t code;
  int error_number;
};

constexpr DosRow kDosToErrno[] = {
    {kDosInvalidFunction, EINVAL}, {kDosFileNotFound, ENOENT},        {kDosPathNotFound, ENOENT},
    {kDosAccessDenied, EACCES},    {kDosInvalidDrive, ENODEV},        {kDosRemoveCurrentDirectory, EBUSY},
    {kDosNotSameDevice, EXDEV},    {kDosNoMoreFiles, ENOENT},
};

}  // namespace

namespace services {

void RunService(std::span<const ServiceRow> rows, uint8_t number, RegisterSet& registers) {
  for (const ServiceRow& row : rows) {
    if (row.number == number) return row.service(registers);
  }
  Fail(registers, kDosInvalidFunction);
}

void WriteOutput(const uint8_t* bytes, int count) {
  Fwrite(bytes, 1, static_cast<size_t>(count), stdout);
  Fflush(stdout);
}

}  // namespace services

void Int86x(uint8_t number, RegisterSet& registers) {
  {
    // Host calls made by a service leave no errno behind: only the carry result of
    // the interrupt sets it, on purpose.
    wire::ErrnoKeeper keeper;
    RunService(kInterrupts, number, registers);
  }
  if (registers.carry) errno = ErrnoFromDosError(LowByte(registers.ax));
}

SegmentRegisters SegRead() {
  return SegmentRegisters{kServerCodeSegment, kServerDataSegment, kServerDataSegment, kServerDataSegment};
}

// Any failure the table does not name is refused access, the code DOS gave most
// failures it had no better word for.
uint16_t DosErrorFromErrno(int error_number) {
  for (const ErrnoRow& row : kErrnoToDos) {
    if (row.error_number == error_number) return row.code;
  }
  return kDosAccessDenied;
}

int ErrnoFromDosError(uint8_t code) {
  for (const DosRow& row : kDosToErrno) {
    if (row.code == code) return row.error_number;
  }
  return EINVAL;
}

}  // namespace platform
