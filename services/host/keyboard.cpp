// The server's keyboard: SP.GETKEY and SP.POLLKEY.
#include "os/console.h"
#include "protocol/packet.h"
#include "report/report.h"
#include "services/host/host_buffer.h"

namespace {

// At the end of standard input no key can ever come: that is a failure, not key 0.
bool InputEnded(int key) { return key == 0 && platform::ConsoleAtEnd(); }

void ReplyKey(Reply& reply, int key) {
  if (InputEnded(key)) return reply.Result(kResultFailure);
  reply.Byte(0, kResultSuccess);
  reply.Byte(1, static_cast<uint8_t>(key));
  reply.Length(2);
}

}  // namespace

void SpGetKey(const Request&, Reply& reply) {
  int key = platform::ConsoleKey();
  if (!InputEnded(key)) TraceItem("key was %c", key);
  ReplyKey(reply, key);
}

void SpPollKey(const Request&, Reply& reply) {
  if (!platform::ConsoleStatus()) return reply.Result(kResultFailure);
  ReplyKey(reply, platform::ConsoleKey());
}
