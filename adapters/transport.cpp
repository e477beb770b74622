// The socket and the serial line under a stream link. Their reads and writes are
// where a test can make one fail as a broken connection does.
#include "adapters/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/console.h"
#include "os/syscalls.h"
#include "pc/ticks.h"

namespace platform {

namespace {

using wire::UniqueFd;

// How long release waits for a TCP peer to close its end after the server closed its own.
constexpr int kLingerMs = 250;

// The longest a socket's receive waits at a time. A break or a termination ends a
// receive under way with EINTR; one that landed just before the receive began is seen
// when the slice ends, so the slice bounds how late it is answered.
constexpr int64_t kReceiveSliceNs = 100000000;

// A transport on one descriptor that it owns.
class DescriptorTransport : public Transport {
 public:
  bool Open() const override { return static_cast<bool>(fd_); }
  void Close() override { fd_.Reset(); }
  // One poll: a signal ends it, with no events, so that the caller's deadline holds.
  short Poll(short events, int max_ms) override {
    pollfd entry{fd_.Get(), events, 0};
    return ::poll(&entry, 1, std::max(max_ms, 0)) > 0 ? entry.revents : 0;
  }
  bool MayCarryCable() const override { return false; }
  bool HasLines() const override { return false; }
  void DriveLines(bool, bool) override {}
  bool ErrorLineRaised() override { return false; }
  void Finish() override {}

 protected:
  explicit DescriptorTransport(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.Get(); }
  // A wait that the descriptor cannot make in its read: a poll, then the read.
  ssize_t PollThenReceive(uint8_t* bytes, size_t count, int64_t wait_ns) {
    if (wait_ns <= 0) {
      errno = EAGAIN;
      return -1;
    }
    pollfd entry{fd_.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>((wait_ns + 999999) / 1000000));
    if (ready == 0) errno = EAGAIN;
    return ready > 0 ? Receive(bytes, count) : -1;
  }

 private:
  UniqueFd fd_;
};

// The socket blocks, and its receive time-out bounds the waiting receive; every other
// send and receive says MSG_DONTWAIT. The time-out is set again only when a wait asks
// for another by more than a millisecond: while requests flow, every wait is a whole
// period, and the time-out is set once.
class SocketTransport final : public DescriptorTransport {
 public:
  SocketTransport(UniqueFd socket, bool tcp) : DescriptorTransport(std::move(socket)), tcp_(tcp) {
    wire::ErrnoKeeper keep;
    if (!Open()) return;
    ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) & ~O_NONBLOCK);
  }

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return ::send(fd(), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  ssize_t Receive(uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::recv(fd(), bytes, count, MSG_DONTWAIT);
  }

  // A signal ends the receive with EINTR, restarting handler or not: a socket with a
  // receive time-out is never restarted. The wait goes in slices (see kReceiveSliceNs),
  // each a receive whose time-out is set once, until the wait is over or a signal came.
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t wait_ns) override {
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(wait_ns);
    for (;;) {
      const ssize_t n = ReceiveSlice(bytes, count, std::min(wait_ns, kReceiveSliceNs));
      if (n >= 0 || errno != EAGAIN) return n;
      wait_ns = static_cast<int64_t>(deadline - std::min(deadline, MonotonicNs()));
      if (wait_ns <= 0 || SignalNoted()) return n;
    }
  }

  bool MayCarryCable() const override { return true; }

  // A TCP socket closed while bytes from the peer wait unread resets the connection,
  // and a reset can cost the peer the last reply it has not read yet. So the server
  // says it is done and reads until the peer closes too, for a short while.
  void Finish() override {
    if (!tcp_ || !Open()) return;
    ::shutdown(fd(), SHUT_WR);
    const int64_t deadline = MonotonicMs() + kLingerMs;
    uint8_t discard[4096];
    for (;;) {
      ssize_t n = ::recv(fd(), discard, sizeof discard, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (n > 0) continue;
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return;
      Poll(POLLIN, static_cast<int>(left));
    }
  }

 private:
  ssize_t ReceiveSlice(uint8_t* bytes, size_t count, int64_t wait_ns) {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    if (wait_ns < kNsPerMs) return PollThenReceive(bytes, count, wait_ns);
    if (wait_ns > timeout_ns_ + kNsPerMs || wait_ns < timeout_ns_ - kNsPerMs) {
      const timeval timeout{static_cast<time_t>(wait_ns / 1000000000), static_cast<suseconds_t>(wait_ns % 1000000000 / 1000)};
      if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return PollThenReceive(bytes, count, wait_ns);
      }
      timeout_ns_ = wait_ns;
    }
    const ssize_t n = ::recv(fd(), bytes, count, 0);
    if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
    return n;
  }

  static constexpr int64_t kNsPerMs = 1000000;
  bool tcp_;
  int64_t timeout_ns_ = 0;  // the socket's receive time-out; 0 while none is set
};

// A serial line is no socket: plain reads and writes, non-blocking on the line's own
// description. A waiting read goes to a second description of it, which blocks, and
// the tty's VTIME of a tenth bounds it (VMIN is 0): a read that returns as soon as one
// byte came, or with nothing after a tenth of a second. A signal's restarted read goes
// on, so the wait ends at the tenth after a break or a termination; what is left of it
// under a tenth, or all of it without the second description, is a poll. The
// driver goes before the descriptor is closed, so that it can put the line's settings
// back after the output was handed over.
class LineTransport final : public DescriptorTransport {
 public:
  LineTransport(UniqueFd line, UniqueFd blocking_line, std::unique_ptr<LineDriver> driver)
      : DescriptorTransport(std::move(line)), blocking_line_(std::move(blocking_line)), driver_(std::move(driver)) {
    wire::ErrnoKeeper keep;
    if (blocking_line_ && ::fcntl(blocking_line_.Get(), F_SETFL, 0) != 0) blocking_line_.Reset();
  }

  void Close() override {
    DescriptorTransport::Close();
    blocking_line_.Reset();
  }

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return ::write(fd(), bytes, count);
  }

  ssize_t Receive(uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::read(fd(), bytes, count);
  }

  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t wait_ns) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    if (!blocking_line_) return PollThenReceive(bytes, count, wait_ns);
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(wait_ns);
    for (;;) {
      const int64_t rest = static_cast<int64_t>(deadline - std::min(deadline, MonotonicNs()));
      if (rest < kNsPerTenth) return PollThenReceive(bytes, count, rest);
      const uint64_t began = MonotonicNs();
      const ssize_t n = ::read(blocking_line_.Get(), bytes, count);
      if (n != 0) return n;
      // Nothing long before the tenth was up: a signal cut the read, or the line hung
      // up, which the line's own read tells.
      if (MonotonicNs() - began < kNsPerTenth / 2) return Receive(bytes, count);
      if (SignalNoted()) {
        errno = EINTR;
        return -1;
      }
    }
  }

  bool HasLines() const override { return driver_ != nullptr; }
  void DriveLines(bool reset, bool analyse) override {
    if (driver_) driver_->Drive(reset, analyse);
  }
  bool ErrorLineRaised() override { return driver_ && driver_->ErrorRaised(); }

 private:
  static constexpr int64_t kNsPerTenth = 100000000;

  UniqueFd blocking_line_;
  std::unique_ptr<LineDriver> driver_;
};

}  // namespace

int64_t MonotonicMs() { return static_cast<int64_t>(MonotonicNs() / 1000000); }

std::unique_ptr<Transport> MakeSocketTransport(UniqueFd socket, bool tcp) {
  return std::make_unique<SocketTransport>(std::move(socket), tcp);
}

std::unique_ptr<Transport> MakeLineTransport(UniqueFd line, UniqueFd blocking_line, std::unique_ptr<LineDriver> driver) {
  return std::make_unique<LineTransport>(std::move(line), std::move(blocking_line), std::move(driver));
}

}  // namespace platform
