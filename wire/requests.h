// Every request of the protocol described once, as C++ reads wire/requests.def: its tag
// (and, for the DOS extension, its sub-tag), its name and its word in a corvanode-sim
// script, the fields of the request and of the reply in the order they lie in the
// body, what a failure reply means, and what a recording must know of it (which
// replies no run repeats, which fields name host files, which streams a request binds
// or lets go). The server's tag table, the request log, the recorder, corvanode-sim's
// script language and the corvanode library's calls all read these rows.
//
// Fields follow each other with no gaps: a request's first field is at body byte 1
// (byte 2 after a DOS sub-tag), a reply's at byte 1, after the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "wire/tags.h"

namespace wire {

enum class FieldType : uint8_t {
  kByte,      // BYTE, a number
  kInt16,     // INT16, a number
  kInt32,     // INT32, a number
  kStream,    // INT32 whose low 16 bits are a stream identifier
  kFileType,  // BYTE: an open type (kFileTypes)
  kOpenMode,  // BYTE: an open mode (kOpenModes)
  kOrigin,    // INT32 whose low 16 bits are a seek origin (kOrigins)
  kSelector,  // BYTE: 0 the doctored command line, any other the whole one (kSelectors)
  kRegister,  // INT32 carrying a 16-bit register
  kAddress,   // INT32: segment in the high half, offset in the low
  kKey,       // BYTE, a key's code
  kText,      // slice: INT16 count and that many bytes, a name or a line shown whole
  kData,      // slice whose bytes are data: only the first ones are shown
  kRest,      // the bytes to the end of the body
};

// ---- the words of the fields that take one of a few values

// A value and its word, as the log, a script and a recording write it.
struct Choice {
  const char* word;
  int value;
};

// SP.OPEN's type, with the letter that says it to fopen.
struct OpenTypeWord {
  const char* word;
  uint8_t value;
  char letter;
};
inline constexpr OpenTypeWord kFileTypes[] = {{"binary", kBinary, 'b'}, {"text", kText, 't'}};

// SP.OPEN's mode: its word is also its fopen mode, less the type's letter; what the
// open does to the file is what a recording needs to know of it.
struct OpenModeWord {
  const char* word;
  uint8_t value;
  bool reads;      // the run reads the file
  bool writes;     // the run writes it
  bool truncates;  // the file is made anew: the run never finds it as it was
  bool appends;    // the file is made when it is not there yet
};
inline constexpr OpenModeWord kOpenModes[] = {
    {"r", kRead, true, false, false, false},         {"w", kWrite, false, true, true, false},
    {"a", kAppend, false, true, false, true},        {"r+", kReadUpdate, true, true, false, false},
    {"w+", kWriteUpdate, true, true, true, false},   {"a+", kAppendUpdate, true, true, false, true},
};

inline constexpr Choice kOrigins[] = {{"start", kFromStart}, {"current", kFromCurrent}, {"end", kFromEnd}};
// The server takes any selector but 0 for the whole line; "whole" is 1.
inline constexpr Choice kSelectors[] = {{"doctored", 0}, {"whole", 1}};

// The row of an open type or mode, or nullptr for a value that has none.
constexpr const OpenTypeWord* FindOpenType(int value) {
  for (const OpenTypeWord& type : kFileTypes)
    if (type.value == value) return &type;
  return nullptr;
}
constexpr const OpenModeWord* FindOpenMode(int value) {
  for (const OpenModeWord& mode : kOpenModes)
    if (mode.value == value) return &mode;
  return nullptr;
}

// The word of a choice field's value, or nullptr when it has none; value is the
// field's value as the server takes it (an origin's low 16 bits, a selector's byte).
constexpr const char* ChoiceWord(FieldType type, int value) {
  switch (type) {
    case FieldType::kFileType: return FindOpenType(value) ? FindOpenType(value)->word : nullptr;
    case FieldType::kOpenMode: return FindOpenMode(value) ? FindOpenMode(value)->word : nullptr;
    case FieldType::kOrigin:
      for (const Choice& origin : kOrigins)
        if (origin.value == value) return origin.word;
      return nullptr;
    case FieldType::kSelector: return kSelectors[value == 0 ? 0 : 1].word;
    default: return nullptr;
  }
}

// What a field is besides its type.
enum class Role : uint8_t {
  kValue,
  kLengthOf,   // an INT16 that counts the bytes of the kRest field after it; a script gives those alone
  kFoundFile,  // the name of a host file the request takes as it was
  kMadeFile,   // the name of a host file the request makes
  kOpenedFile, // the name of a host file opened: found or made as the open's mode says
};

constexpr bool NamesHostFile(Role role) {
  return role == Role::kFoundFile || role == Role::kMadeFile || role == Role::kOpenedFile;
}

struct FieldDescription {
  const char* name;
  FieldType type;
  Role role = Role::kValue;
  int most = 0;           // the largest number, or the longest bytes, the server takes; 0: no limit
  bool may_omit = false;  // a script may leave it out: 0 or no bytes
};

// What result 129 means for the request.
enum class Failure : uint8_t {
  kRefused,  // the host refused or could not; the reply carries the host's error, when it was the host
  kNotSet,   // an indicator asked about is not set (end of file, error)
  kNoKey,    // no key is waiting
};

// Whether a run's reply comes again when the run is replayed.
enum class Repeats : uint8_t {
  kAlways,
  kNever,        // the clock, the memory peeked from the processor
  kWhenDoctored, // the command line: the whole one holds the server's own path
};

// The streams a request changes.
enum class Streams : uint8_t {
  kUses,
  kBinds,     // a reply's stream is new and bound to the name of the file it opened
  kReleases,  // the request's stream is let go, whatever the result
};

// What a request takes from the server's standard input when its stream is 0.
enum class Input : uint8_t {
  kNone,
  kKey,        // waits for a key
  kKeyIfAny,   // a key when one is waiting
  kBytes,      // bytes of a stream
  kLine,       // a line of a stream, without its line end
};

// What a DOS request does with PC memory.
enum class PcMemory : uint8_t {
  kNone,
  kWrites,     // a block into PC memory
  kReads,      // a block out of PC memory, which may hold the clock or the current directory
  kInterrupt,  // a software interrupt, whose functions take paths from PC memory and give the clock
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
  Repeats repeats = Repeats::kAlways;
  Streams streams = Streams::kUses;
  Input input = Input::kNone;
  PcMemory pc = PcMemory::kNone;
  uint8_t main = 0;  // the reply field a script's whole result stands for
};

inline constexpr std::span<const FieldDescription> kNoFields{};

// The field arrays of wire/requests.def, each named for the shape of the requests (or
// replies) it describes.
namespace request_fields {
using wire::kNoFields;
}  // namespace request_fields
namespace reply_fields {
using wire::kNoFields;
}  // namespace reply_fields

#define CN_VALUE(name, type) FieldDescription{name, FieldType::k##type},
#define CN_FIELD(name, type, role, most, may_omit) \
  FieldDescription{name, FieldType::k##type, Role::k##role, most, (may_omit) != 0},
#define CN_REQUEST_FIELDS(array, fields) \
  namespace request_fields {             \
  inline constexpr FieldDescription array[] = {fields};    \
  }
#define CN_REPLY_FIELDS(array, fields) \
  namespace reply_fields {             \
  inline constexpr FieldDescription array[] = {fields};  \
  }
#include "wire/requests.def"

// A row for each request of wire/requests.def, in its order.
#define CN_DESCRIPTION(tag, sub_tag, name, word, request, reply, failure, repeats, streams, input, pc, main, serving) \
  RequestDescription{tag, sub_tag, name, word, request_fields::request, reply_fields::reply, Failure::k##failure, \
                     Repeats::k##repeats, Streams::k##streams, Input::k##input, PcMemory::k##pc, main},
#define CN_REQUEST(Name, tag, name, word, c_request, c_call, request, reply, ...) \
  CN_DESCRIPTION(tag, kNoSubTag, name, word, request, reply, __VA_ARGS__)
#define CN_DOS_REQUEST(Name, sub_tag, name, word, c_request, c_call, request, reply, ...) \
  CN_DESCRIPTION(kTagDos, sub_tag, name, word, request, reply, __VA_ARGS__)
inline constexpr RequestDescription kRequestDescriptions[] = {
#include "wire/requests.def"
};
#undef CN_DESCRIPTION

// The width of a fixed field in the body; 0 for a slice or the rest.
constexpr int FixedWidth(FieldType type) {
  switch (type) {
    case FieldType::kByte:
    case FieldType::kFileType:
    case FieldType::kOpenMode:
    case FieldType::kSelector:
    case FieldType::kKey: return 1;
    case FieldType::kInt16: return 2;
    case FieldType::kText:
    case FieldType::kData:
    case FieldType::kRest: return 0;
    default: return 4;
  }
}

constexpr bool IsBytes(FieldType type) {
  return type == FieldType::kText || type == FieldType::kData || type == FieldType::kRest;
}

// Where a request's fields begin in its body.
constexpr int FirstFieldOffset(const RequestDescription& described) { return described.sub_tag == kNoSubTag ? 1 : 2; }

// The body offset of the named request field, or -1 when it has none of that name or
// a slice lies before it.
constexpr int FieldOffset(const RequestDescription& described, const char* name) {
  int offset = FirstFieldOffset(described);
  for (const FieldDescription& field : described.request) {
    if (std::string_view(field.name) == name) return offset;
    if (IsBytes(field.type)) return -1;
    offset += FixedWidth(field.type);
  }
  return -1;
}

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
