// Request frames out, reply frames in, and the fields inside their bodies.
#include <algorithm>

#include "corvanode/corvanode.h"
#include "wire/cable.h"
#include "wire/tags.h"

namespace corvanode {

namespace {
namespace cable = wire::cable;
constexpr size_t kMinRequestBody = wire::kMinRequestLength;
}  // namespace

Body& Body::Byte(uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

// The conversion to unsigned keeps the bit pattern: -2 goes out as FE FF.
Body& Body::Int16(int16_t value) {
  uint8_t field[2];
  cable::PutLe16(field, static_cast<uint16_t>(value));
  return Raw(field);
}

Body& Body::Int32(int32_t value) {
  uint8_t field[4];
  cable::PutLe32(field, static_cast<uint32_t>(value));
  return Raw(field);
}

Body& Body::Slice(std::string_view text) {
  return Slice(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Body& Body::Slice(std::span<const uint8_t> bytes) {
  // "abc" becomes 03 00 61 62 63.
  Int16(static_cast<int16_t>(bytes.size()));
  return Raw(bytes);
}

Body& Body::Raw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// A failure is lasting: with 3 bytes left, Int32 gives 0 and so does a Byte after it, so later
// fields are never read from the wrong place.
bool BodyReader::Take(size_t count) {
  if (!ok_ || left() < count) {
    ok_ = false;
    return false;
  }
  at_ += count;
  return true;
}

// Take has already moved at_ past the field, so the value lies just behind it. Int16, Int32 and
// Slice look back in the same way.
uint8_t BodyReader::Byte() { return Take(1) ? body_[at_ - 1] : 0; }

int16_t BodyReader::Int16() { return Take(2) ? static_cast<int16_t>(cable::GetLe16(&body_[at_ - 2])) : 0; }

int32_t BodyReader::Int32() { return Take(4) ? static_cast<int32_t>(cable::GetLe32(&body_[at_ - 4])) : 0; }

std::string BodyReader::Slice() {
  int16_t count = Int16();
  // A negative count must be caught before the cast to size_t. When the count itself was missing,
  // Int16 gave 0 and Take fails here because ok_ is already clear.
  if (count < 0 || !Take(static_cast<size_t>(count))) {
    ok_ = false;
    return {};
  }
  return std::string(reinterpret_cast<const char*>(&body_[at_ - count]), static_cast<size_t>(count));
}

Bytes Frame(std::span<const uint8_t> body) {
  // A one-byte body still gets length 6: the frame is 06 00, the byte, then five zeros.
  const size_t length = std::max(body.size(), kMinRequestBody);
  Bytes frame(2 + length, 0);
  cable::PutLe16(frame.data(), static_cast<uint16_t>(length));
  std::copy(body.begin(), body.end(), frame.begin() + 2);
  return frame;
}

// Grants no credit itself; the caller must have granted enough for the whole frame.
std::optional<Bytes> ReadReply(Cable& cable, Milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits without taking anything, so a timeout here or below leaves the inbox as it was for a
  // later try.
  if (!cable.WaitForBytes(2, limit)) return std::nullopt;
  const size_t length = cable::GetLe16(cable.inbox().data());
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!cable.WaitForBytes(2 + length, std::max(left, Milliseconds(0)))) return std::nullopt;
  // The whole frame is in the inbox by now, so this read needs no waiting and has a value to give.
  Bytes frame = *cable.Read(2 + length, Milliseconds(0));
  return Bytes(frame.begin() + 2, frame.end());
}

}  // namespace corvanode
