// The virtual adapter's cable parser on arbitrary bytes from the corvanode side. A
// socketpair stands in for the cable; the input is sent in chunks while the registers
// are read through PortIn, as the link driver reads them, and output bytes are written
// whenever credit allows. Every DATA byte of the messages before the first bad one must
// come out of the input register, in order, and the cable must be lost once the peer
// has hung up.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "adapters/stream.h"
#include "adapters/endpoint.h"
#include "adapters/ports.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace {

namespace cable = wire::cable;

constexpr uint16_t kBase = 0x150;
constexpr int kMaxRounds = 100000;

// What the adapter must deliver: the DATA payloads up to the first message that is not
// valid from the corvanode side; a message cut short by the hang-up is not delivered.
std::vector<uint8_t> ExpectedData(const uint8_t* data, size_t size) {
  std::vector<uint8_t> expected;
  size_t at = 0;
  while (size - at >= cable::kHeaderSize) {
    uint8_t type = data[at];
    uint16_t length = cable::GetLe16(data + at + 1);
    if (!cable::ValidMessage(cable::Sender::kCorvanode, type, length)) break;
    if (size - at < cable::kHeaderSize + length) break;
    if (type == cable::kData) expected.insert(expected.end(), data + at + 3, data + at + 3 + length);
    at += cable::kHeaderSize + length;
  }
  return expected;
}

// One pass over the registers: takes every waiting input byte, writes an output byte
// while the status says ready, reads the error flag.
void Poll(std::vector<uint8_t>& received) {
  while (platform::PortIn(kBase + platform::kInputStatus) == 1)
    received.push_back(platform::PortIn(kBase + platform::kInputData));
  if (platform::PortIn(kBase + platform::kOutputStatus) == 1) platform::PortOut(kBase + platform::kOutputData, 0x5A);
  platform::PortIn(kBase + platform::kResetError);
}

void Discard(int fd) {
  uint8_t sink[8192];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  wire::UniqueFd peer(fds[1]);
  platform::MapAdapter(kBase, platform::MakeRegisterView(platform::MakeSocketStream(wire::UniqueFd(fds[0]), false, false)));

  // The first byte picks how the rest is cut into socket writes.
  size_t chunk = size > 0 ? 1 + data[0] % 97 : 1;
  const uint8_t* bytes = size > 0 ? data + 1 : data;
  size_t length = size > 0 ? size - 1 : 0;

  std::vector<uint8_t> received;
  size_t sent = 0;
  int rounds = 0;
  while (sent < length) {
    size_t piece = length - sent < chunk ? length - sent : chunk;
    ssize_t n = ::send(peer.Get(), bytes + sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the adapter dropped the cable
    Poll(received);
    Discard(peer.Get());
    if (++rounds > kMaxRounds) std::abort();  // the adapter stopped taking bytes
  }
  ::shutdown(peer.Get(), SHUT_WR);
  while (!platform::PortLost()) {
    Poll(received);
    Discard(peer.Get());
    if (++rounds > kMaxRounds) std::abort();  // a hang-up that is never noticed
  }
  Poll(received);
  platform::UnmapAdapter();

  if (received != ExpectedData(bytes, length)) std::abort();
  return 0;
}
