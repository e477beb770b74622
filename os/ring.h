// The link's sleep on an io_uring, for os/waits.cpp alone: the reply's send and the
// wait for the next request's bytes in one io_uring_enter, which opens the signals as
// ppoll does. On a socket the wait is the receive itself, never left in flight past
// the sleep; on a serial line it is a poll in the ring (a terminal's read cannot wait
// there), which a signal or the deadline leaves armed for the next sleep, the bytes
// read afterwards by the caller's own read.
// One ring a thread, set up at its first use; where the kernel has none (ENOSYS, EPERM
// under seccomp or io_uring_disabled, no IORING_FEAT_EXT_ARG) the waits sleep in ppoll.
#pragma once

#include <signal.h>
#include <time.h>

#include "os/waits.h"

namespace platform::ring {

// Whether this thread's link waits can sleep in the ring; the first ask sets it up.
bool Usable();

// One sleep on fd: handover (if any) goes first, and unless the descriptor took all of
// it the sleep ends at once; then until fd has one of events (with intake, a socket's:
// until the receive into it took something), the timeout (nullptr: none) or a signal
// that open lets through. As ppoll: > 0 with the events in revents, 0 at the timeout,
// -1 with errno (EINTR: a signal, or no word yet of the poll). A receive is never left
// in flight: one that the timeout or a signal ended is cancelled before this returns.
int Sleep(int fd, short events, Handover* handover, Intake* intake, const timespec* timeout, const sigset_t* open,
          short& revents);

// What this thread's ring has armed on fd is cancelled, and the sleep is over before
// this returns: the descriptor may close.
void Disarm(int fd);

// For tests: the ring of this thread is let go (its polls cancelled) and, while
// refused, never set up again.
void Refuse(bool refused);

}  // namespace platform::ring
