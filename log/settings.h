// What the log shows, as the environment chose it: which requests and events
// (TORVANE_LOG_TRACE), how many bytes of data (TORVANE_LOG_DATA), which clock each line
// starts with (TORVANE_LOG_TIME), and whether a summary ends the run (TORVANE_SUMMARY).
// Every value is checked before the link opens; one the variable does not take is
// refused with the values it does.
#pragma once

#include <string>

#include "wire/decode.h"
#include "wire/requests.h"

namespace runlog {

inline constexpr int kDescriptionCount = static_cast<int>(std::size(wire::kRequestDescriptions));
// The row of requests that have no description, in the summary and the filter.
inline constexpr int kUnknownRow = kDescriptionCount;

enum class TimeForm {
  kRun,    // seconds since the run's head line
  kClock,  // the time of day, local, with microseconds
  kEpoch,  // seconds since 1970 with microseconds
};

struct Settings {
  bool traced[kDescriptionCount + 1];  // by the summary's rows
  bool events = true;                  // the run's events; its head and end are always there
  int data_shown = wire::kDataShown;
  TimeForm time = TimeForm::kRun;
  bool summary = false;
};

// Reads the variables into settings. False, with failure saying which variable and
// what it takes, for a value it does not take.
bool ReadSettings(Settings& settings, std::string& failure);

}  // namespace runlog
