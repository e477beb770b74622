// Shared by every subsystem: the trace, the fatal report and the exit codes.
#pragma once

#include <cstdint>

#include "report/trace.h"

inline constexpr const char* kProgramName = "torvane";

enum ExitCode : int {
  kExitSuccess = 0,    // the help or the version asked for
  kExitAborted = 2,    // the user chose exit at the break prompt
  kExitErrorFlag = 3,  // the root corvanode's error flag was found raised
  kExitFailure = 4,    // every other fatal error, and every run that did not serve
};

// Prints "(item)" and a separator (line end when verbose, else a blank) while the
// trace is on, then flushes standard output; prints nothing while it is off.
void TraceItem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports "\nError - torvane - message.\n" on standard output, frees the link if one
// was opened and ends the process with the code.
[[noreturn]] void FatalError(int code, const char* message, ...)
    __attribute__((format(printf, 2, 3)));

// Runs first in FatalError: the host files the network program wrote are flushed and
// closed before the report, which may have to wait for standard output. The run
// sequence sets it; the stream table lives above this layer.
using FatalCleanup = void (*)();
void SetFatalCleanup(FatalCleanup cleanup);

#ifdef TORVANE_FUZZ
// A fuzz run must outlive the fatal ends it provokes: there FatalError makes the same
// report and releases the link as always, then throws this instead of exiting.
struct FatalExit {
  int code;
};
#endif
