#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "link/link.h"
#include "log/runlog.h"
#include "os/startup.h"
#include "report/report.h"

bool TraceOn = false;
bool Verbose = false;

void SetUpReports(const ReportSwitches& switches) {
  TraceOn = switches.trace;
  Verbose = switches.verbose;
}

void FlipTrace() { TraceOn = !TraceOn; }
void FlipVerbose() { Verbose = !Verbose; }

void TraceItem(const char* format, ...) {
  if (!TraceOn) return;
  // A trace between a failed host call and the handler's look at errno must not change it.
  int saved_errno = errno;
  std::fputs("(", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputs(")", stdout);
  std::fputc(Verbose ? '\n' : ' ', stdout);
  std::fflush(stdout);
  errno = saved_errno;
}

namespace {
FatalCleanup fatal_cleanup = nullptr;
}  // namespace

void SetFatalCleanup(FatalCleanup cleanup) { fatal_cleanup = cleanup; }

void FatalError(int code, const char* message, ...) {
  // The host files first: a report that standard output cannot take must not cost them
  // their bytes, and the report must not wait for ever on it either.
  if (fatal_cleanup != nullptr) fatal_cleanup();
  {
    platform::WriteStallLimit limit;
    std::fprintf(stdout, "\nError - %s - ", kProgramName);
    va_list args;
    va_start(args, message);
    std::vfprintf(stdout, message, args);
    va_end(args);
    std::fputs(".\n", stdout);
    platform::FlushOrGiveUp(stdout);
  }
  if (runlog::On) {
    char why[512];
    va_list args;
    va_start(args, message);
    std::vsnprintf(why, sizeof why, message, args);
    va_end(args);
    runlog::RunEnded(code, why);
  }
  if (LinkHandle != -1) CloseLink(LinkHandle);
#ifdef TORVANE_FUZZ
  LinkHandle = -1;
  throw FatalExit{code};
#else
  std::exit(code);
#endif
}
