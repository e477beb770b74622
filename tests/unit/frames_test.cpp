/*
 * Queues bytes on an in-memory link as the far side would, runs GetRequest, SendReply or Serve on
 * the shared test session, and compares the result, the bytes sent, the trace or the fatal
 * message. A frame is a two-byte body length, low byte first, then the body. Hooks and limits on
 * the link, such as on_wait and credit, change its state in the middle of a call, which is how
 * stalls and a raised error flag are timed. Session, reports and link outlast a single test, so
 * the fixture resets the flags and reopens the link around each one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/serve.h"
#include "report/trace.h"
#include "tests/support/helpers.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/memory_stream.h"

namespace {

using support::MemoryAdapter;

// A negative length_word writes the body's real size; another value is written as given, so a
// frame can claim more or less than it carries. Frame({10, 1, 2}, 10) gives 10, 0, 10, 1, 2: ten
// bytes promised, three sent.
std::vector<uint8_t> Frame(std::vector<uint8_t> body, int length_word = -1) {
  uint16_t word = static_cast<uint16_t>(length_word < 0 ? body.size() : length_word);
  body.insert(body.begin(), {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)});
  return body;
}

// The pattern makes neighbouring bytes differ, so a shifted or shortened copy fails a comparison.
// Body(6, 42) is 42, 10, 17, 24, 31, 38. The length must be at least 1, because the tag is written
// to body[0] without a check.
std::vector<uint8_t> Body(int length, uint8_t tag) {
  std::vector<uint8_t> body(static_cast<size_t>(length));
  for (int k = 0; k < length; ++k) body[k] = static_cast<uint8_t>(k * 7 + 3);
  body[0] = tag;
  return body;
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared here as well as in TearDown, since these flags live outside the fixture and would
    // change what a test prints or which fatal message wins.
    support::TestReports().TraceOn = support::TestReports().Verbose = support::TestSession().WatchErrorFlag = false;
    link_ = &support::OpenMemoryLink();
    ASSERT_EQ(support::LinkHandle(), 1);
  }
  void TearDown() override {
    support::CloseMemoryLink();
    support::TestReports().TraceOn = support::TestReports().Verbose = support::TestSession().WatchErrorFlag = false;
  }
  MemoryAdapter& link() { return *link_; }

 private:
  MemoryAdapter* link_;
};

// ---- requests ----

TEST_F(FramingTest, AcceptsBodiesAtBothSizeLimits) {
  for (int length : {6, 1022}) {
    std::vector<uint8_t> body = Body(length, 42);
    link().Queue(Frame(body));
    link().Queue({0x77});  // the start of a next frame stays on the link
    EXPECT_EQ(GetRequest(support::TestSession()), length);
    EXPECT_EQ(support::TestSession().RequestLength, length);
    // The length word fills the first two bytes of the packet, so the body starts at offset 2.
    EXPECT_EQ(0, std::memcmp(support::Packet() + 2, body.data(), body.size()));
    EXPECT_EQ(link().input.size(), 1u);
    // Without this the 0x77 left over would be read as the low length byte of the second frame.
    link().input.clear();
  }
}

// The length word is taken as a signed 16-bit number, so 0xFFFF arrives as -1 and 0x8000 as
// -32768, and both are refused as too small, not too large.
TEST_F(FramingTest, RefusesLengthsOutsideTheLimits) {
  struct Case {
    uint16_t word;
    const char* message;
  };
  const Case cases[] = {
      {5, "packet size is too small \\(5\\)"},
      {0, "packet size is too small \\(0\\)"},
      {0xFFFF, "packet size is too small \\(-1\\)"},
      {0x8000, "packet size is too small \\(-32768\\)"},
      {1023, "packet size is too large \\(1023\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    link().input.clear();
    // The body is 1022 bytes in each case, so the refusal can come from the length word alone and
    // not from missing bytes.
    link().Queue(Frame(Body(1022, 10), c.word));
    EXPECT_FATAL(GetRequest(support::TestSession()), 4, std::string("\nError - torvane - protocol error, ") + c.message + "\\.\n");
  }
}

TEST_F(FramingTest, ARequestThatStopsShortIsATimeOut) {
  const char* kTimedOut = "protocol error, timed out getting the request body\\.";
  // The body stops after 3 of its 10 bytes.
  link().Queue(Frame({10, 1, 2}, 10));
  EXPECT_FATAL(GetRequest(support::TestSession()), 4, kTimedOut);
  // The second length byte never comes: no length is made from a byte left over.
  link().input.clear();
  support::Packet()[1] = 0;
  link().Queue({8});
  EXPECT_FATAL(GetRequest(support::TestSession()), 4, kTimedOut);
}

TEST_F(FramingTest, WaitsForTheFirstByteForEverTracingEachTry) {
  support::TestReports().TraceOn = true;
  // Nothing for three whole periods, then a request.
  link().on_wait = [](MemoryAdapter& adapter) {
    // A period is 18 waits. The request comes at wait 59, five into the fourth period, so exactly
    // three retries have been traced by then.
    if (adapter.waits == 3 * 18 + 5) adapter.Queue(Frame(Body(6, 42)));
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(GetRequest(support::TestSession()), 6);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "(ReadLink retrying) (ReadLink retrying) (ReadLink retrying) ");
}

TEST_F(FramingTest, ALostCableEndsTheRunNamingIt) {
  const std::string kBecause = "because\nCorvanode no longer available\\.\n";
  support::CloseMemoryLink();
  support::MemoryEnd& end = support::OpenMemoryStreamLink();
  end.hung_up = true;
  EXPECT_FATAL(GetRequest(support::TestSession()), 4, "Unable to get request from link " + kBecause);
  // Bytes that came before the hang-up can still be read, so the length is accepted and the
  // failure moves on to the body, with its own message.
  end.Queue(Frame({10, 1, 2}, 10));
  EXPECT_FATAL(GetRequest(support::TestSession()), 4, "Unable to get request body from link " + kBecause);
  end.received = end.input.size();
  OpenStream()->Refresh();  // hears the hang-up
  Reply(support::TestSession()).Result(0);
  EXPECT_FATAL(SendReply(support::TestSession()), 4, "protocol error, timed out sending reply message " + kBecause);
  support::CloseMemoryStreamLink();
  // TearDown closes a memory link, so one has to be open again. link_ is not updated here, so
  // link() should not be used after this point.
  support::OpenMemoryLink();
}

TEST_F(FramingTest, ARaisedErrorFlagIsReportedBeforeAnyTimeOut) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
  };
  const Case cases[] = {
      {"while waiting for a request", {}},
      {"after a length byte that never came", {8}},
      {"after a body that stopped short", Frame({10, 1, 2}, 10)},
  };
  support::TestSession().WatchErrorFlag = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link().input.assign(c.input.begin(), c.input.end());
    // Each case starts with the flag down, so it is the pause inside GetRequest that raises it.
    link().error_raised = false;
    // The processor stops with its flag raised at the first pause.
    link().on_wait = [](MemoryAdapter& adapter) { adapter.error_raised = true; };
    EXPECT_FATAL(GetRequest(support::TestSession()), 3, "\nError - torvane - Error flag raised by corvanode\\.\n");
  }
}

// ---- replies ----

TEST_F(FramingTest, SendsExactlyTheFrameTheHandlerLeft) {
  support::TestReports().TraceOn = true;
  Reply(support::TestSession()).Result(129);
  ::testing::internal::CaptureStdout();
  SendReply(support::TestSession());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "(1:129) ");
  EXPECT_EQ(link().output, (std::vector<uint8_t>{1, 0, 129}));

  link().output.clear();
  std::vector<uint8_t> body = Body(1022, 0);
  Reply(support::TestSession()).Bytes(0, body.data(), 1022);
  // Length sets how many body bytes go out. 1022 is the largest reply that passes; the next test
  // has 1023 refused.
  Reply(support::TestSession()).Length(1022);
  ::testing::internal::CaptureStdout();
  SendReply(support::TestSession());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(link().output, Frame(body));
}

TEST_F(FramingTest, RefusesRepliesWithoutBodyOrTooLong) {
  Reply(support::TestSession()).Length(0);
  EXPECT_FATAL(SendReply(support::TestSession()), 4, "internal error, zero size write back\\.");
  Reply(support::TestSession()).Length(1023);
  EXPECT_FATAL(SendReply(support::TestSession()), 4, "internal error, oversize packet write back\\.");
  Reply(support::TestSession()).Length(70000);
  EXPECT_FATAL(SendReply(support::TestSession()), 4, "internal error, oversize packet write back\\.");
}

TEST_F(FramingTest, AReplyTheFarSideStopsTakingIsATimeOut) {
  // The frame is the three bytes 1, 0, 0, so the far side stops just before the result byte.
  link().credit = 2;
  Reply(support::TestSession()).Result(0);
  EXPECT_FATAL(SendReply(support::TestSession()), 4, "protocol error, timed out sending reply message\\.\n");
}

TEST_F(FramingTest, AFlagRaisedAfterAReplyIsReportedBeforeItsTimeOut) {
  support::TestSession().WatchErrorFlag = true;
  Reply(support::TestSession()).Result(0);
  // Three bytes are the whole reply: it has gone out in full, and the flag is still reported.
  link().raise_error_at_output = 3;
  EXPECT_FATAL(SendReply(support::TestSession()), 3, "Error flag raised by corvanode\\.");
  link().credit = 2;
  // Here the reply stalls after two bytes just as the flag goes up; the flag's status 3 must win
  // over the time out's 4.
  link().raise_error_at_output = 2;
  EXPECT_FATAL(SendReply(support::TestSession()), 3, "Error flag raised by corvanode\\.");
}

// ---- the serve loop ----

std::vector<uint8_t> ExitRequest(int32_t status) {
  // The status travels low byte first; going through unsigned keeps the shifts well defined for
  // negative values. 999999999 is 0x3B9AC9FF and is sent as FF C9 9A 3B. The closing zero brings
  // the body to 6 bytes, the least GetRequest accepts.
  uint32_t bits = static_cast<uint32_t>(status);
  return Frame({35, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                static_cast<uint8_t>(bits >> 24), 0});
}

TEST_F(FramingTest, UnknownTagsGetResultOneAndServingGoesOn) {
  support::TestReports().Verbose = true;
  const uint8_t kUnknown[] = {0, 9, 25, 29, 36, 39, 43, 49, 51, 255};
  std::string notices;
  std::vector<uint8_t> replies;
  for (uint8_t tag : kUnknown) {
    link().Queue(Frame(Body(6, tag)));
    notices += "[Encountered unknown primary tag (" + std::to_string(tag) + ")]\n";
    replies.insert(replies.end(), {1, 0, 1});
  }
  link().Queue(ExitRequest(7));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Serve(support::TestSession(), {}), 7);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), notices);
  replies.insert(replies.end(), {1, 0, 0});
  EXPECT_EQ(link().output, replies);
}

TEST_F(FramingTest, NothingIsReadAfterTheExitReply) {
  link().Queue(ExitRequest(3));
  std::vector<uint8_t> next = Frame(Body(6, 42));
  link().Queue(next);
  EXPECT_EQ(Serve(support::TestSession(), {}), 3);
  EXPECT_EQ(link().output, (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(link().input.begin(), link().input.end()), next);
}

TEST_F(FramingTest, TheFlagIsTestedBetweenRequestsButNotAfterTheExitReply) {
  link().Queue(Frame(Body(6, 42)));
  link().error_raised = true;
  EXPECT_FATAL(Serve(support::TestSession(), {.watch_error_flag = true}), 3, "Error - torvane - Corvanode error flag set\\.");

  // Raised while the exit reply goes out: the run still ends as it asked.
  link().error_raised = false;
  link().input.clear();
  link().Queue(ExitRequest(6));
  // The flag goes up with the first byte of the exit reply. A SendReply that was still watching
  // would end with status 3 instead of letting Serve return 6.
  link().raise_error_at_output = 1;
  EXPECT_EQ(Serve(support::TestSession(), {.watch_error_flag = true}), 6);
  EXPECT_TRUE(link().error_raised);
  EXPECT_FALSE(support::TestSession().WatchErrorFlag);
}

TEST_F(FramingTest, TracesEachRequestFromMarkToReply) {
  support::TestReports().TraceOn = true;
  link().Queue(Frame(Body(6, 200)));
  link().Queue(Frame(Body(6, 42)));
  // This status is a special case: the trace shows it as received, but Serve returns 0.
  link().Queue(ExitRequest(999999999));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Serve(support::TestSession(), {}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "(-=-) (1:1) "
            "(-=-) (SP.ID) (5:0) "
            "(-=-) (SP.EXIT) (999999999) (exit with 0) (1:0) ");
}

}  // namespace
