/*
 * Passes the platform console's key result straight to the caller, adding no check.
 */
#include "common/common.h"
#include "os/console.h"

int GetAKey() { return platform::ConsoleKey(); }
