#pragma once

// The console break prompt: exit, shell or continue, and the hidden verbose and coco
// toggles. Runs on the main thread at a console call, never inside a signal handler.
void BreakHandler(int signal_number);

// True from the moment a termination signal comes (SIGTERM, SIGHUP) to the run's end,
// while it is noted and while the run ends by it.
bool TerminationCame();
