// A stream link's cable parser on arbitrary bytes from the corvanode side. A transport
// in memory stands in for the socket; the input arrives in chunks while the stream is
// driven as the link driver drives it: what has come is taken, a byte is put whenever
// credit allows, the error flag is read. Every DATA byte of the messages before the
// first bad one must be taken, in order, and the cable must be lost once the far side
// has hung up.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "adapters/stream.h"
#include "tests/support/memory_stream.h"
#include "wire/cable.h"

namespace {

namespace cable = wire::cable;

constexpr int kMaxRounds = 100000;

// What the stream must deliver: the DATA payloads up to the first message that is not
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

// One pass of the driver: takes every waiting byte, puts a byte when there is room
// for it, reads the error flag.
void Poll(platform::LinkStream& stream, std::vector<uint8_t>& received) {
  uint8_t taken[4096];
  if (!stream.InputReady()) stream.Refresh();
  while (const size_t count = stream.Take(taken, sizeof taken)) received.insert(received.end(), taken, taken + count);
  if (!stream.OutputReady()) stream.Refresh();
  const uint8_t byte = 0x5A;
  stream.Put(&byte, 1);
  stream.ErrorRaised();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto end = std::make_shared<support::MemoryEnd>();
  auto stream = support::MakeMemoryStream(end, true);

  // The first byte picks how the rest is cut into the transport's chunks: into 1 to 8
  // pieces of about one size, at most 97 bytes apart for a short input. Every chunk
  // costs a pass of the driver, so a long input is never cut byte by byte.
  const uint8_t* bytes = size > 0 ? data + 1 : data;
  const size_t length = size > 0 ? size - 1 : 0;
  const size_t pieces = size > 0 ? 1 + data[0] % 8 : 1;
  const size_t chunk = std::max<size_t>({1, (length + pieces - 1) / pieces, size > 0 ? size_t{1} + data[0] % 97 : 1});

  std::vector<uint8_t> received;
  size_t sent = 0;
  int rounds = 0;
  // Until the stream drops the cable on a bad message.
  while (sent < length && !end->closed) {
    const size_t piece = length - sent < chunk ? length - sent : chunk;
    end->Queue(bytes + sent, piece);
    sent += piece;
    Poll(*stream, received);
    end->output.clear();
    if (++rounds > kMaxRounds) std::abort();  // the stream stopped taking bytes
  }
  end->hung_up = true;
  while (!stream->Lost()) {
    Poll(*stream, received);
    end->output.clear();
    if (++rounds > kMaxRounds) std::abort();  // a hang-up that is never noticed
  }
  Poll(*stream, received);
  stream.reset();

  if (received != ExpectedData(bytes, length)) std::abort();
  return 0;
}
