// The frame buffer and the field helpers every handler reads and writes it with.
//
// A frame is a length word (body bytes only, least significant byte first) and the
// body; body byte k is PacketBuffer[2 + k]. All offsets below count body bytes.
#pragma once

#include <cstdint>

#include "wire/tags.h"

using wire::kMaxBodyLength;
using wire::kMinRequestLength;
using wire::kResultFailure;
using wire::kResultSuccess;
using wire::kResultUnknown;

// The length word and the longest body.
inline constexpr int kPacketBufferSize = 2 + kMaxBodyLength;

extern uint8_t PacketBuffer[kPacketBufferSize];

// The body length of the request GetRequest last read. Reads at or past it give 0,
// so a short request never shows bytes left over from an earlier one.
extern int RequestLength;

uint8_t GetByte(int offset);
int16_t GetInt16(int offset);
int32_t GetInt32(int offset);

// A slice of the request: an INT16 count at offset, then that many bytes. It is
// valid only when the count is not negative and every byte lies inside the request
// received; data points into PacketBuffer.
struct Slice {
  const uint8_t* data;
  int16_t length;
  bool valid;
};
Slice GetSlice(int offset);

// Writes at offsets past the buffer are dropped, never stored: a reply too long for
// one packet is refused by SendReply on its length word.
void PutByte(int offset, uint8_t value);
void PutInt16(int offset, int16_t value);
void PutInt32(int offset, int32_t value);
void PutBytes(int offset, const void* data, int length);
// An INT16 count and the bytes.
void PutSlice(int offset, const void* data, int length);

// The reply's length word. A length above 65535 is stored as 65535, so that an
// oversized reply is never wrapped into a small one.
void SetReplyLength(int length);
// Result byte and length word of a reply that is its result alone.
void ReplyResult(uint8_t result);

using Handler = void (*)();
