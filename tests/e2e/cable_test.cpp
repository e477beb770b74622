// The link cable end to end: torvane's virtual adapter against the corvanode side,
// and the fixture every end-to-end test stands on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "link/link.h"
#include "tests/e2e/fixture.h"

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
    dir_ = (std::filesystem::temp_directory_path() / ("corvanode-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir_);
    listener_.emplace(corvanode::Listener::Unix(dir_ + "/link.sock"));
    ASSERT_EQ(OpenLink(listener_->link_name().c_str()), 1);
    cable_ = listener_->Accept(e2e::kLimit);
    ASSERT_TRUE(cable_);
  }
  void TearDown() override {
    CloseLink(1);
    cable_.reset();
    listener_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::optional<corvanode::Listener> listener_;
  std::optional<corvanode::Cable> cable_;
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

TEST(CorvanodeFrames, ShortRequestIsPaddedToSixBytes) {
  EXPECT_EQ(corvanode::Frame(corvanode::Bytes{7}), (corvanode::Bytes{6, 0, 7, 0, 0, 0, 0, 0}));
}

TEST_F(CorvanodeLibrary, LinesErrorFlagAndHangUp) {
  ASSERT_EQ(AnalyseLink(1), 1);
  while (cable_->lines().size() < 5 && cable_->Pump(e2e::kLimit)) {
  }
  EXPECT_EQ(cable_->lines(), (corvanode::Bytes{0, 2, 3, 2, 0}));

  EXPECT_EQ(TestError(1), 0);
  ASSERT_TRUE(cable_->RaiseErrorFlag());
  for (int i = 0; i < 500 && TestError(1) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TestError(1), 1);

  cable_->HangUp();
  uint8_t byte;
  EXPECT_EQ(ReadLink(1, &byte, 1, kLinkTimeout), -1);
}

// ---- torvane

TEST(Cable, TorvaneRunsAndEnds) {
  Torvane torvane({.accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 4);
}

}  // namespace
