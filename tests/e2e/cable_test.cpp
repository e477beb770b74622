// The link cable end to end: torvane's virtual adapter against the corvanode side,
// and the fixture every end-to-end test stands on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "corvanode/client.h"
#include "link/link.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace {

using e2e::LinkKind;
using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;

// ---- the fixture itself, with a shell in torvane's place

TEST(Fixture, RunsInItsFolderWithTheGivenEnvironmentAndStreams) {
  Torvane shell({.args = {"-c", "pwd; echo \"$CORVANODE ${HOME-unset} $EXTRA\"; cat; echo oops >&2; exit 5"},
                 .env = {{"HOME", std::nullopt}, {"EXTRA", "extra"}},
                 .link = LinkKind::kNone,
                 .accept = false,
                 .input = "piped in\n",
                 .program = "/bin/sh"});
  Outcome outcome = shell.Wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 5);
  EXPECT_EQ(outcome.out, shell.dir() + "\nunix:" + shell.dir() + "/link.sock unset extra\npiped in\n");
  EXPECT_EQ(outcome.err, "oops\n");
}

TEST(Fixture, InputPipeStaysOpenUntilClosed) {
  Torvane shell({.args = {"-c", "read line; echo \"got $line\"; cat"},
                 .link = LinkKind::kNone,
                 .accept = false,
                 .input = "",
                 .keep_input_open = true,
                 .program = "/bin/sh"});
  ASSERT_TRUE(shell.WriteInput("one\n"));
  EXPECT_TRUE(shell.WaitForOutput("got one\n"));
  ASSERT_TRUE(shell.WriteInput("rest"));
  shell.CloseInput();
  EXPECT_EQ(shell.Wait().out, "got one\nrest");
}

TEST(Fixture, TerminalCarriesKeysAndOutput) {
  Torvane shell({.args = {"-c", "test -t 0 && test -t 1 && test -t 2 && echo tty; read key; echo \"key $key\""},
                 .link = LinkKind::kNone,
                 .accept = false,
                 .terminal = true,
                 .program = "/bin/sh"});
  ASSERT_TRUE(shell.WaitForOutput("tty"));
  ASSERT_TRUE(shell.WriteInput("k\n"));
  Outcome outcome = shell.Wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("key k"), std::string::npos) << outcome.out;
}

TEST(Fixture, ProcessStillRunningIsKilledAtTheLimit) {
  Torvane shell({.args = {"-c", "exec sleep 60"}, .link = LinkKind::kNone, .accept = false, .program = "/bin/sh"});
  Outcome outcome;
  EXPECT_NONFATAL_FAILURE(outcome = shell.Wait(corvanode::Milliseconds(200)), "still running");
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.signal, SIGKILL);
}

// ---- the corvanode library against the link driver, in this process

class CorvanodeLibrary : public testing::Test {
 protected:
  void SetUp() override {
    listener_.emplace(corvanode::Listener::Unix(folder_.Path("link.sock")));
    ASSERT_EQ(OpenLink(ParseLink(listener_->link_name().c_str()), link_handle_), LinkResult::kSuccess);
    cable_ = listener_->Accept(e2e::kLimit);
    ASSERT_TRUE(cable_);
  }
  void TearDown() override {
    CloseLink(1);
    cable_.reset();
    listener_.reset();
  }

  support::TempFolder folder_{"torvane-corvanode"};
  std::optional<corvanode::Listener> listener_;
  std::optional<corvanode::Cable> cable_;
  int16_t link_handle_ = -1;
};

TEST_F(CorvanodeLibrary, FramesTravelBothWays) {
  corvanode::Body body;
  body.Byte(10).Int16(-2).Int32(0x01020304).Slice("ab");
  ASSERT_TRUE(cable_->SendData(corvanode::Frame(body.bytes())));
  uint8_t request[13];
  ASSERT_EQ(ReadLink(1, request, sizeof request, kLinkTimeout), 13);
  EXPECT_EQ(corvanode::Bytes(request, request + 13),
            (corvanode::Bytes{11, 0, 10, 0xFE, 0xFF, 4, 3, 2, 1, 2, 0, 'a', 'b'}));

  ASSERT_TRUE(cable_->GrantCredit(7));
  const uint8_t reply[] = {5, 0, 0, 0x34, 0x12, 1, 0};
  ASSERT_EQ(WriteLink(1, reply, sizeof reply, kLinkTimeout), 7);
  // Credit is used up, so the reply went out without waiting for the next read.
  std::optional<corvanode::Bytes> got = corvanode::ReadReply(*cable_, e2e::kLimit);
  ASSERT_TRUE(got);
  corvanode::BodyReader fields(*got);
  EXPECT_EQ(fields.Byte(), 0);
  EXPECT_EQ(fields.Int16(), 0x1234);
  EXPECT_EQ(fields.Slice(), "");
  EXPECT_FALSE(fields.ok());  // the slice count 1 has no byte behind it
}

TEST_F(CorvanodeLibrary, WhatTheServerSentBeforeItWentIsStillRead) {
  ASSERT_EQ(ResetLink(1), LinkResult::kSuccess);
  ASSERT_EQ(CloseLink(1), LinkResult::kSuccess);
  EXPECT_FALSE(cable_->GrantCredit(1));
  EXPECT_TRUE(cable_->WaitClosed(e2e::kLimit));
  EXPECT_EQ(cable_->lines(), (corvanode::Bytes{0, 0, 1, 0}));
}

TEST(CorvanodeDial, ReachesASideThatListens) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    std::string path = (std::filesystem::temp_directory_path() / ("dial-" + std::to_string(::getpid()))).string();
    corvanode::Listener listener = tcp ? corvanode::Listener::Tcp() : corvanode::Listener::Unix(path);
    corvanode::Cable dialled = corvanode::Connect(listener.link_name());
    std::optional<corvanode::Cable> answered = listener.Accept(e2e::kLimit);
    ASSERT_TRUE(answered);
    const corvanode::Bytes bytes = {1, 2, 3};
    ASSERT_TRUE(answered->GrantCredit(3));  // as an adapter grants what it can hold
    ASSERT_TRUE(dialled.SendData(bytes));
    EXPECT_EQ(answered->Read(3, e2e::kLimit), bytes);
  }
  EXPECT_THROW(corvanode::Connect("unix:/nonexistent/link.sock"), std::runtime_error);
  EXPECT_THROW(corvanode::Connect("plain"), std::runtime_error);
}

// The name a listening torvane was given, pasted as it is: its raw makes the cable
// raw, its listen is the other side's. A name torvane would refuse is refused with
// torvane's reason, and one that is not dialled says so.
TEST(CorvanodeDial, TakesTorvanesLinkNames) {
  support::TempFolder folder;
  for (bool tcp : {false, true}) {
    for (bool raw : {false, true}) {
      corvanode::Listener listener =
          tcp ? corvanode::Listener::Tcp() : corvanode::Listener::Unix(folder.Path(raw ? "raw.sock" : "cable.sock"));
      const std::string name = listener.link_name() + ",listen,wait=5" + (raw ? ",raw" : "");
      SCOPED_TRACE(name);
      corvanode::Cable dialled = corvanode::Connect(name);
      EXPECT_EQ(dialled.raw(), raw);
      std::optional<corvanode::Cable> answered =
          listener.Accept(e2e::kLimit, raw ? corvanode::Wire::kRaw : corvanode::Wire::kCable);
      ASSERT_TRUE(answered);
      const corvanode::Bytes bytes = {1, 2, 3};
      ASSERT_TRUE(answered->GrantCredit(3));
      ASSERT_TRUE(dialled.SendData(bytes));
      EXPECT_EQ(answered->Read(3, e2e::kLimit), bytes);
    }
  }
  struct Refused {
    const char* name;
    const char* reason;
  };
  const Refused refusals[] = {
      {"unix:/x,bogus", "unknown option \"bogus\" in link name \"unix:/x,bogus\""},
      {"tcp:localhost", "bad link name \"tcp:localhost\": expected tcp:HOST:PORT"},
      {"serial:/dev/ttyUSB0", "not a link name to dial: serial:/dev/ttyUSB0"},
      {"150", "not a link name to dial: #150"},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.name);
    try {
      corvanode::Connect(refused.name);
      ADD_FAILURE() << "dialled";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), refused.reason);
    }
  }
}

TEST(CorvanodeFrames, ShortRequestIsPaddedToSixBytes) {
  EXPECT_EQ(corvanode::Frame(corvanode::Bytes{7}), (corvanode::Bytes{6, 0, 7, 0, 0, 0, 0, 0}));
}

TEST_F(CorvanodeLibrary, LinesErrorFlagAndHangUp) {
  ASSERT_EQ(AnalyseLink(1), LinkResult::kSuccess);
  while (cable_->lines().size() < 5 && cable_->Pump(e2e::kLimit)) {
  }
  EXPECT_EQ(cable_->lines(), (corvanode::Bytes{0, 2, 3, 2, 0}));

  EXPECT_EQ(TestError(1), 0);
  ASSERT_TRUE(cable_->RaiseErrorFlag());
  support::WaitUntil([] { return TestError(1) == 1; });
  EXPECT_EQ(TestError(1), 1);

  cable_->HangUp();
  uint8_t byte;
  EXPECT_EQ(ReadLink(1, &byte, 1, kLinkTimeout), -1);
}

// ---- torvane over the cable

using support::Report;

// The peer answers every peek with the word's address, until torvane stops asking.
void AnswerPeeks(corvanode::Cable& cable, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    std::optional<corvanode::Bytes> request = cable.Read(5, e2e::kLimit);
    ASSERT_TRUE(request) << "peek " << i;
    ASSERT_EQ((*request)[0], 1);
    ASSERT_TRUE(cable.SendData(corvanode::Bytes(request->begin() + 1, request->end())));
  }
}

TEST(Cable, ResetAndAnalyseArriveAsLineChangesInWriteOrder) {
  Torvane reset({.args = {"/sr"}});
  EXPECT_EQ(reset.Wait().status, 4);
  EXPECT_TRUE(reset.cable().WaitClosed(e2e::kLimit));
  EXPECT_EQ(reset.cable().lines(), (corvanode::Bytes{0, 0, 1, 0}));

  Torvane analyse({.args = {"/sa", "/sp", "1"}});
  AnswerPeeks(analyse.cable(), 1024 / 4);
  EXPECT_EQ(analyse.Wait().status, 4);
  EXPECT_TRUE(analyse.cable().WaitClosed(e2e::kLimit));
  // Analyse held while reset pulses, and released before the peek began.
  EXPECT_EQ(analyse.cable().lines(), (corvanode::Bytes{0, 2, 3, 2, 0}));
}

// The flag goes up before the last peek word comes back, so the test at the end of the
// run is sure to see it: the adapter takes the cable's messages in order.
TEST(Cable, RaisedErrorFlagEndsTheRunWithThree) {
  Torvane torvane({.args = {"/sa", "/sp", "1", "/se"}});
  AnswerPeeks(torvane.cable(), 1024 / 4 - 1);
  ASSERT_TRUE(torvane.cable().RaiseErrorFlag());
  AnswerPeeks(torvane.cable(), 1);
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out, Report("Error flag raised by corvanode"));
}

TEST(Cable, MissingSocketIsReportedWithItsReason) {
  Torvane torvane({.args = {"/ss"}, .link = LinkKind::kNone, .accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  const std::string path = torvane.link_name().substr(5);
  EXPECT_EQ(outcome.out, Report("unable to access a corvanode because\nNo link interface hardware (connect " +
                                torvane.link_name() + ": No such file or directory; no socket at " + path +
                                ": start the corvanode side first (corvanode-sim --unix " + path +
                                " SCRIPT) or add ,wait=SECONDS to the link name)"));
}

// The same run over a Unix socket and over loopback TCP: line changes out, a request
// in, its reply out, and the exit status it asked for.
class CableKinds : public testing::TestWithParam<LinkKind> {};

TEST_P(CableKinds, ServesARequestAndExitsWithItsStatus) {
  Torvane torvane({.args = {"/sr", "/ss"}, .link = GetParam()});
  std::optional<corvanode::Bytes> reply = torvane.Request(corvanode::Body().Byte(wire::kTagExit).Int32(5));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->empty());
  EXPECT_EQ((*reply)[0], 0);
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 5);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(torvane.cable().WaitClosed(e2e::kLimit));
  EXPECT_EQ(torvane.cable().lines(), (corvanode::Bytes{0, 0, 1, 0}));
  EXPECT_EQ(torvane.cable().protocol_error(), "");
  EXPECT_TRUE(torvane.cable().inbox().empty());
}

INSTANTIATE_TEST_SUITE_P(Cable, CableKinds, testing::Values(LinkKind::kUnix, LinkKind::kTcp),
                         [](const testing::TestParamInfo<LinkKind>& info) {
                           return info.param == LinkKind::kUnix ? "Unix" : "Tcp";
                         });

TEST(Cable, CommandsTheServerRunsDoNotInheritTheCable) {
  Torvane torvane({.args = {"/ss"}});
  std::optional<corvanode::Bytes> reply =
      torvane.Request(corvanode::Body().Byte(wire::kTagSystem).Slice("! ls -l /proc/$$/fd | grep -q socket"));
  ASSERT_TRUE(reply);
  corvanode::BodyReader fields(*reply);
  EXPECT_EQ(fields.Byte(), 0);
  EXPECT_EQ(fields.Int32(), 0) << "the shell found a socket among its descriptors";
  ASSERT_TRUE(torvane.Request(corvanode::Body().Byte(wire::kTagExit).Int32(0)));
  EXPECT_EQ(torvane.Wait().status, 0);
}

}  // namespace

namespace {

// A corvanode side that pipelines more requests than torvane's inbox holds, then grants
// credit for all their replies: the grant must not wait behind the requests.
TEST(Cable, CreditGrantedBehindPipelinedRequestsIsSeen) {
  constexpr int kRequests = 9000;
  Torvane torvane({.args = {"/ss"}, .credit = 0});
  corvanode::Cable& cable = torvane.cable();
  const corvanode::Bytes frame = corvanode::Frame(corvanode::Body().Byte(wire::kTagId).bytes());
  corvanode::Bytes requests;
  for (int k = 0; k < kRequests; ++k) requests.insert(requests.end(), frame.begin(), frame.end());
  ASSERT_GT(requests.size(), 64u * 1024);
  ASSERT_TRUE(cable.QueueData(requests));
  EXPECT_GT(cable.queued(), 0u);  // the server never granted room for them all at once
  ASSERT_TRUE(cable.GrantCredit(kRequests * 7));  // a length word and five body bytes each
  for (int k = 0; k < kRequests; ++k) {
    std::optional<corvanode::Bytes> reply = corvanode::ReadReply(cable, e2e::kLimit);
    ASSERT_TRUE(reply) << "reply " << k;
    ASSERT_EQ(reply->size(), 5u) << "reply " << k;
  }
  EXPECT_EQ(cable.queued(), 0u);
  ASSERT_TRUE(cable.GrantCredit(3));
  ASSERT_TRUE(cable.SendData(corvanode::Frame(corvanode::Body().Byte(wire::kTagExit).Int32(6).bytes())));
  EXPECT_EQ(torvane.Wait().status, 6);
}

}  // namespace
