// SP.GETENV's answers when a replay gives them: the values a recorded run was told,
// in place of the host's environment.
#pragma once

#include <string>

// The largest file of answers taken: far more than a run's variables fill.
inline constexpr long kGetEnvAnswersMax = 1 << 20;

// Takes the answers from the file TORVANE_GETENV names, if it names one: entries of
// NAME=VALUE, or NAME alone for a variable that is not set, each ending in a NUL. A
// name it answers is answered from it, any other from the environment. False, and
// why, when the file cannot be read or is larger than kGetEnvAnswersMax.
bool TakeGetEnvAnswers(std::string& failure);
