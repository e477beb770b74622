// The one wait of the server, and host streams that wait in it.
//
// Every wait of the server is WaitFd or WaitUntil: reads and writes on the link and on
// host files, connecting and listening, the card's pause, the log's and the recording's
// writes, keys. The signals the server takes are blocked everywhere else (os/console.h)
// and open only inside the wait's ppoll, so one that lands just before a wait begins
// ends it all the same, and none runs its handler anywhere else.
//
// Host streams: a read, a write or a FIFO's open that could block in the kernel waits
// here instead. A read's or a FIFO's open's wait answers a break as a console call does:
// the prompt comes, and after continue the wait goes on. Regular files never wait and
// stay ordinary streams.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "wire/fd.h"

namespace platform {

inline constexpr int64_t kNoDeadline = INT64_MAX;

// Nanoseconds on the monotonic clock, the clock of every deadline here.
int64_t MonotonicNow();

// What besides readiness and the deadline ends a wait: a signal that comes during it
// and asks something of the code the wait returns to. kSignal: a termination, or a
// break that no transfer holds over (SignalNoted); kTermination: a termination only,
// a break left for the next console call.
enum class Ends { kSignal, kTermination };

// Sleeps until fd has one of events, the deadline passes, or a signal as ends says
// comes. The events that came (a failure of ppoll gives events back, for the call that
// follows to report), or 0: errno ETIMEDOUT at the deadline, EINTR at a signal. A flag
// noted before the wait does not end it: the code before it has seen the flag. A quit,
// a stop and a continue are acted on here and the wait goes on (ActOnJobControl).
short WaitFd(int fd, short events, int64_t deadline_ns, Ends ends = Ends::kSignal);
// The same with no descriptor: true when the deadline came, false at a signal.
bool WaitUntil(int64_t deadline_ns, Ends ends = Ends::kSignal);

// Output that the link's wait hands over in the same call, before it sleeps: a send on
// a socket (never waiting, no SIGPIPE) or a write on a serial line's non-blocking
// descriptor. What came of it: the count taken, or -1 with error (EAGAIN: no room).
struct Handover {
  enum class Kind { kSend, kWrite };
  const void* bytes;
  size_t count;
  Kind kind;
  ssize_t result = -1;
  int error = 0;
  bool done = false;
};

// Where a socket's wait receives what came: the count, 0 at the end of the
// connection, or -1 with error; not done when nothing was received.
struct Intake {
  void* bytes;
  size_t count;
  ssize_t result = -1;
  int error = 0;
  bool done = false;
};

// The link's wait for the corvanode side's bytes: as WaitFd with Ends::kSignal, and
// handover (when given) goes first. Unless the descriptor took all of it, there is no
// sleep: the events come back at once. With intake (a socket) the wait ends with what
// came received into it. Where the kernel has an io_uring it is all one io_uring_enter,
// on a serial line with a poll that may stay armed from one wait to the next (see
// LinkFd); elsewhere a send or write, a ppoll and the receive.
short WaitLink(int fd, short events, int64_t deadline_ns, Handover* handover, Intake* intake = nullptr);

// The descriptor of a link that WaitLink sleeps on, owned: what the wait has armed on
// it is cancelled before it closes, so that the close ends the connection at once.
class LinkFd {
 public:
  LinkFd() = default;
  explicit LinkFd(wire::UniqueFd fd) : fd_(std::move(fd)) {}
  LinkFd(LinkFd&&) = default;
  LinkFd& operator=(LinkFd&&) = delete;
  ~LinkFd() { Reset(); }
  int Get() const { return fd_.Get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  void Reset();

 private:
  wire::UniqueFd fd_;
};

// For tests: while forced, the link's waits of this thread sleep in ppoll as where the
// kernel has no io_uring (the thread's ring is let go).
void ForceLinkWaitsToPoll(bool forced);

// The open(2) flags of an fopen mode ("r", "w+b", "at" ...); -1 for a mode fopen refuses.
int OpenFlags(const char* mode);

// After an open that failed with ENXIO: when path (looked at with stat_call) is a FIFO,
// opened for writing before its reader came, waits a slice so that the caller can try
// again. False when it is none (errno ENXIO) or, errno EINTR, once a termination came:
// the open is given up.
bool ReaderMayCome(const char* path, int (*stat_call)(const char*, struct stat*));

// A stream in fopen's mode over fd, which torvane opened itself with O_NONBLOCK and
// hands over. A regular file, a directory or a block device is an ordinary stream
// again; a pipe, a FIFO, a terminal, a socket or another device stays non-blocking
// under a stream whose reads wait for data and whose writes wait for room, as said at
// the top. nullptr with errno, fd closed, when no stream can be made.
FILE* WaitingStream(int fd, const char* mode);

// open with O_NONBLOCK (a FIFO's open never waits in the kernel) and the stream over it;
// a FIFO opened for writing waits for its reader as above. For the names the network
// program gives, unconfined, and the user's own.
FILE* OpenWaitingStream(const char* path, const char* mode);

// Standard input, output and error, when they are not regular files (stdin on a
// terminal is the console's), become streams that wait as above over descriptors 0, 1
// and 2. Those are shared with whoever started torvane, so they keep blocking: a read
// waits for data first, a write for room and then writes no more than a pipe takes
// without blocking. Buffered as before: stdout by lines on a terminal, stderr not at all.
void TakeStandardStreams();

// How many bytes the stream's writes have handed to the host so far, to be compared
// with a later look: for a stream that waits, the count of what every waiting stream
// wrote (one thread writes, so between two looks at one stream's write only it moved
// any); for an ordinary stream, its file's position, or its size when it appends. -1
// when the host does not say. After a write that failed it tells what reached the host
// of the bytes the stream was holding: a stream drops those it could not write.
int64_t BytesHandedToHost(FILE* stream);

// A write that waits for room gives up (a short count, errno EINTR) when it moved no
// byte for a second while a WriteStallLimit lives (os/startup.h), and at the latest
// half a second after a termination came, so that the run ends within a second of it.
// A read that waits ends at once at a termination, errno EINTR.
inline constexpr int64_t kStallNs = 1000000000;
inline constexpr int64_t kTerminationGraceNs = 500000000;
void HoldWritesToStallLimit(bool held);

}  // namespace platform
