// Requests and replies in words: the cases the log's table through the real binary
// cannot reach, because the server never sends such replies or the link never
// delivers such requests whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Request(const Bytes& body) {
  static wire::Line line;
  line.Clear();
  wire::DecodeRequest(line, body.data(), static_cast<int>(body.size()));
  return std::string(line.view());
}

std::string Reply(const Bytes& request, const Bytes& reply, const char* reason = nullptr) {
  static wire::Line line;
  line.Clear();
  wire::DecodeReply(line, wire::DescriptionOf(request.data(), static_cast<int>(request.size())), reply.data(),
                    static_cast<int>(reply.size()), reason);
  return std::string(line.view());
}

TEST(DecodeRequest, FieldsByType) {
  struct Case {
    Bytes body;
    const char* words;
  };
  const Case cases[] = {
      // Bytes past the body read as 0, as the server reads them.
      {{wire::kTagRead, 5, 0, 0, 0}, "SP.READ(5, 0)"},
      // A stream is its low 16 bits; an origin or a mode without a word is its number.
      {{wire::kTagSeek, 7, 0, 1, 0, 0xFE, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0}, "SP.SEEK(7, -2, 9)"},
      {{wire::kTagOpen, 1, 0, 'x', 7, 4}, "SP.OPEN(\"x\", 7, \"r+\")"},
      // A count that runs past the body, or is negative, ends the decoding there.
      {{wire::kTagOpen, 9, 0, 'x', 2, 1}, "SP.OPEN(<count 9 past the end>)"},
      {{wire::kTagRemove, 0xFF, 0xFF, 0, 0, 0}, "SP.REMOVE(<count -1 past the end>)"},
      {{wire::kTagRename, 1, 0, 'a', 1, 0, 'b'}, "SP.RENAME(\"a\", \"b\")"},
      {{wire::kTagCommand, 0, 0, 0, 0, 0}, "SP.COMMAND(doctored)"},
      {{wire::kTagDos, wire::kDosSendBlock, 0x10, 0, 0x00, 0xB8, 2, 0, 'h', 'i'}, "DOS.SENDBLOCK(b800:0010, 2, 2 bytes \"hi\")"},
      {{wire::kTagDos, 77, 0, 0, 0, 0}, "SP.DOS(sub-tag 77)"},
      {{200, 0, 0, 0, 0, 0}, "UNKNOWN(tag 200)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Request(c.body), c.words);
}

TEST(DecodeReply, ResultsAndFields) {
  const Bytes kOpen = {wire::kTagOpen, 1, 0, 'x', 1, 1};
  const Bytes kKey = {wire::kTagGetKey, 0, 0, 0, 0, 0};
  EXPECT_EQ(Reply(kOpen, {0, 5, 0, 0, 0}), "ok stream 5");
  EXPECT_EQ(Reply(kOpen, {129}, "Permission denied"), "refused (Permission denied)");
  EXPECT_EQ(Reply(kOpen, {129}), "refused");
  EXPECT_EQ(Reply(kOpen, {7}), "result 7");
  // A reply shorter than its fields shows what it carries.
  EXPECT_EQ(Reply(kOpen, {0, 5, 0}), "ok");
  EXPECT_EQ(Reply(kKey, {0, 'A'}), "ok key 65 'A'");
  EXPECT_EQ(Reply(kKey, {0, 0}), "ok key 0");
  EXPECT_EQ(Reply({250, 0, 0, 0, 0, 0}, {1}), "unknown request");
}

TEST(DecodeLine, EscapesAndCuts) {
  Bytes write = {wire::kTagWrite, 1, 0, 0, 0, 40, 0};
  const std::string kData = "\"\\\n\r\t\x01\xff" + std::string(33, 'a');
  write.insert(write.end(), kData.begin(), kData.end());
  EXPECT_EQ(Request(write), "SP.WRITE(1, 40 bytes \"\\\"\\\\\\n\\r\\t\\x01\\xff" + std::string(25, 'a') + "\"...)");

  // Two names of a whole body of bytes that escape longest still fit one line.
  Bytes rename = {wire::kTagRename, 0xF9, 0x01};
  rename.resize(3 + 505, 0x80);
  rename.push_back(0xF9);
  rename.push_back(0x01);
  rename.resize(rename.size() + 505, 0x80);
  std::string both = Request(rename);
  EXPECT_EQ(both.size(), std::string("SP.RENAME(\"\", \"\")").size() + 2 * 505 * 4);

  // What does not fit is cut, and the line says so.
  wire::Line line;
  for (int i = 0; i < wire::kLineCapacity; ++i) line.Append("ab");
  std::string_view cut = line.view();
  EXPECT_EQ(cut.size(), static_cast<size_t>(wire::kLineCapacity));
  EXPECT_TRUE(cut.ends_with("ab[cut]") || cut.ends_with("ba[cut]"));
}

}  // namespace
