// The run's own reports on standard output, beside what the network program writes.
// The run holds its switches, set as the options ask; the break prompt flips them, and
// every layer that reports is handed them.
#pragma once

#include <cstdarg>

struct ReportSwitches {
  // The trace (/sz): TraceItem prints only while this is on.
  bool TraceOn = false;
  // Verbose mode (/si): progress lines and notices, and one trace item a line.
  bool Verbose = false;
};

// A run that reports nothing: what a request served outside a run is traced with.
inline constexpr ReportSwitches kQuiet{};

// Prints "(item)" and a separator (line end when verbose, else a blank) while the
// trace is on, then flushes standard output; prints nothing while it is off.
void TraceItem(const ReportSwitches& switches, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceItemList(const ReportSwitches& switches, const char* format, va_list args);
