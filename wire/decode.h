// Requests and replies in words, by their descriptions in wire/requests.h:
//
//   SP.OPEN("data/in.txt", text, "r")     ok stream 5
//   SP.READ(5, 1019)                      ok 312 bytes "first line\nsecond line\nthird li"...
//
// Everything is written into a Line of fixed size; what does not fit is cut, and the
// line then ends in "[cut]", so no request can make a line longer than kLineCapacity.
// A log may show each stream's name beside its number (StreamNames) and more or
// fewer bytes of data (DecodeOptions).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "wire/requests.h"

namespace wire {

// Data is shown up to this many bytes, then "..." and the full length beside it.
inline constexpr int kDataShown = 32;
// Two names of a whole body each, every byte as its longest escape, fit with room.
inline constexpr int kLineCapacity = 16384;

class Line {
 public:
  void Append(std::string_view text) {
    for (char c : text) Put(c);
  }
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[256];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (length > 0) Append(std::string_view(piece, length < static_cast<int>(sizeof piece) ? length : sizeof piece - 1));
  }
  // The bytes (in double quotes), with C escapes for the quote, the backslash and every
  // byte that is not printable ASCII.
  void Quoted(const uint8_t* data, int length) {
    Put('"');
    for (int i = 0; i < length; ++i) Escaped(data[i]);
    Put('"');
  }
  // Text of the log's own, not from the link: only what would break the line is escaped.
  void Controls(const uint8_t* data, int length) {
    for (int i = 0; i < length; ++i) {
      if (data[i] < 0x20 || data[i] == 0x7F) Escaped(data[i]);
      else Put(static_cast<char>(data[i]));
    }
  }
  // A number in decimal, as "%lld" writes it, without printf's cost: a log line has
  // several, and the log is on the serving path.
  void Decimal(long long value) {
    char digits[24];
    int count = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Put('-');
    while (count > 0) Put(digits[--count]);
  }
  // Microseconds as seconds with six decimals, "%.6f" of value / 1e6.
  void Microseconds(long long value) {
    if (value < 0) {
      Put('-');
      value = -value;
    }
    Decimal(value / 1000000);
    Put('.');
    long long fraction = value % 1000000;
    for (long long unit = 100000; unit > 0; unit /= 10) Put(static_cast<char>('0' + fraction / unit % 10));
  }
  void Clear() { length_ = 0; cut_ = false; }
  // The text, ending in "[cut]" when something did not fit.
  std::string_view view() {
    if (cut_) {
      constexpr std::string_view kCut = "[cut]";
      length_ = kLineCapacity - kCut.size();
      for (char c : kCut) text_[length_++] = c;
    }
    return {text_, static_cast<size_t>(length_)};
  }

 private:
  void Put(char c) {
    if (length_ < kLineCapacity) text_[length_++] = c;
    else cut_ = true;
  }
  void Escaped(uint8_t byte) {
    switch (byte) {
      case '"': Append("\\\""); return;
      case '\\': Append("\\\\"); return;
      case '\n': Append("\\n"); return;
      case '\r': Append("\\r"); return;
      case '\t': Append("\\t"); return;
      case '\0': Append("\\0"); return;
      default: break;
    }
    if (byte >= 0x20 && byte < 0x7F) Put(static_cast<char>(byte));
    else Format("\\x%02x", byte);
  }

  char text_[kLineCapacity];
  int length_ = 0;
  bool cut_ = false;
};

// The names a log shows beside stream numbers: the standard streams by theirs, and a
// stream SP.OPEN gave by the name it was opened under, until its SP.CLOSE. The table
// is kept from the requests and replies the log sees, never from the server's state.
// Stream numbers equal modulo kSlots share a slot, so that the lowest free numbers
// SP.OPEN hands out all fit and a later open of a far number takes its slot over
// (the number it pushed out is then shown alone).
class StreamNames {
 public:
  static constexpr int kSlots = 256;

  // " stdout", " \"data/in.txt\"", or nothing for a stream the table does not know.
  void Show(Line& line, uint16_t stream) const {
    static constexpr const char* kStandard[] = {"stdin", "stdout", "stderr"};
    if (stream < 3) {
      line.Append(" ");
      line.Append(kStandard[stream]);
      return;
    }
    const Slot& slot = slots_[stream % kSlots];
    if (!slot.used || slot.stream != stream) return;
    line.Append(" ");
    line.Quoted(slot.name, slot.length);
  }

  // After a request and its reply: an open that went through names its stream, and a
  // close forgets it, whatever its result (the server lets the stream go either way).
  void Learn(const uint8_t* request, int request_length, const uint8_t* reply, int reply_length) {
    if (request_length < 5) return;
    const int stream = request[1] | request[2] << 8;
    const RequestDescription* described = FindDescription(request[0], request[1]);
    if (described == nullptr) return;
    if (described->streams == Streams::kReleases && stream >= 3) {
      Slot& slot = slots_[stream % kSlots];
      if (slot.stream == stream) slot.used = false;
      return;
    }
    if (described->streams != Streams::kBinds || reply_length < 5 || reply[0] != kResultSuccess) return;
    const int length = static_cast<int16_t>(request[1] | request[2] << 8);
    if (length < 0 || 3 + length > request_length) return;
    const uint16_t opened = static_cast<uint16_t>(reply[1] | reply[2] << 8);
    if (opened < 3) return;
    Slot& slot = slots_[opened % kSlots];
    slot.used = true;
    slot.stream = opened;
    slot.length = length;
    for (int k = 0; k < length; ++k) slot.name[k] = request[3 + k];
  }

  void Clear() {
    for (Slot& slot : slots_) slot.used = false;
  }

 private:
  struct Slot {
    bool used = false;
    uint16_t stream = 0;
    int length = 0;
    uint8_t name[kMaxBodyLength];
  };
  Slot slots_[kSlots];
};

// How much a log shows: the bytes of data before "...", and the streams' names.
struct DecodeOptions {
  int data_shown = kDataShown;
  const StreamNames* names = nullptr;
};

namespace decode_detail {

// A body as the server reads it: bytes at or past its length read as 0.
struct Body {
  const uint8_t* bytes;
  int length;

  uint8_t Byte(int offset) const { return offset >= 0 && offset < length ? bytes[offset] : 0; }
  int16_t Int16(int offset) const { return static_cast<int16_t>(Byte(offset) | Byte(offset + 1) << 8); }
  int32_t Int32(int offset) const {
    return static_cast<int32_t>(static_cast<uint32_t>(Byte(offset)) | static_cast<uint32_t>(Byte(offset + 1)) << 8 |
                                static_cast<uint32_t>(Byte(offset + 2)) << 16 |
                                static_cast<uint32_t>(Byte(offset + 3)) << 24);
  }
};

// A choice field's word, or its number when it has none; a mode in quotes, as fopen takes it.
inline void Word(Line& line, FieldType type, int value) {
  const char* word = ChoiceWord(type, value);
  if (word == nullptr) return line.Decimal(value);
  if (type == FieldType::kOpenMode) line.Append("\"");
  line.Append(word);
  if (type == FieldType::kOpenMode) line.Append("\"");
}

inline void Bytes(Line& line, FieldType type, const uint8_t* data, int length, int shown = kDataShown) {
  if (type == FieldType::kText) return line.Quoted(data, length);
  line.Format("%d bytes ", length);
  line.Quoted(data, length < shown ? length : shown);
  if (length > shown) line.Append("...");
}

inline void Fixed(Line& line, FieldType type, const Body& body, int offset, const StreamNames* names = nullptr) {
  switch (type) {
    case FieldType::kByte: return line.Decimal(body.Byte(offset));
    case FieldType::kInt16: return line.Decimal(body.Int16(offset));
    case FieldType::kInt32: return line.Decimal(body.Int32(offset));
    case FieldType::kStream: {
      const uint16_t stream = static_cast<uint16_t>(body.Int32(offset));
      line.Decimal(stream);
      if (names != nullptr) names->Show(line, stream);
      return;
    }
    case FieldType::kFileType:
    case FieldType::kOpenMode:
    case FieldType::kSelector: return Word(line, type, body.Byte(offset));
    case FieldType::kOrigin: return Word(line, type, static_cast<uint16_t>(body.Int32(offset)));
    case FieldType::kRegister: return line.Format("0x%04x", static_cast<uint16_t>(body.Int32(offset)));
    case FieldType::kAddress: {
      uint32_t address = static_cast<uint32_t>(body.Int32(offset));
      return line.Format("%04x:%04x", address >> 16, address & 0xFFFF);
    }
    case FieldType::kKey: {
      uint8_t key = body.Byte(offset);
      line.Format("%d", key);
      if (key >= 0x20 && key < 0x7F) line.Format(" '%c'", key);
      return;
    }
    default: return;
  }
}

// kPart: a request of which only the first bytes came, shown as far as they go.
enum class Side { kRequest, kReply, kPart };

// The fields from offset on: a request's as arguments (registers named), a reply's
// each after a blank with its name (data by its length). Fixed fields past the body read as 0, as the server reads
// them; a slice whose count does not fit the body ends the decoding there.
inline void Fields(Line& line, std::span<const FieldDescription> fields, const Body& body, int offset, Side side,
                   const DecodeOptions& options = {}) {
  const bool reply = side == Side::kReply;
  const char* separator = reply ? " " : ", ";
  bool first = !reply;
  for (const FieldDescription& field : fields) {
    // A reply's fields are shown only as far as the reply carries them.
    int width = field.type == FieldType::kRest ? 0 : IsBytes(field.type) ? 2 : FixedWidth(field.type);
    const bool fits = offset + width <= body.length;
    if (reply && !fits) return;
    if (!first) line.Append(separator);
    first = false;
    if (side == Side::kPart && (!fits || (IsBytes(field.type) && field.type != FieldType::kRest &&
                                          offset + 2 + body.Int16(offset) > body.length))) {
      line.Append("...");
      return;
    }
    bool named = reply ? field.type != FieldType::kData : field.type == FieldType::kRegister;
    if (named) {
      line.Append(field.name);
      line.Append(reply ? " " : "=");
    }
    if (field.type == FieldType::kRest) {
      int length = body.length > offset ? body.length - offset : 0;
      Bytes(line, field.type, body.bytes + offset, length, options.data_shown);
      offset += length;
    } else if (IsBytes(field.type)) {
      int16_t length = body.Int16(offset);
      if (length < 0 || offset + 2 + length > body.length) {
        line.Format("<count %d past the end>", length);
        return;
      }
      Bytes(line, field.type, body.bytes + offset + 2, length, options.data_shown);
      offset += 2 + length;
    } else {
      Fixed(line, field.type, body, offset, options.names);
      offset += width;
    }
  }
}

}  // namespace decode_detail

// The row of the request in this body, or nullptr when its tag (or DOS sub-tag) has none.
inline const RequestDescription* DescriptionOf(const uint8_t* body, int length) {
  if (length < 1) return nullptr;
  return FindDescription(body[0], length > 1 ? body[1] : 0);
}

// The request as NAME(arguments), or "UNKNOWN(tag N)" and "SP.DOS(sub-tag N)"; whole
// false for a request of which only these bytes came, its fields shown as far as they
// go and "..." for the rest.
inline void DecodeRequest(Line& line, const uint8_t* body, int length, bool whole = true,
                          const DecodeOptions& options = {}) {
  const decode_detail::Body request{body, length};
  const RequestDescription* described = DescriptionOf(body, length);
  if (described == nullptr) {
    if (request.Byte(0) == kTagDos) line.Format("SP.DOS(sub-tag %d)", request.Byte(1));
    else line.Format("UNKNOWN(tag %d)", request.Byte(0));
    return;
  }
  line.Append(described->name);
  line.Append("(");
  decode_detail::Fields(line, described->request, request, described->sub_tag == kNoSubTag ? 1 : 2,
                        whole ? decode_detail::Side::kRequest : decode_detail::Side::kPart, options);
  line.Append(")");
}

// The reply's result in words and its fields; a refusal's reason, when the host gave
// one, in parentheses after it. described is the request's row (nullptr for an unknown one).
inline void DecodeReply(Line& line, const RequestDescription* described, const uint8_t* body, int length, const char* reason,
                        const DecodeOptions& options = {}) {
  const decode_detail::Body reply{body, length};
  uint8_t result = reply.Byte(0);
  if (result == kResultUnknown) return line.Append("unknown request");
  if (described == nullptr) return line.Format("result %d", result);
  if (result == kResultSuccess) {
    line.Append("ok");
  } else if (result != kResultFailure) {
    line.Format("result %d", result);
  } else if (described->failure == Failure::kNotSet) {
    line.Append("not set");
  } else if (described->failure == Failure::kNoKey) {
    line.Append("no key");
  } else {
    line.Append("refused");
    if (reason != nullptr) {
      line.Append(" (");
      line.Append(reason);
      line.Append(")");
    }
  }
  decode_detail::Fields(line, described->reply, reply, 1, decode_detail::Side::kReply, options);
}

}  // namespace wire
