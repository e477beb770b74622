// The console on standard input, as the PC's kbhit and getch gave it.
//
// A terminal is switched to key settings (no echo, one byte at a time) when the server
// takes the console, and stays so while the server works and waits, so that keys typed
// meanwhile are neither echoed nor lost. Line input through the C stdin keeps the
// terminal's own editing and echo: on a terminal, stdin is replaced when the process is
// prepared by a stream whose reads put the terminal back as it was found for the
// length of the read. Keys and lines share one queue of bytes read from descriptor 0,
// so neither loses what the other read ahead. A pipe or file keeps the C stdin,
// unbuffered: keys then come through it byte by byte, and nothing waits in a buffer
// that the console cannot see.
//
// Every signal the server takes is blocked but inside the one wait (os/waits.h), and its
// handler here only sets a flag; the break function runs at the console calls and, for
// a termination, between transfers, on the main thread. A stop and a quit put the
// terminal back as found before they take effect, where the wait acts on them.
#include "os/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "os/terminal.h"
#include "os/waits.h"
#include "wire/fd.h"

namespace platform {
namespace {

// ---- Breaks and termination signals ------------------------------------------------

// What the signal handlers note, and all they touch.
struct SignalNotes {
  volatile sig_atomic_t break_pending = 0;
  volatile sig_atomic_t termination_signal = 0;
  volatile sig_atomic_t stop_asked = 0;
  volatile sig_atomic_t continued = 0;
  volatile sig_atomic_t quit_asked = 0;
  // When the first termination came, on the monotonic clock: the waits of os/waits.h
  // end by it, and the run's last writes have a deadline from it.
  std::atomic<int64_t> termination_instant{0};
};
SignalNotes noted;

// Who answers what was noted, and when it can be answered; the mask the process was
// started with, once the signals are taken.
struct Delivery {
  BreakFunction break_function = nullptr;
  void* break_run = nullptr;  // what the function is handed
  bool in_break_function = false;
  int breaks_held_over = 0;
  void (*quit_cleanup)() = nullptr;  // what a quit takes away before it ends the run
  bool signals_taken = false;
  sigset_t starting_mask{};
  sigset_t starting_ignored{};  // of the taken signals and the broken pipe
};

// The terminal descriptor 0 was at start-up, and the settings found on it and set.
struct TerminalState {
  bool is_terminal = false;  // descriptor 0 was a terminal at start-up
  // The terminal's settings are set through a descriptor of our own, so that they can
  // be put back even after stream 0 was closed and descriptor 0 is something else.
  wire::UniqueFd fd;
  bool taken = false;        // found settings saved; they are put back at exit
  bool in_key_mode = false;
  termios found{};
  termios keys{};
};

// What was read from descriptor 0 and not yet taken, in the order read.
class InputQueue {
 public:
  int Count() const { return count_; }
  int At(int index) const { return bytes_[start_ + index]; }
  void Drop(int count) {
    start_ += count;
    count_ -= count;
  }
  int Take(char* out, size_t size) {
    int taken = size < static_cast<size_t>(count_) ? static_cast<int>(size) : count_;
    std::memcpy(out, bytes_ + start_, static_cast<size_t>(taken));
    Drop(taken);
    return taken;
  }
  // One read of what descriptor 0 has; the read's result.
  ssize_t Fill() {
    std::memmove(bytes_, bytes_ + start_, static_cast<size_t>(count_));
    start_ = 0;
    ssize_t got = read(STDIN_FILENO, bytes_ + count_, sizeof bytes_ - static_cast<size_t>(count_));
    if (got > 0) count_ += static_cast<int>(got);
    return got;
  }

 private:
  uint8_t bytes_[256] = {};
  int start_ = 0;
  int count_ = 0;
};

class TerminalKeys : public KeySource {
 public:
  int Peek(int index, int wait_ms) override;
  void Drop(int count) override;
};

// The bytes read from descriptor 0 and not yet taken, and the keys decoded from them.
struct ConsoleInput {
  bool input_ended = false;
  InputQueue queue;
  TerminalKeys terminal_keys;
  KeyDecoder decoder;
};

// All the console holds but what the signal handlers note.
struct Console {
  Delivery delivery;
  TerminalState terminal;
  ConsoleInput input;
};
Console console;

void NoteBreak(int) { noted.break_pending = 1; }
void NoteTermination(int signal_number) {
  noted.termination_signal = signal_number;
  if (noted.termination_instant.load(std::memory_order_relaxed) == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
    noted.termination_instant.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1);
  }
}
void NoteStop(int) { noted.stop_asked = 1; }
void NoteContinue(int) { noted.continued = 1; }
void NoteQuit(int) { noted.quit_asked = 1; }

// The signals that are blocked for the whole run.
sigset_t TakenSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&signals, signal_number);
  return signals;
}

void Install(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// A signal the server was started with ignored stays ignored.
void InstallUnlessIgnored(int signal_number, void (*handler)(int)) {
  struct sigaction old;
  if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  Install(signal_number, handler);
}

// Ends the process as signal_number's default action does.
void EndBySignal(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
}

// A break is due where it can be answered: not inside the prompt, nor while a transfer
// holds it over.
bool BreakDue() {
  return noted.break_pending && console.delivery.break_function != nullptr && !console.delivery.in_break_function &&
         console.delivery.breaks_held_over == 0;
}

bool DeliveryDue() { return noted.termination_signal != 0 || BreakDue(); }

}  // namespace

int64_t TerminationInstant() { return noted.termination_instant.load(std::memory_order_relaxed); }

void ForgetSignals() {
  noted.break_pending = 0;
  noted.termination_signal = 0;
  noted.stop_asked = 0;
  noted.continued = 0;
  noted.termination_instant.store(0);
}

void DeliverTermination() {
  if (int signal_number = noted.termination_signal) {
    noted.termination_signal = 0;
    if (console.delivery.break_function == nullptr) {
      // Nobody to end the run: end as the signal would have, with the terminal as found.
      ConsoleRestoreTerminal();
      EndBySignal(signal_number);
      return;
    }
    console.delivery.break_function(console.delivery.break_run, signal_number);
  }
}

namespace {

// Runs the break function for what the signal handlers noted. A termination is passed
// on even while the break prompt runs; a second break waits until the prompt is done.
void DeliverSignals() {
  DeliverTermination();
  if (BreakDue()) {
    noted.break_pending = 0;
    console.delivery.in_break_function = true;
    console.delivery.break_function(console.delivery.break_run, SIGINT);
    console.delivery.in_break_function = false;
  }
}

}  // namespace

bool DeliverBreak() {
  DeliverTermination();
  if (!BreakDue()) return false;
  DeliverSignals();
  return true;
}

bool SignalNoted() { return DeliveryDue(); }

BreakHeldOver::BreakHeldOver() { ++console.delivery.breaks_held_over; }
BreakHeldOver::~BreakHeldOver() { --console.delivery.breaks_held_over; }

bool TerminationNoted() { return noted.termination_signal != 0; }

namespace {

// ---- The terminal ------------------------------------------------------------------

enum class Mode { kLine, kKeys };

void SwitchTerminal(Mode mode) {
  const bool keys = mode == Mode::kKeys;
  ApplyTerminalSettings(console.terminal.fd.Get(), keys ? console.terminal.keys : console.terminal.found);
  console.terminal.in_key_mode = keys;
}

void UseMode(Mode mode) {
  if (!console.terminal.is_terminal) return;
  if (!console.terminal.taken) {
    if (mode == Mode::kLine) return;  // never taken: nothing to put back
    wire::ErrnoKeeper keep;
    if (tcgetattr(console.terminal.fd.Get(), &console.terminal.found) == -1) return;
    console.terminal.keys = KeySettings(console.terminal.found);
    console.terminal.taken = true;
    std::atexit(ConsoleRestoreTerminal);
  }
  bool keys = mode == Mode::kKeys;
  if (console.terminal.in_key_mode == keys) return;
  SwitchTerminal(mode);
}

// Waits until descriptor 0 is readable or wait_ms passes; false on the time-out. A wait
// without end is where breaks and termination signals are delivered.
bool WaitForInput(int wait_ms, Mode mode) {
  wire::ErrnoKeeper keep;
  const int64_t deadline = wait_ms == kWaitForever ? kNoDeadline : MonotonicNow() + int64_t{wait_ms} * 1000000;
  for (;;) {
    if (wait_ms == kWaitForever && DeliveryDue()) {
      DeliverSignals();
      continue;
    }
    // The break prompt or a command may have switched the terminal meanwhile.
    UseMode(mode);
    if (WaitFd(STDIN_FILENO, POLLIN, deadline) != 0) return true;  // the read that follows reports any failure
    if (errno == ETIMEDOUT) return false;
  }
}

// ---- Bytes from descriptor 0 -----------------------------------------------------

int TerminalKeys::Peek(int index, int wait_ms) {
  while (console.input.queue.Count() <= index) {
    if (console.input.input_ended || !WaitForInput(wait_ms, Mode::kKeys)) return -1;
    ssize_t got = console.input.queue.Fill();
    // With one byte at a time a terminal reads nothing only when it hung up.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      console.input.input_ended = true;
      return -1;
    }
  }
  return console.input.queue.At(index);
}

void TerminalKeys::Drop(int count) { console.input.queue.Drop(count); }

// Stream 0 of a pipe or file is unbuffered: every getc is one read of descriptor 0, so
// keys and the network program's reads of stream 0 take turns on the same bytes.
int PipedKey() {
  for (;;) {
    if (console.input.input_ended) return -1;
    WaitForInput(kWaitForever, Mode::kKeys);
    int byte = std::getc(stdin);
    if (byte != EOF) return byte;
    if (std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      continue;
    }
    console.input.input_ended = true;
  }
}

int NextKey() {
  if (!console.terminal.is_terminal) return PipedKey();
  if (console.terminal.taken && isatty(STDIN_FILENO)) return console.input.decoder.Next(console.input.terminal_keys);
  // Descriptor 0 was a terminal at start-up and is something else now: raw bytes.
  int byte = console.input.terminal_keys.Peek(0, kWaitForever);
  if (byte >= 0) console.input.terminal_keys.Drop(1);
  return byte;
}

// ---- stdin on a terminal -------------------------------------------------------------

ssize_t ReadTerminalLine(void*, char* buffer, size_t size) {
  if (console.input.queue.Count() == 0) {
    bool was_keys = console.terminal.in_key_mode;
    WaitForInput(kWaitForever, Mode::kLine);
    ssize_t got = console.input.queue.Fill();
    if (was_keys) {
      wire::ErrnoKeeper keep;
      UseMode(Mode::kKeys);
    }
    if (got <= 0) return got;
  }
  return console.input.queue.Take(buffer, size);
}

int SeekTerminal(void*, off64_t* offset, int whence) {
  off64_t position = lseek64(STDIN_FILENO, *offset, whence);
  if (position == -1) return -1;
  *offset = position;
  return 0;
}

// Descriptor 0 is not this stream's to close: keys are read from it too.
int CloseTerminal(void*) { return 0; }

}  // namespace

// ---- The interface ---------------------------------------------------------------

void TakeStandardInput() {
  if (isatty(STDIN_FILENO)) {
    wire::UniqueFd fd(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    cookie_io_functions_t functions = {ReadTerminalLine, nullptr, SeekTerminal, CloseTerminal};
    FILE* stream = fd ? fopencookie(nullptr, "r", functions) : nullptr;
    if (stream != nullptr) {
      // Unbuffered: every byte stays in the shared queue until somebody takes it.
      setvbuf(stream, nullptr, _IONBF, 0);
      stdin = stream;
      console.terminal.fd = std::move(fd);
      console.terminal.is_terminal = true;
      return;
    }
    // No stream of our own: keys then come as from a pipe, with the echo on.
  }
  setvbuf(stdin, nullptr, _IONBF, 0);
}

void SetBreakHandler(BreakFunction function, void* run) {
  console.delivery.break_function = function;
  console.delivery.break_run = run;
  Install(SIGINT, NoteBreak);
  Install(SIGTERM, NoteTermination);
  Install(SIGHUP, NoteTermination);
  UseMode(Mode::kKeys);
}

void SetQuitCleanup(void (*cleanup)()) { console.delivery.quit_cleanup = cleanup; }

void TakeSignals() {
  sigemptyset(&console.delivery.starting_ignored);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGPIPE}) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      sigaddset(&console.delivery.starting_ignored, signal_number);
  }
  signal(SIGPIPE, SIG_IGN);
  InstallUnlessIgnored(SIGTSTP, NoteStop);
  InstallUnlessIgnored(SIGQUIT, NoteQuit);
  Install(SIGCONT, NoteContinue);
  const sigset_t taken = TakenSignals();
  sigprocmask(SIG_BLOCK, &taken, &console.delivery.starting_mask);
  console.delivery.signals_taken = true;
}

const sigset_t* SignalsOpenInWait() {
  if (console.delivery.signals_taken) return &console.delivery.starting_mask;
  // Not taken (a test): the mask of the moment, with those the run would take open.
  static thread_local sigset_t open;
  sigprocmask(SIG_BLOCK, nullptr, &open);
  const sigset_t taken = TakenSignals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&taken, signal_number) == 1) sigdelset(&open, signal_number);
  }
  return &open;
}

bool StartedIgnoring(int signal_number) {
  if (console.delivery.signals_taken) return sigismember(&console.delivery.starting_ignored, signal_number) == 1;
  struct sigaction now;
  return sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

sigset_t StartingSignalMask() {
  if (console.delivery.signals_taken) return console.delivery.starting_mask;
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  return now;
}

// A stop: out of key mode the terminal is as found already, or a command's. SIGSTOP,
// not the default action of SIGTSTP: Linux drops that for a process group with no
// parent in its session (a server started on a terminal of its own), and whoever sent
// the signal asked for a stop. Continued, after that stop or after a SIGSTOP from
// outside: key mode returns unless the server now runs in the background, where the
// terminal is the shell's until a later fg.
void ActOnJobControl() {
  if (noted.quit_asked) {
    if (void (*cleanup)() = console.delivery.quit_cleanup) cleanup();
    if (console.terminal.taken) ApplyTerminalSettings(console.terminal.fd.Get(), console.terminal.found);
    EndBySignal(SIGQUIT);
  }
  if (console.delivery.breaks_held_over > 0) return;
  if (noted.stop_asked) {
    noted.stop_asked = 0;
    wire::ErrnoKeeper keep;
    if (console.terminal.in_key_mode) ApplyTerminalSettings(console.terminal.fd.Get(), console.terminal.found);
    kill(getpid(), SIGSTOP);
    noted.continued = 1;  // its SIGCONT waits for the next wait, which may be a long one
  }
  if (noted.continued) {
    noted.continued = 0;
    if (!console.terminal.in_key_mode) return;
    wire::ErrnoKeeper keep;
    const pid_t foreground = tcgetpgrp(console.terminal.fd.Get());
    if (foreground != -1 && foreground != getpgrp()) return;
    ApplyTerminalSettings(console.terminal.fd.Get(), console.terminal.keys);
  }
}

void IgnoreBreak() {
  console.delivery.break_function = nullptr;
  console.delivery.break_run = nullptr;
  noted.break_pending = 0;
  Install(SIGINT, SIG_IGN);
}

int ConsoleStatus() {
  wire::ErrnoKeeper keep;
  UseMode(Mode::kKeys);
  DeliverSignals();
  if (console.input.input_ended) return 0;
  const ConsoleInput& input = console.input;
  if (console.terminal.is_terminal && (input.decoder.HasScanCode() || input.queue.Count() > 0)) return 1;
  return WaitForInput(0, Mode::kKeys) ? 1 : 0;
}

int ConsoleKey() {
  wire::ErrnoKeeper keep;
  UseMode(Mode::kKeys);
  DeliverSignals();
  int key = NextKey();
  return key < 0 ? 0 : key;
}

bool ConsoleAtEnd() { return console.input.input_ended; }

void ConsoleRestoreTerminal() {
  if (console.terminal.taken) SwitchTerminal(Mode::kLine);
}

void ConsoleResumeTerminal() {
  if (console.terminal.taken) SwitchTerminal(Mode::kKeys);
}

}  // namespace platform
