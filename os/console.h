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

using BreakFunction = void (*)(int signal_number);

// Arms the break: SIGINT only sets a flag, and the function runs at the next console
// call (ConsoleStatus, ConsoleKey, a line read from the terminal, the link's idle wait
// for a request, a host file's wait in os/waits.h) with SIGINT. SIGTERM
// and SIGHUP reach it the same way with their own number, also while it runs, and at
// DeliverTermination: the function must then end the run. They also end a host call's
// wait (os/waits.h), so that it returns to where the run can end.
// From the first call on, a terminal on standard input is the server's: keys typed
// are not echoed, except while a line is read, and every byte is a key; a stop or a
// quit signal puts the terminal back as found first.
void SetBreakHandler(BreakFunction function);
// Ends the run now if SIGTERM or SIGHUP came, by the break function with its number.
// For the places between requests, chunks and words where a break is not noticed.
void DeliverTermination();
// For a wait that a break or a termination signal ended: runs the break function now
// for what came, as a console call would (a termination ends the run). True when a
// break was delivered and the run goes on, after the prompt's answer.
bool DeliverBreak();
// True while a break or a termination signal waits to be delivered: a wait that a
// restarted call would carry on must end.
bool SignalNoted();
// A transfer on the link in progress is finished before a break is answered. While a
// BreakHeldOver lives, a break is not delivered (DeliverBreak does nothing) and ends no
// wait (SignalNoted does not count it); the next console call after it answers the
// break. A termination is never held over.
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
// SIGINT, SIGTERM and SIGHUP: what a wait holds off until its ppoll.
sigset_t BreakSignals();
// cleanup runs at a quit signal (SIGQUIT) before it ends the run, whether or not the
// terminal was taken; it must be safe in a signal handler. nullptr: nothing runs.
void SetQuitCleanup(void (*cleanup)());
// From here on a break has no effect.
void IgnoreBreak();
// wake runs inside the break and termination handlers, so that a wait that the
// signal's restart would carry on ends instead; it must be safe in a signal handler.
// nullptr: nothing runs.
void SetSignalWake(void (*wake)());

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
