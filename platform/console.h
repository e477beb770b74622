// The console: keys from standard input, and the break (SIGINT) delivered at console
// calls instead of inside a signal handler.
#pragma once

namespace platform {

using BreakFunction = void (*)(int signal_number);

// Arms the break: SIGINT only sets a flag, and the function runs at the next console
// call (ConsoleStatus, ConsoleKey).
void SetBreakHandler(BreakFunction function);
// From here on a break has no effect.
void IgnoreBreak();

// Non-zero when a key is waiting (kbhit); does not wait.
int ConsoleStatus();
// The next key without echo (getch); waits for it.
int ConsoleKey();

}  // namespace platform

namespace platform {

// Puts the terminal back as it was found (before a command runs, at every way out),
// and then the server's own settings again (after the command).
void ConsoleRestoreTerminal();
void ConsoleResumeTerminal();

}  // namespace platform
