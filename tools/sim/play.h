// Before the script: the root processor's side of torvane's reset, analyse, peeks and
// boot, as the simulator's boot protocol or a recording's boot line has them.
#pragma once

#include <string>

#include "corvanode/corvanode.h"
#include "corvanode/root.h"
#include "tools/sim/script.h"

namespace sim {

struct Booted {
  bool ok = false;
  // When ok, what was seen ("booted with 36 bytes of boot code after 1 reset, ..."),
  // else why the run cannot go on.
  std::string words;
};

// Whether the script starts only after a boot: a recording's "boot none" says not.
bool WantsBoot(const std::vector<Statement>& script);

// Answers torvane until the processor is booted. where goes before a line number in
// the words ("line " for a script, "FILE:" for a recording).
Booted TakeBoot(const std::vector<Statement>& script, corvanode::Cable& cable, corvanode::Memory& memory,
                int timeout_seconds, const std::string& where);

}  // namespace sim
