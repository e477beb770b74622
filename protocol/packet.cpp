/*
 * Reads a request and builds its reply in the same session buffer, with the bounds checks kept in
 * a few small helpers. Wider reads are put together from Request::Byte, so bytes missing from a
 * short request count as 0. Since the reply overwrites the request, a handler must read a field,
 * or use a slice's data, before writing over it.
 */
#include "protocol/packet.h"

#include <cstdarg>
#include <cstring>

#include "protocol/session.h"

namespace {

constexpr int kBodyStart = 2;
constexpr int kBodyCapacity = kPacketBufferSize - kBodyStart;

bool InBody(int offset) { return offset >= 0 && offset < kBodyCapacity; }

}  // namespace

// RequestLength must already be set by GetRequest, as it bounds the reads.
Request::Request(::Session& session, int last_host_error)
    : Request(session.PacketBuffer + 2, session.RequestLength, last_host_error) {
  session_ = &session;
  reports_ = session.reports;
}

void Request::Trace(const char* format, ...) const {
  if (!reports_->TraceOn) return;
  va_list args;
  va_start(args, format);
  TraceItemList(Reports(), format, args);
  va_end(args);
}

bool Request::Inside(int offset) const { return offset >= 0 && offset < length_ && offset < kBodyCapacity; }

uint8_t Request::Byte(int offset) const { return Inside(offset) ? body_[offset] : 0; }

int16_t Request::Int16(int offset) const { return static_cast<int16_t>(Byte(offset) | Byte(offset + 1) << 8); }

int32_t Request::Int32(int offset) const {
  // Each byte is widened to unsigned first, so shifting one of 0x80 or more by 24 stays clear of
  // the sign bit.
  uint32_t value = static_cast<uint32_t>(Byte(offset)) | static_cast<uint32_t>(Byte(offset + 1)) << 8 |
                   static_cast<uint32_t>(Byte(offset + 2)) << 16 | static_cast<uint32_t>(Byte(offset + 3)) << 24;
  return static_cast<int32_t>(value);
}

Slice Request::Slice(int offset) const {
  int16_t length = Int16(offset);
  int data_offset = offset + 2;
  // With 7 bytes received and the count at offset 1, data starts at 3: a count of 4 fits, 5 does
  // not.
  bool valid = length >= 0 && data_offset <= length_ && length <= length_ - data_offset;
  // Where the data would start outside the buffer, the pointer falls back to the body's start, so
  // valid must be checked before the bytes are used.
  return ::Slice{body_ + (InBody(data_offset) ? data_offset : 0), length, valid};
}

Reply::Reply(::Session& session) : frame_(session.PacketBuffer) {}

void Reply::Byte(int offset, uint8_t value) {
  if (InBody(offset)) frame_[kBodyStart + offset] = value;
}

void Reply::Int16(int offset, int16_t value) {
  uint16_t bits = static_cast<uint16_t>(value);
  Byte(offset, static_cast<uint8_t>(bits));
  Byte(offset + 1, static_cast<uint8_t>(bits >> 8));
}

void Reply::Int32(int offset, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) Byte(offset + i, static_cast<uint8_t>(bits >> (8 * i)));
}

void Reply::Bytes(int offset, const void* data, int length) {
  // Leaving here on a negative length keeps it from becoming a huge size_t below.
  if (length <= 0 || !InBody(offset)) return;
  int room = kBodyCapacity - offset;
  // memmove: a handler may echo bytes of its own request back into the reply.
  std::memmove(frame_ + kBodyStart + offset, data, static_cast<size_t>(length < room ? length : room));
}

void Reply::Slice(int offset, const void* data, int length) {
  Int16(offset, static_cast<int16_t>(length));
  Bytes(offset + 2, data, length);
}

void Reply::Length(int length) {
  // A negative length becomes 0, which SendReply refuses as it does an oversized one.
  uint16_t word = length < 0 ? 0 : length > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(length);
  frame_[0] = static_cast<uint8_t>(word);
  frame_[1] = static_cast<uint8_t>(word >> 8);
}

void Reply::Result(uint8_t result) {
  Byte(0, result);
  Length(1);
}
