#include "os/waits.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/console.h"
#include "os/ring.h"
#include "wire/fd.h"

namespace platform {

namespace {

// How often an open for writing looks for a FIFO's reader again.
constexpr int64_t kReaderSliceNs = 50000000;

// The host streams that wait: the holds of the stall limit on their writes, the bytes
// they have written, and the standard streams taken as waiting ones.
struct WaitingStreams {
  int stall_limits = 0;
  int64_t bytes_written = 0;
  FILE* taken[3] = {};
};
WaitingStreams waiting_streams;

int64_t Now() { return MonotonicNow(); }

// What a host stream's wait is for, and so when it ends besides readiness: a read and a
// FIFO's open at a termination; a write when it moved nothing for a second under a
// stall limit, or at the termination's grace.
enum class Purpose { kRead, kWrite, kReader };
enum class Ready { kYes, kNo };
// Whether the wait answers a break, as a console call does, or leaves it for later.
enum class AtBreak { kPrompt, kLater };

int64_t DeadlineOf(Purpose purpose, int64_t since) {
  if (purpose == Purpose::kReader) return since + kReaderSliceNs;
  if (purpose == Purpose::kRead) return kNoDeadline;
  int64_t deadline = waiting_streams.stall_limits > 0 ? since + kStallNs : kNoDeadline;
  if (const int64_t came = TerminationInstant()) deadline = std::min(deadline, came + kTerminationGraceNs);
  return deadline;
}

// Waits until fd (-1: none) has one of events or the host stream's wait ends (kNo,
// errno EINTR). A wait on the host, not on the link, is where a break is answered
// (kPrompt): the prompt runs, and after continue the wait goes on. Otherwise a break
// is left to the next console call. A write's deadline moves when a termination comes.
Ready WaitFor(int fd, short events, Purpose purpose, int64_t since, AtBreak at_break = AtBreak::kLater) {
  const Ends ends = at_break == AtBreak::kPrompt ? Ends::kSignal : Ends::kTermination;
  for (;;) {
    if (purpose != Purpose::kWrite && TerminationInstant() != 0) break;
    if (at_break == AtBreak::kPrompt && SignalNoted()) {
      DeliverBreak();
      continue;
    }
    if (WaitFd(fd, events, DeadlineOf(purpose, since), ends) != 0) return Ready::kYes;
    if (errno == ETIMEDOUT) {
      if (purpose == Purpose::kReader) return Ready::kYes;
      break;
    }
  }
  errno = EINTR;
  return Ready::kNo;
}

// ---- The streams

// A stream's cookie is its descriptor and whether it is shared, in the pointer itself:
// nothing to allocate or free. A shared descriptor (a standard one) blocks: a write
// waits first, then writes no more than the room; it is not the stream's to close.
// Any other is torvane's own, non-blocking, and closed with the stream.
struct Waiting {
  int fd;
  bool shared;
};

void* CookieOf(Waiting waiting) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(waiting.fd) << 1 | (waiting.shared ? 1 : 0));
}

Waiting WaitingOf(void* cookie) {
  const intptr_t bits = reinterpret_cast<intptr_t>(cookie);
  return {static_cast<int>(bits >> 1), (bits & 1) != 0};
}

ssize_t ReadWaiting(void* cookie, char* buffer, size_t size) {
  const Waiting waiting = WaitingOf(cookie);
  // A shared descriptor is standard input, whose stream the prompt reads its key from:
  // its wait leaves a break to the next console call.
  const AtBreak at_break = waiting.shared ? AtBreak::kLater : AtBreak::kPrompt;
  // A FIFO with no writer yet reads as at its end: the wait for data comes first.
  for (;;) {
    if (WaitFor(waiting.fd, POLLIN, Purpose::kRead, 0, at_break) == Ready::kNo) return -1;
    const ssize_t got = read(waiting.fd, buffer, size);
    if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
  }
}

// Everything, or what went before the wait's end (errno EINTR) or a failure.
ssize_t WriteWaiting(void* cookie, const char* bytes, size_t size) {
  const Waiting waiting = WaitingOf(cookie);
  size_t done = 0;
  int64_t progress = Now();
  bool wait_first = waiting.shared;
  while (done < size) {
    if (wait_first && WaitFor(waiting.fd, POLLOUT, Purpose::kWrite, progress) == Ready::kNo) break;
    // Room in a pipe holds at least PIPE_BUF bytes: a write of no more never blocks there.
    const size_t piece = waiting.shared ? std::min(size - done, size_t{PIPE_BUF}) : size - done;
    const ssize_t written = write(waiting.fd, bytes + done, piece);
    if (written > 0) {
      waiting_streams.bytes_written += written;
      done += static_cast<size_t>(written);
      progress = Now();
      wait_first = waiting.shared;
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      wait_first = true;
      continue;
    }
    if (written == 0) errno = EIO;
    break;
  }
  return static_cast<ssize_t>(done);
}

int SeekWaiting(void* cookie, off64_t* offset, int whence) {
  const off64_t position = lseek64(WaitingOf(cookie).fd, *offset, whence);
  if (position == -1) return -1;
  *offset = position;
  return 0;
}

int CloseWaiting(void* cookie) {
  const Waiting waiting = WaitingOf(cookie);
  return waiting.shared ? 0 : close(waiting.fd);
}

FILE* CookieStream(Waiting waiting, const char* mode) {
  FILE* stream = fopencookie(CookieOf(waiting), mode, {ReadWaiting, WriteWaiting, SeekWaiting, CloseWaiting});
  // A terminal is written by lines, as an ordinary stream on one is.
  if (stream != nullptr && isatty(waiting.fd)) setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
  return stream;
}

bool NeverWaits(int fd) {
  struct stat info {};
  return fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISBLK(info.st_mode);
}

// The standard stream on fd as a waiting one, once; stream is left as it is when fd
// never waits or no stream can be made. Unbuffered as stdin and stderr are.
void TakeStandardStream(FILE*& stream, int fd, const char* mode, bool unbuffered) {
  FILE*& taken = waiting_streams.taken[fd];
  if (stream == taken || NeverWaits(fd)) return;
  wire::ErrnoKeeper keep;
  FILE* waiting = CookieStream({fd, true}, mode);
  if (waiting == nullptr) return;
  std::fflush(stream);
  if (unbuffered) setvbuf(waiting, nullptr, _IONBF, 0);
  stream = taken = waiting;
}

// ---- The wait

enum class Sleeper { kPpoll, kRing };

// A handover without the ring: the send or write, never waiting. Whether all went.
bool HandOver(int fd, Handover& handover) {
  const ssize_t taken = handover.kind == Handover::Kind::kSend
                            ? ::send(fd, handover.bytes, handover.count, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : ::write(fd, handover.bytes, handover.count);
  handover.result = taken;
  handover.error = taken < 0 ? errno : 0;
  handover.done = true;
  return taken == static_cast<ssize_t>(handover.count);
}

int PollOnce(int fd, short events, Handover* handover, Intake* intake, const timespec* timeout,
             const sigset_t* open, short& revents) {
  if (handover && !HandOver(fd, *handover)) {
    revents = events;
    return 1;
  }
  pollfd entry{fd, events, 0};
  const int result = ppoll(&entry, fd < 0 ? 0 : 1, timeout, open);
  revents = entry.revents;
  if (result > 0 && intake) {
    intake->result = ::recv(fd, intake->bytes, intake->count, MSG_DONTWAIT);
    intake->error = intake->result < 0 ? errno : 0;
    intake->done = intake->result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  return result;
}

short Wait(int fd, short events, int64_t deadline_ns, Ends ends, Handover* handover, Intake* intake,
           Sleeper sleeper) {
  const sigset_t* open = SignalsOpenInWait();
  for (;;) {
    ActOnJobControl();
    timespec timeout{};
    if (deadline_ns != kNoDeadline) {
      const int64_t left = std::max<int64_t>(deadline_ns - MonotonicNow(), 0);
      timeout = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    }
    const timespec* until = deadline_ns == kNoDeadline ? nullptr : &timeout;
    short revents = 0;
    // A ring that failed lets this thread sleep in ppoll from then on, the handover
    // still to go if it did not.
    const int result = sleeper == Sleeper::kRing && ring::Usable()
                           ? ring::Sleep(fd, events, handover, intake, until, open, revents)
                           : PollOnce(fd, events, handover, intake, until, open, revents);
    const bool went_short = handover && handover->done && handover->result != static_cast<ssize_t>(handover->count);
    if (handover && handover->done) handover = nullptr;
    // A readiness that received nothing after all waits on.
    if (result > 0 && (!intake || intake->done || went_short)) return revents;
    if (result > 0) continue;
    if (result < 0 && errno != EINTR) return events;
    if (result == 0) {
      if (MonotonicNow() >= deadline_ns) {
        errno = ETIMEDOUT;
        return 0;
      }
      continue;
    }
    ActOnJobControl();
    if (ends == Ends::kSignal ? SignalNoted() : TerminationNoted()) {
      errno = EINTR;
      return 0;
    }
  }
}

}  // namespace

int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

short WaitFd(int fd, short events, int64_t deadline_ns, Ends ends) {
  return Wait(fd, events, deadline_ns, ends, nullptr, nullptr, Sleeper::kPpoll);
}

short WaitLink(int fd, short events, int64_t deadline_ns, Handover* handover, Intake* intake) {
  return Wait(fd, events, deadline_ns, Ends::kSignal, handover, intake,
              ring::Usable() ? Sleeper::kRing : Sleeper::kPpoll);
}

void LinkFd::Reset() {
  ring::Disarm(fd_.Get());
  fd_.Reset();
}

void ForceLinkWaitsToPoll(bool forced) { ring::Refuse(forced); }

bool WaitUntil(int64_t deadline_ns, Ends ends) { return WaitFd(-1, 0, deadline_ns, ends) == 0 && errno == ETIMEDOUT; }

int OpenFlags(const char* mode) {
  int access = std::strchr(mode, '+') ? O_RDWR : 0;
  switch (mode[0]) {
    case 'r': return access ? access : O_RDONLY;
    case 'w': return (access ? access : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (access ? access : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
  }
}

bool ReaderMayCome(const char* path, int (*stat_call)(const char*, struct stat*)) {
  struct stat info {};
  if (stat_call(path, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    errno = ENXIO;  // a socket file, or a device that is not there: nothing to wait for
    return false;
  }
  return WaitFor(-1, 0, Purpose::kReader, Now(), AtBreak::kPrompt) == Ready::kYes;
}

FILE* WaitingStream(int fd, const char* mode) {
  wire::UniqueFd held(fd);
  FILE* stream;
  if (NeverWaits(fd)) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return nullptr;
    stream = fdopen(fd, mode);
  } else {
    stream = CookieStream({fd, false}, mode);
  }
  if (stream != nullptr) held.Release();
  return stream;
}

FILE* OpenWaitingStream(const char* path, const char* mode) {
  const int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd;
  while ((fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666)) == -1 && errno == ENXIO &&
         ReaderMayCome(path, ::stat)) {
  }
  return fd == -1 ? nullptr : WaitingStream(fd, mode);
}

void TakeStandardStreams() {
  if (!isatty(STDIN_FILENO)) TakeStandardStream(stdin, STDIN_FILENO, "r", true);
  TakeStandardStream(stdout, STDOUT_FILENO, "w", false);
  TakeStandardStream(stderr, STDERR_FILENO, "w", true);
}

int64_t BytesHandedToHost(FILE* stream) {
  wire::ErrnoKeeper keep;
  const int fd = fileno(stream);
  if (fd < 0) return waiting_streams.bytes_written;  // a stream that waits has no descriptor to show
  // An appending descriptor's position says nothing until its first write.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  if ((flags & O_APPEND) == 0) return lseek64(fd, 0, SEEK_CUR);
  struct stat info {};
  return fstat(fd, &info) == 0 ? info.st_size : -1;
}

void HoldWritesToStallLimit(bool held) { waiting_streams.stall_limits += held ? 1 : -1; }

}  // namespace platform
