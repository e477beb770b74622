// A link's wait and read (or write) in one call, on a pseudo-terminal and on a socket:
// it ends at the next tick, at the first byte (or once all is written), and at a break
// or a termination; a host call that the tick lands in goes on.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "adapters/tick_io.h"
#include "corvanode/corvanode.h"
#include "os/console.h"
#include "pc/ticks.h"
#include "tests/support/helpers.h"
#include "wire/fd.h"

namespace {

using corvanode::Bytes;
using support::WaitUntil;
using support::WaitUntilBlockedIn;
using wire::UniqueFd;

void NoBreakFunction(int) {}

enum class Line { kPseudoTerminal, kSocket };

// The descriptor the reads wait on, and how the corvanode side writes to it: a
// pseudo-terminal's slave in raw mode, read through a second description, or one end
// of a socket pair.
class TickIo : public testing::TestWithParam<Line> {
 protected:
  void SetUp() override {
    if (GetParam() == Line::kSocket) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      waiting_ = UniqueFd(ends[0]);
      peer_ = UniqueFd(ends[1]);
    } else {
      pty_ = corvanode::OpenPseudoTerminal();
      line_ = UniqueFd(::open(pty_->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      ASSERT_TRUE(line_);
      termios mode;
      ASSERT_EQ(::tcgetattr(line_.Get(), &mode), 0);
      ::cfmakeraw(&mode);
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
      ASSERT_EQ(::tcsetattr(line_.Get(), TCSANOW, &mode), 0);
      waiting_ = UniqueFd(::open(pty_->slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }
    ASSERT_TRUE(waiting_);
    read_ = platform::TickBoundedIo::Make(waiting_.Get());
    ASSERT_TRUE(read_);
  }

  // Reads until count bytes came or a few seconds passed; the count that came.
  size_t PeerDrains(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t came = 0;
    while (came < count && std::chrono::steady_clock::now() < deadline) {
      if (pty_) {
        pty_->cable.Pump(std::chrono::milliseconds(100));
        came += pty_->cable.inbox().size();
        pty_->cable.inbox().clear();
      } else {
        uint8_t chunk[65536];
        const ssize_t n = ::read(peer_.Get(), chunk, sizeof chunk);
        if (n <= 0) break;
        came += size_t(n);
      }
    }
    return came;
  }

  void PeerSends(const Bytes& bytes) {
    if (pty_) {
      ASSERT_TRUE(pty_->cable.SendData(bytes));
    } else {
      ASSERT_EQ(::send(peer_.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
  }

  // Just after a tick, so that the next one is most of a tick away.
  static void StartOfATick() {
    const uint32_t now = platform::TickCount();
    while (platform::TickCount() == now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Runs what in another thread once this one sleeps in a read of fd.
  static std::thread WhenBlockedInRead(int fd, std::function<void()> what) {
    const pid_t reader = ::gettid();
    return std::thread([reader, fd, what] {
      if (WaitUntilBlockedIn(reader, SYS_read, fd)) what();
    });
  }

  // A signal to this thread once it sleeps in the line's read; whether the read then
  // ended with the tick count unchanged (false if the tick came first, which a loaded
  // machine can make happen).
  bool EndsBeforeTheTick(int signal_number) {
    StartOfATick();
    const uint32_t before = platform::TickCount();
    const pthread_t self = ::pthread_self();
    std::thread signaller = WhenBlockedInRead(waiting_.Get(), [self, signal_number] { ::pthread_kill(self, signal_number); });
    uint8_t byte;
    errno = 0;
    const ssize_t n = read_->Read(&byte, 1);
    const int error = errno;
    const bool before_the_tick = platform::TickCount() == before;
    signaller.join();
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(error == EAGAIN || error == EINTR) << error;
    return before_the_tick;
  }

  std::optional<corvanode::PseudoTerminal> pty_;
  UniqueFd line_, peer_, waiting_;
  std::unique_ptr<platform::TickBoundedIo> read_;
};

TEST_P(TickIo, NothingComingItEndsAtTheNextTickNotBefore) {
  for (int k = 0; k < 3; ++k) {
    const uint32_t before = platform::TickCount();
    ASSERT_TRUE(read_->Reaches(platform::MillisecondsToNextTick()));
    uint8_t byte;
    errno = 0;
    EXPECT_EQ(read_->Read(&byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(platform::TickCount(), before) << "round " << k;
  }
}

TEST_P(TickIo, AWaitShorterThanTheTickIsNotItsToStandFor) {
  StartOfATick();
  EXPECT_FALSE(read_->Reaches(1));
  EXPECT_TRUE(read_->Reaches(platform::MillisecondsToNextTick()));
}

TEST_P(TickIo, BytesThatCameOrComeEndItWithThemAll) {
  PeerSends({1, 2, 3});
  uint8_t got[16] = {};
  ASSERT_TRUE(WaitUntil([&] { return read_->Read(got, sizeof got) == 3; }));
  EXPECT_EQ(got[2], 3);

  StartOfATick();
  std::thread peer = WhenBlockedInRead(waiting_.Get(), [&] { PeerSends({4, 5}); });
  ssize_t n = read_->Read(got, sizeof got);
  peer.join();
  if (n == 1) n += read_->Read(got + 1, sizeof got - 1);  // the two may arrive apart
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 5);
}

// A write with nobody reading fills what the kernel holds and ends at the tick with what
// it took; with the peer reading, it takes everything in one call.
TEST_P(TickIo, AWriteWaitsForRoomUntilTheTick) {
  Bytes big(1 << 20, 0x5A);
  const uint32_t before = platform::TickCount();
  const ssize_t first = read_->Write(big.data(), big.size());
  EXPECT_GT(first, 0);
  EXPECT_LT(first, ssize_t(big.size()));
  EXPECT_GT(platform::TickCount(), before);

  size_t drained = 0;
  std::thread reader([&] { drained = PeerDrains(size_t(first) + big.size()); });
  StartOfATick();
  // Under load a wait may be cut at a tick; the write then goes on from where it was.
  size_t written = 0;
  int calls = 0;
  while (written < big.size() && calls < 100) {
    const ssize_t n = read_->Write(big.data() + written, big.size() - written);
    ++calls;
    if (n > 0) written += size_t(n);
  }
  reader.join();
  EXPECT_EQ(written, big.size());
  EXPECT_EQ(drained, size_t(first) + big.size());
}

// The break's SIGINT restarts what it interrupts; its handler wakes the wait instead.
TEST_P(TickIo, ABreakOrATerminationEndsItAtOnce) {
  platform::SetBreakHandler(NoBreakFunction);
  for (int signal_number : {SIGINT, SIGTERM}) {
    bool early = false;
    for (int attempt = 0; attempt < 3 && !early; ++attempt) early = EndsBeforeTheTick(signal_number);
    EXPECT_TRUE(early) << "signal " << signal_number << " was seen only at the tick";
  }
  platform::IgnoreBreak();
}

// After a read that found its bytes the timer is still set; where it goes off, the
// host call it interrupts is restarted and gets its bytes.
TEST_P(TickIo, AHostCallTheTickLandsInGoesOn) {
  PeerSends({7});
  uint8_t byte = 0;
  ASSERT_TRUE(WaitUntil([&] { return read_->Read(&byte, 1) == 1; }));
  const uint32_t tick = platform::TickCount();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd pipe_in(pipe_ends[0]), pipe_out(pipe_ends[1]);
  std::thread writer = WhenBlockedInRead(pipe_in.Get(), [&] {
    WaitUntil([&] { return platform::TickCount() > tick; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the signal is in
    const uint8_t late = 8;
    EXPECT_EQ(::write(pipe_out.Get(), &late, 1), 1);
  });
  errno = 0;
  EXPECT_EQ(::read(pipe_in.Get(), &byte, 1), 1) << std::strerror(errno);
  EXPECT_EQ(byte, 8);
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Lines, TickIo, testing::Values(Line::kPseudoTerminal, Line::kSocket),
                         [](const testing::TestParamInfo<Line>& info) {
                           return info.param == Line::kSocket ? "Socket" : "PseudoTerminal";
                         });

}  // namespace
