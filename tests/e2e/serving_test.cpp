// The framing, the serve loop and the host requests, seen from the corvanode side.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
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

// Builds the body and sends nothing, unlike e2e::Exit, which also waits for the run to end. It is
// for tests that frame the exit themselves, to join it to other bytes or hold back its reply.
Body ExitBody(int32_t status) { return Body().Byte(wire::kTagExit).Int32(status); }

// A frame whose length word says length_word and whose body is body, unpadded.
Bytes RawFrame(uint16_t length_word, const Bytes& body) {
  // The length goes low byte first: 1022 is 0x03FE and becomes FE 03. It is not compared with the
  // body's size, so a caller can announce a length that the body does not have.
  Bytes frame = {static_cast<uint8_t>(length_word), static_cast<uint8_t>(length_word >> 8)};
  frame.resize(2 + body.size());
  // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
  // bytes.
  if (!body.empty()) std::memcpy(frame.data() + 2, body.data(), body.size());
  return frame;
}

Bytes Filled(size_t length, uint8_t first) {
  Bytes body(length, 0x5A);
  // Written without a check, so length has to be at least 1.
  body[0] = first;
  return body;
}

// ---- framing ----

TEST(ServingFraming, RequestSizesAtAndBeyondTheLimits) {
  struct Case {
    uint16_t length_word;
    const char* failure;  // nullptr: accepted, answered as an unknown tag
  };
  // 6 and 1022 are the smallest and largest lengths accepted, with 5 and 1023 just outside. The
  // word is taken as a signed 16-bit number: 0xFFFF is -1 and 0x8000 is -32768, so both are
  // reported as too small rather than too large.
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
    // A refused length ends the run, so each case needs a process of its own.
    Torvane torvane({.args = {"/ss"}});
    // An accepted length gets a body of just that size. A refused one gets 6 bytes whatever it
    // announces, so for 1023 the report has to come from the length word alone, without waiting
    // for the rest.
    ASSERT_TRUE(torvane.cable().SendData(RawFrame(c.length_word, Filled(c.failure ? 6 : c.length_word, 200))));
    if (c.failure == nullptr) {
      EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit), Bytes{1});
      // An orderly exit after the reply shows that the whole body was consumed: bytes left over
      // would be read as the next length word.
      EXPECT_EQ(e2e::Exit(torvane).status, 0);
    } else {
      Outcome outcome = torvane.Wait();
      EXPECT_EQ(outcome.status, 4);
      EXPECT_EQ(outcome.out, std::string("\nError - torvane - ") + c.failure);
    }
  }
}

// A corvanode side that stops short, hangs up or withholds credit at each point of a
// request ends serving with the report of that point and status 4.
TEST(ServingFraming, ALinkThatFailsEndsServingWithItsReport) {
  // Added to the report when the other side has gone. The cases where it merely stalls expect the
  // time-out text without it.
  const std::string kLost = " because\nCorvanode no longer available";
  const Bytes kShortBody = {10, 0, 1, 2, 3};  // 3 of 10 body bytes
  const Bytes kHalfLength = {8};              // the second length byte never comes
  // Makes the peer's part for most cases: send some bytes, then perhaps hang up. The bytes are
  // captured by value because the function is stored in the table and runs long after the argument
  // is gone.
  auto send = [](Bytes bytes, bool hang_up) {
    return [bytes, hang_up](Torvane& torvane) {
      if (!bytes.empty()) {
        ASSERT_TRUE(torvane.cable().SendData(bytes));
      }
      if (hang_up) torvane.cable().HangUp();
    };
  };
  // An unset inbox means that what arrived is not checked, whereas an empty Bytes demands that
  // nothing arrived.
  struct Case {
    const char* name;
    RunOptions options;
    std::function<void(Torvane&)> peer;
    std::string report;
    bool traced = false;                // the trace comes before the report
    std::optional<Bytes> inbox = {};    // what reached the corvanode side, when it is checked
  };
  // The credit decides how much of a 3-byte reply gets through: with 2 just its length word 1, 0
  // arrives, with 0 nothing does. In the "credit withheld" case the request is an exit with status
  // 0, yet the run ends with 4, because its reply could not be delivered.
  const Case cases[] = {
      {"hang-up between requests", {.args = {"/ss"}}, send({}, true), "Unable to get request from link" + kLost},
      {"hang-up in the body", {.args = {"/ss"}}, send(kShortBody, true), "Unable to get request body from link" + kLost},
      {"body stops short", {.args = {"/ss"}}, send(kShortBody, false),
       "protocol error, timed out getting the request body"},
      {"length word stops short", {.args = {"/ss"}}, send(kHalfLength, false),
       "protocol error, timed out getting the request body"},
      {"reply never taken", {.args = {"/ss"}, .credit = 2}, send(corvanode::Frame(Body().Byte(200).bytes()), false),
       "protocol error, timed out sending reply message", false, Bytes{1, 0}},
      {"credit withheld", {.args = {"/ss"}, .credit = 0}, send(corvanode::Frame(ExitBody(0).bytes()), false),
       "protocol error, timed out sending reply message", false, Bytes{}},
      // The reply is held back by withheld credit; the trace shows the server has
      // turned to send it.
      {"hang-up while a reply waits for credit", {.args = {"/ss", "/sz"}, .credit = 0},
       [](Torvane& torvane) {
         ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(200).bytes())));
         ASSERT_TRUE(torvane.WaitForOutput("(1:1) "));
         torvane.cable().HangUp();
       },
       "protocol error, timed out sending reply message" + kLost, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane(c.options);
    c.peer(torvane);
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    if (c.traced) {
      EXPECT_TRUE(outcome.out.ends_with(support::Report(c.report))) << outcome.out;
    } else {
      EXPECT_EQ(outcome.out, support::Report(c.report));
    }
    if (c.inbox) {
      // The inbox is compared once the link has closed, so no byte can still be on its way.
      torvane.cable().WaitClosed(e2e::kLimit);
      EXPECT_EQ(torvane.cable().inbox(), *c.inbox);
    }
  }
}

// An idle link is no failure: each try that times out is traced and repeated, and the exit is
// still served afterwards. This is the counterpart of a request that has begun and then stops
// short, which ends the run.
TEST(ServingFraming, WaitsForEverTracingEachTry) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  EXPECT_TRUE(torvane.WaitForOutput("(-=-) (ReadLink retrying) (ReadLink retrying) "));
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServingFraming, ReplyFramesAreTheExactBytes) {
  Torvane torvane({.args = {"/ss"}});
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(200).bytes())));
  // Read from the cable raw, not through ReadReply, so that the length word is compared too. A
  // reply is not padded: one body byte goes out as 1, 0, 1, though a request's body has to have at
  // least 6.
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

// The flag goes up at the same point in both cases, with a reply still to be sent. After an
// ordinary reply the run ends with the flag's report and status 3; after an exit's reply the
// requested status 6 stands and nothing is reported.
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
    // Without credit the reply cannot leave, which holds the server at a known point until the
    // flag is up.
    Torvane torvane({.args = {"/ss", "/se", "/sz"}, .credit = 0});
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(c.request)));
    // The flag goes up while the reply waits for credit.
    ASSERT_TRUE(torvane.WaitForOutput(c.reply_trace));
    ASSERT_TRUE(torvane.cable().RaiseErrorFlag());
    // Either reply is 3 bytes, a length word and one body byte, so this lets exactly the waiting
    // reply through.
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
    // The tag is cast for the message because a uint8_t would be printed as a character.
    EXPECT_EQ(torvane.Request(Body().Byte(tag)), Bytes{1}) << int(tag);
    notices += "[Encountered unknown primary tag (" + std::to_string(tag) + ")]\n";
  }
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_EQ(outcome.status, 0);
  // The output has to be the notices, in order and nothing else, so the exit at the end adds none.
  EXPECT_EQ(outcome.out, notices);
}

TEST(ServeLoop, NothingIsReadAfterTheExitReply) {
  Torvane torvane({.args = {"/ss"}});
  // Both frames go out in a single send, so the second is already on its way when the exit is
  // answered. Sent separately, it might find the link closed and prove nothing.
  Bytes both = corvanode::Frame(ExitBody(0).bytes());
  Bytes next = corvanode::Frame(Body().Byte(wire::kTagId).bytes());
  both.insert(both.end(), next.begin(), next.end());
  ASSERT_TRUE(torvane.cable().SendData(both));
  EXPECT_EQ(torvane.Wait().status, 0);
  torvane.cable().WaitClosed(e2e::kLimit);
  // The exit's reply alone; an answered SP.ID would have added 7 more bytes.
  EXPECT_EQ(torvane.cable().inbox(), (Bytes{1, 0, 0}));
}

TEST(ServeLoop, TracesEachRequestFromMarkToReply) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  EXPECT_EQ(torvane.Request(Body().Byte(200)), Bytes{1});
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagId)), (Bytes{0, 14, 1, 1, 1}));
  Outcome outcome = e2e::Exit(torvane, 999999999);
  EXPECT_EQ(outcome.status, 0);
  // Each request begins with the mark (-=-) and ends with its reply as (length:first byte), so
  // SP.ID's five bytes starting with 0 show as (5:0). The unknown tag leaves no name between the
  // two.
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
  // The host keeps the low 8 bits of a status: 65537 gives 1, 256 gives 0 and -2 gives 254.
  // 999999999 is a value of its own that stands for success; cut to its low byte it would have
  // been 255.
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
  // One session serves all the cases, so a command that disturbed the link would show in the cases
  // after it.
  for (const system_cases::SystemCase& c : system_cases::SystemCases()) {
    EXPECT_EQ(torvane.Request(c.request), c.reply) << c.name;
  }
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServeSystem, WhatTheServerWroteComesOutBeforeTheCommandsOutput) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  // The reply is a result byte of 0 and the command's status 0 as four bytes.
  EXPECT_EQ(torvane.Request(SystemRequest("echo from the command")), (Bytes{0, 0, 0, 0, 0}));
  Outcome outcome = e2e::Exit(torvane);
  // The command writes to the same output as the server but from another process. Trace text still
  // held in the server's buffer when the command starts would come out behind the command's, so
  // this order shows that it was written out first.
  EXPECT_NE(outcome.out.find("(SP.SYSTEM) (\"echo from the command\") from the command\n(status 0) (5:0) "),
            std::string::npos)
      << outcome.out;
}

// Runs with a server option, a word with a blank and two more words, to show what the doctored
// line drops and how arguments are joined again.
TEST(ServeCommand, GivesTheDoctoredLineForZeroElseTheWholeLine) {
  Torvane torvane({.args = {"/ss", "a b", "/sx", "two"}});
  // Joining puts quotes around the argument with a blank. The doctored line lacks the program's
  // name and /ss but keeps /sx, which is passed on like any other word.
  const std::string whole = std::string(TORVANE_BINARY) + " /ss \"a b\" /sx two";
  const std::string doctored = "\"a b\" /sx two";
  // 1 and 255 stand for the non-zero selectors, which give the whole line.
  for (int selector : {0, 1, 255}) {
    std::optional<Bytes> reply = torvane.Request(Body().Byte(wire::kTagCommand).Byte(static_cast<uint8_t>(selector)));
    ASSERT_TRUE(reply);
    corvanode::BodyReader reader(*reply);
    EXPECT_EQ(reader.Byte(), 0);
    EXPECT_EQ(reader.Slice(), selector == 0 ? doctored : whole);
    // Together with the check below: the reply held everything that was read from it, and nothing
    // comes after the string.
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.left(), 0u);
  }
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServeCommand, OnlyServerOptionsGiveAnEmptyLine) {
  Torvane torvane({.args = {"/ss"}});
  // An empty line is still a success: result 0 and a string length of 0 in two bytes.
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagCommand).Byte(0)), (Bytes{0, 0, 0}));
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(ServeCore, WithoutAnAnalyseNothingWasPeeked) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  // No analyse option was given, so there is no memory to serve and the reply is the single byte
  // 129, even though the range asked for is small and starts at 0.
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagCore).Int32(0).Int16(16)), Bytes{129});
  Outcome outcome = e2e::Exit(torvane);
  EXPECT_NE(outcome.out.find("(SP.CORE) (not peeked) (1:129) "), std::string::npos) << outcome.out;
}

}  // namespace
