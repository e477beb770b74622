// The request tags of the server protocol, the DOS extension's sub-tags, the result
// bytes of replies, the field values and the limits: the numbers both ends of the
// link agree on. The server's tag table, the corvanode library, the tools, benches,
// fuzzers and tests all name them from here; the tags come from wire/requests.def.
#pragma once

#include <cstdint>

namespace wire {

// Body byte 0 of every request: kTag<Name> for each row of wire/requests.def.
enum Tag : uint8_t {
#define CN_EXTENSION(Name, tag) kTag##Name = tag,
#define CN_REQUEST(Name, tag, ...) kTag##Name = tag,
#include "wire/requests.def"
};

// Body byte 1 of a kTagDos request.
enum DosTag : uint8_t {
#define CN_DOS_REQUEST(Name, sub_tag, ...) kDos##Name = sub_tag,
#include "wire/requests.def"
};

// Body byte 0 of every reply.
inline constexpr uint8_t kResultSuccess = 0;
inline constexpr uint8_t kResultUnknown = 1;  // no handler for the tag or sub-tag
inline constexpr uint8_t kResultFailure = 129;

// A frame is a length word (body bytes only) and the body; a request's body is never
// shorter than kMinRequestLength, and no body is longer than kMaxBodyLength.
inline constexpr int kMinRequestLength = 6;
inline constexpr int kMaxBodyLength = 1022;

// The most bytes one read reply (result, count, data) and one write request (tag,
// StreamId, count, data) can carry within a body.
inline constexpr int16_t kMaxReadCount = kMaxBodyLength - 1 - 2;
inline constexpr int16_t kMaxWriteCount = kMaxBodyLength - 1 - 4 - 2;

// SP.OPEN's type and mode bytes.
enum OpenType : uint8_t { kBinary = 1, kText = 2 };
enum OpenMode : uint8_t { kRead = 1, kWrite = 2, kAppend = 3, kReadUpdate = 4, kWriteUpdate = 5, kAppendUpdate = 6 };
// SP.SEEK's origin; only its low 16 bits count.
enum SeekOrigin : int32_t { kFromStart = 1, kFromCurrent = 2, kFromEnd = 3 };

// SP.EXIT's own spellings of success and failure: the server ends with 0 and 1 for them.
inline constexpr int32_t kExitRequestedSuccess = 999999999;
inline constexpr int32_t kExitRequestedFailure = -999999999;

}  // namespace wire
