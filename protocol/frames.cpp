// Reading one request frame from the link and writing one reply frame back. The
// two sides cannot fall back into step once a frame is lost, so every failure here
// ends the run.
#include <cstdint>
#include <cstdio>

#include "link/link.h"
#include "log/runlog.h"
#include "os/console.h"
#include "os/waits.h"
#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/serve.h"
#include "protocol/session.h"
#include "report/report.h"

namespace {

constexpr const char* kRequestFailed = "Unable to get request from link because\n%s";

// A transfer that fails, rather than coming back short, has lost the cable.
const char* LostLinkMessage() {
  if (runlog::On()) runlog::LinkLost();
  return LinkMessage(LinkResult::kNotAvailable);
}

// The length word of the frame in the PacketBuffer, least significant byte first.
uint16_t FrameLengthWord(const uint8_t* frame) { return static_cast<uint16_t>(frame[0] | frame[1] << 8); }

void TestErrorFlag(const Session& session) { EndIfErrorFlagRaised(session, kErrorFlagRaised); }

// The server's idle time is spent here, one try a second for as long as it takes.
// The wait is a console call: a break pressed meanwhile is answered in it at once.
// Once the first byte has come the request is a transfer, finished before a break.
void AwaitFirstLengthByte(Session& session, const char* slow_notice) {
  const int64_t slow_at = slow_notice != nullptr ? platform::MonotonicNow() + kSlowRequestNs : 0;
  for (;;) {
    if (slow_notice != nullptr && platform::MonotonicNow() >= slow_at) {
      std::fprintf(stderr, "%s\n", slow_notice);
      slow_notice = nullptr;
    }
    int16_t result = IdleReadLink(session.LinkHandle, &session.PacketBuffer[0], 1, kLinkTimeout);
    if (result == 1) {
      if (runlog::On()) runlog::RequestArriving(session.PacketBuffer, 1);
      return;
    }
    if (result < 0) FatalError(kExitFailure, kRequestFailed, LostLinkMessage());
    TestErrorFlag(session);
    TraceItem(*session.reports, "ReadLink retrying");
    platform::ConsoleStatus();
  }
}

// A length no request has; bytes of another wire than the link name says (cable
// messages on a raw link) make one, and the report says so.
[[noreturn]] void ImpossibleLength(const char* which, int16_t length) {
  const char* mismatch = LinkMismatch(false);
  if (mismatch[0] != '\0') {
    FatalError(kExitFailure, "protocol error, packet size is %s (%d) (%s)", which, length, mismatch);
  }
  FatalError(kExitFailure, "protocol error, packet size is %s (%d)", which, length);
}

}  // namespace

int GetRequest(Session& session, const char* slow_notice) {
  uint8_t* const frame = session.PacketBuffer;
  session.RequestLength = 0;
  AwaitFirstLengthByte(session, slow_notice);
  int16_t result = ReadLink(session.LinkHandle, &frame[1], 1, kLinkTimeout);
  if (runlog::On() && result == 1) runlog::RequestArriving(frame, 2);
  if (result < 0) FatalError(kExitFailure, kRequestFailed, LostLinkMessage());
  TestErrorFlag(session);
  // A second length byte that never came is a request that stopped short; a length
  // built from whatever byte 1 held before would put the frames out of step.
  if (result == 0) FatalError(kExitFailure, "protocol error, timed out getting the request body");

  int16_t length = static_cast<int16_t>(FrameLengthWord(frame));
  if (length < kMinRequestLength) ImpossibleLength("too small", length);
  if (length > kMaxBodyLength) ImpossibleLength("too large", length);

  result = ReadLink(session.LinkHandle, &frame[2], static_cast<uint16_t>(length), kLinkTimeout);
  if (runlog::On() && result > 0) runlog::RequestArriving(frame, 2 + result);
  if (result < 0) FatalError(kExitFailure, "Unable to get request body from link because\n%s", LostLinkMessage());
  // The flag is tested before a short body is judged: a processor that stops with
  // its error flag raised is reported as such, not as a time-out.
  TestErrorFlag(session);
  if (result != length) FatalError(kExitFailure, "protocol error, timed out getting the request body");
  session.RequestLength = length;
  return length;
}

void SendReply(Session& session) {
  const uint8_t* const frame = session.PacketBuffer;
  uint16_t length = FrameLengthWord(frame);
  if (length == 0) FatalError(kExitFailure, "internal error, zero size write back");
  if (length > kMaxBodyLength) FatalError(kExitFailure, "internal error, oversize packet write back");
  TraceItem(*session.reports, "%d:%d", length, frame[2]);
  if (runlog::On()) runlog::ReplySending();

  uint16_t frame_size = static_cast<uint16_t>(length + 2);
  int16_t result = WriteLink(session.LinkHandle, frame, frame_size, kLinkTimeout);
  // A reply that went whole has gone, whatever the flag says now: the log and the
  // recorder have it before the flag can end the run.
  if (result == frame_size && runlog::On()) runlog::ReplySent(frame + 2, length);
  TestErrorFlag(session);
  if (result == frame_size) return;
  if (result < 0) {
    FatalError(kExitFailure, "protocol error, timed out sending reply message because\n%s", LostLinkMessage());
  }
  FatalError(kExitFailure, "protocol error, timed out sending reply message");
}
