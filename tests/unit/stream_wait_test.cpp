// A stream link's waits, on a socket and on a pseudo-terminal: each ends at its
// deadline and not before, at the first bytes, and at a signal.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adapters/endpoint.h"
#include "adapters/open.h"
#include "adapters/stream.h"
#include "corvanode/corvanode.h"
#include "link/link.h"
#include "os/console.h"
#include "pc/ticks.h"
#include "tests/support/helpers.h"
#include "tests/support/session.h"
#include "wire/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Line { kSocket, kPseudoTerminal };

void NoBreakFunction(void*, int) {}

class StreamWait : public testing::TestWithParam<Line> {
 protected:
  void SetUp() override {
    if (GetParam() == Line::kSocket) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      peer_ = wire::UniqueFd(ends[1]);
      stream_ = platform::MakeSocketStream(wire::UniqueFd(ends[0]), false, true);
    } else {
      pty_ = corvanode::OpenPseudoTerminal();
      wire::LinkName link;
      std::string reason;
      ASSERT_TRUE(wire::ParseLinkName(pty_->link_name.c_str(), 0x150, link, reason)) << reason;
      stream_ = platform::OpenSerialStream(link, reason);
      ASSERT_TRUE(stream_) << reason;
    }
  }

  void PeerSends(uint8_t byte) {
    if (pty_) {
      EXPECT_TRUE(pty_->cable.SendData(corvanode::Bytes{byte}));
    } else {
      EXPECT_EQ(::send(peer_.Get(), &byte, 1, 0), 1);
    }
  }

  // How long AwaitInput waited with a deadline so far ahead, while what runs after
  // 100 ms in another thread.
  milliseconds Waited(milliseconds deadline, std::function<void()> what = nullptr) {
    const Clock::time_point start = Clock::now();
    std::thread other([&] {
      if (!what) return;
      std::this_thread::sleep_for(milliseconds(100));
      what();
    });
    stream_->AwaitInput(platform::MonotonicNs() + static_cast<uint64_t>(deadline.count()) * 1000000u);
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    other.join();
    return waited;
  }

  std::optional<corvanode::PseudoTerminal> pty_;
  wire::UniqueFd peer_;
  std::unique_ptr<platform::LinkStream> stream_;
};

TEST_P(StreamWait, NothingComingItEndsAtItsDeadlineNotBefore) {
  for (milliseconds deadline : {milliseconds(30), milliseconds(350)}) {
    const milliseconds waited = Waited(deadline);
    EXPECT_GE(waited, deadline - milliseconds(2));
    EXPECT_LT(waited, deadline + milliseconds(150));
  }
  EXPECT_FALSE(stream_->InputReady());
  EXPECT_FALSE(stream_->Lost());
}

TEST_P(StreamWait, BytesThatComeEndItWithThem) {
  EXPECT_LT(Waited(milliseconds(3000), [&] { PeerSends(0x5A); }), milliseconds(1000));
  uint8_t byte = 0;
  EXPECT_EQ(stream_->Take(&byte, 1), 1u);
  EXPECT_EQ(byte, 0x5A);
}

// The break, whose handler restarts what it interrupts, and a termination, whose
// handler does not, each end the wait long before its deadline.
TEST_P(StreamWait, ABreakOrATerminationEndsIt) {
  const support::BreakArmed armed(NoBreakFunction);
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const pthread_t self = ::pthread_self();
    EXPECT_LT(Waited(milliseconds(3000), [self, signal_number] { ::pthread_kill(self, signal_number); }),
              milliseconds(1000));
    EXPECT_TRUE(platform::SignalNoted());
    platform::DeliverBreak();
    EXPECT_FALSE(platform::SignalNoted());
    // One that lands just before the wait begins, held off there as a run holds it
    // everywhere but in the wait, ends the wait as it begins.
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &only, &before);
    ::pthread_kill(self, signal_number);
    EXPECT_LT(Waited(milliseconds(3000)), milliseconds(1000));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_TRUE(platform::SignalNoted());
    platform::DeliverBreak();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, StreamWait, testing::Values(Line::kSocket, Line::kPseudoTerminal),
                         [](const testing::TestParamInfo<Line>& info) {
                           return info.param == Line::kSocket ? "Socket" : "PseudoTerminal";
                         });

}  // namespace

namespace {

// Output that a peer never takes holds the release for its two seconds at most, and a
// termination that comes meanwhile ends it at once.
TEST(StreamRelease, ATerminationEndsTheWaitToHandOverWhatIsHeld) {
  const support::BreakArmed armed(NoBreakFunction);
  for (bool terminated : {false, true}) {
    SCOPED_TRACE(terminated);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    wire::UniqueFd peer(ends[1]);
    auto stream = platform::MakeSocketStream(wire::UniqueFd(ends[0]), false, true);
    static uint8_t bytes[65536];
    const uint64_t give_up = platform::MonotonicNs() + 2000000000u;
    while (stream->Put(bytes, sizeof bytes) == sizeof bytes && platform::MonotonicNs() < give_up) {
    }
    const pthread_t self = ::pthread_self();
    std::thread signaller([&] {
      std::this_thread::sleep_for(milliseconds(200));
      if (terminated) ::pthread_kill(self, SIGTERM);
    });
    const Clock::time_point start = Clock::now();
    stream.reset();
    const auto took = Clock::now() - start;
    signaller.join();
    if (terminated) {
      EXPECT_LT(took, milliseconds(1000));
      platform::DeliverBreak();
    } else {
      EXPECT_GE(took, milliseconds(1900));
    }
  }
}

}  // namespace

namespace {

wire::UniqueFd stream_end;
std::unique_ptr<platform::LinkStream> TheStream(const wire::LinkName&, std::string&) {
  return platform::MakeSocketStream(std::move(stream_end), false, true);
}

int prompts = 0;
void PromptTakesThreeTenths(void*, int) {
  ++prompts;
  std::this_thread::sleep_for(milliseconds(300));
}

// A break while the idle read awaits a stream is answered at once, and the wait then
// goes on for what was left of its period: the prompt's time does not count. In any
// other transfer it is held over and ends no wait: the read lasts its period.
TEST(StreamBreak, AnsweredInTheIdleReadItsPeriodIntactAndHeldOverInATransfer) {
  struct Case {
    const char* name;
    int16_t (*read)(int16_t, uint8_t*, uint16_t, uint16_t);
    int prompts;
    milliseconds at_least, under;
  };
  // Three tenths are five ticks, 275 ms.
  const Case cases[] = {
      {"idle read", IdleReadLink, 1, milliseconds(560), milliseconds(900)},
      {"transfer", ReadLink, 0, milliseconds(270), milliseconds(380)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::BreakArmed armed(PromptTakesThreeTenths);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    wire::UniqueFd peer(ends[1]);
    stream_end = wire::UniqueFd(ends[0]);
    platform::SetStreamFactory(TheStream);
    ASSERT_EQ(OpenLink(ParseLink("unix:stream"), support::LinkHandle()), LinkResult::kSuccess);
    prompts = 0;
    const pthread_t self = ::pthread_self();
    std::thread signaller([self] {
      std::this_thread::sleep_for(milliseconds(100));
      ::pthread_kill(self, SIGINT);
    });
    const Clock::time_point start = Clock::now();
    uint8_t byte;
    EXPECT_EQ(c.read(support::LinkHandle(), &byte, 1, 3), 0);
    const auto took = Clock::now() - start;
    signaller.join();
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.under);
    EXPECT_EQ(platform::SignalNoted(), c.prompts == 0);
    CloseLink(support::LinkHandle());
    platform::SetStreamFactory(nullptr);
  }
}

}  // namespace
