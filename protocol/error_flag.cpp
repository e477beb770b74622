/*
 * Asks the link for its error flag only while watched; any result but 1 lets the run go on.
 */
#include "protocol/error_flag.h"

#include "common/common.h"
#include "link/link.h"

bool WatchErrorFlag = false;

void EndIfErrorFlagRaised(const char* report) {
  if (WatchErrorFlag && TestError(LinkHandle) == 1) FatalError(kExitErrorFlag, "%s", report);
}
