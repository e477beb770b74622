/*
 * Runs the DOS extension requests and the interrupt services beneath them inside one process,
 * without a server or client. Request tests build a Body, pass it to Handle, and read the answer
 * back from the packet buffer with the Reply helpers. Interrupt tests skip the packet: they fill a
 * RegisterSet, run it through Call, and check the registers, carry and errno that come back.
 * Strings, paths and blocks travel through the emulated memory, which outlives a single test, as
 * do the report switches, the tick source, the port mapping and the working directory. The
 * fixtures therefore restore the switches, the tick source and the directory, and the port tests
 * undo their own mapping.
 */
#include "protocol/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/ports.h"
#include "adapters/stream.h"
#include "os/syscalls.h"
#include "pc/interrupts.h"
#include "pc/realmode.h"
#include "pc/ticks.h"
#include "protocol/packet.h"
#include "protocol/serve.h"
#include "report/trace.h"
#include "tests/support/memory_stream.h"
#include "tests/support/helpers.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/packet_buffer.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using platform::PeekByte;
using platform::PhysicalAddress;
using platform::PokeByte;
using platform::RegisterSet;

using support::Body;

Body Dos(uint8_t sub_tag) { return Body().Byte(wire::kTagDos).Byte(sub_tag); }
// The offset goes before the segment, low byte first, as in a far pointer in memory. For 1234:FFFE
// and four data bytes the body is tag, sub-tag, FE FF, 34 12, 04 00, and then the data from body
// byte 8.
Body SendBlock(uint16_t segment, uint16_t offset, const std::vector<uint8_t>& data) {
  return Dos(wire::kDosSendBlock).Int16(offset).Int16(segment).Int16(static_cast<int16_t>(data.size())).Raw(data);
}
Body ReceiveBlock(uint16_t segment, uint16_t offset, uint16_t length) {
  return Dos(wire::kDosReceiveBlock).Int16(offset).Int16(segment).Int16(length);
}

using support::ReplyLength;
// Skips the two bytes in front of the reply body, so offset 0 is the result byte. Each call of
// Handle replaces the reply, so a test must check one before it sends the next request.
uint8_t ReplyByte(int offset) { return support::Packet()[2 + offset]; }
// Builds the value from its highest byte down because the field is little-endian: 05 00 00 00
// gives 5.
uint32_t ReplyInt32(int offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | ReplyByte(offset + i);
  return value;
}
// Does not check count against ReplyLength, so a caller asserts the length itself where the length
// matters.
std::vector<uint8_t> ReplyBytes(int offset, int count) {
  return std::vector<uint8_t>(support::Packet() + 2 + offset, support::Packet() + 2 + offset + count);
}

// Lays the request into PacketBuffer over stale bytes, as GetBody would leave it,
// and serves it as the serve loop does.
void Handle(const Body& request) {
  // The request has to be in place before the Request object is made over it, and the Reply must
  // exist before HandleRequest can fill it.
  support::LayRequest(request);
  Reply reply(support::TestSession());
  HandleRequest(Request(support::TestSession(), 0), reply);
}

// Fixture for tests that flip the report switches or install a tick source. Both belong to the
// process, so a test that left them set would change the output or the clock of the tests after
// it.
class DosTest : public ::testing::Test {
 protected:
  void TearDown() override {
    support::TestReports().TraceOn = support::TestReports().Verbose = false;
    platform::SetTickSource(nullptr);
  }
};

// ---- Dispatch ----

TEST_F(DosTest, UnknownSubTagsGetResultOneAndTheVerboseNotice) {
  support::TestReports().Verbose = true;
  // 6 and 7 are small unassigned sub-tags, 128 has the top bit set and 255 is the largest a byte
  // holds, so a sub-tag treated as signed would show up as a negative number in the notice.
  for (int sub_tag : {6, 7, 128, 255}) {
    testing::internal::CaptureStdout();
    Handle(Dos(static_cast<uint8_t>(sub_tag)).Int32(0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReplyLength(), 1);
    EXPECT_EQ(ReplyByte(0), 1);
    EXPECT_EQ(out, "[Encountered unknown msdos command tag (" + std::to_string(sub_tag) + ")]\n");
  }
  // With Verbose off the same request must print nothing, which shows that the notice hangs on the
  // switch and not on the sub-tag alone.
  support::TestReports().Verbose = false;
  testing::internal::CaptureStdout();
  Handle(Dos(6).Int32(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DosTest, TraceNamesTheExtensionThenTheService) {
  support::TestReports().TraceOn = true;
  // The unknown sub-tag 9 in the table would otherwise add its verbose notice to the captured
  // text. With the notice off, it leaves only the first part of the trace.
  support::TestReports().Verbose = false;
  const std::pair<Body, std::string> cases[] = {
      {ReceiveBlock(0, 0, 0), "(DOS.RECEIVEBLOCK) "},
      {SendBlock(0, 0, {}), "(DOS.SENDBLOCK) "},
      {Dos(wire::kDosCallInterrupt).Raw(std::vector<uint8_t>(42)), "(DOS.CALLINTERRUPT) "},
      {Dos(wire::kDosReadRegisters).Int32(0), "(DOS.READREGISTERS) "},
      {Dos(wire::kDosPortWrite).Int16(0x300).Byte(0).Byte(0), "(DOS.PORTWRITE) "},
      {Dos(wire::kDosPortRead).Int16(0x300).Int16(0), "(DOS.PORTREAD) "},
      {Dos(9).Int32(0), ""},
  };
  for (const auto& [request, trace] : cases) {
    testing::internal::CaptureStdout();
    Handle(request);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(Oh no, not an msdos tag...) " + trace);
  }
}

// ---- Memory and blocks ----

TEST_F(DosTest, MemoryWrapsAtOneMebibyteAndTheTickCountIsLive) {
  // Segment times 16 plus offset: 0x12340 + 0xFFFE = 0x2233E. For FFFF:0010 the sum is 0x100000,
  // one past the top of memory, and comes back as 0.
  EXPECT_EQ(PhysicalAddress(0x1234, 0xFFFE), 0x2233Eu);
  EXPECT_EQ(PhysicalAddress(0xFFFF, 0x0010), 0u);
  PokeByte(0x100000 + 0x500, 0x5A);
  EXPECT_EQ(PeekByte(0x500), 0x5A);

  // Static, because the lambda below captures nothing and can still read it. Changing it later
  // changes what the emulated memory shows without installing a new source.
  static uint32_t ticks;
  ticks = 0x0012ABCD;
  platform::SetTickSource([] { return ticks; });
  // The four bytes from 0x46C are the tick count, low byte first, and are worked out when read. A
  // stored byte must not hide them, so the next read still gives 0xCD.
  PokeByte(0x46C, 0);  // ignored
  EXPECT_EQ(PeekByte(0x46C), 0xCD);
  EXPECT_EQ(PeekByte(0x46D), 0xAB);
  EXPECT_EQ(PeekByte(0x46E), 0x12);
  EXPECT_EQ(PeekByte(0x46F), 0x00);
  ticks = 0x0012ABCE;
  // 0040:006C is physical 0x46C, so a block read must see the live count just as PeekByte does.
  Handle(ReceiveBlock(0x0040, 0x006C, 2));
  EXPECT_EQ(ReplyBytes(3, 2), (std::vector<uint8_t>{0xCE, 0xAB}));
}

// When the offset passes FFFF, a block goes on in the next 64K instead of returning to the start
// of its segment. Each case places that step after the second of four bytes.
TEST_F(DosTest, BlocksStepAcrossSegmentsAndRoundTrip) {
  struct Case {
    const char* name;
    uint16_t segment, offset;
    uint32_t first_physical;
  };
  // In the last case FFFF:FFFE is 0x10FFEE, which wraps to 0x0FFEE. After two bytes the segment
  // goes from FFFF to 0FFF, and 0FFF:0000 is 0x0FFF0, exactly two bytes further on.
  const Case cases[] = {
      {"offset wraps into the next 64K", 0x1234, 0xFFFE, 0x2233E},
      {"top of memory wraps to 0", 0xF000, 0xFFFE, 0xFFFFE},
      {"segment wraps at 64K", 0xFFFF, 0xFFFE, 0x0FFEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pattern = {0x11, 0x22, 0x33, 0x44};
    Handle(SendBlock(c.segment, c.offset, pattern));
    EXPECT_EQ(ReplyLength(), 3);
    EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 4, 0}));
    for (int i = 0; i < 4; ++i) {
      // Reads physical memory directly, so a mistake made alike in sending and receiving cannot
      // cancel itself out. The modulo follows the second case from 0xFFFFF to 0.
      EXPECT_EQ(PeekByte((c.first_physical + i) % 0x100000), pattern[i]);
    }
    Handle(ReceiveBlock(c.segment, c.offset, 4));
    EXPECT_EQ(ReplyLength(), 7);
    EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 4, 0}));
    EXPECT_EQ(ReplyBytes(3, 4), pattern);
  }
  // The third byte of 1234:FFFE is 2234:0000.
  Handle(ReceiveBlock(0x2234, 0x0000, 2));
  EXPECT_EQ(ReplyBytes(3, 2), (std::vector<uint8_t>{0x33, 0x44}));
}

TEST_F(DosTest, BlockLengthsAtTheirLimits) {
  Handle(SendBlock(0x3000, 0, {}));
  EXPECT_EQ(ReplyLength(), 3);
  EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 0, 0}));

  Handle(ReceiveBlock(0x3000, 0, 0));
  EXPECT_EQ(ReplyLength(), 3);
  EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 0, 0}));

  // 1014 data bytes after the 8 bytes of tag, sub-tag, address and length make a body of 1022
  // bytes. The reply count F6 03 is 0x03F6, which is 1014.
  std::vector<uint8_t> data(1014);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Handle(SendBlock(0x3000, 0, data));
  EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 0xF6, 0x03}));

  // A reply spends three bytes on the result and the count, so 1019 bytes of data fill a reply of
  // 1022. Only the first 1014 are compared, since the last five were not sent by this test.
  Handle(ReceiveBlock(0x3000, 0, 1019));
  EXPECT_EQ(ReplyLength(), 1022);
  EXPECT_EQ(ReplyBytes(3, 1014), data);

  // Too long for one reply: the true length reaches SendReply, which refuses it, and
  // nothing is stored past the buffer (the sanitizer build checks the last part).
  Handle(ReceiveBlock(0x3000, 0, 1020));
  EXPECT_EQ(ReplyLength(), 1023);
  // 3 + 65535 is 65538, which would wrap to 2 in a 16-bit length and look like a short valid
  // reply. The length must stay at 0xFFFF instead.
  Handle(ReceiveBlock(0x3000, 0, 0xFFFF));
  EXPECT_EQ(ReplyLength(), 0xFFFF);
  EXPECT_EQ(ReplyBytes(1, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(DosTest, SendBlockWritesOnlyWhatTheRequestCarries) {
  // Fills six bytes with 9 first, so that a byte written beyond the two carried by the next
  // request would be visible.
  Handle(SendBlock(0x4000, 0, {9, 9, 9, 9, 9, 9}));
  // L says 6 but only 2 bytes follow; the stale 0xAA beyond the request stays unread.
  Handle(Dos(wire::kDosSendBlock).Int16(0).Int16(0x4000).Int16(6).Byte(1).Byte(2));
  // The reply counts the bytes stored, not the number asked for.
  EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 2, 0}));
  Handle(ReceiveBlock(0x4000, 0, 6));
  EXPECT_EQ(ReplyBytes(3, 6), (std::vector<uint8_t>{1, 2, 9, 9, 9, 9}));
  // A request that stops inside its own L field reads L as 0x0006 cut short: 0x06 and
  // then zero, and carries no data at all.
  Handle(Dos(wire::kDosSendBlock).Int16(0).Int16(0x4000).Byte(6));
  EXPECT_EQ(ReplyBytes(0, 3), (std::vector<uint8_t>{0, 0, 0}));
}

// ---- Interrupts and registers ----

Body CallInterrupt(uint16_t number, const uint32_t (&registers)[10]) {
  Body request = Dos(wire::kDosCallInterrupt).Int16(number);
  for (uint32_t value : registers) request.Int32(value);
  return request;
}

TEST_F(DosTest, CallInterruptReplyLayout) {
  // AX BX CX DX DI SI CS DS ES SS, with upper halves that must be ignored.
  const uint32_t sent[10] = {0xABCD3000, 0x11110002, 0x22220003, 0x33330004, 0x44440005,
                             0x55550006, 0x66660C5A, 0x77771000, 0x88882000, 0x99993000};
  // Only the low byte of the number selects the interrupt: 0x121 runs INT 21h. AH is 30h, the DOS
  // version call, hence AX 0005 and the cleared BX and CX in the reply.
  Handle(CallInterrupt(0x121, sent));
  // One result byte, one carry byte and ten 32-bit registers make 42.
  EXPECT_EQ(ReplyLength(), 42);
  EXPECT_EQ(ReplyByte(0), 0);
  EXPECT_EQ(ReplyByte(1), 0);  // carry clear
  const uint32_t expected[10] = {0x0005, 0, 0, 0x0004, 0x0005, 0x0006, 0x0C5A, 0x1000, 0x2000, 0x3000};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReplyInt32(2 + 4 * i), expected[i]) << "field " << i;

  // An interrupt nobody serves: result still 0, carry 1, AX = 1, the rest unchanged.
  Handle(CallInterrupt(0x13, sent));
  EXPECT_EQ(ReplyLength(), 42);
  EXPECT_EQ(ReplyByte(0), 0);
  EXPECT_EQ(ReplyByte(1), 1);
  const uint32_t unchanged[10] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0C5A, 0x1000, 0x2000, 0x3000};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReplyInt32(2 + 4 * i), unchanged[i]) << "field " << i;
}

TEST_F(DosTest, ReadRegistersGivesFixedSegmentsWithDataAndStackShared) {
  Handle(Dos(wire::kDosReadRegisters).Int32(0));
  // One result byte and four 32-bit segment registers make 17.
  EXPECT_EQ(ReplyLength(), 17);
  EXPECT_EQ(ReplyByte(0), 0);
  platform::SegmentRegisters segments = platform::SegRead();
  EXPECT_EQ(ReplyInt32(1), segments.cs);
  EXPECT_EQ(ReplyInt32(5), segments.ds);
  EXPECT_EQ(ReplyInt32(9), segments.es);
  EXPECT_EQ(ReplyInt32(13), segments.ss);
  EXPECT_EQ(segments.ds, segments.ss);
  EXPECT_EQ(segments.es, segments.ss);
}

// Takes the registers by value and returns the changed copy, so a caller can reuse its own set for
// another call.
RegisterSet Call(uint8_t number, RegisterSet registers) {
  platform::Int86x(number, registers);
  return registers;
}

// Gives the other registers distinct values, so a service that changes, clears or swaps one of
// them is noticed. The initializer is positional and depends on the order of the fields in
// RegisterSet.
RegisterSet WithAx(uint16_t ax) { return RegisterSet{ax, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6000, 0x7000, false}; }

TEST(Interrupts, UnservedInterruptsAndFunctionsChangeOnlyCarryAndAx) {
  const struct {
    uint8_t number;
    uint16_t ax;
  } cases[] = {{0x13, 0x0201}, {0x25, 0x0000}, {0x21, 0x4C00}, {0x21, 0xFF00}, {0x21, 0x4300 | 7},
               {0x1A, 0x0100}, {0x10, 0x0013}, {0x00, 0x0000}, {0xFF, 0x1234}};
  for (const auto& c : cases) {
    // Cleared first so that the EINVAL checked below must come from this call and not from the
    // case before it. EINVAL is what DOS error 1 maps to.
    errno = 0;
    RegisterSet after = Call(c.number, WithAx(c.ax));
    RegisterSet expected = WithAx(1);
    SCOPED_TRACE(testing::Message() << std::hex << int{c.number} << " " << c.ax);
    EXPECT_TRUE(after.carry);
    EXPECT_EQ(after.ax, 1);
    // Compares seven 16-bit fields in one go, from bx up to the one before carry. A field added or
    // moved within that run of RegisterSet changes what this covers.
    EXPECT_EQ(std::memcmp(&after.bx, &expected.bx, sizeof(uint16_t) * 7), 0);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(Interrupts, ClockVersionAndDrive) {
  static const uint32_t ticks = 0x00175A3C;
  platform::SetTickSource([] { return ticks; });
  // AH 0 asks for the tick count, with the high word in CX and the low word in DX: 0x00175A3C
  // splits into 0017 and 5A3C. AL starts as FF so that its clearing can be seen.
  RegisterSet tick = Call(0x1A, WithAx(0x00FF));
  platform::SetTickSource(nullptr);
  EXPECT_FALSE(tick.carry);
  EXPECT_EQ(tick.cx, 0x0017);
  EXPECT_EQ(tick.dx, 0x5A3C);
  EXPECT_EQ(tick.ax & 0xFF, 0);

  RegisterSet version = Call(0x21, WithAx(0x3000));
  EXPECT_FALSE(version.carry);
  // AL holds the major version and AH the minor one, so 0x0005 reads as 5.0.
  EXPECT_EQ(version.ax, 0x0005);

  // AL is the current drive counted from 0 for A, so 2 is C. AH keeps the function number.
  EXPECT_EQ(Call(0x21, WithAx(0x1900)).ax, 0x1902);

  time_t before = time(nullptr);
  RegisterSet date = Call(0x21, WithAx(0x2A00));
  RegisterSet clock = Call(0x21, WithAx(0x2C00));
  tm local;
  localtime_r(&before, &local);
  EXPECT_EQ(date.cx, local.tm_year + 1900);
  EXPECT_EQ(date.dx >> 8, local.tm_mon + 1);
  EXPECT_EQ(date.dx & 0xFF, local.tm_mday);
  EXPECT_EQ(date.ax & 0xFF, local.tm_wday);
  EXPECT_EQ(clock.cx >> 8, local.tm_hour);
  EXPECT_LT(clock.cx & 0xFF, 60);
  // DH holds the seconds. The bound is 62 and not 60 to leave room for leap seconds.
  EXPECT_LT(clock.dx >> 8, 62);
  EXPECT_LT(clock.dx & 0xFF, 100);
}

TEST(Interrupts, CharactersAndStringsGoToStandardOutput) {
  // The '$' ends a DOS string and is not printed. What follows it must not appear in the output
  // either.
  const std::string text = "net$ignored";
  for (size_t i = 0; i < text.size(); ++i) PokeByte(PhysicalAddress(0x5000, static_cast<uint16_t>(0x10 + i)), text[i]);
  testing::internal::CaptureStdout();
  RegisterSet dl = WithAx(0x0200);
  dl.dx = 'A';
  EXPECT_EQ(Call(0x21, dl).ax & 0xFF, 'A');
  RegisterSet string = WithAx(0x0900);
  string.ds = 0x5000;
  string.dx = 0x10;
  EXPECT_FALSE(Call(0x21, string).carry);
  Call(0x10, WithAx(0x0E00 | 'Z'));
  // The three calls use different services, so the joined text also checks that their output keeps
  // the order of the calls.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "AnetZ");
}

// The string goes out in pieces; what comes out is the same whatever the length, up
// to one segment's worth when no '$' ends it sooner.
TEST(Interrupts, LongStringsComeOutWholeAndStopAfterOneSegment) {
  constexpr uint32_t kSegment = 0x10000;
  const uint32_t start = PhysicalAddress(0x6000, 0);
  // 511, 512 and 513 lie on either side of a power of two where a piece could end, 1500 needs
  // several such pieces, and the last length is a full 64K segment.
  for (uint32_t length : {511u, 512u, 513u, 1500u, kSegment}) {
    SCOPED_TRACE(length);
    std::string expected;
    for (uint32_t i = 0; i < length; ++i) {
      expected += static_cast<char>('a' + i % 26);
      PokeByte(start + i, static_cast<uint8_t>(expected.back()));
    }
    // A whole segment without '$' is cut there, though the string goes on.
    PokeByte(start + length, length < kSegment ? '$' : 'z');
    RegisterSet string = WithAx(0x0900);
    string.ds = 0x6000;
    string.dx = 0;
    testing::internal::CaptureStdout();
    Call(0x21, string);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
  // Clears the whole range, including the byte just past the segment, because later tests share
  // this memory.
  for (uint32_t i = 0; i <= kSegment; ++i) PokeByte(start + i, 0);
}

// The two mappings are not inverses, since several host errors share one DOS code. EEXIST becomes
// 5 and comes back as EACCES, and ENOTDIR becomes 3 and comes back as ENOENT.
TEST(Interrupts, ErrnoMapsBothWays) {
  const struct {
    int error_number;
    uint16_t code;
    int back;
  } cases[] = {{ENOENT, 0x02, ENOENT}, {ENOTDIR, 0x03, ENOENT}, {EACCES, 0x05, EACCES}, {EEXIST, 0x05, EACCES},
               {ENOTEMPTY, 0x05, EACCES}, {EBUSY, 0x10, EBUSY}, {EXDEV, 0x11, EXDEV}, {EIO, 0x05, EACCES}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DosErrorFromErrno(c.error_number), c.code) << c.error_number;
    EXPECT_EQ(platform::ErrnoFromDosError(static_cast<uint8_t>(c.code)), c.back) << c.code;
  }
  EXPECT_EQ(platform::ErrnoFromDosError(0x01), EINVAL);
  EXPECT_EQ(platform::ErrnoFromDosError(0x0F), ENODEV);
  EXPECT_EQ(platform::ErrnoFromDosError(0x12), ENOENT);
  // A DOS code without an entry of its own falls back to EINVAL.
  EXPECT_EQ(platform::ErrnoFromDosError(0x99), EINVAL);
}

// ---- File-system functions, in a fresh folder the test moves into ----

class DosFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    // The DOS services resolve relative names against the working directory of the process, so the
    // tests can use bare names once they have moved here.
    fs::current_path(folder_);
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
  }

  // Puts the ASCIIZ name into memory at segment:offset.
  static void Put(uint16_t segment, uint16_t offset, const std::string& name) {
    // Runs one step past the last character to store the NUL. Without it, the tail of a longer
    // name from an earlier call at the same address would be read as part of this one.
    for (size_t i = 0; i <= name.size(); ++i) {
      PokeByte(PhysicalAddress(segment, static_cast<uint16_t>(offset + i)), i < name.size() ? name[i] : 0);
    }
  }
  // Calls INT 21h function ah (with al) on the path, from DS:DX = 6000:0100.
  static RegisterSet OnPath(uint16_t ax, const std::string& name, uint16_t cx = 0) {
    Put(0x6000, 0x0100, name);
    RegisterSet registers = WithAx(ax);
    registers.ds = 0x6000;
    registers.dx = 0x0100;
    registers.cx = cx;
    return Call(0x21, registers);
  }

  fs::path saved_;
  // Must stay declared before folder_, which is a reference to its path. Members are initialized
  // in the order of declaration.
  support::TempFolder temp_{"torvane-dos"};
  const fs::path& folder_ = temp_.path();
};

TEST_F(DosFiles, PathFunctionsSucceedAndFailWithDosCodes) {
  std::FILE* file = std::fopen("old.txt", "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  fs::create_directory("full");
  std::fclose(std::fopen("full/x", "w"));

  // 127 characters and the NUL fill 128 bytes, the longest path accepted. Error 2, file not found,
  // shows that the name got as far as a lookup.
  const std::string longest(127, 'a');
  // The rows depend on their order: the first creates "made", the second finds it there, the fifth
  // removes it and the sixth finds it gone. A new row must fit the state left by those above it.
  const struct {
    uint16_t ax;
    std::string path;
    bool carry;
    uint16_t code;  // AX when carry is set
  } cases[] = {
      {0x3900, "C:made", false, 0},            // drive dropped
      {0x3900, "made", true, 0x05},            // exists
      {0x3900, "full\\inner", false, 0},       // '\' as '/'
      {0x3900, "no\\such\\made", true, 0x03},  // parent missing
      {0x3A00, "made", false, 0},
      {0x3A00, "made", true, 0x03},
      {0x3A00, "full", true, 0x05},            // not empty
      {0x3A00, ".", true, 0x10},               // the current directory
      {0x3B00, "nowhere", true, 0x03},
      {0x4100, "missing.txt", true, 0x02},
      {0x4100, "full", true, 0x05},            // a directory is not a file
      {0x4300, "missing.txt", true, 0x02},
      {0x4302, "old.txt", true, 0x01},
      {0x4100, longest, true, 0x02},  // longest name: looked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ax << " " << c.path);
    errno = EDOM;  // no service of these sets it
    RegisterSet after = OnPath(c.ax, c.path);
    EXPECT_EQ(after.carry, c.carry);
    if (c.carry) {
      EXPECT_EQ(after.ax, c.code);
      EXPECT_EQ(errno, platform::ErrnoFromDosError(static_cast<uint8_t>(c.code)));
    } else {
      // Success leaves AX as it was sent, so a caller has to look at carry before it takes AX for
      // an error code.
      EXPECT_EQ(after.ax, c.ax);
      EXPECT_EQ(errno, EDOM);  // a call that worked leaves errno as it was
    }
  }
  EXPECT_FALSE(fs::exists("made"));
  EXPECT_TRUE(fs::is_directory("full/inner"));
  EXPECT_TRUE(fs::exists("full/x"));

  // "C:\" is the host's root.
  std::string absolute = "C:" + (folder_ / "abs").string();
  for (char& c : absolute) c = c == '/' ? '\\' : c;
  EXPECT_FALSE(OnPath(0x3900, absolute).carry);
  EXPECT_TRUE(fs::is_directory(folder_ / "abs"));

  // 128 bytes and no NUL among them: not a path.
  std::string overlong(128, 'b');
  for (size_t i = 0; i < overlong.size(); ++i) PokeByte(PhysicalAddress(0x6000, static_cast<uint16_t>(0x100 + i)), 'b');
  // Puts the NUL in the 129th byte, one too late. The name must be refused with code 3 and not
  // read on to this NUL.
  PokeByte(PhysicalAddress(0x6000, 0x180), 0);
  RegisterSet registers = WithAx(0x3900);
  registers.ds = 0x6000;
  registers.dx = 0x0100;
  EXPECT_EQ(Call(0x21, registers).ax, 0x03);
  EXPECT_FALSE(fs::exists(overlong));
}

// Names the directory by its full path, so the refusal cannot rest on recognizing ".". The code is
// 0x10, the same as for "." in the table above.
TEST_F(DosFiles, RemovingTheCurrentDirectoryByItsFullNameIsRefused) {
  RegisterSet after = OnPath(0x3A00, folder_.string());
  EXPECT_TRUE(after.carry);
  EXPECT_EQ(after.ax, 0x10);
  EXPECT_TRUE(fs::exists(folder_));
}

TEST_F(DosFiles, AttributesFollowTheWritePermission) {
  std::fclose(std::fopen("file", "w"));
  fs::create_directory("dir");
  // 0x20 is the archive bit, 0x10 the directory bit and 0x01 the read-only bit. A writable file
  // reads as 0x20, and one without the owner's write permission as 0x21.
  EXPECT_EQ(OnPath(0x4300, "file").cx, 0x20);
  EXPECT_EQ(OnPath(0x4300, "C:dir").cx, 0x10);
  EXPECT_FALSE(OnPath(0x4301, "file", 0x01).carry);
  EXPECT_EQ(OnPath(0x4300, "file").cx, 0x21);
  EXPECT_EQ(fs::status("file").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(OnPath(0x4301, "file", 0x20).carry);
  EXPECT_EQ(OnPath(0x4300, "file").cx, 0x20);
}

// Also where the file system cannot refuse to replace, and link + unlink stand in.
TEST_F(DosFiles, RenameNeverReplaces) {
  for (bool by_linking : {false, true}) {
    SCOPED_TRACE(by_linking ? "link and unlink" : "renameat2");
    // "a" holds five bytes and "b" none, so the size alone tells later whether the contents were
    // kept, moved or replaced.
    std::FILE* file = std::fopen("a", "w");
    std::fputs("first", file);
    std::fclose(file);
    std::fclose(std::fopen("b", "w"));
    auto rename = [by_linking](const std::string& from, const std::string& to) {
      // The old name is passed in DS:DX and the new one in ES:DI. They get separate segments so
      // that writing one does not disturb the other.
      Put(0x6000, 0x0100, from);
      Put(0x6100, 0x0200, to);
      RegisterSet registers = WithAx(0x5600);
      registers.ds = 0x6000;
      registers.dx = 0x0100;
      registers.es = 0x6100;
      registers.di = 0x0200;
      // Set again before each rename, since the fault has to hit that very call. The plain pass
      // sets 0, and there FaultFired must stay false.
      platform::InjectFault(platform::HostCall::kRenameat2, by_linking ? 1 : 0);
      return Call(0x21, registers);
    };
    RegisterSet taken = rename("a", "b");
    EXPECT_TRUE(taken.carry);
    EXPECT_EQ(taken.ax, 0x05);
    EXPECT_EQ(fs::file_size("a"), 5u);

    EXPECT_EQ(rename("missing", "c").ax, 0x02);
    EXPECT_FALSE(rename("C:a", "c").carry);
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_EQ(fs::file_size("c"), 5u);
    // Makes sure the second pass really went through the fault; otherwise both passes could test
    // the same path unnoticed.
    EXPECT_EQ(platform::FaultFired(), by_linking);
    // By now "a" has become "c". Removing both files gives the second pass the same empty folder
    // as the first.
    fs::remove("b");
    fs::remove("c");
  }
}

TEST_F(DosFiles, CurrentDirectoryAndChangeDirectory) {
  fs::create_directory("inner");
  EXPECT_FALSE(OnPath(0x3B00, "inner").carry);
  EXPECT_EQ(fs::current_path(), fs::canonical(folder_ / "inner"));

  RegisterSet registers = WithAx(0x4700);
  registers.dx = 0;  // default drive
  registers.ds = 0x6200;
  registers.si = 0x0000;
  RegisterSet after = Call(0x21, registers);
  // DOS returns the directory without its leading backslash, so the first '/' is dropped before
  // the comparison.
  std::string expected = fs::current_path().string().substr(1);
  for (char& c : expected) c = c == '/' ? '\\' : c;
  // The buffer at DS:SI takes 64 bytes with the NUL, so 63 characters are the most that fit. How
  // long the temporary path is depends on the host, hence the condition.
  if (expected.size() < 64) {
    EXPECT_FALSE(after.carry);
    std::string got;
    for (uint16_t i = 0; PeekByte(PhysicalAddress(0x6200, i)) != 0; ++i) got += static_cast<char>(PeekByte(PhysicalAddress(0x6200, i)));
    EXPECT_EQ(got, expected);
  }

  registers.dx = 1;  // drive A
  EXPECT_EQ(Call(0x21, registers).ax, 0x0F);

  // Too deep for 64 bytes.
  std::string deep(70, 'd');
  fs::create_directory(deep);
  fs::current_path(deep);
  // Drives count from 1 here, with 0 for the default, so 3 is C. INT 21h function 19h counts from
  // 0 and calls the same drive 2.
  registers.dx = 3;
  after = Call(0x21, registers);
  EXPECT_TRUE(after.carry);
  EXPECT_EQ(after.ax, 0x0F);
}

TEST_F(DosFiles, FreeSpaceOfTheCurrentFileSystem) {
  RegisterSet registers = WithAx(0x3600);
  registers.dx = 0;
  RegisterSet after = Call(0x21, registers);
  EXPECT_FALSE(after.carry);
  // AX is sectors per cluster, BX free clusters, CX bytes per sector and DX total clusters. The
  // real numbers depend on the host, so only their ranges and the order of free and total are
  // checked.
  EXPECT_GE(after.ax, 1);
  EXPECT_GE(after.cx, 1);
  EXPECT_LE(after.cx, 512);
  EXPECT_LE(after.bx, after.dx);
  registers.dx = 2;  // drive B
  EXPECT_EQ(Call(0x21, registers).ax, 0x0F);
}

// ---- Ports ----

TEST_F(DosTest, PortsReachTheAdapterAndNothingElse) {
  auto owned = std::make_unique<support::MemoryAdapter>();
  // MapAdapter takes over the adapter, so this pointer is kept to look at its recorded writes,
  // which happens before UnmapAdapter.
  support::MemoryAdapter* adapter = owned.get();
  adapter->Queue({0});  // the input status register reads 1
  platform::MapAdapter(0x150, std::move(owned));

  Handle(Dos(wire::kDosPortRead).Int16(0x152).Int16(0));
  EXPECT_EQ(ReplyLength(), 2);
  EXPECT_EQ(ReplyBytes(0, 2), (std::vector<uint8_t>{0, 0x01}));
  // The register block runs from 0x150 to 0x161. 0x14F and 0x162 are its nearest neighbours, and a
  // port nobody answers reads as 0xFF.
  for (uint16_t port : {0x14F, 0x162, 0x3F8, 0x0000, 0xFFFF}) {
    Handle(Dos(wire::kDosPortRead).Int16(port).Int16(0));
    EXPECT_EQ(ReplyBytes(0, 2), (std::vector<uint8_t>{0, 0xFF})) << port;
  }

  // Only body byte 4 is the value, whatever wider field the sender meant.
  Handle(Dos(wire::kDosPortWrite).Int16(0x160).Int16(0x1234));
  EXPECT_EQ(ReplyLength(), 1);
  EXPECT_EQ(ReplyByte(0), 0);
  Handle(Dos(wire::kDosPortWrite).Int16(0x3F8).Int16(0x55));
  // One entry proves that the write to 0x3F8 did not reach the adapter. Writes are recorded
  // relative to the base, so port 0x160 appears as 0x10, and 0x34 is the low byte of 0x1234.
  ASSERT_EQ(adapter->writes.size(), 1u);
  EXPECT_EQ(adapter->writes[0], (std::pair<uint16_t, uint8_t>{0x10, 0x34}));
  platform::UnmapAdapter();
}

// On a stream link the link's own ports answer from the stream; a data register never
// takes a byte of the next request nor puts one among the replies.
TEST_F(DosTest, AStreamLinksPortsShowItsStateAndLeaveItsBytesToTheServeLoop) {
  support::MemoryEnd& end = support::OpenMemoryStreamLink();
  end.has_lines = true;
  end.Queue({0x2A});
  const auto read = [this](uint16_t port) {
    Handle(Dos(wire::kDosPortRead).Int16(static_cast<int16_t>(port)).Int16(0));
    EXPECT_EQ(ReplyLength(), 2);
    return ReplyByte(1);
  };
  EXPECT_EQ(read(0x152), 1);     // input status: a byte waits
  EXPECT_EQ(read(0x150), 0xFF);  // input data, as the empty bus
  // Reading the status again shows that the read of the data register in between did not take the
  // byte.
  EXPECT_EQ(read(0x152), 1);     // and the byte still waits
  EXPECT_EQ(read(0x153), 1);     // output status
  EXPECT_EQ(read(0x160), 0xFF);  // error flag clear
  end.error_raised = true;
  // The error flag is bit 0 and active low: 0xFF turns into 0xFE when an error is raised.
  EXPECT_EQ(read(0x160), 0xFE);
  EXPECT_EQ(read(0x162), 0xFF);  // past the register block

  Handle(Dos(wire::kDosPortWrite).Int16(0x151).Byte(0x55));
  Handle(Dos(wire::kDosPortWrite).Int16(0x160).Byte(1));
  Handle(Dos(wire::kDosPortWrite).Int16(0x161).Byte(1));
  EXPECT_EQ(ReplyByte(0), 0);
  // Each line write records both lines together. The second entry still has the first line set, so
  // writing 0x161 must not reset what 0x160 set.
  EXPECT_EQ(end.lines, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));

  uint8_t byte = 0;
  // Takes the byte the way the link is normally read, which shows that it survived the port reads
  // and writes above.
  EXPECT_EQ(ReadLink(support::LinkHandle(), &byte, 1, 10), 1);
  EXPECT_EQ(byte, 0x2A);
  support::CloseMemoryStreamLink();
  EXPECT_TRUE(end.output.empty());  // the data write went nowhere
}

}  // namespace
