// A request laid into the packet buffer as GetRequest leaves it, and the reply a
// handler left there, for the tests that call handlers directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "corvanode/corvanode.h"
#include "protocol/packet.h"
#include "protocol/session.h"
#include "tests/support/session.h"
#include "wire/tags.h"

namespace support {

using corvanode::Body;
using corvanode::Bytes;

// The body goes over bytes of 0xAA, the length word included, so that a read outside
// the body or a reply that leaves its length unset shows. Unpadded: the field readers
// must see exactly this request.
inline void LayRequest(std::span<const uint8_t> body) {
  std::memset(Packet(), 0xAA, sizeof Packet());
  const size_t length = std::min(body.size(), static_cast<size_t>(kMaxBodyLength));
  if (length > 0) std::memcpy(Packet() + 2, body.data(), length);
  TestSession().RequestLength = static_cast<int>(length);
}
inline void LayRequest(const Body& body) { LayRequest(body.bytes()); }

// Padded with zeros to the six bytes a request never goes below.
inline void LayPaddedRequest(std::span<const uint8_t> body) {
  Bytes padded(body.begin(), body.end());
  if (padded.size() < static_cast<size_t>(wire::kMinRequestLength)) padded.resize(wire::kMinRequestLength, 0);
  LayRequest(padded);
}
inline void LayPaddedRequest(const Body& body) { LayPaddedRequest(body.bytes()); }

// Text as the bytes of a Body's Raw field.
inline Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs a handler on the request laid, as the serve loop does: the request carries the
// host's error of the last refused host call (kept from call to call, as a run keeps
// it), and the reply goes into PacketBuffer. Gives the reply, for its host error.
inline int& LastHostError() {
  static int last = 0;
  return last;
}
inline Reply Run(Handler handler) {
  Reply reply(TestSession());
  handler(Request(TestSession(), LastHostError()), reply);
  if (reply.HostError() != 0) LastHostError() = reply.HostError();
  return reply;
}

inline int ReplyLength() { return Packet()[0] | Packet()[1] << 8; }

// The reply body, as long as its length word says and the buffer holds.
inline Bytes ReplyBody() {
  const int length = std::min(ReplyLength(), kMaxBodyLength);
  return Bytes(Packet() + 2, Packet() + 2 + length);
}

}  // namespace support
