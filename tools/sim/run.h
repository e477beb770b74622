// Running a parsed request script against the server over a cable.
#pragma once

#include <ostream>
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
};

// Runs the statements in order and gives the simulator's exit status: 0 when the
// script ran to its end, or when the server closed the link after the script raised
// the error flag, stalled, hung up or sent raw bytes; 1 when an expect failed or the
// link ended otherwise.
int RunScript(const std::vector<Statement>& statements, corvanode::Cable& cable, const RunSettings& settings);

}  // namespace sim
