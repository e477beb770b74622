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

// Reports "\nError - torvane - message.\n" on standard output, does what the run set
// for a fatal end (SetFatalEnd) and ends the process with the code. When standard
// error is the journal the report goes there too, each line marked an error, and
// only there when standard output is the same stream.
[[noreturn]] void FatalError(int code, const char* message, ...)
    __attribute__((format(printf, 2, 3)));

// What a fatal end does besides its report, set by the run sequence, which knows the
// layers above this one. before_report runs first: the host files the network program
// wrote are flushed and closed before the report, which may have to wait for standard
// output. after_report is told the run it ends, the code and the report's text: the log
// ends with them and the run's link is freed.
struct FatalEnd {
  void (*before_report)() = nullptr;
  void (*after_report)(void* run, int code, const char* why) = nullptr;
  void* run = nullptr;
};
void SetFatalEnd(FatalEnd end);

#ifdef TORVANE_FUZZ
// A fuzz run must outlive the fatal ends it provokes: there FatalError makes the same
// report and the same fatal end as always, then throws this instead of exiting.
struct FatalExit {
  int code;
};
#endif
