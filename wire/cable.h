// The link cable between a virtual adapter and the corvanode side: one stream socket
// carrying messages, each a type byte, a length word (least significant byte first)
// and that many payload bytes. Both ends of the cable build on these definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wire::cable {

enum MessageType : uint8_t {
  kData = 1,    // both ways: 1 to kMaxData link bytes, in order
  kLines = 2,   // adapter to corvanode side: one byte of kLine* bits
  kError = 3,   // corvanode side to adapter: one byte, 1 raised, 0 clear
  kCredit = 4,  // both ways: four bytes, DATA bytes the sender will take
};

inline constexpr size_t kHeaderSize = 3;
inline constexpr size_t kMaxData = 4096;
inline constexpr size_t kMaxMessage = kHeaderSize + kMaxData;

inline constexpr uint8_t kLineReset = 0x01;
inline constexpr uint8_t kLineAnalyse = 0x02;

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t value) {
  PutLe16(p, static_cast<uint16_t>(value));
  PutLe16(p + 2, static_cast<uint16_t>(value >> 16));
}

inline void PutHeader(uint8_t* p, MessageType type, uint16_t length) {
  p[0] = type;
  PutLe16(p + 1, length);
}

enum class Sender { kAdapter, kCorvanode };

// Whether a message of this type, sent by that end, may carry this many payload
// bytes; anything else means the cable is lost.
inline bool ValidMessage(Sender sender, uint8_t type, uint16_t length) {
  const bool from_adapter = sender == Sender::kAdapter;
  switch (type) {
    case kData:
      return length >= 1 && length <= kMaxData;
    case kLines:
      return from_adapter && length == 1;
    case kError:
      return !from_adapter && length == 1;
    case kCredit:
      return length == 4;
    default:
      return false;
  }
}

// The one encoder: lays a whole message (header, then payload) at out, which has room
// for kHeaderSize + payload.size() bytes; returns how many bytes that is. The payload
// must be one that ValidMessage accepts from the sending end.
inline size_t PutMessage(uint8_t* out, MessageType type, std::span<const uint8_t> payload) {
  PutHeader(out, type, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out + kHeaderSize, payload.data(), payload.size());
  return kHeaderSize + payload.size();
}

inline constexpr size_t kCreditMessageSize = kHeaderSize + 4;
inline constexpr size_t kFlagMessageSize = kHeaderSize + 1;  // LINES and ERROR

inline size_t PutCredit(uint8_t* out, uint32_t count) {
  uint8_t payload[4];
  PutLe32(payload, count);
  return PutMessage(out, kCredit, payload);
}

// What the decoder found at the front of the bytes received.
enum class Decoded {
  kMessage,     // a whole valid message: see Message
  kIncomplete,  // a valid start; more bytes must come first
  kInvalid,     // a type or length that end may not send: the cable is lost
};

struct Message {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
  size_t size() const { return kHeaderSize + payload.size(); }  // bytes it took, header included
};

// The one decoder. A header is judged as soon as it is whole, before its payload has
// come, so that a bad message is seen without waiting for bytes that may never come.
inline Decoded DecodeMessage(Sender sender, std::span<const uint8_t> bytes, Message& message) {
  if (bytes.size() < kHeaderSize) return Decoded::kIncomplete;
  const uint8_t type = bytes[0];
  const uint16_t length = GetLe16(&bytes[1]);
  if (!ValidMessage(sender, type, length)) return Decoded::kInvalid;
  if (bytes.size() - kHeaderSize < length) return Decoded::kIncomplete;
  message.type = type;
  message.payload = bytes.subspan(kHeaderSize, length);
  return Decoded::kMessage;
}

}  // namespace wire::cable
