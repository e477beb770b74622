// A wait for the corvanode side and the read of what it sent in one system call: a
// blocking read that the next tick or a signal ends; likewise a wait for room and the
// write that fills it. The call has no time-out of its own (a tty's counts tenths of
// a second, longer than a tick; a socket's costs a kernel timer every wait): a timer
// goes off at the tick instead, and its handler, like the break's and the
// termination's, makes the description in use non-blocking, so that the call the
// signal restarts ends at once. The description must block otherwise: every other
// call on it must ask not to wait by itself (MSG_DONTWAIT), or go through another
// description of the same line.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class TickBoundedIo {
 public:
  // For reads of fd, which stays the caller's and must outlive it; nullptr when
  // another is alive or no timer can be made. Only the thread that made it reads
  // through it: the timer's signal goes there.
  static std::unique_ptr<TickBoundedIo> Make(int fd);
  ~TickBoundedIo();
  TickBoundedIo(const TickBoundedIo&) = delete;
  TickBoundedIo& operator=(const TickBoundedIo&) = delete;

  // Whether a wait of wait_ms lasts to the next tick, so that Read may stand for it.
  bool Reaches(int wait_ms) const;
  // What came, waiting for the first byte until the next tick: the count, 0 at the end
  // of the line, or -1 with errno: EAGAIN at the tick, a break or a termination, EINTR
  // at another signal, or the line's own error.
  ssize_t Read(uint8_t* bytes, size_t count);
  // Writes all of bytes, waiting for room until the next tick: the count written (less
  // than all when the wait was cut), or -1 with errno as for Read.
  ssize_t Write(const uint8_t* bytes, size_t count);

 private:
  TickBoundedIo(int fd, timer_t timer);
  // Sets the timer to the next tick, once the one before went off; false when it cannot.
  bool Arm();
  // Runs call (a read or a write of fd_) where a tick or a signal can cut it.
  template <typename Call>
  ssize_t Bounded(Call call);

  int fd_;
  timer_t timer_;
  uint64_t made_;        // which one it is, of all made in the run
  uint64_t due_ns_ = 0;  // when it goes off, on CLOCK_MONOTONIC
  bool failed_ = false;  // the timer could not be set: waits go back to a poll
};

}  // namespace platform
