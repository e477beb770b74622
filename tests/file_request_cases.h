// Cases of the line and stream requests that the unit and the end-to-end tests of
// the file requests both run: the same requests, the same replies.
#pragma once

#include <string>
#include <vector>

#include "corvanode/corvanode.h"
#include "wire/tags.h"

namespace file_cases {

using corvanode::Body;
using corvanode::Bytes;

inline Bytes Fail() { return {wire::kResultFailure}; }
// The reply of a byte transfer: result, count and, for a read, the bytes.
inline Bytes Moved(uint8_t result, const std::string& data) { return Body().Byte(result).Slice(data).bytes(); }
inline Bytes Wrote(uint8_t result, int count) { return Body().Byte(result).Int16(static_cast<int16_t>(count)).bytes(); }
inline Body OnStream(wire::Tag tag, int32_t stream_id) { return Body().Byte(tag).Int32(stream_id); }

// SP.GETS, one after another, on a text stream of kGetsFile.
inline const std::string kGetsFile = "abc\n" + std::string(30, 'X') + "\n\n" + std::string("a\0b\n", 4) + "last";
struct GetsStep {
  int limit;
  Bytes reply;
};
inline std::vector<GetsStep> GetsSteps() {
  return {
      {80, Moved(0, "abc")},
      {11, Moved(0, std::string(10, 'X'))},  // limit - 1 characters, no line end yet
      {80, Moved(0, std::string(20, 'X'))},
      {80, Moved(0, "")},                    // an empty line
      {1, Moved(0, "")},                     // reads nothing
      {0, Fail()},
      {-3, Fail()},
      {1021, Fail()},                        // larger than a reply can carry
      {80, Moved(0, "a")},                   // the NUL hides the rest of the line
      {80, Moved(0, "last")},
      {80, Fail()},
  };
}

// Requests whose lengths lie outside the protocol, on an open stream of a file that
// must stay as it is, a name that must not come to exist, and another file that must
// stay: each gets its failure reply and nothing moves.
struct OutOfProtocolCase {
  const char* what;
  Body request;
  Bytes reply;
};
inline std::vector<OutOfProtocolCase> OutOfProtocolCases(int32_t handle, const std::string& fresh,
                                                        const std::string& other) {
  const Bytes zz = {'z', 'z'};
  const Bytes fresh_bytes(fresh.begin(), fresh.end()), other_bytes(other.begin(), other.end());
  return {
      {"read count -1", OnStream(wire::kTagRead, handle).Int16(-1), Wrote(129, 0)},
      {"read count 1020", OnStream(wire::kTagRead, handle).Int16(1020), Wrote(129, 0)},
      {"getblock count -32768", OnStream(wire::kTagGetBlock, handle).Int16(-32768), Wrote(129, 0)},
      {"write count -1", OnStream(wire::kTagWrite, handle).Int16(-1).Raw(zz), Wrote(129, 0)},
      {"write count past the data", OnStream(wire::kTagWrite, handle).Int16(3).Raw(zz), Wrote(129, 0)},
      {"putblock count 1016", OnStream(wire::kTagPutBlock, handle).Int16(1016).Raw(zz), Wrote(129, 0)},
      {"puts count -2", OnStream(wire::kTagPuts, handle).Int16(-2).Raw(zz), Fail()},
      {"puts count past the text", OnStream(wire::kTagPuts, handle).Int16(500).Raw(zz), Fail()},
      {"gets limit 1021", OnStream(wire::kTagGets, handle).Int16(1021), Fail()},
      {"gets limit 32767", OnStream(wire::kTagGets, handle).Int16(32767), Fail()},
      {"gets limit -1", OnStream(wire::kTagGets, handle).Int16(-1), Fail()},
      {"open name length -1", Body().Byte(wire::kTagOpen).Int16(-1).Slice(fresh).Byte(1).Byte(2), Fail()},
      {"open name past the request", Body().Byte(wire::kTagOpen).Int16(700).Raw(fresh_bytes), Fail()},
      {"remove name length -5", Body().Byte(wire::kTagRemove).Int16(-5).Raw(other_bytes), Fail()},
      {"remove name past the request", Body().Byte(wire::kTagRemove).Int16(900).Slice(other), Fail()},
      {"rename old length -1", Body().Byte(wire::kTagRename).Int16(-1).Slice(other).Slice(fresh), Fail()},
      {"rename old past the request", Body().Byte(wire::kTagRename).Int16(2000).Raw(other_bytes), Fail()},
      {"rename new past the request", Body().Byte(wire::kTagRename).Slice(other).Int16(800).Slice(fresh), Fail()},
      {"rename new length -2", Body().Byte(wire::kTagRename).Slice(other).Int16(-2).Slice(fresh), Fail()},
  };
}

}  // namespace file_cases
