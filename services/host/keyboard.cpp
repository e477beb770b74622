// The server's keyboard: SP.GETKEY and SP.POLLKEY.
#include "os/console.h"
#include "protocol/packet.h"
#include "report/report.h"
#include "services/host/host_buffer.h"
#include "wire/fields.h"

namespace {

// SP.POLLKEY replies as SP.GETKEY does.
static_assert(wire::SameLayout(wire::kTagGetKey, wire::kTagPollKey));

// At the end of standard input no key can ever come: that is a failure, not key 0.
bool InputEnded(int key) { return key == 0 && platform::ConsoleAtEnd(); }

void ReplyKey(Reply& reply, int key) {
  if (InputEnded(key)) return reply.Result(kResultFailure);
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagGetKey>(reply).Put<"key">(key);
}

}  // namespace

void SpGetKey(const Request& request, Reply& reply) {
  int key = platform::ConsoleKey();
  if (!InputEnded(key)) request.Trace("key was %c", key);
  ReplyKey(reply, key);
}

void SpPollKey(const Request&, Reply& reply) {
  if (!platform::ConsoleStatus()) return reply.Result(kResultFailure);
  ReplyKey(reply, platform::ConsoleKey());
}
