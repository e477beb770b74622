// The host's environment and clock: SP.GETENV and SP.TIME.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/packet.h"
#include "report/report.h"
#include "services/host/host_buffer.h"
#include "wire/fields.h"

void SpGetEnv(const Request& request, Reply& reply) {
  // A length below 0 or past the request is outside the protocol: an empty name.
  Session& session = request.Session();
  KeepInHostBuffer(session, wire::FieldsOf<wire::kTagGetEnv>(request).Get<"name">());
  const char* name = session.HostBuffer.text;
  request.Trace("\"%s\"", name);
  // No variable's name holds '='; getenv would match "A=B" against the entry "A=B=C".
  const bool can_be_a_name = name[0] != '\0' && std::strchr(name, '=') == nullptr;
  const char* value = can_be_a_name ? std::getenv(session.HostBuffer.text) : nullptr;
  if (value == nullptr) return reply.Result(kResultFailure);
  // A value too long for one reply (a long LS_COLORS is ordinary) is a variable the
  // program cannot have, not the end of the run.
  auto reply_fields = wire::ReplyFieldsOf<wire::kTagGetEnv>(reply);
  const size_t value_length = std::strlen(value);
  if (value_length > static_cast<size_t>(reply_fields.Room<"value">())) return reply.Result(kResultFailure);
  request.Trace("\"%s\"", value);
  reply.Result(kResultSuccess);
  reply_fields.Put<"value">(value, static_cast<int>(value_length));
}

void SpTime(const Request&, Reply& reply) {
  tzset();
  int32_t utc = static_cast<int32_t>(std::time(nullptr));
  // Standard time all year: timezone is the zone's standard offset west of UTC, and no
  // daylight-saving hour is added.
  int32_t local = static_cast<int32_t>(utc - timezone);
  reply.Result(kResultSuccess);
  auto reply_fields = wire::ReplyFieldsOf<wire::kTagTime>(reply);
  reply_fields.Put<"local">(local);
  reply_fields.Put<"utc">(utc);
}
