// The link cable between a virtual adapter and the corvanode side: one stream socket
// carrying messages, each a type byte, a length word (least significant byte first)
// and that many payload bytes. Both ends of the cable build on these definitions.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace wire::cable
