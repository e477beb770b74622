#include "driver/break.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "driver/run.h"
#include "link/link.h"
#include "log/runlog.h"
#include "os/confine.h"
#include "os/console.h"
#include "os/journal.h"
#include "os/startup.h"
#include "os/system.h"
#include "report/report.h"
#include "services/files/files.h"

namespace {

// The report names what ended the run: a signal from outside is not a key pressed.
const char* EndedBy(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "aborted by user";
    case SIGTERM: return "ended by SIGTERM";
    case SIGHUP: return "ended by SIGHUP";
    default: return "ended by a signal";
  }
}

[[noreturn]] void BreakExit(RunState& run, int signal_number) {
  // The host files go first, as at every end; FatalError then finds none open.
  CloseHostStreams();
  {
    platform::WriteStallLimit limit;  // standard output may be a pipe nobody reads
    TraceItem(run.reports, "break exit");
  }
  const LinkResult closed = CloseLink(run.session.LinkHandle);
  run.session.LinkHandle = -1;
  if (closed != LinkResult::kSuccess) FatalError(kExitFailure, "unable to free corvanode link");
  // FatalError's own CloseLink finds the link closed and changes nothing.
  FatalError(kExitAborted, "%s", EndedBy(signal_number));
}

// COMSPEC is almost never set here: the user's SHELL then, and /bin/sh without one.
const char* CommandInterpreter() {
  for (const char* name : {"COMSPEC", "SHELL"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return "/bin/sh";
}

// The shell is a host command: a run that refuses them (confined, or TORVANE_SYSTEM=deny)
// refuses it too and goes on serving, as after a shell that ended at once.
void BreakShell() {
  if (!platform::CommandsAllowed()) {
    std::fprintf(stderr, "%s%s: no shell: host commands are refused %s; serving goes on\n",
                 platform::JournalPrefix(platform::Priority::kWarning), kProgramName,
                 platform::Confined() ? "in confined mode" : "by TORVANE_SYSTEM=deny");
    return;
  }
  platform::System(CommandInterpreter());
  std::fprintf(stderr, "\n");
}

}  // namespace

bool TerminationCame(const void* run) {
  return static_cast<const RunState*>(run)->ending_by_termination || platform::TerminationNoted();
}

void BreakHandler(void* run_state, int signal_number) {
  RunState& run = *static_cast<RunState*>(run_state);
  platform::SetBreakHandler(BreakHandler, &run);
  // A termination signal is the exit choice, made without asking.
  if (signal_number != SIGINT) {
    run.ending_by_termination = true;
    runlog::SignalTaken((std::string("SIG") + sigabbrev_np(signal_number)).c_str());
    BreakExit(run, signal_number);
  }
  runlog::BreakTaken();
  std::fputc('\n', stderr);
  for (;;) {
    std::fprintf(stderr, "%s: (x)exit, (s)hell or (c)ontinue? ", kProgramName);
    std::fflush(stderr);
    int key = platform::ConsoleKey();
    std::fputc(key, stderr);
    if (key != '\n' && key != '\r') std::fputc('\n', stderr);
    std::fflush(stderr);
    runlog::BreakAnswered(key);
    switch (key) {
      case 'x': case 'X': case 'q': case 'Q': case '\r': case '\n': case 0:
        BreakExit(run, SIGINT);
      case 's': case 'S':
        BreakShell();
        return;
      case 'c': case 'C':
        return;
      case 'i':
        run.reports.Verbose = !run.reports.Verbose;
        return;
      case 'z':
        run.reports.TraceOn = !run.reports.TraceOn;
        return;
      default:
        break;  // not a choice: ask again
    }
  }
}
