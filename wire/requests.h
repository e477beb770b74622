// Every request of the protocol described once: its tag (and, for the DOS extension,
// its sub-tag), its name, the fields of the request and of the reply in the order
// they lie in the body, and what a failure reply means. The server's tag table takes
// its names from here; the request log decodes requests and replies by these rows.
//
// Fields follow each other with no gaps: a request's first field is at body byte 1
// (byte 2 after a DOS sub-tag), a reply's at byte 1, after the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "wire/tags.h"

namespace wire {

enum class FieldType : uint8_t {
  kByte,      // BYTE, a number
  kInt16,     // INT16, a number
  kInt32,     // INT32, a number
  kStream,    // INT32 whose low 16 bits are a stream identifier
  kFileType,  // BYTE: 1 binary, 2 text
  kOpenMode,  // BYTE: 1 "r", 2 "w", 3 "a", 4 "r+", 5 "w+", 6 "a+"
  kOrigin,    // INT32 whose low 16 bits are 1 start, 2 current, 3 end
  kSelector,  // BYTE: 0 the doctored command line, any other the whole one
  kRegister,  // INT32 carrying a 16-bit register
  kAddress,   // INT32: segment in the high half, offset in the low
  kKey,       // BYTE, a key's code
  kText,      // slice: INT16 count and that many bytes, a name or a line shown whole
  kData,      // slice whose bytes are data: only the first ones are shown
  kRest,      // the bytes to the end of the body
};

struct FieldDescription {
  const char* name;
  FieldType type;
};

// What result 129 means for the request.
enum class Failure : uint8_t {
  kRefused,  // the host refused or could not; errno says why, when it was the host
  kNotSet,   // an indicator asked about is not set (end of file, error)
  kNoKey,    // no key is waiting
};

inline constexpr uint8_t kNoSubTag = 0xFF;

struct RequestDescription {
  uint8_t tag;
  uint8_t sub_tag;  // kNoSubTag except for the DOS extension's requests
  const char* name;
  const char* word;  // the request's word in a corvanode-sim script
  std::span<const FieldDescription> request;
  std::span<const FieldDescription> reply;  // after the result byte
  Failure failure = Failure::kRefused;
};

namespace request_fields {

using F = FieldType;

inline constexpr FieldDescription kStreamOnly[] = {{"stream", F::kStream}};
inline constexpr FieldDescription kOpen[] = {{"name", F::kText}, {"type", F::kFileType}, {"mode", F::kOpenMode}};
inline constexpr FieldDescription kStreamCount[] = {{"stream", F::kStream}, {"count", F::kInt16}};
inline constexpr FieldDescription kStreamData[] = {{"stream", F::kStream}, {"data", F::kData}};
inline constexpr FieldDescription kStreamLimit[] = {{"stream", F::kStream}, {"limit", F::kInt16}};
inline constexpr FieldDescription kStreamText[] = {{"stream", F::kStream}, {"text", F::kText}};
inline constexpr FieldDescription kSeek[] = {{"stream", F::kStream}, {"offset", F::kInt32}, {"origin", F::kOrigin}};
inline constexpr FieldDescription kName[] = {{"name", F::kText}};
inline constexpr FieldDescription kRename[] = {{"old", F::kText}, {"new", F::kText}};
inline constexpr FieldDescription kCommand[] = {{"command", F::kText}};
inline constexpr FieldDescription kExit[] = {{"status", F::kInt32}};
inline constexpr FieldDescription kSelector[] = {{"line", F::kSelector}};
inline constexpr FieldDescription kCore[] = {{"offset", F::kInt32}, {"length", F::kInt16}};
inline constexpr FieldDescription kSendBlock[] = {{"address", F::kAddress}, {"length", F::kInt16}, {"data", F::kRest}};
inline constexpr FieldDescription kReceiveBlock[] = {{"address", F::kAddress}, {"length", F::kInt16}};
inline constexpr FieldDescription kInterrupt[] = {
    {"interrupt", F::kInt16}, {"ax", F::kRegister}, {"bx", F::kRegister}, {"cx", F::kRegister},
    {"dx", F::kRegister},     {"di", F::kRegister}, {"si", F::kRegister}, {"cs", F::kRegister},
    {"ds", F::kRegister},     {"es", F::kRegister}, {"ss", F::kRegister}};
inline constexpr FieldDescription kPortWrite[] = {{"port", F::kInt16}, {"value", F::kByte}};
inline constexpr FieldDescription kPortRead[] = {{"port", F::kInt16}};

}  // namespace request_fields

namespace reply_fields {

using F = FieldType;

inline constexpr FieldDescription kStream[] = {{"stream", F::kStream}};
inline constexpr FieldDescription kData[] = {{"data", F::kData}};
inline constexpr FieldDescription kCount[] = {{"count", F::kInt16}};
inline constexpr FieldDescription kLine[] = {{"line", F::kText}};
inline constexpr FieldDescription kPosition[] = {{"position", F::kInt32}};
inline constexpr FieldDescription kError[] = {{"errno", F::kInt32}, {"message", F::kText}};
inline constexpr FieldDescription kKey[] = {{"key", F::kKey}};
inline constexpr FieldDescription kValue[] = {{"value", F::kText}};
inline constexpr FieldDescription kTime[] = {{"local", F::kInt32}, {"utc", F::kInt32}};
inline constexpr FieldDescription kStatus[] = {{"status", F::kInt32}};
inline constexpr FieldDescription kIdentity[] = {
    {"version", F::kByte}, {"host", F::kByte}, {"os", F::kByte}, {"board", F::kByte}};
inline constexpr FieldDescription kInterrupt[] = {
    {"carry", F::kByte}, {"ax", F::kRegister}, {"bx", F::kRegister}, {"cx", F::kRegister},
    {"dx", F::kRegister}, {"di", F::kRegister}, {"si", F::kRegister}, {"cs", F::kRegister},
    {"ds", F::kRegister}, {"es", F::kRegister}, {"ss", F::kRegister}};
inline constexpr FieldDescription kSegments[] = {
    {"cs", F::kRegister}, {"ds", F::kRegister}, {"es", F::kRegister}, {"ss", F::kRegister}};
inline constexpr FieldDescription kPortValue[] = {{"value", F::kByte}};

}  // namespace reply_fields

inline constexpr std::span<const FieldDescription> kNoFields{};

inline constexpr RequestDescription kRequestDescriptions[] = {
    {kTagOpen, kNoSubTag, "SP.OPEN", "open", request_fields::kOpen, reply_fields::kStream},
    {kTagClose, kNoSubTag, "SP.CLOSE", "close", request_fields::kStreamOnly, kNoFields},
    {kTagRead, kNoSubTag, "SP.READ", "read", request_fields::kStreamCount, reply_fields::kData},
    {kTagWrite, kNoSubTag, "SP.WRITE", "write", request_fields::kStreamData, reply_fields::kCount},
    {kTagGets, kNoSubTag, "SP.GETS", "gets", request_fields::kStreamLimit, reply_fields::kLine},
    {kTagPuts, kNoSubTag, "SP.PUTS", "puts", request_fields::kStreamText, kNoFields},
    {kTagFlush, kNoSubTag, "SP.FLUSH", "flush", request_fields::kStreamOnly, kNoFields},
    {kTagSeek, kNoSubTag, "SP.SEEK", "seek", request_fields::kSeek, kNoFields},
    {kTagTell, kNoSubTag, "SP.TELL", "tell", request_fields::kStreamOnly, reply_fields::kPosition},
    {kTagEof, kNoSubTag, "SP.EOF", "eof", request_fields::kStreamOnly, kNoFields, Failure::kNotSet},
    {kTagError, kNoSubTag, "SP.ERROR", "error", request_fields::kStreamOnly, reply_fields::kError, Failure::kNotSet},
    {kTagRemove, kNoSubTag, "SP.REMOVE", "remove", request_fields::kName, kNoFields},
    {kTagRename, kNoSubTag, "SP.RENAME", "rename", request_fields::kRename, kNoFields},
    {kTagGetBlock, kNoSubTag, "SP.GETBLOCK", "getblock", request_fields::kStreamCount, reply_fields::kData},
    {kTagPutBlock, kNoSubTag, "SP.PUTBLOCK", "putblock", request_fields::kStreamData, reply_fields::kCount},
    {kTagGetKey, kNoSubTag, "SP.GETKEY", "getkey", kNoFields, reply_fields::kKey},
    {kTagPollKey, kNoSubTag, "SP.POLLKEY", "pollkey", kNoFields, reply_fields::kKey, Failure::kNoKey},
    {kTagGetEnv, kNoSubTag, "SP.GETENV", "getenv", request_fields::kName, reply_fields::kValue},
    {kTagTime, kNoSubTag, "SP.TIME", "time", kNoFields, reply_fields::kTime},
    {kTagSystem, kNoSubTag, "SP.SYSTEM", "system", request_fields::kCommand, reply_fields::kStatus},
    {kTagExit, kNoSubTag, "SP.EXIT", "exit", request_fields::kExit, kNoFields},
    {kTagCommand, kNoSubTag, "SP.COMMAND", "command", request_fields::kSelector, reply_fields::kLine},
    {kTagCore, kNoSubTag, "SP.CORE", "core", request_fields::kCore, reply_fields::kData},
    {kTagId, kNoSubTag, "SP.ID", "id", kNoFields, reply_fields::kIdentity},
    {kTagDos, kDosSendBlock, "DOS.SENDBLOCK", "sendblock", request_fields::kSendBlock, reply_fields::kCount},
    {kTagDos, kDosReceiveBlock, "DOS.RECEIVEBLOCK", "receiveblock", request_fields::kReceiveBlock, reply_fields::kData},
    {kTagDos, kDosCallInterrupt, "DOS.CALLINTERRUPT", "callinterrupt", request_fields::kInterrupt, reply_fields::kInterrupt},
    {kTagDos, kDosReadRegisters, "DOS.READREGISTERS", "readregisters", kNoFields, reply_fields::kSegments},
    {kTagDos, kDosPortWrite, "DOS.PORTWRITE", "portwrite", request_fields::kPortWrite, kNoFields},
    {kTagDos, kDosPortRead, "DOS.PORTREAD", "portread", request_fields::kPortRead, reply_fields::kPortValue},
};

// The index of a request's row, or -1 for a tag (or DOS sub-tag) that has none. The
// sub-tag is looked at only for the DOS extension's tag. (An index, not a pointer, so
// that tables built at compile time can use it in every build.)
constexpr int DescriptionIndex(uint8_t tag, uint8_t sub_tag) {
  for (int k = 0; k < static_cast<int>(std::size(kRequestDescriptions)); ++k) {
    const RequestDescription& described = kRequestDescriptions[k];
    if (described.tag == tag && (tag != kTagDos || described.sub_tag == sub_tag)) return k;
  }
  return -1;
}

// The row of a request, or nullptr when it has none.
inline const RequestDescription* FindDescription(uint8_t tag, uint8_t sub_tag) {
  int index = DescriptionIndex(tag, sub_tag);
  return index >= 0 ? &kRequestDescriptions[index] : nullptr;
}

// The name of a request by its tag alone: for the DOS extension, of the extension.
constexpr const char* RequestName(uint8_t tag) {
  if (tag == kTagDos) return "SP.DOS";
  int index = DescriptionIndex(tag, 0);
  return index >= 0 ? kRequestDescriptions[index].name : "";
}

}  // namespace wire
