#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "driver/options.h"
#include "protocol/packet.h"
#include "protocol/session.h"
#include "report/trace.h"
#include "services/host/host_buffer.h"
#include "tests/support/helpers.h"
#include "tests/support/packet_buffer.h"
#include "tests/system_request_cases.h"
#include "wire/tags.h"

namespace {

using support::Body;
using support::Bytes;
using support::ReplyLength;

void LayRequest(const Body& body) { support::LayPaddedRequest(body); }
Bytes ReplyBytes() { return support::ReplyBody(); }

// A result byte, an INT16 count and the bytes: the reply shape of a slice.
Bytes WithSlice(uint8_t first, const void* data, size_t count) {
  return Body().Byte(first).Slice(std::span(static_cast<const uint8_t*>(data), count)).bytes();
}

using system_cases::SystemRequest;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::TestReports().TraceOn = support::TestReports().Verbose = false;
  }
  void TearDown() override { support::TestReports().TraceOn = support::TestReports().Verbose = false; }
};

// ---- SP.SYSTEM ----

TEST_F(ProcessTest, SystemRepliesWithTheCommandStatus) {
  for (const system_cases::SystemCase& c : system_cases::SystemCases()) {
    SCOPED_TRACE(c.name);
    LayRequest(c.request);
    support::Run(SpSystem);
    EXPECT_EQ(ReplyBytes(), c.reply);
  }
}

TEST_F(ProcessTest, SystemKeepsTheCommandInTheHostBufferAndTracesIt) {
  support::TestReports().TraceOn = true;
  LayRequest(SystemRequest("exit 300"));
  testing::internal::CaptureStdout();
  support::Run(SpSystem);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(\"exit 300\") (status 44) ");
  EXPECT_STREQ(support::TestSession().HostBuffer.text, "exit 300");
  EXPECT_EQ(std::strlen(support::TestSession().HostBuffer.text), 8u);
}

TEST_F(ProcessTest, SystemRunsTheLongestCommandARequestHolds) {
  // 1019 bytes: a comment padding a short command to the whole request.
  std::string command = "exit 7 #";
  command.resize(1019, 'x');
  LayRequest(SystemRequest(command));
  support::Run(SpSystem);
  EXPECT_EQ(ReplyBytes(), (std::vector<uint8_t>{0, 7, 0, 0, 0}));
  EXPECT_EQ(std::strlen(support::TestSession().HostBuffer.text), 1019u);
}

// ---- SP.EXIT ----

TEST_F(ProcessTest, ExitMapsTheRequestedStatus) {
  struct Case {
    int32_t requested;
    int16_t status;
    const char* trace;
  };
  const Case cases[] = {
      {999999999, 0, "(999999999) (exit with 0) "},
      {-999999999, 1, "(-999999999) (exit with 1) "},
      {5, 5, "(5) (exit with 5) "},
      {65537, 1, "(65537) (exit with 1) "},
      {-2, -2, "(-2) (exit with -2) "},
      {256, 256, "(256) (exit with 256) "},
  };
  support::TestReports().TraceOn = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    LayRequest(Body().Byte(wire::kTagExit).Int32(c.requested));
    testing::internal::CaptureStdout();
    ::Reply reply(support::TestSession());
    EXPECT_EQ(SpExit(Request(support::TestSession(), 0), reply), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
    EXPECT_EQ(ReplyBytes(), (std::vector<uint8_t>{0}));
  }
}

// ---- SP.COMMAND ----

TEST_F(ProcessTest, CommandReturnsTheDoctoredLineForZeroElseTheWholeLine) {
  CommandLines lines{};
  std::strcpy(lines.WholeCommandLine, "torvane /sb boot.bin \"a b\" /sx");
  std::strcpy(lines.DoctoredCommandLine, "\"a b\"");
  const support::Restored<const CommandLines*> served{support::TestSession().command_lines};
  support::TestSession().command_lines = &lines;
  struct Case {
    uint8_t selector;
    const char* line;
  };
  for (const Case& c : {Case{0, lines.DoctoredCommandLine}, Case{1, lines.WholeCommandLine},
                        Case{255, lines.WholeCommandLine}}) {
    SCOPED_TRACE(c.selector);
    LayRequest(Body().Byte(wire::kTagCommand).Byte(c.selector));
    support::Run(SpCommand);
    EXPECT_EQ(ReplyBytes(), WithSlice(0, c.line, std::strlen(c.line)));
  }
  lines.DoctoredCommandLine[0] = '\0';
  LayRequest(Body().Byte(wire::kTagCommand).Byte(0));
  support::Run(SpCommand);
  EXPECT_EQ(ReplyBytes(), (std::vector<uint8_t>{0, 0, 0}));
}

// Two runs in one process: each request is answered from its own run's command lines,
// into its own session's frame, and traced by its own run's switches.
TEST_F(ProcessTest, TwoRunsServeFromAndIntoTheirOwnSessions) {
  struct Run {
    CommandLines lines{};
    ReportSwitches reports;
    Session session{};
  };
  const auto traced = std::make_unique<Run>();
  const auto quiet = std::make_unique<Run>();
  traced->reports.TraceOn = true;
  const Bytes request = {wire::kTagCommand, 1, 0, 0, 0, 0};
  for (Run* run : {traced.get(), quiet.get()}) {
    std::strcpy(run->lines.WholeCommandLine, run == traced.get() ? "traced" : "quiet");
    run->session.reports = &run->reports;
    run->session.command_lines = &run->lines;
    std::memcpy(run->session.PacketBuffer + 2, request.data(), request.size());
    run->session.RequestLength = static_cast<int>(request.size());
  }
  testing::internal::CaptureStdout();
  for (Run* run : {quiet.get(), traced.get()}) {
    Reply reply(run->session);
    SpCommand(Request(run->session, 0), reply);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(1) ");
  for (Run* run : {traced.get(), quiet.get()}) {
    const std::string line = run->lines.WholeCommandLine;
    const uint8_t* frame = run->session.PacketBuffer;
    EXPECT_EQ(Bytes(frame + 2, frame + 2 + (frame[0] | frame[1] << 8)), WithSlice(0, line.data(), line.size()));
  }
}

// ---- SP.CORE ----

class CoreTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    for (size_t k = 0; k < sizeof core_; ++k) core_[k] = static_cast<uint8_t>(k * 13 + k / 256);
    peek_ = {.CoreDump = core_, .PeekSize = kDefaultPeekSize, .Peeked = true};
    support::TestSession().peek = &peek_;
  }
  void TearDown() override {
    support::TestSession().peek = nullptr;
    ProcessTest::TearDown();
  }
  void Ask(int32_t offset, int16_t length) {
    LayRequest(Body().Byte(wire::kTagCore).Int32(offset).Int16(length));
    support::Run(SpCore);
  }
  uint8_t core_[kDefaultPeekSize];
  PeekedMemory peek_;
};

TEST_F(CoreTest, ServesThePeekedBytesWithinTheBuffer) {
  struct Case {
    int32_t offset;
    int16_t length;
    int result;  // 0 with count bytes, or 129 alone
    int count;
  };
  const Case cases[] = {
      {0, 16, 0, 16},         {8190, 16, 0, 2},    {8192, 1, 129, 0},     {-1, 1, 129, 0},
      {0, -1, 129, 0},        {0, 0, 0, 0},        {65552, 1, 129, 0},    {0, 1019, 0, 1019},
      {INT32_MIN, 1, 129, 0}, {8191, 32767, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    Ask(c.offset, c.length);
    if (c.result == 0) {
      EXPECT_EQ(ReplyBytes(), WithSlice(0, core_ + c.offset, static_cast<size_t>(c.count)));
    } else {
      EXPECT_EQ(ReplyBytes(), (std::vector<uint8_t>{129}));
    }
  }
}

TEST_F(CoreTest, TooLongForOneReplyKeepsItsTrueLength) {
  struct Case {
    int32_t offset;
    int16_t length;
    int reply_length;
  };
  for (const Case& c : {Case{0, 1020, 1023}, Case{100, 30000, 3 + 8092}}) {
    Ask(c.offset, c.length);
    EXPECT_EQ(ReplyLength(), c.reply_length);  // SendReply refuses it on this
    EXPECT_EQ(0, std::memcmp(support::Packet() + 5, core_ + c.offset, 1019));
  }
}

TEST_F(CoreTest, WithoutAnAnalyseNothingWasPeeked) {
  peek_.Peeked = false;
  support::TestReports().TraceOn = true;
  testing::internal::CaptureStdout();
  Ask(0, 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(not peeked) ");
  EXPECT_EQ(ReplyBytes(), (std::vector<uint8_t>{129}));
}

TEST_F(CoreTest, TracesOffsetAndLength) {
  support::TestReports().TraceOn = true;
  testing::internal::CaptureStdout();
  Ask(-1, 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(offset -1) (length 16) ");
}

// ---- SP.ID ----

TEST_F(ProcessTest, IdIsAlwaysTheSameFiveBytes) {
  LayRequest(Body().Byte(wire::kTagId).Raw(Bytes{9, 9, 9, 9, 9}));
  support::Run(SpId);
  EXPECT_EQ(ReplyBytes(), (std::vector<uint8_t>{0, 14, 1, 1, 1}));
}

}  // namespace
