#include "os/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "wire/fd.h"

namespace platform {

// ---- Settings ----------------------------------------------------------------------

termios KeySettings(const termios& found) {
  termios keys = found;
  // IEXTEN off so that Ctrl-V and Ctrl-O reach the server as keys; ISIG stays, so
  // that Ctrl-C is still the break. ICRNL off: the PC console gives Enter as 13.
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  keys.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  // Every other byte is a key too: no quit or suspend character, no output flow
  // control eating Ctrl-S and Ctrl-Q, nothing stripped, folded or doubled.
  keys.c_cc[VQUIT] = _POSIX_VDISABLE;
  keys.c_cc[VSUSP] = _POSIX_VDISABLE;
  keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ISTRIP | IUCLC | PARMRK);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  return keys;
}

void ApplyTerminalSettings(int terminal_fd, const termios& settings) {
  wire::ErrnoKeeper keep;
  sigset_t hold, old;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  sigprocmask(SIG_BLOCK, &hold, &old);
  while (tcsetattr(terminal_fd, TCSANOW, &settings) == -1 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// ---- Extended keys -------------------------------------------------------------------

namespace {

struct ExtendedKey {
  std::string_view sequence;  // after the escape byte
  int scan_code;
};

// The sequences of xterm and its kin (both cursor-key modes), the VT220 editing keys,
// rxvt's Home and End and old F1 to F4, and the Linux console's F1 to F5.
constexpr ExtendedKey kExtendedKeys[] = {
    {"[A", 72},    {"[B", 80},    {"[C", 77},    {"[D", 75},    {"OA", 72},    {"OB", 80},
    {"OC", 77},    {"OD", 75},    {"[H", 71},    {"[F", 79},    {"OH", 71},    {"OF", 79},
    {"[1~", 71},   {"[4~", 79},   {"[7~", 71},   {"[8~", 79},   {"[2~", 82},   {"[3~", 83},
    {"[5~", 73},   {"[6~", 81},   {"OP", 59},    {"OQ", 60},    {"OR", 61},    {"OS", 62},
    {"[11~", 59},  {"[12~", 60},  {"[13~", 61},  {"[14~", 62},  {"[[A", 59},   {"[[B", 60},
    {"[[C", 61},   {"[[D", 62},   {"[[E", 63},   {"[15~", 63},  {"[17~", 64},  {"[18~", 65},
    {"[19~", 66},  {"[20~", 67},  {"[21~", 68},  {"[23~", 133}, {"[24~", 134},
};

constexpr int kEscape = 0x1B;
constexpr int kLongestSequence = 4;

// Reads the bytes after an escape as long as they can still become a known sequence.
// Returns the scan code and sets length (escape included), or -1 when they do not.
int MatchExtendedKey(KeySource& source, int& length) {
  char seen[kLongestSequence];
  for (int count = 1; count <= kLongestSequence; ++count) {
    int byte = source.Peek(count, kSequenceWaitMs);
    if (byte < 0) return -1;
    seen[count - 1] = static_cast<char>(byte);
    std::string_view sofar(seen, static_cast<size_t>(count));
    bool is_prefix = false;
    for (const ExtendedKey& key : kExtendedKeys) {
      if (key.sequence == sofar) {
        length = count + 1;
        return key.scan_code;
      }
      if (key.sequence.starts_with(sofar)) is_prefix = true;
    }
    if (!is_prefix) return -1;
  }
  return -1;
}

}  // namespace

int KeyDecoder::Next(KeySource& source) {
  if (scan_code_ >= 0) {
    int code = scan_code_;
    scan_code_ = -1;
    return code;
  }
  int first = source.Peek(0, kWaitForever);
  if (first < 0) return -1;
  if (first == kEscape) {
    int length = 0;
    int code = MatchExtendedKey(source, length);
    if (code >= 0) {
      source.Drop(length);
      scan_code_ = code;
      return 0;
    }
  }
  source.Drop(1);
  return first;
}

}  // namespace platform
