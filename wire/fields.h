// The fields of a request and of its reply by their names in the description, laid
// over a body. Two views share one rule for where a field lies:
//
//   FieldView        a description found at run time (the recorder's): names looked up
//                    as the request is read.
//   RequestFields    a request known when the code is built (a handler's): the name is
//   ReplyFields      a template argument, looked up by the compiler, and a misspelt one
//                    stops the build. A field with no slice before it has its offset
//                    fixed then; only a field behind a slice is placed at run time.
//
// A body is anything that reads Byte, Int16 and Int32 at a body offset and gives 0
// outside what it holds (a Slice at an offset for the slices a request carries); a
// reply is anything that writes Byte, Int16, Int32 and Slice at an offset and sets its
// Length. The views add no bounds of their own: the body's are the bounds.
//
// A field behind a slice lies at the slice's offset, plus 2, plus the slice's count as
// the body holds it, even a negative one or one that runs past the body: what lies
// there is what the body gives for that offset, 0 outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "wire/requests.h"

namespace wire {

// The offset of the field after one of type at offset.
template <typename Body>
constexpr int NextFieldOffset(FieldType type, const Body& body, int offset) {
  if (type == FieldType::kRest) return offset;  // the last field: nothing lies after it
  return IsBytes(type) ? offset + 2 + body.Int16(offset) : offset + FixedWidth(type);
}

// The index of the named field among fields, or -1.
constexpr int FieldIndex(std::span<const FieldDescription> fields, std::string_view name) {
  for (size_t k = 0; k < fields.size(); ++k)
    if (fields[k].name == name) return static_cast<int>(k);
  return -1;
}

// A request's fields by name, its description found at run time.
template <typename Body>
struct FieldView {
  const RequestDescription& described;
  const Body& body;

  // The offset of the named field, past the slices before it; -1 when there is none.
  constexpr int At(std::string_view name) const {
    const int index = FieldIndex(described.request, name);
    if (index < 0) return -1;
    int offset = FirstFieldOffset(described);
    for (int k = 0; k < index; ++k) offset = NextFieldOffset(described.request[k].type, body, offset);
    return offset;
  }
  constexpr uint8_t Byte(std::string_view name) const { return body.Byte(At(name)); }
  constexpr int16_t Int16(std::string_view name) const { return body.Int16(At(name)); }
  constexpr int32_t Int32(std::string_view name) const { return body.Int32(At(name)); }
  // A register's 16 bits; the upper half of its INT32 does not count.
  constexpr uint16_t Register(std::string_view name) const { return static_cast<uint16_t>(Int32(name)); }
  // A PC memory address as a linear one: segment * 16 + offset, not wrapped.
  constexpr long Linear(std::string_view name) const {
    const uint32_t address = static_cast<uint32_t>(Int32(name));
    return static_cast<long>(address >> 16) * 16 + (address & 0xFFFF);
  }
};

// ---- Fields known when the code is built

// A field's name as a template argument: Get<"count">.
template <size_t N>
struct FieldName {
  char text[N];
  constexpr FieldName(const char (&name)[N]) {
    for (size_t k = 0; k < N; ++k) text[k] = name[k];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace fields_detail {

constexpr const RequestDescription& Described(uint8_t tag, uint8_t sub_tag) {
  const int index = DescriptionIndex(tag, sub_tag);
  if (index < 0 || (tag == kTagDos) != (sub_tag != kNoSubTag)) throw "no request has this tag and sub-tag";
  return kRequestDescriptions[index];
}

// Where a field lies: its index, and its offset when no slice lies before it (-1
// when one does).
struct Place {
  int index;
  int offset;
  FieldType type;
};

constexpr Place Find(std::span<const FieldDescription> fields, int first_offset, std::string_view name) {
  const int index = FieldIndex(fields, name);
  if (index < 0) throw "the request or its reply has no field of this name";
  int offset = first_offset;
  for (int k = 0; k < index && offset >= 0; ++k)
    offset = IsBytes(fields[k].type) ? -1 : offset + FixedWidth(fields[k].type);
  return {index, offset, fields[index].type};
}

// The integer a fixed field is on the wire.
template <FieldType kType>
using Integer = std::conditional_t<FixedWidth(kType) == 1, uint8_t,
                                   std::conditional_t<FixedWidth(kType) == 2, int16_t, int32_t>>;

}  // namespace fields_detail

// The fields of the request of tag (and sub-tag, for the DOS extension) over body.
template <uint8_t kTag, uint8_t kSubTag, typename Body>
class RequestFields {
 public:
  static constexpr const RequestDescription& kDescribed = fields_detail::Described(kTag, kSubTag);

  constexpr explicit RequestFields(const Body& body) : body_(body) {}

  // The field's body offset.
  template <FieldName kName>
  constexpr int Offset() const {
    constexpr fields_detail::Place place = Find(kName.view());
    if constexpr (place.offset >= 0) {
      return place.offset;
    } else {
      constexpr int first_slice = FirstSlice();
      constexpr int slice_offset = Find(kDescribed.request[first_slice].name).offset;
      int offset = slice_offset;
      for (int k = first_slice; k < place.index; ++k) offset = NextFieldOffset(kDescribed.request[k].type, body_, offset);
      return offset;
    }
  }

  // A number as the wire has it (a BYTE, an INT16 or an INT32), or a slice.
  template <FieldName kName>
  constexpr auto Get() const {
    constexpr FieldType type = Find(kName.view()).type;
    static_assert(type != FieldType::kRest, "the rest of the body is read from its Offset");
    const int offset = Offset<kName>();
    if constexpr (IsBytes(type)) {
      return body_.Slice(offset);
    } else if constexpr (FixedWidth(type) == 1) {
      return body_.Byte(offset);
    } else if constexpr (FixedWidth(type) == 2) {
      return body_.Int16(offset);
    } else {
      return body_.Int32(offset);
    }
  }

 private:
  static constexpr fields_detail::Place Find(std::string_view name) {
    return fields_detail::Find(kDescribed.request, FirstFieldOffset(kDescribed), name);
  }
  static constexpr int FirstSlice() {
    for (size_t k = 0; k < kDescribed.request.size(); ++k)
      if (IsBytes(kDescribed.request[k].type)) return static_cast<int>(k);
    return -1;
  }

  const Body& body_;
};

// The fields of the reply to the request of tag (and sub-tag), after its result byte.
// Each field written moves the reply's length to where it ends, so that the length is
// where the last field ends.
template <uint8_t kTag, uint8_t kSubTag, typename Reply>
class ReplyFields {
 public:
  static constexpr const RequestDescription& kDescribed = fields_detail::Described(kTag, kSubTag);

  constexpr explicit ReplyFields(Reply& reply) : reply_(reply) {}

  // The most bytes the named slice carries in one reply: a body's length less the
  // fields before it and its count.
  template <FieldName kName>
  static constexpr int Room() {
    constexpr fields_detail::Place place = Find(kName.view());
    static_assert(IsBytes(place.type), "only a slice has room");
    return kMaxBodyLength - place.offset - 2;
  }

  // A number field: value is cut to the field's width.
  template <FieldName kName>
  void Put(int32_t value) {
    constexpr fields_detail::Place place = Find(kName.view());
    static_assert(!IsBytes(place.type), "a slice is put with its bytes and their count");
    using Integer = fields_detail::Integer<place.type>;
    if constexpr (FixedWidth(place.type) == 1) {
      reply_.Byte(place.offset, static_cast<Integer>(value));
    } else if constexpr (FixedWidth(place.type) == 2) {
      reply_.Int16(place.offset, static_cast<Integer>(value));
    } else {
      reply_.Int32(place.offset, value);
    }
    Ends(place.offset + FixedWidth(place.type));
  }

  // A slice: the count, then the bytes, as many as fit the reply. A count that does
  // not fit keeps its length, which the reply's sender refuses.
  template <FieldName kName>
  void Put(const void* data, int count) {
    constexpr fields_detail::Place place = Find(kName.view());
    static_assert(IsBytes(place.type), "a number is put alone");
    reply_.Slice(place.offset, data, count);
    Ends(place.offset + 2 + count);
  }

 private:
  // Every reply field has its offset fixed: the only slice of a reply is its last field.
  static constexpr fields_detail::Place Find(std::string_view name) {
    const fields_detail::Place place = fields_detail::Find(kDescribed.reply, 1, name);
    if (place.offset < 0) throw "a reply field lies behind a slice";
    return place;
  }
  void Ends(int end) {
    if (end > end_) end_ = end;
    reply_.Length(end_);
  }

  Reply& reply_;
  int end_ = 1;  // the result byte
};

// The views for a handler: FieldsOf<kTagSeek>(request), ReplyFieldsOf<kTagTell>(reply);
// a DOS request names its sub-tag after the tag.
template <uint8_t kTag, uint8_t kSubTag = kNoSubTag, typename Body>
constexpr RequestFields<kTag, kSubTag, Body> FieldsOf(const Body& body) {
  return RequestFields<kTag, kSubTag, Body>(body);
}
template <uint8_t kTag, uint8_t kSubTag = kNoSubTag, typename Reply>
constexpr ReplyFields<kTag, kSubTag, Reply> ReplyFieldsOf(Reply& reply) {
  return ReplyFields<kTag, kSubTag, Reply>(reply);
}

// Whether two requests lay out their request fields, and their reply fields, alike:
// the requests that share a handler.
constexpr bool SameLayout(std::span<const FieldDescription> a, std::span<const FieldDescription> b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::string_view(a[k].name) != b[k].name || a[k].type != b[k].type) return false;
  return true;
}
constexpr bool SameLayout(uint8_t tag, uint8_t other_tag) {
  const RequestDescription& one = kRequestDescriptions[DescriptionIndex(tag, kNoSubTag)];
  const RequestDescription& other = kRequestDescriptions[DescriptionIndex(other_tag, kNoSubTag)];
  return SameLayout(one.request, other.request) && SameLayout(one.reply, other.reply);
}

}  // namespace wire
