// A serial line's wait and read in one system call: a blocking read that the next tick
// or a signal ends. A tty's own read time-out counts tenths of a second, longer than a
// tick, so a timer goes off at the tick instead; its handler, like the break's, makes
// the description being read non-blocking, and the read that the signal restarts ends
// at once. The read goes through a second open description of the line, so that the
// adapter's own stays non-blocking for its sends and its other receives.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/fd.h"

namespace platform {

class TickBoundedRead {
 public:
  // Takes the second description (of a tty in raw mode, with a minimum of one byte);
  // nullptr when there is none, when another is alive, or when no timer can be made.
  // Reads must come from the thread that made it: the timer's signal goes there.
  static std::unique_ptr<TickBoundedRead> Make(wire::UniqueFd line);
  ~TickBoundedRead();
  TickBoundedRead(const TickBoundedRead&) = delete;
  TickBoundedRead& operator=(const TickBoundedRead&) = delete;

  // Whether a wait of wait_ms lasts to the next tick, so that Read may stand for it.
  bool Reaches(int wait_ms) const;
  // What came, waiting for the first byte until the next tick: the count, 0 at the end
  // of the line, or -1 with errno: EAGAIN at the tick, a break or a termination, EINTR
  // at another signal, or the line's own error.
  ssize_t Read(uint8_t* bytes, size_t count);

 private:
  TickBoundedRead(wire::UniqueFd line, timer_t timer);
  // Sets the timer to the next tick, once the one before went off; false when it cannot.
  bool Arm();

  wire::UniqueFd line_;
  timer_t timer_;
  uint64_t due_ns_ = 0;  // when it goes off, on CLOCK_MONOTONIC
  bool failed_ = false;  // the timer could not be set: waits go back to a poll
};

}  // namespace platform
