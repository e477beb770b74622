// Shared by every subsystem: the trace, the fatal report, the exit codes, the host
// hooks and the console key.
#pragma once

#include <cstdint>

inline constexpr const char* kProgramName = "torvane";

enum ExitCode : int {
  kExitSuccess = 0,    // the help or the version asked for
  kExitAborted = 2,    // the user chose exit at the break prompt
  kExitErrorFlag = 3,  // the root corvanode's error flag was found raised
  kExitFailure = 4,    // every other fatal error, and every run that did not serve
};

// Prints "(item)" and a separator (line end when verbose, else a blank) while coco is
// on, then flushes standard output; prints nothing while coco is off.
void TraceItem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports "\nError - torvane - message.\n" on standard output, frees the link if one
// was opened, calls HostEnd and ends the process with the code.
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

// Fixed points of a run; empty in this build.
void HostBegin();
void HostEnd();
void HostPreShell();

// Waits for one key at the console and returns it without echo; an extended key
// gives 0 first and its scan code on the next call.
int GetAKey();
