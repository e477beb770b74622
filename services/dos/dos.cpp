// The MS-DOS extension: the DOS tag and its sub-requests on the emulated PC's memory,
// software interrupts, segment registers and ports.
#include "adapters/ports.h"
#include "adapters/stream.h"
#include "link/link.h"
#include "pc/interrupts.h"
#include "pc/realmode.h"
#include "protocol/handlers.h"
#include "protocol/packet.h"
#include "report/report.h"
#include "wire/fields.h"
#include "wire/tags.h"

namespace {

// ---- Memory blocks ----

using wire::kTagDos;

// A segmented address field (offset in the low half, segment in the high) as a
// physical address. Stepping the offset, with a wrap from 0xFFFF moving the segment on
// by 0x1000, walks consecutive physical addresses modulo one MiB, so the block
// services step the physical address instead.
uint32_t Physical(int32_t address_field) {
  uint32_t address = static_cast<uint32_t>(address_field);
  return platform::PhysicalAddress(static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address));
}

}  // namespace

// Writes only the bytes the request carries, and says how many.
void DosSendBlock(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<kTagDos, wire::kDosSendBlock>(request);
  uint32_t address = Physical(fields.Get<"address">());
  int wanted = static_cast<uint16_t>(fields.Get<"length">());
  constexpr int data = fields.Offset<"data">();
  int carried = request.Length() > data ? request.Length() - data : 0;
  int count = wanted < carried ? wanted : carried;
  for (int i = 0; i < count; ++i, address = platform::NextAddress(address)) {
    platform::PokeByte(address, request.Byte(data + i));
  }
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<kTagDos, wire::kDosSendBlock>(reply).Put<"count">(static_cast<int16_t>(count));
}

// A block too long for one reply keeps its true length, which SendReply refuses;
// only the bytes that fit the reply are read.
void DosReceiveBlock(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<kTagDos, wire::kDosReceiveBlock>(request);
  uint32_t address = Physical(fields.Get<"address">());
  int length = static_cast<uint16_t>(fields.Get<"length">());
  auto reply_fields = wire::ReplyFieldsOf<kTagDos, wire::kDosReceiveBlock>(reply);
  uint8_t block[reply_fields.Room<"data">()];
  int fitting = length < reply_fields.Room<"data">() ? length : reply_fields.Room<"data">();
  for (int i = 0; i < fitting; ++i, address = platform::NextAddress(address)) block[i] = platform::PeekByte(address);
  reply.Result(kResultSuccess);
  reply_fields.Put<"data">(block, length);
}

// ---- Interrupts and registers ----

// Registers travel as INT32s whose upper halves are ignored coming in and 0 going out.
void DosCallInterrupt(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<kTagDos, wire::kDosCallInterrupt>(request);
  uint8_t number = static_cast<uint8_t>(fields.Get<"interrupt">());
  platform::RegisterSet registers{};
  registers.ax = static_cast<uint16_t>(fields.Get<"ax">());
  registers.bx = static_cast<uint16_t>(fields.Get<"bx">());
  registers.cx = static_cast<uint16_t>(fields.Get<"cx">());
  registers.dx = static_cast<uint16_t>(fields.Get<"dx">());
  registers.di = static_cast<uint16_t>(fields.Get<"di">());
  registers.si = static_cast<uint16_t>(fields.Get<"si">());
  uint16_t cs = static_cast<uint16_t>(fields.Get<"cs">());
  registers.ds = static_cast<uint16_t>(fields.Get<"ds">());
  registers.es = static_cast<uint16_t>(fields.Get<"es">());
  uint16_t ss = static_cast<uint16_t>(fields.Get<"ss">());
  platform::Int86x(number, registers);
  // The interrupt's own error comes back in AL with carry set; the program reads it
  // with SP.ERROR as the host's.
  if (registers.carry) reply.HostRefused(platform::ErrnoFromDosError(static_cast<uint8_t>(registers.ax)));
  reply.Result(kResultSuccess);
  auto reply_fields = wire::ReplyFieldsOf<kTagDos, wire::kDosCallInterrupt>(reply);
  reply_fields.Put<"carry">(registers.carry ? 1 : 0);
  reply_fields.Put<"ax">(registers.ax);
  reply_fields.Put<"bx">(registers.bx);
  reply_fields.Put<"cx">(registers.cx);
  reply_fields.Put<"dx">(registers.dx);
  reply_fields.Put<"di">(registers.di);
  reply_fields.Put<"si">(registers.si);
  reply_fields.Put<"cs">(cs);
  reply_fields.Put<"ds">(registers.ds);
  reply_fields.Put<"es">(registers.es);
  reply_fields.Put<"ss">(ss);
}

void DosReadRegisters(const Request&, Reply& reply) {
  platform::SegmentRegisters segments = platform::SegRead();
  reply.Result(kResultSuccess);
  auto reply_fields = wire::ReplyFieldsOf<kTagDos, wire::kDosReadRegisters>(reply);
  reply_fields.Put<"cs">(segments.cs);
  reply_fields.Put<"ds">(segments.ds);
  reply_fields.Put<"es">(segments.es);
  reply_fields.Put<"ss">(segments.ss);
}

// ---- Ports ----

namespace {

// A stream link is not on the port bus, yet the program may still look at the link's
// own registers, where its virtual adapter sits. They answer from the stream's state:
// the status registers and the error flag, after taking in what has come, and the
// reset and analyse lines. The data registers read and write as the empty bus does:
// only the serve loop takes and puts the link's bytes, so that a port request can
// never eat into a request or put a byte into a reply.
uint16_t RegisterOffset(uint16_t port) { return static_cast<uint16_t>(port - kDefaultPortBase); }

// The open stream when the port is one of its registers, else nullptr.
platform::LinkStream* StreamAt(uint16_t port) {
  platform::LinkStream* stream = OpenStream();
  return stream && RegisterOffset(port) < platform::kRegisterSpan ? stream : nullptr;
}

uint8_t ReadStreamPort(platform::LinkStream& stream, uint16_t offset) {
  switch (offset) {
    case platform::kInputStatus:
      if (!stream.InputReady()) stream.Refresh();
      return stream.InputReady() ? 1 : 0;
    case platform::kOutputStatus:
      if (!stream.OutputReady()) stream.Refresh();
      return stream.OutputReady() ? 1 : 0;
    case platform::kResetError:
      return stream.ErrorRaised() ? 0xFE : 0xFF;  // bit 0 reads 0 while the flag is raised
    default:
      return 0xFF;
  }
}

void WriteStreamPort(platform::LinkStream& stream, uint16_t offset, uint8_t value) {
  if (offset == platform::kResetError) stream.SetLine(platform::kLineReset, value & 1);
  if (offset == platform::kAnalyse) stream.SetLine(platform::kLineAnalyse, value & 1);
}

}  // namespace

void DosPortWrite(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<kTagDos, wire::kDosPortWrite>(request);
  const uint16_t port = static_cast<uint16_t>(fields.Get<"port">());
  if (platform::LinkStream* stream = StreamAt(port)) {
    WriteStreamPort(*stream, RegisterOffset(port), fields.Get<"value">());
  } else {
    platform::PortOut(port, fields.Get<"value">());
  }
  reply.Result(kResultSuccess);
}

void DosPortRead(const Request& request, Reply& reply) {
  const uint16_t port = static_cast<uint16_t>(wire::FieldsOf<kTagDos, wire::kDosPortRead>(request).Get<"port">());
  platform::LinkStream* stream = StreamAt(port);
  const uint8_t value = stream ? ReadStreamPort(*stream, RegisterOffset(port)) : platform::PortIn(port);
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<kTagDos, wire::kDosPortRead>(reply).Put<"value">(value);
}
