// SP.GETENV's answers when a replay gives them: the values a recorded run was told,
// in place of the host's environment.
#pragma once

#include <string>

// The largest file of answers taken: far more than a run's variables fill.
inline constexpr long kGetEnvAnswersMax = 1 << 20;

// The answers a replay gave, each entry ending in a NUL; empty when none were given.
struct GetEnvAnswers {
  std::string entries;
};

// Takes the answers from the file TORVANE_GETENV names, if it names one: entries of
// NAME=VALUE, or NAME alone for a variable that is not set, each ending in a NUL. A
// name they answer is answered from them, any other from the environment. False, and
// why, when the file cannot be read or is larger than kGetEnvAnswersMax; the answers
// are then empty.
bool TakeGetEnvAnswers(GetEnvAnswers& answers, std::string& failure);
