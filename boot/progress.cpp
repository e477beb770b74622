#include "boot/progress.h"

#include <unistd.h>

#include <cstdio>

namespace {
constexpr int kSpinnerLength = 8;
// Carriage return, 27 blanks, carriage return: wide enough for either title.
constexpr const char* kBlankLine = "\r                           \r";
}  // namespace

ProgressLine::ProgressLine(const char* title, const char* spinner, bool verbose)
    : spinner_(spinner), verbose_(verbose), on_terminal_(isatty(STDOUT_FILENO) == 1) {
  if (verbose_) std::printf("%s", title);
  std::fflush(stdout);
}

// Each character is followed by a backspace so that the next one overwrites it.
void ProgressLine::Turn() {
  if (!on_terminal_) return;
  if (verbose_) std::printf("%c\b", spinner_[position_]);
  std::fflush(stdout);
  position_ = (position_ + 1) % kSpinnerLength;
}

void ProgressLine::Finish() {
  if (verbose_) std::fputs(on_terminal_ ? kBlankLine : "ok\n", stdout);
  std::fflush(stdout);
}
