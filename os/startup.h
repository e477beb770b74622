#pragma once

namespace platform {

// Readies the process for a run: a reader of standard output that goes away must not
// kill the server (a write then fails and is reported like any other), and a standard
// stream the server was started without is opened on /dev/null, so that no host file
// opened later can take its descriptor and receive the trace. Standard input is then
// readied for the console (TakeStandardInput).
void PrepareProcess();

// A descriptor on /dev/null, opened once (by PrepareProcess) and held for the run, so
// that a standard stream can be closed even when every other descriptor is in use;
// -1 when /dev/null could not be opened.
int NullDevice();

}  // namespace platform
