// What carries a virtual adapter's bytes: a stream socket to the corvanode side, or a
// serial line's descriptor with its modem lines. A transport sends, receives and waits;
// it knows nothing of cable messages or registers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "adapters/endpoint.h"
#include "wire/fd.h"

namespace platform {

class Transport {
 public:
  virtual ~Transport() = default;

  bool Open() const { return static_cast<bool>(fd_); }
  // The connection is gone: nothing more is sent or received.
  void Close() { fd_.Reset(); }

  // Hands over what the descriptor takes now, never waiting: the count taken, or -1
  // with errno (EAGAIN when it takes nothing now).
  virtual ssize_t Send(const uint8_t* bytes, size_t count) = 0;
  // Takes what has come, never waiting: the count, 0 at the end of the connection, or
  // -1 with errno (EAGAIN when nothing has come).
  virtual ssize_t Receive(uint8_t* bytes, size_t count) = 0;
  // As Receive, but waits up to wait_ms (> 0) for the first byte; a signal or the end
  // of that time gives -1 with EINTR or EAGAIN. Only where ReceiveWaits says so.
  virtual ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int wait_ms) {
    (void)wait_ms;
    return Receive(bytes, count);
  }
  virtual bool ReceiveWaits() const { return false; }
  // Sleeps until one of the poll events is ready, at most max_ms; the events that came.
  short Poll(short events, int max_ms) { return wire::PollOne(fd_.Get(), events, max_ms); }

  // Whether the other side could be speaking cable messages: a serial line carries none.
  virtual bool MayCarryCable() const { return false; }
  // The reset and analyse lines where the transport has lines of its own.
  virtual bool HasLines() const { return false; }
  virtual void DriveLines(bool reset, bool analyse) {
    (void)reset;
    (void)analyse;
  }
  virtual bool ErrorLineRaised() { return false; }

  // Called at release once the output is handed over, before the descriptor closes.
  virtual void Finish() {}

 protected:
  explicit Transport(wire::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.Get(); }

 private:
  wire::UniqueFd fd_;
};

// Milliseconds on the monotonic clock, for the deadlines of a release.
int64_t MonotonicMs();

// A connected stream socket; a TCP one waits at release for its peer's close.
std::unique_ptr<Transport> MakeSocketTransport(wire::UniqueFd socket, bool tcp);
// A non-blocking serial line, with the driver of its modem lines.
std::unique_ptr<Transport> MakeLineTransport(wire::UniqueFd line, std::unique_ptr<LineDriver> driver);

}  // namespace platform
