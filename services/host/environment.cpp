// The host's environment and clock: SP.GETENV and SP.TIME.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/common.h"
#include "protocol/packet.h"
#include "services/host/host.h"

void SpGetEnv() {
  // A length below 0 or past the request is outside the protocol: an empty name.
  KeepInHostBuffer(GetSlice(1));
  TraceItem("\"%s\"", HostBuffer.text);
  // No variable's name holds '='; getenv would match "A=B" against the entry "A=B=C".
  const bool can_be_a_name = HostBuffer.text[0] != '\0' && std::strchr(HostBuffer.text, '=') == nullptr;
  const char* value = can_be_a_name ? std::getenv(HostBuffer.text) : nullptr;
  if (value == nullptr) {
    ReplyResult(kResultFailure);
    return;
  }
  TraceItem("\"%s\"", value);
  // A value too long for one packet is cut at the buffer's end, and its length word
  // makes SendReply end the run with the oversize report.
  int value_length = static_cast<int>(std::strlen(value));
  PutByte(0, kResultSuccess);
  PutSlice(1, value, value_length);
  SetReplyLength(3 + value_length);
}

void SpTime() {
  tzset();
  int32_t utc = static_cast<int32_t>(std::time(nullptr));
  // Standard time all year: timezone is the zone's standard offset west of UTC, and no
  // daylight-saving hour is added.
  int32_t local = static_cast<int32_t>(utc - timezone);
  PutByte(0, kResultSuccess);
  PutInt32(1, local);
  PutInt32(5, utc);
  SetReplyLength(9);
}
