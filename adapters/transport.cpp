// The socket and the serial line under a virtual adapter. Their reads and writes are
// where a test can make one fail as a broken connection does.
#include "adapters/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os/syscalls.h"

namespace platform {

namespace {

using wire::UniqueFd;

// How long release waits for a TCP peer to close its end after the server closed its own.
constexpr int kLingerMs = 250;

class SocketTransport final : public Transport {
 public:
  SocketTransport(UniqueFd socket, bool tcp) : Transport(std::move(socket)), tcp_(tcp) {
    wire::ErrnoKeeper keep;
    // Every send and every other receive says MSG_DONTWAIT; only the waiting receive blocks.
    if (Open()) ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) & ~O_NONBLOCK);
  }

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return ::send(fd(), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  ssize_t Receive(uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::recv(fd(), bytes, count, MSG_DONTWAIT);
  }

  // The receive itself waits, bounded by the socket's receive time-out: one system
  // call where a poll and the read after it took two.
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int wait_ms) override {
    if (wait_ms != receive_timeout_ms_) {
      const timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
      ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      receive_timeout_ms_ = wait_ms;
    }
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::recv(fd(), bytes, count, 0);
  }

  bool ReceiveWaits() const override { return true; }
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
  int receive_timeout_ms_ = 0;  // the socket's SO_RCVTIMEO; 0 while never set
};

// A serial line is no socket: plain reads and writes, non-blocking from its open. The
// driver goes before the descriptor is closed, so that it can put the line's settings
// back after the output was handed over.
class LineTransport final : public Transport {
 public:
  LineTransport(UniqueFd line, std::unique_ptr<LineDriver> driver)
      : Transport(std::move(line)), driver_(std::move(driver)) {}

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return ::write(fd(), bytes, count);
  }

  ssize_t Receive(uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::read(fd(), bytes, count);
  }

  bool HasLines() const override { return driver_ != nullptr; }
  void DriveLines(bool reset, bool analyse) override {
    if (driver_) driver_->Drive(reset, analyse);
  }
  bool ErrorLineRaised() override { return driver_ && driver_->ErrorRaised(); }

 private:
  std::unique_ptr<LineDriver> driver_;
};

}  // namespace

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::unique_ptr<Transport> MakeSocketTransport(UniqueFd socket, bool tcp) {
  return std::make_unique<SocketTransport>(std::move(socket), tcp);
}

std::unique_ptr<Transport> MakeLineTransport(UniqueFd line, std::unique_ptr<LineDriver> driver) {
  return std::make_unique<LineTransport>(std::move(line), std::move(driver));
}

}  // namespace platform
