// The MS-DOS extension through the link: the real torvane serving a corvanode side
// that uses the emulated PC's memory, interrupts, registers and ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanode/client.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::BodyReader;
using corvanode::Bytes;
using e2e::Outcome;
using e2e::Torvane;

Body Dos(uint8_t sub_tag) { return Body().Byte(wire::kTagDos).Byte(sub_tag); }

Body SendBlock(uint16_t segment, uint16_t offset, const Bytes& data) {
  return Dos(0)
      .Int16(static_cast<int16_t>(offset))
      .Int16(static_cast<int16_t>(segment))
      .Int16(static_cast<int16_t>(data.size()))
      .Raw(data);
}

Body ReceiveBlock(uint16_t segment, uint16_t offset, uint16_t length) {
  return Dos(1).Int16(static_cast<int16_t>(offset)).Int16(static_cast<int16_t>(segment)).Int16(static_cast<int16_t>(length));
}

Body PortRead(uint16_t port) { return Dos(5).Int16(static_cast<int16_t>(port)); }
Body PortWrite(uint16_t port, uint8_t value) { return Dos(4).Int16(static_cast<int16_t>(port)).Byte(value); }

// AX BX CX DX DI SI CS DS ES SS, in the order the request carries them.
struct Registers {
  uint32_t ax = 0, bx = 0, cx = 0, dx = 0, di = 0, si = 0, cs = 0, ds = 0, es = 0, ss = 0;
};

Body CallInterrupt(uint16_t number, const Registers& r) {
  Body body = Dos(2).Int16(static_cast<int16_t>(number));
  for (uint32_t value : {r.ax, r.bx, r.cx, r.dx, r.di, r.si, r.cs, r.ds, r.es, r.ss}) {
    body.Int32(static_cast<int32_t>(value));
  }
  return body;
}

struct InterruptReply {
  uint8_t result = 0xEE;
  bool carry = false;
  Registers registers;
};

// Checks the reply is the full 42 bytes before it reads it.
InterruptReply ParseInterruptReply(const std::optional<Bytes>& reply) {
  InterruptReply parsed;
  EXPECT_TRUE(reply);
  if (!reply) return parsed;
  EXPECT_EQ(reply->size(), 42u);
  BodyReader reader(*reply);
  parsed.result = reader.Byte();
  parsed.carry = reader.Byte() != 0;
  Registers& r = parsed.registers;
  for (uint32_t* field : {&r.ax, &r.bx, &r.cx, &r.dx, &r.di, &r.si, &r.cs, &r.ds, &r.es, &r.ss}) {
    *field = static_cast<uint32_t>(reader.Int32());
  }
  return parsed;
}

// ---- dispatch

TEST(DosLink, UnknownSubTagsAndTheTraceOfAKnownOne) {
  Torvane torvane({.args = {"/ss", "/si", "/sz"}});
  for (int sub_tag : {6, 255}) {
    EXPECT_EQ(torvane.Request(Dos(static_cast<uint8_t>(sub_tag))), Bytes{1}) << sub_tag;
  }
  EXPECT_EQ(torvane.Request(ReceiveBlock(0, 0, 0)), (Bytes{0, 0, 0}));
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_EQ(outcome.status, 0);
  const std::string expected =
      "(-=-)\n(Oh no, not an msdos tag...)\n[Encountered unknown msdos command tag (6)]\n(1:1)\n"
      "(-=-)\n(Oh no, not an msdos tag...)\n[Encountered unknown msdos command tag (255)]\n(1:1)\n"
      "(-=-)\n(Oh no, not an msdos tag...)\n(DOS.RECEIVEBLOCK)\n(3:0)\n(-=-)\n";
  EXPECT_NE(outcome.out.find(expected), std::string::npos) << outcome.out;
}

// ---- memory blocks

TEST(DosLink, BlocksWriteAndReadTheSameMemoryUnderAnyAddressForm) {
  Torvane torvane({.args = {"/ss"}});
  const Bytes pattern = {0xDE, 0xAD, 0xBE, 0xEF};
  const struct {
    const char* name;
    Body request;
    Bytes reply;
  } cases[] = {
      {"empty send", SendBlock(0x1234, 0x0010, {}), {0, 0, 0}},
      {"empty receive", ReceiveBlock(0x1234, 0x0010, 0), {0, 0, 0}},
      {"send across an offset wrap", SendBlock(0x1234, 0xFFFE, pattern), {0, 4, 0}},
      {"same bytes back", ReceiveBlock(0x1234, 0xFFFE, 4), {0, 4, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
      {"physical 2233E as 2233:000E", ReceiveBlock(0x2233, 0x000E, 4), {0, 4, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
      {"third byte at 2234:0000", ReceiveBlock(0x2234, 0x0000, 2), {0, 2, 0, 0xBE, 0xEF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(torvane.Request(c.request), c.reply) << c.name;
  }

  std::optional<Bytes> largest = torvane.Request(ReceiveBlock(0x2000, 0, 1019));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 1022u);
  EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 3), (Bytes{0, 0xFB, 0x03}));

  // The BIOS tick count at 0040:006C moves on by itself.
  std::optional<Bytes> first = torvane.Request(ReceiveBlock(0x0040, 0x006C, 4));
  std::optional<Bytes> second;
  support::WaitUntil([&] {
    second = torvane.Request(ReceiveBlock(0x0040, 0x006C, 4));
    return !second || second != first;
  });
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(DosLink, ReceiveBlockTooLongForOneReplyEndsTheRun) {
  for (uint16_t length : {1020, 65535}) {
    Torvane torvane({.args = {"/ss"}});
    torvane.cable().SendData(corvanode::Frame(ReceiveBlock(0x2000, 0, length).bytes()));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4) << length;
    EXPECT_NE(outcome.out.find("internal error, oversize packet write back.\n"), std::string::npos) << outcome.out;
    // Nothing of the refused reply went down the link.
    torvane.cable().Pump(corvanode::Milliseconds(100));
    EXPECT_TRUE(torvane.cable().inbox().empty());
  }
}

// ---- interrupts and registers

TEST(DosLink, InterruptsRunTheEmulatedDos) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  std::optional<Bytes> segments = torvane.Request(Dos(3));
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 17u);
  BodyReader reader(*segments);
  EXPECT_EQ(reader.Byte(), 0);
  int32_t cs = reader.Int32(), ds = reader.Int32(), es = reader.Int32(), ss = reader.Int32();
  EXPECT_EQ(ds, ss);
  EXPECT_EQ(es, ss);
  EXPECT_EQ(static_cast<uint32_t>(cs) >> 16, 0u);

  // Version through 0x121: only the low byte of the number counts. Upper halves sent
  // are ignored and come back 0; CS and SS are returned as sent.
  InterruptReply version = ParseInterruptReply(torvane.Request(CallInterrupt(
      0x121, {.ax = 0xFFFF3000, .bx = 0x00010000, .cs = 0xAAAA1111, .ds = static_cast<uint32_t>(ds), .ss = 0xBBBB2222})));
  EXPECT_EQ(version.result, 0);
  EXPECT_FALSE(version.carry);
  EXPECT_EQ(version.registers.ax, 0x0005u);
  EXPECT_EQ(version.registers.cs, 0x1111u);
  EXPECT_EQ(version.registers.ss, 0x2222u);
  EXPECT_EQ(version.registers.ds, static_cast<uint32_t>(ds));

  // Make a directory: its name goes into memory first.
  const Bytes asciiz = {'C', ':', 'm', 'a', 'd', 'e', 0};
  EXPECT_EQ(torvane.Request(SendBlock(0x3000, 0x0100, asciiz)), (Bytes{0, static_cast<uint8_t>(asciiz.size()), 0}));
  InterruptReply made = ParseInterruptReply(torvane.Request(CallInterrupt(0x21, {.ax = 0x3900, .dx = 0x0100, .ds = 0x3000})));
  EXPECT_FALSE(made.carry);
  EXPECT_TRUE(std::filesystem::is_directory(torvane.Path("made")));
  InterruptReply again = ParseInterruptReply(torvane.Request(CallInterrupt(0x21, {.ax = 0x3900, .dx = 0x0100, .ds = 0x3000})));
  EXPECT_EQ(again.result, 0);
  EXPECT_TRUE(again.carry);
  EXPECT_EQ(again.registers.ax, 0x05u);

  // An unknown function and an unknown interrupt: carry, AX = 1, the rest unchanged.
  for (uint16_t number : {0x21, 0x13}) {
    InterruptReply unknown =
        ParseInterruptReply(torvane.Request(CallInterrupt(number, {.ax = 0xEE00, .bx = 0x1234, .si = 0x5678})));
    EXPECT_EQ(unknown.result, 0);
    EXPECT_TRUE(unknown.carry);
    EXPECT_EQ(unknown.registers.ax, 1u);
    EXPECT_EQ(unknown.registers.bx, 0x1234u);
    EXPECT_EQ(unknown.registers.si, 0x5678u);
  }

  // A '$' string from memory lands on standard output between the trace items.
  const std::string text = "hello$";
  EXPECT_TRUE(torvane.Request(SendBlock(0x3000, 0x0200, Bytes(text.begin(), text.end()))));
  EXPECT_FALSE(ParseInterruptReply(torvane.Request(CallInterrupt(0x21, {.ax = 0x0900, .dx = 0x0200, .ds = 0x3000}))).carry);
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("(Oh no, not an msdos tag...) (DOS.CALLINTERRUPT) hello(42:0) (-=-) "), std::string::npos)
      << outcome.out;
}

// SP.ERROR reports the errno of the last host failure; an interrupt that comes back
// with carry set is one, its errno mapped from the DOS error code.
TEST(DosLink, FailedInterruptLeavesItsErrnoForSpError) {
  Torvane torvane({.args = {"/ss"}});
  auto error_of_stream_0 = [&] {
    std::optional<Bytes> reply = torvane.Request(Body().Byte(wire::kTagError).Int32(0));
    EXPECT_TRUE(reply);
    Bytes body = reply.value_or(Bytes{});
    BodyReader reader(body);
    EXPECT_EQ(reader.Byte(), 0);
    int32_t error_number = reader.Int32();
    EXPECT_EQ(reader.Slice(), std::strerror(error_number));
    return error_number;
  };
  // Writing to standard input fails and raises that stream's error indicator.
  EXPECT_TRUE(torvane.Request(Body().Byte(wire::kTagWrite).Int32(0).Slice("x")));
  EXPECT_NE(error_of_stream_0(), ENOENT);

  const Bytes asciiz = {'m', 'i', 's', 's', 'i', 'n', 'g', 0};
  EXPECT_TRUE(torvane.Request(SendBlock(0x3000, 0, asciiz)));
  InterruptReply removed = ParseInterruptReply(torvane.Request(CallInterrupt(0x21, {.ax = 0x4100, .dx = 0, .ds = 0x3000})));
  EXPECT_EQ(removed.result, 0);
  EXPECT_TRUE(removed.carry);
  EXPECT_EQ(removed.registers.ax, 0x02u);
  EXPECT_EQ(error_of_stream_0(), ENOENT);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

// ---- ports

TEST(DosLink, PortsReachTheAdapterRegistersAndNothingElse) {
  Torvane torvane({.args = {"/ss"}});
  corvanode::Cable& cable = torvane.cable();
  EXPECT_EQ(torvane.Request(PortRead(0x3F8)), (Bytes{0, 0xFF}));
  EXPECT_EQ(torvane.Request(PortWrite(0x3F8, 1)), Bytes{0});

  // Input status: nothing waits while the request is served...
  std::optional<Bytes> idle = torvane.Request(PortRead(0x152));
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->size(), 2u);
  EXPECT_EQ((*idle)[1] & 1, 0);
  // ...and a byte sent behind the request is waiting, as the link would see it. That
  // byte is the first of the next request.
  Bytes frame = corvanode::Frame(PortRead(0x152).bytes());
  Bytes next = corvanode::Frame(PortRead(0x3F8).bytes());
  frame.push_back(next[0]);
  ASSERT_TRUE(cable.SendData(frame));
  std::optional<Bytes> waiting = corvanode::ReadReply(cable, e2e::kLimit);
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)[1] & 1, 1);
  ASSERT_TRUE(cable.SendData(Bytes(next.begin() + 1, next.end())));
  EXPECT_EQ(corvanode::ReadReply(cable, e2e::kLimit), (Bytes{0, 0xFF}));

  // The error register reads bit 0 clear while the flag is raised.
  // The flag travels on the cable ahead of the request, so it is in place when read.
  ASSERT_TRUE(cable.RaiseErrorFlag());
  std::optional<Bytes> raised = torvane.Request(PortRead(0x160));
  ASSERT_TRUE(cable.ClearErrorFlag());
  std::optional<Bytes> clear = torvane.Request(PortRead(0x160));
  ASSERT_TRUE(raised && clear);
  EXPECT_EQ((*raised)[1] & 1, 0);
  EXPECT_EQ((*clear)[1] & 1, 1);

  // A write of the reset register pulses the line the corvanode side sees.
  EXPECT_EQ(torvane.Request(PortWrite(0x160, 1)), Bytes{0});
  EXPECT_EQ(torvane.Request(PortWrite(0x160, 0)), Bytes{0});
  ASSERT_GE(cable.lines().size(), 2u);
  EXPECT_EQ(cable.lines()[cable.lines().size() - 2] & 1, 1);
  EXPECT_EQ(cable.lines().back() & 1, 0);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

}  // namespace
