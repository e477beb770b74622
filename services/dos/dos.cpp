// The MS-DOS extension: the DOS tag and its sub-requests on the emulated PC's memory,
// software interrupts, segment registers and ports.
#include "adapters/ports.h"
#include "pc/interrupts.h"
#include "pc/realmode.h"
#include "protocol/handlers.h"
#include "protocol/packet.h"
#include "report/report.h"
#include "wire/tags.h"

namespace {

// ---- Memory blocks ----

// Block data starts here in a DOS.SENDBLOCK request and in a DOS.RECEIVEBLOCK reply.
constexpr int kSendDataOffset = 8;
constexpr int kReceiveDataOffset = 3;

// The segmented address at offset (offset in the low half, segment in the high)
// as a physical address. Stepping the offset, with a wrap from 0xFFFF moving the
// segment on by 0x1000, walks consecutive physical addresses modulo one MiB, so the
// block services step the physical address instead.
uint32_t AddressAt(const Request& request, int offset) {
  uint32_t address = static_cast<uint32_t>(request.Int32(offset));
  return platform::PhysicalAddress(static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address));
}

}  // namespace

// Writes only the bytes the request carries, and says how many.
void DosSendBlock(const Request& request, Reply& reply) {
  uint32_t address = AddressAt(request, 2);
  int wanted = static_cast<uint16_t>(request.Int16(6));
  int carried = request.Length() > kSendDataOffset ? request.Length() - kSendDataOffset : 0;
  int count = wanted < carried ? wanted : carried;
  for (int i = 0; i < count; ++i, address = platform::NextAddress(address)) {
    platform::PokeByte(address, request.Byte(kSendDataOffset + i));
  }
  reply.Byte(0, kResultSuccess);
  reply.Int16(1, static_cast<int16_t>(count));
  reply.Length(3);
}

// A block too long for one reply keeps its true length, which SendReply refuses;
// only the bytes that fit the buffer are read.
void DosReceiveBlock(const Request& request, Reply& reply) {
  uint32_t address = AddressAt(request, 2);
  int length = static_cast<uint16_t>(request.Int16(6));
  int fitting = length < kMaxBodyLength - kReceiveDataOffset ? length : kMaxBodyLength - kReceiveDataOffset;
  reply.Byte(0, kResultSuccess);
  reply.Int16(1, static_cast<int16_t>(length));
  for (int i = 0; i < fitting; ++i, address = platform::NextAddress(address)) {
    reply.Byte(kReceiveDataOffset + i, platform::PeekByte(address));
  }
  reply.Length(kReceiveDataOffset + length);
}

// ---- Interrupts and registers ----

namespace {

// Registers travel as INT32s whose upper halves are ignored coming in and 0 going out.
uint16_t GetRegister(const Request& request, int offset) { return static_cast<uint16_t>(request.Int32(offset)); }
void PutRegister(Reply& reply, int offset, uint16_t value) { reply.Int32(offset, value); }

}  // namespace

void DosCallInterrupt(const Request& request, Reply& reply) {
  uint8_t number = static_cast<uint8_t>(request.Int16(2));
  platform::RegisterSet registers{};
  registers.ax = GetRegister(request, 4);
  registers.bx = GetRegister(request, 8);
  registers.cx = GetRegister(request, 12);
  registers.dx = GetRegister(request, 16);
  registers.di = GetRegister(request, 20);
  registers.si = GetRegister(request, 24);
  uint16_t cs = GetRegister(request, 28);
  registers.ds = GetRegister(request, 32);
  registers.es = GetRegister(request, 36);
  uint16_t ss = GetRegister(request, 40);
  platform::Int86x(number, registers);
  // The interrupt's own error comes back in AL with carry set; the program reads it
  // with SP.ERROR as the host's.
  if (registers.carry) reply.HostRefused(platform::ErrnoFromDosError(static_cast<uint8_t>(registers.ax)));
  reply.Byte(0, kResultSuccess);
  reply.Byte(1, registers.carry ? 1 : 0);
  const uint16_t after[] = {registers.ax, registers.bx, registers.cx, registers.dx, registers.di,
                            registers.si, cs,           registers.ds, registers.es, ss};
  for (int i = 0; i < 10; ++i) PutRegister(reply, 2 + 4 * i, after[i]);
  reply.Length(42);
}

void DosReadRegisters(const Request&, Reply& reply) {
  platform::SegmentRegisters segments = platform::SegRead();
  reply.Byte(0, kResultSuccess);
  PutRegister(reply, 1, segments.cs);
  PutRegister(reply, 5, segments.ds);
  PutRegister(reply, 9, segments.es);
  PutRegister(reply, 13, segments.ss);
  reply.Length(17);
}

// ---- Ports ----

void DosPortWrite(const Request& request, Reply& reply) {
  platform::PortOut(static_cast<uint16_t>(request.Int16(2)), request.Byte(4));
  reply.Result(kResultSuccess);
}

void DosPortRead(const Request& request, Reply& reply) {
  uint8_t value = platform::PortIn(static_cast<uint16_t>(request.Int16(2)));
  reply.Byte(0, kResultSuccess);
  reply.Byte(1, value);
  reply.Length(2);
}
