#include "wire/fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "protocol/packet.h"
#include "tests/support/packet_buffer.h"
#include "wire/decode.h"

namespace {

using wire::decode_detail::Body;

void LayRequest(std::initializer_list<uint8_t> body) { support::LayRequest({body.begin(), body.size()}); }

int ReplyLengthWord() { return support::Packet()[0] | support::Packet()[1] << 8; }

// A field behind a slice lies at the slice's count past it, whatever the count: the
// handler (RequestFields over the request) and the recorder (FieldView over the
// description found at run time) place it alike, and what lies outside the request
// reads as 0.
TEST(Fields, BehindASliceTheCountAsReceivedPlacesTheField) {
  struct Case {
    const char* what;
    std::initializer_list<uint8_t> body;
    int type_offset;
    uint8_t type, mode;
  };
  const Case cases[] = {
      {"a name of 3", {wire::kTagOpen, 3, 0, 'a', '.', 'b', wire::kText, wire::kAppend}, 6, wire::kText, wire::kAppend},
      {"an empty name", {wire::kTagOpen, 0, 0, wire::kBinary, wire::kRead, 0}, 3, wire::kBinary, wire::kRead},
      // The count's own high byte is where a count of -1 puts the type.
      {"a negative count", {wire::kTagOpen, 0xFF, 0xFF, 7, 8, 9}, 2, 0xFF, 7},
      {"a count past the request", {wire::kTagOpen, 200, 0, 7, 8, 9}, 203, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayRequest(c.body);
    const Request request(support::TestSession(), 0);
    const auto fields = wire::FieldsOf<wire::kTagOpen>(request);
    EXPECT_EQ(fields.Offset<"name">(), 1);
    EXPECT_EQ(fields.Offset<"type">(), c.type_offset);
    EXPECT_EQ(fields.Offset<"mode">(), c.type_offset + 1);
    EXPECT_EQ(fields.Get<"type">(), c.type);
    EXPECT_EQ(fields.Get<"mode">(), c.mode);

    const Body body{support::Packet() + 2, support::TestSession().RequestLength};
    const wire::FieldView<Body> view{*wire::FindDescription(wire::kTagOpen, wire::kNoSubTag), body};
    EXPECT_EQ(view.At("type"), c.type_offset);
    EXPECT_EQ(view.Byte("mode"), c.mode);
    EXPECT_EQ(view.At("no such field"), -1);
  }
}

TEST(Fields, TheSecondSliceOfARenameFollowsTheFirst) {
  LayRequest({wire::kTagRename, 2, 0, 'a', 'b', 3, 0, 'x', 'y', 'z'});
  const Request request(support::TestSession(), 0);
  const Slice renamed = wire::FieldsOf<wire::kTagRename>(request).Get<"new name">();
  ASSERT_TRUE(renamed.valid);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(renamed.data), renamed.length), "xyz");
}

TEST(Fields, DosFieldsStartAfterTheSubTag) {
  LayRequest({wire::kTagDos, wire::kDosPortWrite, 0x78, 0x03, 0x5A, 0});
  const Request request(support::TestSession(), 0);
  const auto fields = wire::FieldsOf<wire::kTagDos, wire::kDosPortWrite>(request);
  EXPECT_EQ(fields.Get<"port">(), 0x378);
  EXPECT_EQ(fields.Get<"value">(), 0x5A);
}

// The reply's length is where the furthest field written ends, in whatever order the
// fields were written; a slice too long for one reply keeps its count and its length,
// which the sender refuses, while its bytes stop at the buffer.
TEST(Fields, AReplysLengthIsWhereItsLastFieldEnds) {
  LayRequest({wire::kTagTime, 0, 0, 0, 0, 0});
  Reply reply(support::TestSession());
  reply.Result(kResultSuccess);
  auto time = wire::ReplyFieldsOf<wire::kTagTime>(reply);
  time.Put<"utc">(0x01020304);
  time.Put<"local">(-1);
  EXPECT_EQ(ReplyLengthWord(), 9);
  EXPECT_EQ(support::Packet()[2 + 5], 0x04);
  EXPECT_EQ(support::Packet()[2 + 4], 0xFF);

  reply.Result(kResultSuccess);
  auto error = wire::ReplyFieldsOf<wire::kTagError>(reply);
  error.Put<"errno">(2);
  error.Put<"message">("gone", 4);
  EXPECT_EQ(ReplyLengthWord(), 1 + 4 + 2 + 4);
  EXPECT_EQ(std::memcmp(support::Packet() + 2 + 7, "gone", 4), 0);
  static_assert(decltype(error)::Room<"message">() == kMaxBodyLength - 1 - 4 - 2);

  static uint8_t block[2000];
  std::memset(block, 0x55, sizeof block);
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagDos, wire::kDosReceiveBlock>(reply).Put<"data">(block, 2000);
  EXPECT_EQ(ReplyLengthWord(), 2003);
  EXPECT_EQ(support::Packet()[2 + kMaxBodyLength - 1], 0x55);
}

}  // namespace
