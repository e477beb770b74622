// PLACEHOLDER until the console lands: no keys, and a break is never delivered.
#include "platform/console.h"

namespace platform {

void SetBreakHandler(BreakFunction) {}
void IgnoreBreak() {}
int ConsoleStatus() { return 0; }
int ConsoleKey() { return 0; }

}  // namespace platform

namespace platform {

void ConsoleRestoreTerminal() {}
void ConsoleResumeTerminal() {}

}  // namespace platform
