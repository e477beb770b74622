/*
 * Moves little-endian fields between the handlers and the one buffer that holds both request and
 * reply. Reads are bounded by RequestLength, writes by the buffer's capacity alone. A reply
 * overwrites its request in place, so a handler must take the fields it still needs before putting
 * bytes over them.
 */
#include "protocol/packet.h"

#include <cstring>

uint8_t PacketBuffer[kPacketBufferSize];
int RequestLength = 0;

namespace {

constexpr int kBodyStart = 2;
constexpr int kBodyCapacity = kPacketBufferSize - kBodyStart;

bool InRequest(int offset) { return offset >= 0 && offset < RequestLength && offset < kBodyCapacity; }
bool InBody(int offset) { return offset >= 0 && offset < kBodyCapacity; }

}  // namespace

uint8_t GetByte(int offset) { return InRequest(offset) ? PacketBuffer[kBodyStart + offset] : 0; }

int16_t GetInt16(int offset) {
  return static_cast<int16_t>(GetByte(offset) | GetByte(offset + 1) << 8);
}

int32_t GetInt32(int offset) {
  // Each byte is widened to unsigned first: as an int, a top byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  uint32_t value = static_cast<uint32_t>(GetByte(offset)) | static_cast<uint32_t>(GetByte(offset + 1)) << 8 |
                   static_cast<uint32_t>(GetByte(offset + 2)) << 16 |
                   static_cast<uint32_t>(GetByte(offset + 3)) << 24;
  return static_cast<int32_t>(value);
}

Slice GetSlice(int offset) {
  int16_t length = GetInt16(offset);
  int data_offset = offset + 2;
  // With RequestLength 10, a slice at offset 1 has its data at 3, so a count of 7 is valid and 8
  // is not.
  bool valid = length >= 0 && data_offset <= RequestLength && length <= RequestLength - data_offset;
  // A data offset outside the body falls back to the body's start, which keeps the pointer inside
  // the buffer; length stays as read even when valid is false.
  return Slice{PacketBuffer + kBodyStart + (InBody(data_offset) ? data_offset : 0), length, valid};
}

void PutByte(int offset, uint8_t value) {
  if (InBody(offset)) PacketBuffer[kBodyStart + offset] = value;
}

void PutInt16(int offset, int16_t value) {
  uint16_t bits = static_cast<uint16_t>(value);
  PutByte(offset, static_cast<uint8_t>(bits));
  PutByte(offset + 1, static_cast<uint8_t>(bits >> 8));
}

void PutInt32(int offset, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) PutByte(offset + i, static_cast<uint8_t>(bits >> (8 * i)));
}

void PutBytes(int offset, const void* data, int length) {
  if (length <= 0 || !InBody(offset)) return;
  int room = kBodyCapacity - offset;
  // memmove: a handler may echo bytes of its own request back into the reply.
  std::memmove(PacketBuffer + kBodyStart + offset, data, static_cast<size_t>(length < room ? length : room));
}

void PutSlice(int offset, const void* data, int length) {
  PutInt16(offset, static_cast<int16_t>(length));
  PutBytes(offset + 2, data, length);
}

void SetReplyLength(int length) {
  uint16_t word = length < 0 ? 0 : length > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(length);
  PacketBuffer[0] = static_cast<uint8_t>(word);
  PacketBuffer[1] = static_cast<uint8_t>(word >> 8);
}

void ReplyResult(uint8_t result) {
  PutByte(0, result);
  SetReplyLength(1);
}
