#pragma once

#include <cstdio>

namespace platform {

// Readies the process for a run: the signals are taken (os/console.h: blocked but in
// the one wait, a broken pipe ignored, so that a write to a reader that went away
// fails and is reported like any other), and a standard
// stream the server was started without is opened on /dev/null, so that no host file
// opened later can take its descriptor and receive the trace. Standard input is then
// readied for the console (TakeStandardInput), and the standard streams that can wait
// wait as os/waits.h says. Whether standard error is the journal is settled
// (os/journal.h), and a service manager's notify socket taken (os/notify.h).
void PrepareProcess();

// A descriptor on /dev/null, opened once (by PrepareProcess) and held for the run, so
// that a standard stream can be closed even when every other descriptor is in use;
// -1 when /dev/null could not be opened.
int NullDevice();

// While one lives, a write that waits for room and moves no byte for a whole second
// gives up with EINTR (os/waits.h): at the end of a run, a stream that nobody reads (a
// full pipe, a FIFO whose reader stopped) must not keep the process from ending. A
// write that moves bytes goes on, its second counted again from the last byte; a disk
// file never waits.
class WriteStallLimit {
 public:
  WriteStallLimit();
  ~WriteStallLimit();
  WriteStallLimit(const WriteStallLimit&) = delete;
  WriteStallLimit& operator=(const WriteStallLimit&) = delete;
};

// fflush under a WriteStallLimit. What the stream could not take is dropped, so that
// nothing waits on it again at exit. 0, or EOF with errno.
int FlushOrGiveUp(FILE* stream);

}  // namespace platform
