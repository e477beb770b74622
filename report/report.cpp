#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/journal.h"
#include "os/startup.h"
#include "report/report.h"

void TraceItemList(const ReportSwitches& switches, const char* format, va_list args) {
  if (!switches.TraceOn) return;
  // A trace between a failed host call and the handler's look at errno must not change it.
  int saved_errno = errno;
  std::fputs("(", stdout);
  std::vprintf(format, args);
  std::fputs(")", stdout);
  std::fputc(switches.Verbose ? '\n' : ' ', stdout);
  std::fflush(stdout);
  errno = saved_errno;
}

void TraceItem(const ReportSwitches& switches, const char* format, ...) {
  if (!switches.TraceOn) return;
  va_list args;
  va_start(args, format);
  TraceItemList(switches, format, args);
  va_end(args);
}

namespace {
FatalEnd fatal_end;
}  // namespace

void SetFatalEnd(FatalEnd end) { fatal_end = end; }

void FatalError(int code, const char* message, ...) {
  // The host files first: a report that standard output cannot take must not cost them
  // their bytes, and the report must not wait for ever on it either.
  if (fatal_end.before_report != nullptr) fatal_end.before_report();
  {
    platform::WriteStallLimit limit;
    // In the journal the report is an error of its own; once there is enough when
    // standard output is the same stream.
    if (platform::StandardErrorIsJournal()) {
      char text[2048];
      const int prefix = std::snprintf(text, sizeof text, "Error - %s - ", kProgramName);
      va_list args;
      va_start(args, message);
      // Room is kept for the full stop.
      std::vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix) - 1, message, args);
      va_end(args);
      std::strcat(text, ".");
      platform::WriteJournalLines(platform::Priority::kError, text);
    }
    if (!platform::StandardErrorIsJournal() || !platform::StandardOutputIsJournal()) {
      std::fprintf(stdout, "\nError - %s - ", kProgramName);
      va_list args;
      va_start(args, message);
      std::vfprintf(stdout, message, args);
      va_end(args);
      std::fputs(".\n", stdout);
      platform::FlushOrGiveUp(stdout);
    }
  }
  // What the end after the report is told: the report's text, up to 511 bytes of it.
  char why[512];
  va_list args;
  va_start(args, message);
  std::vsnprintf(why, sizeof why, message, args);
  va_end(args);
  if (fatal_end.after_report != nullptr) fatal_end.after_report(fatal_end.run, code, why);
#ifdef TORVANE_FUZZ
  throw FatalExit{code};
#else
  std::exit(code);
#endif
}
