// The serve loop: one request, one handler, one reply, until SP.EXIT.
#include "protocol/serve.h"

#include <cstdio>

#include "common/common.h"
#include "link/link.h"
#include "os/console.h"
#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/request_table.h"

int16_t Serve() {
  for (;;) {
    EndIfErrorFlagRaised(kErrorFlagSet);
    TraceItem("-=-");
    GetRequest();
    const TagRow& row = RowFor(GetByte(0));
    if (row.name != nullptr) TraceItem("%s", row.name);
    if (row.ending != nullptr) {
      int16_t exit_status = row.ending();
      // The network program is done: a flag raised after this is no longer ours to
      // report, neither after the last reply nor at the end of the run.
      WatchErrorFlag = false;
      SendReply();
      return exit_status;
    }
    row.handler();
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
