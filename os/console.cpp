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
// Breaks and termination signals only set flags here; the break function runs at the
// console calls and, for a termination, between requests, on the main thread. Stop and
// quit signals put the terminal back as found before they take effect.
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
#include <utility>

#include "os/terminal.h"
#include "wire/fd.h"

namespace platform {
namespace {

// ---- Breaks and termination signals ------------------------------------------------

volatile sig_atomic_t break_pending = 0;
volatile sig_atomic_t termination_signal = 0;
BreakFunction break_function = nullptr;
bool in_break_function = false;
int breaks_held_over = 0;

// When the first termination came, on the monotonic clock: the waits of os/waits.h
// end by it, and the run's last writes have a deadline from it.
std::atomic<int64_t> termination_instant{0};

std::atomic<void (*)()> signal_wake{nullptr};

void Wake() {
  if (void (*wake)() = signal_wake.load(std::memory_order_relaxed)) wake();
}

void NoteBreak(int) {
  break_pending = 1;
  Wake();
}
void NoteTermination(int signal_number) {
  termination_signal = signal_number;
  if (termination_instant.load(std::memory_order_relaxed) == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
    termination_instant.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1);
  }
  Wake();
}

enum class Restart { kYes, kNo };

void Install(int signal_number, void (*handler)(int), Restart restart = Restart::kYes) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted: a stdio transfer that a break interrupts goes on as if nothing happened.
  action.sa_flags = restart == Restart::kYes ? SA_RESTART : 0;
  sigaction(signal_number, &action, nullptr);
}

// A break is due where it can be answered: not inside the prompt, nor while a transfer
// holds it over.
bool BreakDue() {
  return break_pending && break_function != nullptr && !in_break_function && breaks_held_over == 0;
}

bool DeliveryDue() { return termination_signal != 0 || BreakDue(); }

}  // namespace

sigset_t BreakSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

int64_t TerminationInstant() { return termination_instant.load(std::memory_order_relaxed); }

void ForgetSignals() {
  break_pending = 0;
  termination_signal = 0;
  termination_instant.store(0);
}

void DeliverTermination() {
  if (int signal_number = termination_signal) {
    termination_signal = 0;
    if (break_function == nullptr) {
      // Nobody to end the run: end as the signal would have, with the terminal as found.
      ConsoleRestoreTerminal();
      signal(signal_number, SIG_DFL);
      raise(signal_number);
      return;
    }
    break_function(signal_number);
  }
}

namespace {

// Runs the break function for what the signal handlers noted. A termination is passed
// on even while the break prompt runs; a second break waits until the prompt is done.
void DeliverSignals() {
  DeliverTermination();
  if (BreakDue()) {
    break_pending = 0;
    in_break_function = true;
    break_function(SIGINT);
    in_break_function = false;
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

BreakHeldOver::BreakHeldOver() { ++breaks_held_over; }
BreakHeldOver::~BreakHeldOver() { --breaks_held_over; }

bool TerminationNoted() { return termination_signal != 0; }

namespace {

// ---- The terminal ------------------------------------------------------------------

enum class Mode { kLine, kKeys };

struct TerminalState {
  bool is_terminal = false;  // descriptor 0 was a terminal at start-up
  // The terminal's settings are set through a descriptor of our own, so that they can
  // be put back even after stream 0 was closed and descriptor 0 is something else.
  wire::UniqueFd fd;
  bool taken = false;        // found settings saved; they are put back at exit
  // Read by the job-control handlers below.
  volatile sig_atomic_t in_key_mode = false;
  termios found{};
  termios keys{};
};
TerminalState terminal;

// ---- Job control ---------------------------------------------------------------------
//
// As full-screen programs do it: the terminal goes back as found before the server
// stops or quits, and key mode returns when it is continued in the foreground. Only
// calls that are safe in a signal handler are made here.

// A stop asked for from outside, or Ctrl-Z while a line of stream 0 is read. Out of
// key mode the terminal is as found already, or a command's. SIGSTOP, not the default
// action of SIGTSTP: Linux drops that for a process group with no parent in its
// session (a server started on a terminal of its own), and whoever sent the signal
// asked for a stop.
void StopWithTerminalAsFound(int) {
  wire::ErrnoKeeper keep;
  if (terminal.in_key_mode) ApplyTerminalSettings(terminal.fd.Get(), terminal.found);
  kill(getpid(), SIGSTOP);
}

// Continued, after that stop or after a SIGSTOP: key mode returns unless the server
// now runs in the background, where the terminal is the shell's until a later fg.
void ResumeKeyMode(int) {
  if (!terminal.in_key_mode) return;
  wire::ErrnoKeeper keep;
  pid_t foreground = tcgetpgrp(terminal.fd.Get());
  if (foreground != -1 && foreground != getpgrp()) return;
  ApplyTerminalSettings(terminal.fd.Get(), terminal.keys);
}

// What a quit takes away before it ends the run as the signal does.
void (*volatile quit_cleanup)() = nullptr;

void QuitWithTerminalAsFound(int signal_number) {
  if (void (*cleanup)() = quit_cleanup) cleanup();
  if (terminal.taken) ApplyTerminalSettings(terminal.fd.Get(), terminal.found);
  signal(signal_number, SIG_DFL);
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, signal_number);
  sigprocmask(SIG_UNBLOCK, &quit, nullptr);
  raise(signal_number);
}

// A signal the server was started with ignored stays ignored.
void InstallUnlessIgnored(int signal_number, void (*handler)(int)) {
  struct sigaction old;
  if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  Install(signal_number, handler);
}

void TakeJobControl() {
  InstallUnlessIgnored(SIGTSTP, StopWithTerminalAsFound);
  InstallUnlessIgnored(SIGQUIT, QuitWithTerminalAsFound);
  Install(SIGCONT, ResumeKeyMode);
}

// The settings and the flag that the job-control handlers read change together.
void SwitchTerminal(Mode mode) {
  StopAndContinueHeld hold;
  const bool keys = mode == Mode::kKeys;
  ApplyTerminalSettings(terminal.fd.Get(), keys ? terminal.keys : terminal.found);
  terminal.in_key_mode = keys;
}

void UseMode(Mode mode) {
  if (!terminal.is_terminal) return;
  if (!terminal.taken) {
    if (mode == Mode::kLine) return;  // never taken: nothing to put back
    wire::ErrnoKeeper keep;
    if (tcgetattr(terminal.fd.Get(), &terminal.found) == -1) return;
    terminal.keys = KeySettings(terminal.found);
    terminal.taken = true;
    std::atexit(ConsoleRestoreTerminal);
    TakeJobControl();
  }
  bool keys = mode == Mode::kKeys;
  if (terminal.in_key_mode == keys) return;
  SwitchTerminal(mode);
}

// Waits until descriptor 0 is readable or wait_ms passes; false on the time-out. A wait
// without end is where breaks and termination signals are delivered; the signals are
// held off between the test of their flags and the wait, so none is missed.
bool WaitForInput(int wait_ms, Mode mode) {
  wire::ErrnoKeeper keep;
  sigset_t hold = BreakSignals(), open;
  sigprocmask(SIG_BLOCK, &hold, &open);
  bool ready = false;
  for (;;) {
    if (wait_ms == kWaitForever && DeliveryDue()) {
      sigprocmask(SIG_SETMASK, &open, nullptr);
      DeliverSignals();
      sigprocmask(SIG_BLOCK, &hold, nullptr);
      continue;
    }
    // The break prompt or a command may have switched the terminal meanwhile.
    UseMode(mode);
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    timespec timeout = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    int result = ppoll(&input, 1, wait_ms == kWaitForever ? nullptr : &timeout, &open);
    if (result == 0) break;
    if (result > 0 || errno != EINTR) {
      ready = true;  // the read that follows reports any failure
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &open, nullptr);
  return ready;
}

// ---- Bytes from descriptor 0 -----------------------------------------------------

bool input_ended = false;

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
InputQueue queue;

class TerminalKeys : public KeySource {
 public:
  int Peek(int index, int wait_ms) override {
    while (queue.Count() <= index) {
      if (input_ended || !WaitForInput(wait_ms, Mode::kKeys)) return -1;
      ssize_t got = queue.Fill();
      // With one byte at a time a terminal reads nothing only when it hung up.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        input_ended = true;
        return -1;
      }
    }
    return queue.At(index);
  }
  void Drop(int count) override { queue.Drop(count); }
};
TerminalKeys terminal_keys;
KeyDecoder decoder;

// Stream 0 of a pipe or file is unbuffered: every getc is one read of descriptor 0, so
// keys and the network program's reads of stream 0 take turns on the same bytes.
int PipedKey() {
  for (;;) {
    if (input_ended) return -1;
    WaitForInput(kWaitForever, Mode::kKeys);
    int byte = std::getc(stdin);
    if (byte != EOF) return byte;
    if (std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      continue;
    }
    input_ended = true;
  }
}

int NextKey() {
  if (!terminal.is_terminal) return PipedKey();
  if (terminal.taken && isatty(STDIN_FILENO)) return decoder.Next(terminal_keys);
  // Descriptor 0 was a terminal at start-up and is something else now: raw bytes.
  int byte = terminal_keys.Peek(0, kWaitForever);
  if (byte >= 0) terminal_keys.Drop(1);
  return byte;
}

// ---- stdin on a terminal -------------------------------------------------------------

ssize_t ReadTerminalLine(void*, char* buffer, size_t size) {
  if (queue.Count() == 0) {
    bool was_keys = terminal.in_key_mode;
    WaitForInput(kWaitForever, Mode::kLine);
    ssize_t got = queue.Fill();
    if (was_keys) {
      wire::ErrnoKeeper keep;
      UseMode(Mode::kKeys);
    }
    if (got <= 0) return got;
  }
  return queue.Take(buffer, size);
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
      terminal.fd = std::move(fd);
      terminal.is_terminal = true;
      return;
    }
    // No stream of our own: keys then come as from a pipe, with the echo on.
  }
  setvbuf(stdin, nullptr, _IONBF, 0);
}

void SetBreakHandler(BreakFunction function) {
  break_function = function;
  Install(SIGINT, NoteBreak);
  Install(SIGTERM, NoteTermination, Restart::kNo);
  Install(SIGHUP, NoteTermination, Restart::kNo);
  UseMode(Mode::kKeys);
}

void SetQuitCleanup(void (*cleanup)()) {
  quit_cleanup = cleanup;
  if (cleanup != nullptr) InstallUnlessIgnored(SIGQUIT, QuitWithTerminalAsFound);
}

void SetSignalWake(void (*wake)()) { signal_wake.store(wake); }

void IgnoreBreak() {
  break_function = nullptr;
  break_pending = 0;
  Install(SIGINT, SIG_IGN);
}

int ConsoleStatus() {
  wire::ErrnoKeeper keep;
  UseMode(Mode::kKeys);
  DeliverSignals();
  if (input_ended) return 0;
  if (terminal.is_terminal && (decoder.HasScanCode() || queue.Count() > 0)) return 1;
  return WaitForInput(0, Mode::kKeys) ? 1 : 0;
}

int ConsoleKey() {
  wire::ErrnoKeeper keep;
  UseMode(Mode::kKeys);
  DeliverSignals();
  int key = NextKey();
  return key < 0 ? 0 : key;
}

bool ConsoleAtEnd() { return input_ended; }

void ConsoleRestoreTerminal() {
  if (terminal.taken) SwitchTerminal(Mode::kLine);
}

void ConsoleResumeTerminal() {
  if (terminal.taken) SwitchTerminal(Mode::kKeys);
}

}  // namespace platform
