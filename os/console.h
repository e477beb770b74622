// The console: keys from standard input, and the break (SIGINT) delivered at console
// calls instead of inside a signal handler.
#pragma once

#include <signal.h>

#include <cstdint>

namespace platform {

// Readies standard input before anything reads it. On a terminal, stream 0 becomes the
// console's own stream: its reads take bytes from the queue the keys come from, and
// put the terminal back as found while they wait. It has no descriptor of its own
// (fileno gives -1); descriptor 0 stays the terminal. Otherwise stream 0 is made
// unbuffered, so that keys and reads of stream 0 take turns on descriptor 0 and
// neither holds bytes read ahead that the other should have had.
void TakeStandardInput();

// run: what SetBreakHandler was given with the function, the run it answers for.
using BreakFunction = void (*)(void* run, int signal_number);

// ---- Signals
//
// From TakeSignals on, the break (SIGINT), the termination signals (SIGTERM, SIGHUP),
// the quit (SIGQUIT) and job control's stop and continue (SIGTSTP, SIGCONT) are blocked
// everywhere but inside the one wait of os/waits.h, and their handlers, all installed
// here, only set flags. What a flag asks is done where the wait returns: the break
// function runs at a console call, a termination ends the run between transfers, a
// quit and a stop are acted on by the wait itself (a stop not while a transfer holds
// breaks over: it comes after it).

// At start-up: blocks those signals, installs the handlers of the stop, the continue
// and the quit (none that the server was started with ignored), and ignores the broken
// pipe: a reader of standard output that goes away must not kill the server.
void TakeSignals();
// The mask the server was started with: what the processes it starts get. Before
// TakeSignals, the mask of the moment.
sigset_t StartingSignalMask();
// Whether the server was started with signal_number ignored, for the signals it takes
// and the broken pipe; before TakeSignals, whether it is ignored now.
bool StartedIgnoring(int signal_number);
// What the wait's ppoll opens: the starting mask once TakeSignals ran; before, the mask
// of the moment with those signals open (for a test that never took them).
const sigset_t* SignalsOpenInWait();
// Acts on a quit (cleanup, the terminal as found, the end by the signal) and, unless a
// transfer holds breaks over, on a stop (the terminal as found, a stop) and a continue
// (key mode again in the foreground). Called by the wait before and after it sleeps.
void ActOnJobControl();

// Arms the break: SIGINT sets a flag, and the function runs at the next console call
// (ConsoleStatus, ConsoleKey, a line read from the terminal, the link's idle wait for a
// request, a host file's wait in os/waits.h) with SIGINT. SIGTERM and SIGHUP reach it
// the same way with their own number, also while it runs, and at DeliverTermination:
// the function must then end the run. They also end a wait, so that it returns to
// where the run can end.
// From the first call on, a terminal on standard input is the server's: keys typed
// are not echoed, except while a line is read, and every byte is a key; a stop or a
// quit puts the terminal back as found first.
void SetBreakHandler(BreakFunction function, void* run = nullptr);
// Ends the run now if SIGTERM or SIGHUP came, by the break function with its number.
// For the places between requests and transfers where a break is not noticed.
void DeliverTermination();
// For a wait that a break or a termination signal ended: runs the break function now
// for what came, as a console call would (a termination ends the run). True when a
// break was delivered and the run goes on, after the prompt's answer.
bool DeliverBreak();
// True while a break or a termination signal waits to be delivered: a wait for the
// network program's bytes ends for it.
bool SignalNoted();
// A transfer on the link in progress is finished before a break or a stop is answered.
// While a BreakHeldOver lives, a break is not delivered (DeliverBreak does nothing) and
// ends no wait (SignalNoted does not count it), and a stop waits; the next console call
// or wait after it answers them. A termination is never held over.
class BreakHeldOver {
 public:
  BreakHeldOver();
  ~BreakHeldOver();
  BreakHeldOver(const BreakHeldOver&) = delete;
  BreakHeldOver& operator=(const BreakHeldOver&) = delete;
};
// True while a termination signal waits to be delivered.
bool TerminationNoted();
// When the run's first termination signal came, in nanoseconds of the monotonic clock;
// 0 while none came. It stays after the termination was delivered.
int64_t TerminationInstant();
// Forgets every break and termination signal that came, the instant 0 again: for a
// test that sent one, so that the tests after it start as a run does.
void ForgetSignals();
// cleanup runs at a quit signal (SIGQUIT) before it ends the run, whether or not the
// terminal was taken. nullptr: nothing runs.
void SetQuitCleanup(void (*cleanup)());
// From here on a break has no effect.
void IgnoreBreak();

// Non-zero when a key is waiting (kbhit); does not wait.
int ConsoleStatus();
// The next key without echo (getch); waits for it.
int ConsoleKey();
// True once standard input has ended (a pipe or file at its end, a terminal hung up):
// no key can come any more, and ConsoleKey gives 0.
bool ConsoleAtEnd();

// Puts the terminal back as it was found (before a command runs, at every way out),
// and then the server's own settings again (after the command).
void ConsoleRestoreTerminal();
void ConsoleResumeTerminal();

}  // namespace platform
