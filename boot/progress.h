// The progress line of the boot copy and the peek: a title while verbose, a spinner
// that turns only on a terminal, and an end that blanks the line on a terminal or
// says "ok" in a file.
#pragma once

class ProgressLine {
 public:
  // spinner: eight characters, turned through in order. Silent unless verbose.
  ProgressLine(const char* title, const char* spinner, bool verbose);
  void Turn();
  void Finish();

 private:
  const char* spinner_;
  int position_ = 0;
  bool verbose_;
  bool on_terminal_;
};
