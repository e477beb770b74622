// The MS-DOS extension: the DOS tag and its sub-requests on the emulated PC's memory,
// software interrupts, segment registers and ports.
#include <cstdio>

#include "adapters/ports.h"
#include "common/common.h"
#include "pc/interrupts.h"
#include "pc/realmode.h"
#include "protocol/handlers.h"
#include "protocol/packet.h"
#include "wire/requests.h"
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
uint32_t AddressAt(int offset) {
  uint32_t address = static_cast<uint32_t>(GetInt32(offset));
  return platform::PhysicalAddress(static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address));
}

// Writes only the bytes the request carries, and says how many.
void DosSendBlock() {
  uint32_t address = AddressAt(2);
  int wanted = static_cast<uint16_t>(GetInt16(6));
  int carried = RequestLength > kSendDataOffset ? RequestLength - kSendDataOffset : 0;
  int count = wanted < carried ? wanted : carried;
  for (int i = 0; i < count; ++i, address = platform::NextAddress(address)) {
    platform::PokeByte(address, GetByte(kSendDataOffset + i));
  }
  PutByte(0, kResultSuccess);
  PutInt16(1, static_cast<int16_t>(count));
  SetReplyLength(3);
}

// A block too long for one reply keeps its true length, which SendReply refuses;
// only the bytes that fit the buffer are read.
void DosReceiveBlock() {
  uint32_t address = AddressAt(2);
  int length = static_cast<uint16_t>(GetInt16(6));
  int fitting = length < kMaxBodyLength - kReceiveDataOffset ? length : kMaxBodyLength - kReceiveDataOffset;
  PutByte(0, kResultSuccess);
  PutInt16(1, static_cast<int16_t>(length));
  for (int i = 0; i < fitting; ++i, address = platform::NextAddress(address)) {
    PutByte(kReceiveDataOffset + i, platform::PeekByte(address));
  }
  SetReplyLength(kReceiveDataOffset + length);
}

// ---- Interrupts and registers ----

// Registers travel as INT32s whose upper halves are ignored coming in and 0 going out.
uint16_t GetRegister(int offset) { return static_cast<uint16_t>(GetInt32(offset)); }
void PutRegister(int offset, uint16_t value) { PutInt32(offset, value); }

void DosCallInterrupt() {
  uint8_t number = static_cast<uint8_t>(GetInt16(2));
  platform::RegisterSet registers{};
  registers.ax = GetRegister(4);
  registers.bx = GetRegister(8);
  registers.cx = GetRegister(12);
  registers.dx = GetRegister(16);
  registers.di = GetRegister(20);
  registers.si = GetRegister(24);
  uint16_t cs = GetRegister(28);
  registers.ds = GetRegister(32);
  registers.es = GetRegister(36);
  uint16_t ss = GetRegister(40);
  platform::Int86x(number, registers);
  PutByte(0, kResultSuccess);
  PutByte(1, registers.carry ? 1 : 0);
  const uint16_t after[] = {registers.ax, registers.bx, registers.cx, registers.dx, registers.di,
                            registers.si, cs,           registers.ds, registers.es, ss};
  for (int i = 0; i < 10; ++i) PutRegister(2 + 4 * i, after[i]);
  SetReplyLength(42);
}

void DosReadRegisters() {
  platform::SegmentRegisters segments = platform::SegRead();
  PutByte(0, kResultSuccess);
  PutRegister(1, segments.cs);
  PutRegister(5, segments.ds);
  PutRegister(9, segments.es);
  PutRegister(13, segments.ss);
  SetReplyLength(17);
}

// ---- Ports ----

void DosPortWrite() {
  platform::PortOut(static_cast<uint16_t>(GetInt16(2)), GetByte(4));
  ReplyResult(kResultSuccess);
}

void DosPortRead() {
  uint8_t value = platform::PortIn(static_cast<uint16_t>(GetInt16(2)));
  PutByte(0, kResultSuccess);
  PutByte(1, value);
  SetReplyLength(2);
}

// ---- Dispatch ----

void DosUnknown() {
  if (Verbose) std::printf("[Encountered unknown msdos command tag (%d)]\n", GetByte(1));
  std::fflush(stdout);
  ReplyResult(kResultUnknown);
}

struct SubTagRow {
  uint8_t sub_tag;
  const char* name;  // from the request's description
  Handler handler;
};

constexpr SubTagRow Row(uint8_t sub_tag, Handler handler) {
  // A sub-tag without a description fails to compile here: the index is -1.
  return {sub_tag, wire::kRequestDescriptions[wire::DescriptionIndex(wire::kTagDos, sub_tag)].name, handler};
}

constexpr SubTagRow kSubTagRows[] = {
    Row(wire::kDosSendBlock, DosSendBlock),
    Row(wire::kDosReceiveBlock, DosReceiveBlock),
    Row(wire::kDosCallInterrupt, DosCallInterrupt),
    Row(wire::kDosReadRegisters, DosReadRegisters),
    Row(wire::kDosPortWrite, DosPortWrite),
    Row(wire::kDosPortRead, DosPortRead),
};

}  // namespace

// Each service's own trace item follows the extension's (the serve loop's), before
// the service runs.
void SpDos() {
  uint8_t sub_tag = GetByte(1);
  for (const SubTagRow& row : kSubTagRows) {
    if (row.sub_tag != sub_tag) continue;
    TraceItem("%s", row.name);
    return row.handler();
  }
  DosUnknown();
}
