// The socket and the serial line under a virtual adapter. Their reads and writes are
// where a test can make one fail as a broken connection does.
#include "adapters/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/tick_io.h"
#include "os/syscalls.h"
#include "pc/ticks.h"

namespace platform {

namespace {

using wire::UniqueFd;

// How long release waits for a TCP peer to close its end after the server closed its own.
constexpr int kLingerMs = 250;

// A transport on one descriptor that it owns. Its waits to the next tick are reads
// that the tick ends, where it was told which descriptor they read.
class DescriptorTransport : public Transport {
 public:
  bool Open() const override { return static_cast<bool>(fd_); }
  void Close() override {
    tick_io_.reset();
    fd_.Reset();
  }
  short Poll(short events, int max_ms) override { return wire::PollOne(fd_.Get(), events, max_ms); }
  bool MayCarryCable() const override { return false; }
  bool HasLines() const override { return false; }
  void DriveLines(bool, bool) override {}
  bool ErrorLineRaised() override { return false; }
  void Finish() override {}

  // While requests flow, a wait is one read that the tick ends: one system call where a
  // poll and the read after it took two. Once a wait reached the tick with nothing,
  // the server is idle, and the waits poll until something comes: one wake-up a tick,
  // where the read would take the tick's signal as well. A wait that ends before the
  // tick (a test's own clock), or one with no timer for it, polls too.
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int wait_ms) override {
    if (tick_io_ && !idle_ && tick_io_->Reaches(wait_ms)) {
      if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
      const ssize_t n = tick_io_->Read(bytes, count);
      idle_ = n < 0 && errno == EAGAIN;
      return n;
    }
    if (!ReadyWithin(POLLIN, wait_ms)) return -1;
    idle_ = false;
    return Receive(bytes, count);
  }

 protected:
  explicit DescriptorTransport(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.Get(); }
  // The waits read waiting_fd, which blocks, while every other call asks not to wait.
  void WaitThrough(int waiting_fd) { tick_io_ = TickBoundedIo::Make(waiting_fd); }
  // The reads and writes that the tick ends, if any.
  TickBoundedIo* tick_io() const { return tick_io_.get(); }
  // The poll of a wait that no tick-ended call stands for: false with EAGAIN when the
  // event did not come within wait_ms, EINTR when a signal ended the wait first.
  bool ReadyWithin(short event, int wait_ms) const {
    pollfd entry{fd_.Get(), event, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready == 0) errno = EAGAIN;
    return ready > 0;
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<TickBoundedIo> tick_io_;
  bool idle_ = false;  // the last wait reached the tick with nothing
};

class SocketTransport final : public DescriptorTransport {
 public:
  SocketTransport(UniqueFd socket, bool tcp) : DescriptorTransport(std::move(socket)), tcp_(tcp) {
    wire::ErrnoKeeper keep;
    // Every send and every other receive says MSG_DONTWAIT; only the waiting read blocks.
    if (!Open()) return;
    ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) & ~O_NONBLOCK);
    WaitThrough(fd());
  }

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return ::send(fd(), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  ssize_t Receive(uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::recv(fd(), bytes, count, MSG_DONTWAIT);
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
  bool tcp_;
};

// A serial line is no socket: plain reads and writes, non-blocking from its open; the
// waits read a second description of it, which blocks. The driver goes before the
// descriptor is closed, so that it can put the line's settings back after the output
// was handed over.
class LineTransport final : public DescriptorTransport {
 public:
  LineTransport(UniqueFd line, UniqueFd blocking_line, std::unique_ptr<LineDriver> driver)
      : DescriptorTransport(std::move(line)), blocking_line_(std::move(blocking_line)), driver_(std::move(driver)) {
    if (blocking_line_) WaitThrough(blocking_line_.Get());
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

  // A tty takes a few kilobytes at a time: a write that waits for room takes all of a
  // boot chunk in one call, where sends that never wait take a poll and a send for each
  // few kilobytes.
  bool WaitsInSends() const override { return tick_io() != nullptr; }
  ssize_t SendWaiting(const uint8_t* bytes, size_t count, int wait_ms) override {
    if (!tick_io() || !tick_io()->Reaches(wait_ms)) return ReadyWithin(POLLOUT, wait_ms) ? Send(bytes, count) : -1;
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return tick_io()->Write(bytes, count);
  }

  bool HasLines() const override { return driver_ != nullptr; }
  void DriveLines(bool reset, bool analyse) override {
    if (driver_) driver_->Drive(reset, analyse);
  }
  bool ErrorLineRaised() override { return driver_ && driver_->ErrorRaised(); }

 private:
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
