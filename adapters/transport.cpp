// The socket and the serial line under a stream link. Their reads and writes are
// where a test can make one fail as a broken connection does.
#include "adapters/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/child.h"
#include "os/waits.h"
#include "os/syscalls.h"
#include "pc/ticks.h"

namespace platform {

namespace {

using wire::UniqueFd;

// How long release waits for a TCP peer to close its end after the server closed its own.
constexpr int kLingerMs = 250;

// A transport on one non-blocking descriptor that it owns. Its waits are the server's
// one wait (os/waits.h); its sends and receives never wait.
class DescriptorTransport : public Transport {
 public:
  bool Open() const override { return static_cast<bool>(fd_); }
  void Close() override { fd_.Reset(); }
  // A signal that asks something ends it, with no events, so that the caller's
  // deadline holds.
  short Poll(short events, int max_ms) override {
    return WaitFd(fd_.Get(), events, MonotonicNow() + int64_t{std::max(max_ms, 0)} * 1000000);
  }
  // The wait, then what has come: -1 with EAGAIN at the deadline, EINTR at a signal
  // that asks something (a termination, a break that no transfer holds over).
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t wait_ns, Handover* output) override {
    if (output) {
      output->kind = handover_kind_;
      if (FaultHere(HostCall::kSocketWrite, EPIPE)) {
        *output = {output->bytes, output->count, handover_kind_, -1, EPIPE, true};
        errno = EAGAIN;
        return -1;
      }
    }
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) {
      if (output) WaitLink(fd_.Get(), POLLIN, MonotonicNow(), output);  // the output still goes
      errno = ECONNRESET;
      return -1;
    }
    // A socket's wait is its receive; a terminal's read cannot wait in the ring.
    Intake intake{bytes, count};
    Intake* received = handover_kind_ == Handover::Kind::kSend ? &intake : nullptr;
    if (wait_ns <= 0 || WaitLink(fd_.Get(), POLLIN, MonotonicNow() + wait_ns, output, received) == 0) {
      if (wait_ns <= 0 || errno == ETIMEDOUT) errno = EAGAIN;
      return -1;
    }
    if ((output && output->result != static_cast<ssize_t>(output->count)) || (received && !intake.done)) {
      errno = EAGAIN;  // the output went short: no wait, nothing read
      return -1;
    }
    if (!received) return Receive(bytes, count);
    errno = intake.error;
    return intake.result;
  }
  bool MayCarryCable() const override { return false; }
  bool HasLines() const override { return false; }
  void DriveLines(bool, bool) override {}
  bool ErrorLineRaised() override { return false; }
  void Finish() override {}

 protected:
  DescriptorTransport(UniqueFd fd, Handover::Kind handover_kind)
      : fd_(std::move(fd)), handover_kind_(handover_kind) {
    wire::ErrnoKeeper keep;
    if (fd_) ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
  }
  int fd() const { return fd_.Get(); }

 private:
  LinkFd fd_;
  Handover::Kind handover_kind_;
};

class SocketTransport : public DescriptorTransport {
 public:
  SocketTransport(UniqueFd socket, bool tcp)
      : DescriptorTransport(std::move(socket), Handover::Kind::kSend), tcp_(tcp) {}

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
    return ::send(fd(), bytes, count, MSG_NOSIGNAL);
  }

  ssize_t Receive(uint8_t* bytes, size_t count) override {
    if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
    return ::recv(fd(), bytes, count, 0);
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
      ssize_t n = ::recv(fd(), discard, sizeof discard, 0);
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

// How long a lost link waits for its program's end, to say how it ended.
constexpr int64_t kProgramEndNs = 1000000000;

// The program goes with the link: the socket closes first, so that a program that
// ends at the end of its input may do so, then it is ended as os/child.h says.
class ProgramTransport final : public SocketTransport {
 public:
  ProgramTransport(UniqueFd socket, std::unique_ptr<ChildProcess> program)
      : SocketTransport(std::move(socket), false), program_(std::move(program)) {}
  ~ProgramTransport() override {
    Close();
    program_->End();
  }

  const char* EndReason() override {
    if (!program_->StartFailure().empty()) return program_->StartFailure().c_str();
    reason_ = "the command \"" + program_->program() + "\" ";
    reason_ += program_->AwaitEnd(kProgramEndNs) ? program_->EndWords() : "closed its standard input and output";
    return reason_.c_str();
  }

 private:
  std::unique_ptr<ChildProcess> program_;
  std::string reason_;
};

// A serial line is no socket: plain reads and writes on the line's non-blocking
// descriptor. The driver goes before the descriptor is closed, so that it can put the
// line's settings back after the output was handed over.
class LineTransport final : public DescriptorTransport {
 public:
  LineTransport(UniqueFd line, std::unique_ptr<LineDriver> driver)
      : DescriptorTransport(std::move(line), Handover::Kind::kWrite), driver_(std::move(driver)) {}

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

int64_t MonotonicMs() { return static_cast<int64_t>(MonotonicNs() / 1000000); }

std::unique_ptr<Transport> MakeSocketTransport(UniqueFd socket, bool tcp) {
  return std::make_unique<SocketTransport>(std::move(socket), tcp);
}

std::unique_ptr<Transport> MakeProgramTransport(UniqueFd socket, std::unique_ptr<ChildProcess> program) {
  return std::make_unique<ProgramTransport>(std::move(socket), std::move(program));
}

std::unique_ptr<Transport> MakeLineTransport(UniqueFd line, std::unique_ptr<LineDriver> driver) {
  return std::make_unique<LineTransport>(std::move(line), std::move(driver));
}

}  // namespace platform
