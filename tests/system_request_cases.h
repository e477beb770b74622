// Cases of SP.SYSTEM that the unit and the end-to-end tests both run: the same
// requests, the same replies (the result byte and the INT32 status).
#pragma once

#include <string>
#include <vector>

#include "corvanode/corvanode.h"
#include "wire/tags.h"

namespace system_cases {

using corvanode::Body;
using corvanode::Bytes;

inline Body SystemRequest(const std::string& command) { return Body().Byte(wire::kTagSystem).Slice(command); }

struct SystemCase {
  const char* name;
  Body request;
  Bytes reply;
};

inline std::vector<SystemCase> SystemCases() {
  const Bytes ls = {'l', 's'};
  return {
      {"empty command asks for the shell", SystemRequest(""), {0, 1, 0, 0, 0}},
      // Were the NUL skipped, the command would end with 5.
      {"a text whose first byte is NUL", SystemRequest(std::string("\0exit 5", 7)), {0, 1, 0, 0, 0}},
      {"exit status", SystemRequest("exit 3"), {0, 3, 0, 0, 0}},
      {"command not found", SystemRequest("no_such_command_for_torvane 2>/dev/null"), {0, 127, 0, 0, 0}},
      {"killed by a signal", SystemRequest("kill -9 $$"), {0, 128 + 9, 0, 0, 0}},
      {"negative length", Body().Byte(wire::kTagSystem).Int16(-1).Raw(ls), {129, 0, 0, 0, 0}},
      {"length just past the request", Body().Byte(wire::kTagSystem).Int16(4).Raw(ls), {129, 0, 0, 0, 0}},
      {"length far past the request", Body().Byte(wire::kTagSystem).Int16(900).Raw(ls), {129, 0, 0, 0, 0}},
  };
}

}  // namespace system_cases
