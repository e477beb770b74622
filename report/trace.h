// The run's own reports on standard output, beside what the network program writes.
// The run sequence hands down the switches the options ask for; the break prompt flips
// them.
#pragma once

struct ReportSwitches {
  bool trace = false;    // the trace (/sz)
  bool verbose = false;  // verbose mode (/si)
};

// The switches the run begins with.
void SetUpReports(const ReportSwitches& switches);
// The break prompt's keys.
void FlipTrace();
void FlipVerbose();

// Read by every layer, set only by the three calls above.
// The trace: TraceItem prints only while this is on.
extern bool TraceOn;
// Verbose mode: progress lines and notices, and one trace item a line.
extern bool Verbose;
