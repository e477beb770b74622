// The serve loop: one request, one handler, one reply, until SP.EXIT.
#include "protocol/serve.h"

#include <cstdio>

#include "common/common.h"
#include "driver/options.h"
#include "link/link.h"
#include "protocol/packet.h"
#include "protocol/tags.h"
#include "services/host/host.h"

int16_t Serve() {
  for (;;) {
    if (Options.error && TestError(LinkHandle) == 1) FatalError(kExitErrorFlag, "Corvanode error flag set");
    TraceItem("-=-");
    GetRequest();
    uint8_t tag = GetByte(0);
    if (tag == kTagExit) {
      int16_t exit_status = SpExit();
      // The network program is done: a flag raised after this is no longer ours to
      // report, neither after the last reply nor at the end of the run.
      Options.error = 0;
      SendReply();
      return exit_status;
    }
    HandlerFor(tag)();
    SendReply();
  }
}

void SpUnknown() {
  if (Options.verbose) std::printf("[Encountered unknown primary tag (%d)]\n", GetByte(0));
  std::fflush(stdout);
  ReplyResult(kResultUnknown);
}
