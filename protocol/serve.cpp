// The serve loop: one request, one handler, one reply, until SP.EXIT.
#include "protocol/serve.h"

#include <cstdio>

#include "common/common.h"
#include "link/link.h"
#include "log/runlog.h"
#include "os/console.h"
#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/request_table.h"

int16_t Serve() {
  for (;;) {
    EndIfErrorFlagRaised(kErrorFlagSet);
    TraceItem("-=-");
    GetRequest();
    if (runlog::On) runlog::RequestReceived(PacketBuffer + 2, RequestLength);
    const TagRow& row = RowFor(GetByte(0));
    if (row.trace != nullptr) TraceItem("%s", row.trace);
    if (row.ending != nullptr) {
      int16_t exit_status = row.ending();
      if (runlog::On) runlog::RequestHandled();
      // The network program is done: a flag raised after this is no longer ours to
      // report, neither after the last reply nor at the end of the run.
      WatchErrorFlag = false;
      SendReply();
      return exit_status;
    }
    row.handler();
    if (runlog::On) runlog::RequestHandled();
    // Between requests, however fast they come; a host call that a termination
    // interrupted has no reply worth sending.
    platform::DeliverTermination();
    SendReply();
  }
}

void SpUnknown() {
  if (Verbose) std::printf("[Encountered unknown primary tag (%d)]\n", GetByte(0));
  std::fflush(stdout);
  ReplyResult(kResultUnknown);
}
