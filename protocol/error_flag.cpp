#include "protocol/error_flag.h"

#include "common/common.h"
#include "link/link.h"
#include "log/runlog.h"

bool WatchErrorFlag = false;

void EndIfErrorFlagRaised(const char* report) {
  if (!WatchErrorFlag || TestError(LinkHandle) != 1) return;
  runlog::ErrorFlagSeen();
  FatalError(kExitErrorFlag, "%s", report);
}
