// The run's own reports on standard output, beside what the network program writes.
// The driver sets both switches from the options; the break prompt flips them.
#pragma once

// The trace (/sz): TraceItem prints only while this is on.
extern bool TraceOn;
// Verbose mode (/si): progress lines and notices, and one trace item a line.
extern bool Verbose;
