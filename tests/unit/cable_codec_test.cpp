// The cable's message encoder and decoder that the adapter, the corvanode library and
// the benchmark's reflector share.
#include <gtest/gtest.h>

#include <vector>

#include "wire/cable.h"

namespace {

namespace cable = wire::cable;
using Bytes = std::vector<uint8_t>;
using cable::Decoded;
using cable::Sender;

// Keeps the verdict and drops the decoded message, so the table of cases below compares judgements
// alone.
cable::Decoded Decode(Sender sender, const Bytes& bytes) {
  cable::Message message;
  return cable::DecodeMessage(sender, bytes, message);
}

TEST(CableCodec, JudgesEachHeaderAsSoonAsItIsWhole) {
  struct Case {
    const char* what;
    Sender sender;
    Bytes bytes;
    Decoded expected;
  };
  // The bytes of a case are the type, the payload length with its low byte first, then the
  // payload. {1, 0x01, 0x10} announces 1 + 16 * 256 = 4097 bytes, one over the limit, and must be
  // refused on the header alone; {1, 2, 0, 'a'} is allowed but has one of its two bytes, so it is
  // incomplete. LINES and ERROR each appear from both senders because the direction decides
  // whether they are valid.
  const Case cases[] = {
      {"no header yet", Sender::kCorvanode, {1, 1}, Decoded::kIncomplete},
      {"DATA waiting for its payload", Sender::kCorvanode, {1, 2, 0, 'a'}, Decoded::kIncomplete},
      {"DATA of one byte", Sender::kCorvanode, {1, 1, 0, 'a'}, Decoded::kMessage},
      {"empty DATA", Sender::kCorvanode, {1, 0, 0}, Decoded::kInvalid},
      {"DATA over 4096 bytes, before its payload came", Sender::kAdapter, {1, 0x01, 0x10}, Decoded::kInvalid},
      {"LINES from the adapter", Sender::kAdapter, {2, 1, 0, 3}, Decoded::kMessage},
      {"LINES from the corvanode side", Sender::kCorvanode, {2, 1, 0, 3}, Decoded::kInvalid},
      {"ERROR from the corvanode side", Sender::kCorvanode, {3, 1, 0, 1}, Decoded::kMessage},
      {"ERROR from the adapter", Sender::kAdapter, {3, 1, 0, 1}, Decoded::kInvalid},
      {"ERROR of two bytes", Sender::kCorvanode, {3, 2, 0, 1, 1}, Decoded::kInvalid},
      {"CREDIT of three bytes", Sender::kAdapter, {4, 3, 0, 1, 2, 3}, Decoded::kInvalid},
      {"type 0", Sender::kCorvanode, {0, 1, 0, 0}, Decoded::kInvalid},
      {"type 5", Sender::kAdapter, {5, 1, 0, 0}, Decoded::kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.sender, c.bytes), c.expected) << c.what;
}

TEST(CableCodec, DecodesWhatItEncodedOneMessageAtATime) {
  // Exactly the room the three messages take: the encoder gets a bare pointer and no size, so
  // another message here needs a larger buffer.
  Bytes stream(cable::kMaxMessage + cable::kCreditMessageSize + cable::kFlagMessageSize);
  Bytes data(cable::kMaxData);
  // The pattern repeats only after 256 bytes, so a payload shifted by a few bytes would not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  size_t end = cable::PutMessage(stream.data(), cable::kData, data);
  // Four different bytes, so any swap in the byte order shows.
  end += cable::PutCredit(&stream[end], 0xFEDCBA98u);
  const uint8_t lines = cable::kLineReset;
  end += cable::PutMessage(&stream[end], cable::kLines, std::span<const uint8_t>(&lines, 1));
  ASSERT_EQ(end, stream.size());
  // The credit goes least significant byte first.
  EXPECT_EQ(Bytes(stream.begin() + cable::kMaxMessage, stream.begin() + cable::kMaxMessage + 7),
            (Bytes{4, 4, 0, 0x98, 0xBA, 0xDC, 0xFE}));

  // Decoded as the adapter's, since LINES from the corvanode side is invalid. The decoder does not
  // advance the span; the test steps by message.size(), which counts the header too.
  std::span<const uint8_t> rest(stream);
  cable::Message message;
  ASSERT_EQ(cable::DecodeMessage(Sender::kAdapter, rest, message), Decoded::kMessage);
  EXPECT_EQ(message.type, cable::kData);
  EXPECT_EQ(Bytes(message.payload.begin(), message.payload.end()), data);
  EXPECT_EQ(message.size(), cable::kMaxMessage);
  rest = rest.subspan(message.size());
  ASSERT_EQ(cable::DecodeMessage(Sender::kAdapter, rest, message), Decoded::kMessage);
  EXPECT_EQ(message.type, cable::kCredit);
  EXPECT_EQ(cable::GetLe32(message.payload.data()), 0xFEDCBA98u);
  rest = rest.subspan(message.size());
  ASSERT_EQ(cable::DecodeMessage(Sender::kAdapter, rest, message), Decoded::kMessage);
  EXPECT_EQ(message.type, cable::kLines);
  EXPECT_EQ(message.payload.size(), 1u);
  EXPECT_EQ(message.payload[0], cable::kLineReset);
  // Nothing is left by now, and empty input counts as incomplete, not invalid.
  EXPECT_EQ(cable::DecodeMessage(Sender::kAdapter, rest.subspan(message.size()), message), Decoded::kIncomplete);
}

}  // namespace
