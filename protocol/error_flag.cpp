/*
 * Ends the run on a raised error flag, logging it first because FatalError does not come back.
 */
#include "protocol/error_flag.h"

#include "link/link.h"
#include "log/runlog.h"
#include "protocol/session.h"
#include "report/report.h"

void EndIfErrorFlagRaised(bool watched, int16_t link_handle, const char* report) {
  // Unwatched, the link is not even queried.
  if (!watched || TestError(link_handle) != 1) return;
  runlog::ErrorFlagSeen();
  FatalError(kExitErrorFlag, "%s", report);
}

void EndIfErrorFlagRaised(const Session& session, const char* report) {
  EndIfErrorFlagRaised(session.WatchErrorFlag, session.LinkHandle, report);
}
