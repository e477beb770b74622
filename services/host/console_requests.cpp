// The host's keyboard, environment and clock.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/common.h"
#include "platform/console.h"
#include "protocol/packet.h"
#include "services/host/host.h"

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
  TraceItem("SP.GETKEY {non-net}");
  int key = GetAKey();
  if (!InputEnded(key)) TraceItem("key was %c", key);
  ReplyKey(key);
}

void SpPollKey() {
  TraceItem("SP.POLLKEY");
  if (!platform::ConsoleStatus()) {
    ReplyResult(kResultFailure);
    return;
  }
  ReplyKey(platform::ConsoleKey());
}

void SpGetEnv() {
  TraceItem("SP.GETENV");
  // A length below 0 or past the request is outside the protocol: an empty name.
  Slice name = GetSlice(1);
  int length = name.valid && name.length < kHostBufferSize ? name.length : 0;
  std::memcpy(HostBuffer.text, name.data, static_cast<size_t>(length));
  HostBuffer.text[length] = '\0';
  HostBuffer.length = static_cast<int16_t>(length);
  TraceItem("\"%s\"", HostBuffer.text);
  const char* value = HostBuffer.text[0] != '\0' ? std::getenv(HostBuffer.text) : nullptr;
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
  TraceItem("SP.TIME");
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
