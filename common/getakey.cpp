#include "common/common.h"
#include "platform/console.h"

int GetAKey() { return platform::ConsoleKey(); }
