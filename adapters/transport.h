// What carries a stream link's bytes: a stream socket to the corvanode side, or a
// serial line's descriptor with its modem lines. A transport sends, receives and waits;
// it knows nothing of cable messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "os/waits.h"
#include "wire/fd.h"

namespace platform {

class ChildProcess;

// What drives a serial line's reset and analyse lines and reads its error flag. The
// stream lets it go after handing over its output and before closing the line.
class LineDriver {
 public:
  virtual ~LineDriver() = default;
  virtual void Drive(bool reset, bool analyse) = 0;
  virtual bool ErrorRaised() = 0;
};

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
  // As Receive, but first waits up to wait_ns (> 0) for the first byte in the server's
  // one wait (os/waits.h): -1 with EAGAIN when nothing came by then, EINTR when a
  // signal that asks something ended the wait. Output given is handed over in the
  // same call first, and unless all of it went there is no wait (-1, EAGAIN).
  virtual ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t wait_ns, Handover* output) = 0;
  // Sleeps in the one wait until one of the poll events is ready, at most max_ms, or a
  // signal that asks something; the events that came.
  virtual short Poll(short events, int max_ms) = 0;

  // Whether the other side could be speaking cable messages: a serial line carries none.
  virtual bool MayCarryCable() const = 0;
  // The reset and analyse lines where the transport has lines of its own.
  virtual bool HasLines() const = 0;
  virtual void DriveLines(bool reset, bool analyse) = 0;
  virtual bool ErrorLineRaised() = 0;

  // Called at release once the output is handed over, before the descriptor closes.
  virtual void Finish() = 0;

  // Why the connection ended, when the transport knows more than the end itself (a
  // program it started, and how that ended); nullptr otherwise.
  virtual const char* EndReason() { return nullptr; }
};

// Milliseconds on the monotonic clock, for the deadlines of a release.
int64_t MonotonicMs();

// A connected stream socket; a TCP one waits at release for its peer's close.
std::unique_ptr<Transport> MakeSocketTransport(wire::UniqueFd socket, bool tcp);
// One end of a socket pair whose other end is a program's standard input and output:
// the program is ended when the transport goes (os/child.h).
std::unique_ptr<Transport> MakeProgramTransport(wire::UniqueFd socket, std::unique_ptr<ChildProcess> program);
// A non-blocking serial line, with the driver of its modem lines.
std::unique_ptr<Transport> MakeLineTransport(wire::UniqueFd line, std::unique_ptr<LineDriver> driver);

}  // namespace platform
