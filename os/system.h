#pragma once

namespace platform {

// Runs the command on /bin/sh and waits for it. Returns its exit code, 128 + the
// signal number when a signal ended it, -1 when the shell could not be started.
// With no command: 1 when /bin/sh can run, else 0. The server's output streams are
// flushed first, and the terminal is as found while the command runs.
int System(const char* command);

}  // namespace platform
