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

  virtual bool Open() const = 0;
  // The connection is gone: nothing more is sent or received.
  virtual void Close() = 0;

  // Hands over what the descriptor takes now, never waiting: the count taken, or -1
  // with errno (EAGAIN when it takes nothing now).
  virtual ssize_t Send(const uint8_t* bytes, size_t count) = 0;
  // Takes what has come, never waiting: the count, 0 at the end of the connection, or
  // -1 with errno (EAGAIN when nothing has come).
  virtual ssize_t Receive(uint8_t* bytes, size_t count) = 0;
  // As Receive, but waits up to wait_ms (> 0) for the first byte: -1 with EAGAIN when
  // nothing came by then or a break or termination ended the wait, EINTR when another
  // signal did.
  virtual ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int wait_ms) = 0;
  // Whether a wait for room is best made in the send itself (SendWaiting), one system
  // call where a poll and the send after it take two.
  virtual bool WaitsInSends() const { return false; }
  // As Send, but waits up to wait_ms (> 0) for room: the count taken (less than all
  // when the wait ended first), or -1 with errno as for ReceiveWaiting.
  virtual ssize_t SendWaiting(const uint8_t* bytes, size_t count, int) { return Send(bytes, count); }
  // Sleeps until one of the poll events is ready, at most max_ms; the events that came.
  virtual short Poll(short events, int max_ms) = 0;

  // Whether the other side could be speaking cable messages: a serial line carries none.
  virtual bool MayCarryCable() const = 0;
  // The reset and analyse lines where the transport has lines of its own.
  virtual bool HasLines() const = 0;
  virtual void DriveLines(bool reset, bool analyse) = 0;
  virtual bool ErrorLineRaised() = 0;

  // Called at release once the output is handed over, before the descriptor closes.
  virtual void Finish() = 0;
};

// Milliseconds on the monotonic clock, for the deadlines of a release.
int64_t MonotonicMs();

// A connected stream socket; a TCP one waits at release for its peer's close.
std::unique_ptr<Transport> MakeSocketTransport(wire::UniqueFd socket, bool tcp);
// A non-blocking serial line, with the driver of its modem lines. blocking_line, a
// second open description of the same tty (or none), carries the waits to the tick.
std::unique_ptr<Transport> MakeLineTransport(wire::UniqueFd line, wire::UniqueFd blocking_line,
                                             std::unique_ptr<LineDriver> driver);

}  // namespace platform
