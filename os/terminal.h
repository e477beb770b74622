// What the console needs of a terminal: the two settings it switches between, and
// the decoding of the escape sequences that a terminal sends for extended keys.
#pragma once

#include <signal.h>
#include <termios.h>

namespace platform {

// ---- Settings ----------------------------------------------------------------------

// The server's settings for reading keys, made from those the terminal was found
// with: one byte at a time, no echo, Enter as carriage return, Ctrl-C still a break,
// and every other byte passed on as a key.
termios KeySettings(const termios& found);

// Applies settings to the terminal at once (pending input is kept). errno is kept,
// and SIGTTOU is held off so that a server in the background is not stopped here.
void ApplyTerminalSettings(int terminal_fd, const termios& settings);

// ---- Extended keys -------------------------------------------------------------------

inline constexpr int kWaitForever = -1;
// A terminal writes an escape sequence in one go; a byte that takes longer than this
// to follow an escape is a key of its own.
inline constexpr int kSequenceWaitMs = 100;

// Bytes waiting to become keys, looked at before they are taken.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The byte index places after the next unread one, waiting up to wait_ms for it
  // (kWaitForever: until it comes); -1 when it did not come or input ended.
  virtual int Peek(int index, int wait_ms) = 0;
  virtual void Drop(int count) = 0;
};

// Turns a terminal's bytes into PC console keys: the escape sequence of an extended
// key (cursor keys, Home, End, PgUp, PgDn, Ins, Del, F1 to F12) becomes 0 and, at the
// next call, the key's scan code. Other bytes, unknown sequences included, come as
// they are.
class KeyDecoder {
 public:
  // The next key, waiting for it; -1 when input ended.
  int Next(KeySource& source);
  // True while the scan code of an extended key is still to be given.
  bool HasScanCode() const { return scan_code_ >= 0; }

 private:
  int scan_code_ = -1;
};

}  // namespace platform
