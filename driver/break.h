#pragma once

// The console break prompt: exit, shell or continue, and the hidden verbose and coco
// toggles. Runs on the main thread at a console call, never inside a signal handler;
// run is the run's RunState, whose link it frees and whose switches it flips.
void BreakHandler(void* run, int signal_number);

// True from the moment a termination signal comes (SIGTERM, SIGHUP) to the end of the
// run (a RunState), while it is noted and while the run ends by it.
bool TerminationCame(const void* run);
