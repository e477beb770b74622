// The framing, the serve loop and the host requests, seen from the corvanode side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvanode/client.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/system_request_cases.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::Bytes;
using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;


Body ExitBody(int32_t status) { return Body().Byte(wire::kTagExit).Int32(status); }

// A frame whose length word says length_word and whose body is body, unpadded.
Bytes RawFrame(uint16_t length_word, const Bytes& body) {
  Bytes frame = {static_cast<uint8_t>(length_word), static_cast<uint8_t>(length_word >> 8)};
  frame.resize(2 + body.size());
  if (!body.empty()) std::memcpy(frame.data() + 2, body.data(), body.size());
  return frame;
}

Bytes Filled(size_t length, uint8_t first) {
  Bytes body(length, 0x5A);
  body[0] = first;
  return body;
}

// ---- framing ----

TEST(ServingFraming, RequestSizesAtAndBeyondTheLimits) {
  struct Case {
    uint16_t length_word;
    const char* failure;  // nullptr: accepted, answered as an unknown tag
  };
  const Case cases[] = {
      {6, nullptr},
      {1022, nullptr},
      {5, "protocol error, packet size is too small (5).\n"},
      {0, "protocol error, packet size is too small (0).\n"},
      {1023, "protocol error, packet size is too large (1023).\n"},
      {0xFFFF, "protocol error, packet size is too small (-1).\n"},
      {0x8000, "protocol error, packet size is too small (-32768).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length_word);
    Torvane torvane({.args = {"/ss"}});
    ASSERT_TRUE(torvane.cable().SendData(RawFrame(c.length_word, Filled(c.failure ? 6 : c.length_word, 200))));
    if (c.failure == nullptr) {
      EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit), Bytes{1});
      EXPECT_EQ(e2e::Exit(torvane).status, 0);
    } else {
      Outcome outcome = torvane.Wait();
      EXPECT_EQ(outcome.status, 4);
      EXPECT_EQ(outcome.out, std::string("\nError - torvane - ") + c.failure);
    }
  }
}

TEST(ServingFraming, RequestsThatStopShortTimeOut) {
  const Bytes kShortBody = {10, 0, 1, 2, 3};  // 3 of 10 body bytes
  const Bytes kHalfLength = {8};              // the second length byte never comes
  for (const Bytes& sent : {kShortBody, kHalfLength}) {
    Torvane torvane({.args = {"/ss"}});
    ASSERT_TRUE(torvane.cable().SendData(sent));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, support::Report("protocol error, timed out getting the request body"));
  }
}

TEST(ServingFraming, ALostCableIsNamedWhereverItIsNoticed) {
  const std::string kBecause = " because\nCorvanode no longer available.\n";
  {
    Torvane torvane({.args = {"/ss"}});
    torvane.cable().HangUp();
    EXPECT_EQ(torvane.Wait().out, "\nError - torvane - Unable to get request from link" + kBecause);
  }
  {
    Torvane torvane({.args = {"/ss"}});
    ASSERT_TRUE(torvane.cable().SendData(Bytes{10, 0, 1, 2, 3}));
    torvane.cable().HangUp();
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, "\nError - torvane - Unable to get request body from link" + kBecause);
  }
  {
    // The reply is held back by withheld credit; the trace shows the server has
    // turned to send it.
    Torvane torvane({.args = {"/ss", "/sz"}, .credit = 0});
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(200).bytes())));
    ASSERT_TRUE(torvane.WaitForOutput("(1:1) "));
    torvane.cable().HangUp();
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_NE(outcome.out.find("\nError - torvane - protocol error, timed out sending reply message" + kBecause),
              std::string::npos);
  }
}

TEST(ServingFraming, AReplyThatIsNeverTakenTimesOut) {
  Torvane torvane({.args = {"/ss"}, .credit = 2});
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(200).bytes())));
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, support::Report("protocol error, timed out sending reply message"));
  torvane.cable().WaitClosed(e2e::kLimit);
  EXPECT_EQ(torvane.cable().inbox(), (Bytes{1, 0}));
}

TEST(ServingFraming, WaitsForEverTracingEachTry) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  EXPECT_TRUE(torvane.WaitForOutput("(-=-) (ReadLink retrying) (ReadLink retrying) "));
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServingFraming, ReplyFramesAreTheExactBytes) {
  Torvane torvane({.args = {"/ss"}});
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(200).bytes())));
  EXPECT_EQ(torvane.cable().Read(3, e2e::kLimit), (Bytes{1, 0, 1}));
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagId).bytes())));
  EXPECT_EQ(torvane.cable().Read(7, e2e::kLimit), (Bytes{5, 0, 0, 14, 1, 1, 1}));
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

// ---- the error flag ----

TEST(ServingErrorFlag, RaisedWhileWaitingEndsTheRun) {
  Torvane torvane({.args = {"/ss", "/se", "/sz"}});
  ASSERT_TRUE(torvane.WaitForOutput("(-=-) "));  // past the test before the first request
  ASSERT_TRUE(torvane.cable().RaiseErrorFlag());
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 3);
  EXPECT_TRUE(outcome.out.ends_with("(-=-) \nError - torvane - Error flag raised by corvanode.\n")) << outcome.out;
}

TEST(ServingErrorFlag, RaisedDuringAReplyIsReportedUnlessTheReplyEndsServing) {
  struct Case {
    Bytes request;
    const char* reply_trace;
    int status;
  };
  const Case cases[] = {
      {Body().Byte(200).bytes(), "(1:1) ", 3},
      {ExitBody(6).bytes(), "(1:0) ", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Torvane torvane({.args = {"/ss", "/se", "/sz"}, .credit = 0});
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(c.request)));
    // The flag goes up while the reply waits for credit.
    ASSERT_TRUE(torvane.WaitForOutput(c.reply_trace));
    ASSERT_TRUE(torvane.cable().RaiseErrorFlag());
    ASSERT_TRUE(torvane.cable().GrantCredit(3));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, c.status);
    bool reported = outcome.out.find("Error flag raised by corvanode.\n") != std::string::npos;
    EXPECT_EQ(reported, c.status == 3);
  }
}

// ---- the serve loop ----

TEST(ServeLoop, UnknownTagsAnswerOneAndServingGoesOn) {
  const uint8_t kUnknown[] = {9, 25, 29, 36, 39, 43, 49, 51, 255};
  Torvane torvane({.args = {"/ss", "/si"}});
  std::string notices;
  for (uint8_t tag : kUnknown) {
    EXPECT_EQ(torvane.Request(Body().Byte(tag)), Bytes{1}) << int(tag);
    notices += "[Encountered unknown primary tag (" + std::to_string(tag) + ")]\n";
  }
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, notices);
}

TEST(ServeLoop, NothingIsReadAfterTheExitReply) {
  Torvane torvane({.args = {"/ss"}});
  Bytes both = corvanode::Frame(ExitBody(0).bytes());
  Bytes next = corvanode::Frame(Body().Byte(wire::kTagId).bytes());
  both.insert(both.end(), next.begin(), next.end());
  ASSERT_TRUE(torvane.cable().SendData(both));
  EXPECT_EQ(torvane.Wait().status, 0);
  torvane.cable().WaitClosed(e2e::kLimit);
  EXPECT_EQ(torvane.cable().inbox(), (Bytes{1, 0, 0}));
}

TEST(ServeLoop, TracesEachRequestFromMarkToReply) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  EXPECT_EQ(torvane.Request(Body().Byte(200)), Bytes{1});
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagId)), (Bytes{0, 14, 1, 1, 1}));
  Outcome outcome = e2e::Exit(torvane, 999999999);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("(-=-) (1:1) (-=-) (SP.ID) (5:0) (-=-) (SP.EXIT) (999999999) (exit with 0) (1:0) "),
            std::string::npos)
      << outcome.out;
}

// ---- process control and identity ----

TEST(ServeExit, TheRequestedStatusBecomesTheExitStatus) {
  struct Case {
    int32_t requested;
    int status;
  };
  const Case cases[] = {{999999999, 0}, {-999999999, 1}, {5, 5}, {65537, 1}, {-2, 254}, {256, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Torvane torvane({.args = {"/ss"}});
    Outcome outcome = e2e::Exit(torvane, c.requested);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status);
  }
}

using system_cases::SystemRequest;

TEST(ServeSystem, RunsCommandsOnTheHostShell) {
  Torvane torvane({.args = {"/ss"}});
  for (const system_cases::SystemCase& c : system_cases::SystemCases()) {
    EXPECT_EQ(torvane.Request(c.request), c.reply) << c.name;
  }
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServeSystem, WhatTheServerWroteComesOutBeforeTheCommandsOutput) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  EXPECT_EQ(torvane.Request(SystemRequest("echo from the command")), (Bytes{0, 0, 0, 0, 0}));
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_NE(outcome.out.find("(SP.SYSTEM) (\"echo from the command\") from the command\n(status 0) (5:0) "),
            std::string::npos)
      << outcome.out;
}

TEST(ServeCommand, GivesTheDoctoredLineForZeroElseTheWholeLine) {
  Torvane torvane({.args = {"/ss", "a b", "/sx", "two"}});
  const std::string whole = std::string(TORVANE_BINARY) + " /ss \"a b\" /sx two";
  const std::string doctored = "\"a b\" /sx two";
  for (int selector : {0, 1, 255}) {
    std::optional<Bytes> reply = torvane.Request(Body().Byte(wire::kTagCommand).Byte(static_cast<uint8_t>(selector)));
    ASSERT_TRUE(reply);
    corvanode::BodyReader reader(*reply);
    EXPECT_EQ(reader.Byte(), 0);
    EXPECT_EQ(reader.Slice(), selector == 0 ? doctored : whole);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.left(), 0u);
  }
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServeCommand, OnlyServerOptionsGiveAnEmptyLine) {
  Torvane torvane({.args = {"/ss"}});
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagCommand).Byte(0)), (Bytes{0, 0, 0}));
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServeCore, WithoutAnAnalyseNothingWasPeeked) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagCore).Int32(0).Int16(16)), Bytes{129});
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_NE(outcome.out.find("(SP.CORE) (not peeked) (1:129) "), std::string::npos) << outcome.out;
}

}  // namespace
