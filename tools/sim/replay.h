// corvanode-sim --replay FILE: a recording played against a torvane started for it,
// in a scratch folder of its own, with the recorded command line and only the replay's
// own link, confined to the folder, host commands (the break prompt's shell among them)
// refused unless the recorded run had them and the user asks.
#pragma once

#include <string>

namespace sim {

struct ReplayOptions {
  std::string recording;  // the file
  std::string torvane;    // the program; empty: torvane from PATH
  bool keep = false;      // keep the scratch folder and say where it is
  bool run_commands = false;
  bool found_outside = false;  // copy found files from outside the folder the replay starts in
  int timeout = 60;  // seconds, for torvane's connection and each reply
};

// Says on standard output that the replay held or where it first differed; 0 when it
// held, 1 when it did not (or could not be made), 2 for a file that is no recording.
int Replay(const ReplayOptions& options);

}  // namespace sim
