// Running a parsed request script against the server over a cable.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "corvanode/corvanode.h"
#include "tools/sim/script.h"

namespace sim {

struct RunSettings {
  int echo = 0;                 // as the script's echo: 0 off, 1 on, 2 bytes
  std::ostream* out = nullptr;  // print, echo
  std::ostream* log = nullptr;  // how the run went
  corvanode::Milliseconds reply_limit{60000};
  corvanode::Milliseconds linger{10000};  // at the end, for the server to close the link
  bool after_boot = false;  // the processor was booted, so the rest of a long boot file may come first
  // A recording's file name: it goes before each line number, and a failed expect
  // says the request, the field, the recorded value and the value now.
  std::string recording;
  // A replay's hands on torvane: its standard input (written, or ended when a request
  // that read it took nothing) and its signals. Plain play has none: it skips input
  // and says once that it cannot send a signal.
  std::function<bool(const std::string& bytes)> input;
  std::function<void()> end_input;
  std::function<bool(int signal_number)> signal;
  std::string torvane_log;  // the replay's own log, for the host's reason of a refusal
  std::string commands_note;  // said with a host command's difference: why it was refused
  std::string* failure = nullptr;  // when set, the words of the first failure
  // When set and true, the run stops where it is, between lines and in a wait, and
  // fails: the replay was told to end.
  std::function<bool()> stopped;
};

// Runs the statements in order and gives the simulator's exit status: 0 when the
// script ran to its end, or when the server closed the link after the script raised
// the error flag, stalled, hung up or sent raw bytes; 1 when an expect failed or the
// link ended otherwise.
int RunScript(const std::vector<Statement>& statements, corvanode::Cable& cable, const RunSettings& settings);

}  // namespace sim
