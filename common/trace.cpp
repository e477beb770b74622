/*
 * Formats trace items and the fatal report onto standard output; the fatal path also closes a link
 * still open before it exits or throws.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/common.h"
#include "link/link.h"

bool TraceOn = false;
bool Verbose = false;

void TraceItem(const char* format, ...) {
  if (!TraceOn) return;
  // A trace between a failed host call and SP.ERROR must not change what it reports.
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

void FatalError(int code, const char* message, ...) {
  std::fprintf(stdout, "\nError - %s - ", kProgramName);
  va_list args;
  va_start(args, message);
  std::vfprintf(stdout, message, args);
  va_end(args);
  std::fputs(".\n", stdout);
  if (LinkHandle != -1) CloseLink(LinkHandle);
#ifdef TORVANE_FUZZ
  // The process outlives this throw, so the handle returns to -1, which keeps a later FatalError
  // from closing the same link twice.
  LinkHandle = -1;
  throw FatalExit{code};
#else
  std::exit(code);
#endif
}
