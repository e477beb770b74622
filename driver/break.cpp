#include "driver/break.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common/common.h"
#include "driver/options.h"
#include "link/link.h"
#include "platform/console.h"
#include "platform/system.h"

namespace {

[[noreturn]] void BreakExit() {
  TraceItem("break exit");
  if (CloseLink(LinkHandle) < 0) FatalError(kExitFailure, "unable to free corvanode link");
  // FatalError's own CloseLink finds the link closed and changes nothing.
  FatalError(kExitAborted, "aborted by user");
}

void BreakShell() {
  HostPreShell();
  // Without COMSPEC, system is asked only whether a shell exists, and nothing runs.
  platform::System(std::getenv("COMSPEC"));
  std::fprintf(stderr, "\n");
}

uint16_t Toggled(uint16_t flag) { return flag ? 0 : 1; }

}  // namespace

void BreakHandler(int signal_number) {
  platform::SetBreakHandler(BreakHandler);
  // A termination signal is the exit choice, made without asking.
  if (signal_number != SIGINT) BreakExit();
  std::fputc('\n', stderr);
  for (;;) {
    std::fprintf(stderr, "%s: (x)exit, (s)hell or (c)ontinue? ", kProgramName);
    std::fflush(stderr);
    int key = GetAKey();
    std::fputc(key, stderr);
    if (key != '\n' && key != '\r') std::fputc('\n', stderr);
    std::fflush(stderr);
    switch (key) {
      case 'x': case 'X': case 'q': case 'Q': case '\r': case '\n': case 0:
        BreakExit();
      case 's': case 'S':
        BreakShell();
        return;
      case 'c': case 'C':
        return;
      case 'i':
        Options.verbose = Toggled(Options.verbose);
        return;
      case 'z':
        Options.coco = Toggled(Options.coco);
        return;
      default:
        break;  // not a choice: ask again
    }
  }
}
