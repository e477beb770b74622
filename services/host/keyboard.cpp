// The server's keyboard: SP.GETKEY and SP.POLLKEY.
#include "common/common.h"
#include "os/console.h"
#include "protocol/packet.h"
#include "services/host/host_buffer.h"

namespace {

// At the end of standard input no key can ever come: that is a failure, not key 0.
bool InputEnded(int key) { return key == 0 && platform::ConsoleAtEnd(); }

void ReplyKey(int key) {
  if (InputEnded(key)) {
    ReplyResult(kResultFailure);
    return;
  }
  PutByte(0, kResultSuccess);
  PutByte(1, static_cast<uint8_t>(key));
  SetReplyLength(2);
}

}  // namespace

void SpGetKey() {
  int key = platform::ConsoleKey();
  if (!InputEnded(key)) TraceItem("key was %c", key);
  ReplyKey(key);
}

void SpPollKey() {
  if (!platform::ConsoleStatus()) {
    ReplyResult(kResultFailure);
    return;
  }
  ReplyKey(platform::ConsoleKey());
}
