// A corvanode side that sends more than the stream's input buffer holds and then
// hangs up: every byte it sent before the hang-up is still delivered.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "adapters/stream.h"
#include "adapters/endpoint.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace {

TEST(StreamHangUp, EverythingSentBeforeTheHangUpIsDeliveredEvenPastTheInputBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  wire::UniqueFd peer(fds[1]);
  int buffer_size = 1 << 20;
  ::setsockopt(peer.Get(), SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  const std::unique_ptr<platform::LinkStream> stream = platform::MakeSocketStream(wire::UniqueFd(fds[0]), false, false);

  // 70 messages of 1000 bytes: more than the 64 KiB the stream buffers for input.
  std::vector<uint8_t> sent;
  std::vector<uint8_t> wire;
  for (int m = 0; m < 70; ++m) {
    uint8_t header[wire::cable::kHeaderSize];
    wire::cable::PutHeader(header, wire::cable::kData, 1000);
    wire.insert(wire.end(), header, header + sizeof header);
    for (int k = 0; k < 1000; ++k) {
      sent.push_back(static_cast<uint8_t>(m * 7 + k));
      wire.push_back(sent.back());
    }
  }
  ASSERT_EQ(::send(peer.Get(), wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  peer.Reset();

  std::vector<uint8_t> received;
  for (int rounds = 0; rounds < 1000000 && !stream->Lost(); ++rounds) {
    uint8_t chunk[4096];
    stream->Refresh();
    while (const size_t taken = stream->Take(chunk, sizeof chunk)) received.insert(received.end(), chunk, chunk + taken);
  }
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(received, sent);
}

}  // namespace
