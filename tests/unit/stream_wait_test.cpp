// A stream link's waits, on a socket and on a pseudo-terminal, in the ring and in ppoll:
// each ends at its deadline and not before, at the first bytes, and at a signal, and
// the reply handed over in the wait goes whole and in order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "adapters/endpoint.h"
#include "adapters/open.h"
#include "adapters/stream.h"
#include "corvanode/corvanode.h"
#include "link/link.h"
#include "os/console.h"
#include "os/waits.h"
#include "pc/ticks.h"
#include "tests/support/helpers.h"
#include "tests/support/session.h"
#include "wire/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Line { kSocket, kPseudoTerminal };
// Where the wait sleeps: in the ring, or in ppoll as on a kernel without one.
enum class Sleep { kRing, kPpoll };

void NoBreakFunction(void*, int) {}

class StreamWait : public testing::TestWithParam<std::tuple<Line, Sleep>> {
 protected:
  void SetUp() override {
    platform::ForceLinkWaitsToPoll(std::get<Sleep>(GetParam()) == Sleep::kPpoll);
    if (std::get<Line>(GetParam()) == Line::kSocket) {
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

  void TearDown() override {
    stream_.reset();
    platform::ForceLinkWaitsToPoll(false);
  }

  void PeerSends(uint8_t byte) {
    if (pty_) {
      EXPECT_TRUE(pty_->cable.SendData(corvanode::Bytes{byte}));
    } else {
      EXPECT_EQ(::send(peer_.Get(), &byte, 1, 0), 1);
    }
  }

  // What the peer reads of the stream's output within a few seconds, up to count bytes.
  corvanode::Bytes PeerReads(size_t count) {
    if (pty_) return pty_->cable.Read(count, milliseconds(5000)).value_or(corvanode::Bytes{});
    corvanode::Bytes got(count);
    size_t at = 0;
    while (at < count && corvanode::PollOne(peer_.Get(), POLLIN, 5000) > 0) {
      const ssize_t n = ::recv(peer_.Get(), got.data() + at, count - at, 0);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    got.resize(at);
    return got;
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

// The reply goes in the wait that follows it, and the answer ends that wait.
TEST_P(StreamWait, TheReplyGoesInTheWaitAndItsAnswerEndsIt) {
  const uint8_t reply[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(stream_->Put(reply, sizeof reply), sizeof reply);
  corvanode::Bytes read;
  EXPECT_LT(Waited(milliseconds(3000), [&] {
              read = PeerReads(sizeof reply);
              PeerSends(0x77);
            }),
            milliseconds(1000));
  EXPECT_EQ(read, corvanode::Bytes(reply, reply + sizeof reply));
  uint8_t byte = 0;
  EXPECT_EQ(stream_->Take(&byte, 1), 1u);
  EXPECT_EQ(byte, 0x77);
}

// Output that the transport takes only in part, a peer that reads it late and answers
// only once it has all: the wait hands over what goes, waits for room for the rest, and
// no byte is lost, doubled or held back until a deadline.
TEST_P(StreamWait, OutputTakenInPartGoesWholeBeforeTheAnswer) {
  std::vector<uint8_t> output(4 * 1024 * 1024);
  for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(i * 7 + i / 251);
  size_t put = 0;
  for (int stalls = 0; put < output.size() && stalls < 3;) {  // until the transport and the stream are full
    const size_t step = stream_->Put(output.data() + put, output.size() - put);
    put += step;
    if (step == 0) {
      ++stalls;
      stream_->AwaitRoom(platform::MonotonicNs() + 10'000'000);
    }
  }
  corvanode::Bytes read;
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    read = PeerReads(put);
    PeerSends(0x42);
  });
  const uint64_t give_up = platform::MonotonicNs() + 4'000'000'000u;
  while (!stream_->InputReady() && !stream_->Lost() && platform::MonotonicNs() < give_up) {
    uint8_t none;
    stream_->Take(&none, 0);
    stream_->AwaitInput(platform::MonotonicNs() + 3'000'000'000u);
  }
  peer.join();
  ASSERT_EQ(read.size(), put);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), output.begin()));
  uint8_t byte = 0;
  EXPECT_EQ(stream_->Take(&byte, 1), 1u);
  EXPECT_EQ(byte, 0x42);
}

// A wait that a signal or its deadline ended leaves its poll armed for the next; the
// bytes that come later are taken once, and letting the stream go closes the link at
// once, nothing left holding it open.
// On a socket only: a terminal shows its other end no close.
class SocketWait : public StreamWait {};

TEST_P(SocketWait, BytesAfterAnEndedWaitComeOnceAndTheLinkClosesAtOnce) {
  const support::BreakArmed armed(NoBreakFunction);
  const pthread_t self = ::pthread_self();
  EXPECT_LT(Waited(milliseconds(3000), [self] { ::pthread_kill(self, SIGINT); }), milliseconds(1000));
  platform::DeliverBreak();
  Waited(milliseconds(20));
  EXPECT_LT(Waited(milliseconds(3000), [&] {
              const uint8_t bytes[] = {0x10, 0x20, 0x30};
              ASSERT_EQ(::send(peer_.Get(), bytes, sizeof bytes, 0), 3);
            }),
            milliseconds(1000));
  uint8_t got[8] = {};
  EXPECT_EQ(stream_->Take(got, sizeof got), 3u);
  EXPECT_EQ(got[0], 0x10);
  EXPECT_EQ(got[2], 0x30);
  Waited(milliseconds(20));  // armed again, and left so
  stream_.reset();
  uint8_t after;
  ASSERT_NE(corvanode::PollOne(peer_.Get(), POLLIN, 1000) & POLLIN, 0);
  EXPECT_EQ(::recv(peer_.Get(), &after, 1, MSG_DONTWAIT), 0);  // the end, not a byte
}

// Signals that keep ending the wait while bytes flow: each wait's receive is given up
// and a new one made, and every byte still comes once, in order.
TEST_P(SocketWait, BytesFlowingThroughWaitsThatSignalsEndComeOnceInOrder) {
  const support::BreakArmed armed(NoBreakFunction);
  constexpr size_t kBytes = 20000;
  const pthread_t self = ::pthread_self();
  std::atomic<bool> sent{false};
  std::thread peer([&] {
    for (size_t at = 0; at < kBytes; at += 100) {
      uint8_t chunk[100];
      for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<uint8_t>((at + i) % 251);
      ASSERT_EQ(::send(peer_.Get(), chunk, sizeof chunk, 0), ssize_t(sizeof chunk));
      ::pthread_kill(self, SIGINT);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    sent = true;
  });
  std::vector<uint8_t> got;
  const uint64_t give_up = platform::MonotonicNs() + 10'000'000'000u;
  while (got.size() < kBytes && platform::MonotonicNs() < give_up) {
    uint8_t bytes[512];
    const size_t n = stream_->Take(bytes, sizeof bytes);
    got.insert(got.end(), bytes, bytes + n);
    if (n == 0) stream_->AwaitInput(platform::MonotonicNs() + 1'000'000'000u);
    platform::DeliverBreak();
  }
  peer.join();
  ASSERT_EQ(got.size(), kBytes);
  for (size_t i = 0; i < kBytes; ++i) ASSERT_EQ(got[i], i % 251) << "byte " << i;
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

std::string WaitName(const testing::TestParamInfo<std::tuple<Line, Sleep>>& info) {
  return std::string(std::get<Line>(info.param) == Line::kSocket ? "Socket" : "PseudoTerminal") +
         (std::get<Sleep>(info.param) == Sleep::kRing ? "InTheRing" : "InPpoll");
}

INSTANTIATE_TEST_SUITE_P(Lines, StreamWait,
                         testing::Combine(testing::Values(Line::kSocket, Line::kPseudoTerminal),
                                          testing::Values(Sleep::kRing, Sleep::kPpoll)),
                         WaitName);
INSTANTIATE_TEST_SUITE_P(Lines, SocketWait,
                         testing::Combine(testing::Values(Line::kSocket), testing::Values(Sleep::kRing, Sleep::kPpoll)),
                         WaitName);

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
