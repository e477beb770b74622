#include "protocol/error_flag.h"

#include "link/link.h"
#include "log/runlog.h"
#include "report/report.h"

bool WatchErrorFlag = false;

void EndIfErrorFlagRaised(bool watched, const char* report) {
  if (!watched || TestError(LinkHandle) != 1) return;
  runlog::ErrorFlagSeen();
  FatalError(kExitErrorFlag, "%s", report);
}
