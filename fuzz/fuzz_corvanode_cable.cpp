// The corvanode library's cable decoder on arbitrary bytes from the adapter's side. A
// socketpair stands in for the cable; the input is sent in pieces while the cable is
// pumped, with link bytes of its own queued to go as credit comes. The link bytes and
// line changes of the messages before the first bad one must arrive, in order, and
// nothing after it; a bad message ends the cable with the reason, and every stream,
// good or bad, ends with the cable lost once the adapter's side has hung up. The
// cable never sends more link bytes than it was granted, and only what it queued.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvanode/corvanode.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace {

namespace cable = wire::cable;

constexpr int kMaxRounds = 100000;
constexpr size_t kQueued = 5000;  // more than one DATA message holds

struct Expected {
  corvanode::Bytes data;
  corvanode::Bytes lines;
  uint64_t credit = 0;
  bool bad = false;  // a message that no adapter may send
};

Expected Decode(const uint8_t* bytes, size_t size) {
  Expected expected;
  size_t at = 0;
  while (size - at >= cable::kHeaderSize) {
    const uint8_t type = bytes[at];
    const uint16_t length = cable::GetLe16(bytes + at + 1);
    if (!cable::ValidMessage(cable::Sender::kAdapter, type, length)) {
      expected.bad = true;
      break;
    }
    if (size - at < cable::kHeaderSize + length) break;
    const uint8_t* payload = bytes + at + cable::kHeaderSize;
    if (type == cable::kData) expected.data.insert(expected.data.end(), payload, payload + length);
    if (type == cable::kLines) expected.lines.push_back(payload[0]);
    if (type == cable::kCredit) expected.credit += cable::GetLe32(payload);
    at += cable::kHeaderSize + length;
  }
  return expected;
}

// What the cable sent back: DATA messages only, each valid from the corvanode side.
void TakeSent(int fd, corvanode::Bytes& wire_bytes) {
  uint8_t chunk[8192];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) wire_bytes.insert(wire_bytes.end(), chunk, chunk + n);
}

corvanode::Bytes DataIn(const corvanode::Bytes& wire_bytes) {
  corvanode::Bytes data;
  size_t at = 0;
  while (wire_bytes.size() - at >= cable::kHeaderSize) {
    const uint8_t type = wire_bytes[at];
    const uint16_t length = cable::GetLe16(&wire_bytes[at + 1]);
    if (type != cable::kData || !cable::ValidMessage(cable::Sender::kCorvanode, type, length)) std::abort();
    if (wire_bytes.size() - at < cable::kHeaderSize + length) std::abort();  // a message cut short
    data.insert(data.end(), &wire_bytes[at + 3], &wire_bytes[at + 3] + length);
    at += cable::kHeaderSize + length;
  }
  if (at != wire_bytes.size()) std::abort();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  wire::UniqueFd adapter(fds[1]);
  corvanode::Cable link{wire::UniqueFd(fds[0])};
  static const corvanode::Bytes queued = [] {
    corvanode::Bytes bytes(kQueued);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
  }();
  if (!link.QueueData(queued)) std::abort();

  // The first byte picks how the rest is cut into socket writes: into 1 to 8 pieces of
  // about one size, at most 97 bytes apart for a short input. Every piece costs a few
  // system calls, so a long input is never cut byte by byte.
  const uint8_t* bytes = size > 0 ? data + 1 : data;
  const size_t length = size > 0 ? size - 1 : 0;
  const size_t pieces = size > 0 ? 1 + data[0] % 8 : 1;
  const size_t chunk = std::max<size_t>({1, (length + pieces - 1) / pieces, size > 0 ? size_t{1} + data[0] % 97 : 1});

  corvanode::Bytes sent_back;
  size_t sent = 0;
  int rounds = 0;
  while (sent < length) {
    const size_t piece = length - sent < chunk ? length - sent : chunk;
    const ssize_t n = ::send(adapter.Get(), bytes + sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the cable hung up on a bad message
    link.Pump(corvanode::Milliseconds(0));
    TakeSent(adapter.Get(), sent_back);
    if (link.inbox().size() > sent) std::abort();  // more link bytes than arrived
    if (++rounds > kMaxRounds) std::abort();
  }
  ::shutdown(adapter.Get(), SHUT_WR);
  while (!link.closed()) {
    link.Pump(corvanode::Milliseconds(0));
    TakeSent(adapter.Get(), sent_back);
    if (++rounds > kMaxRounds) std::abort();  // a hang-up that is never noticed
  }
  TakeSent(adapter.Get(), sent_back);

  const Expected expected = Decode(bytes, length);
  if (link.inbox() != expected.data || link.lines() != expected.lines) std::abort();
  if (link.protocol_error().empty() == expected.bad) std::abort();
  const corvanode::Bytes data_sent = DataIn(sent_back);
  if (data_sent.size() > expected.credit || data_sent.size() > queued.size()) std::abort();
  if (!std::equal(data_sent.begin(), data_sent.end(), queued.begin())) std::abort();
  return 0;
}
