#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/packet_buffer.h"

namespace {

// The bytes are written out here, not built: these tests check the readers' byte order.
void LayRequest(std::initializer_list<uint8_t> body) { support::LayRequest({body.begin(), body.size()}); }

TEST(PacketFields, ReadLittleEndianAndZeroPastTheRequest) {
  LayRequest({10, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0x7F});
  const Request request(support::TestSession(), 0);
  EXPECT_EQ(request.Byte(0), 10);
  EXPECT_EQ(request.Int16(1), 0x1234);
  EXPECT_EQ(request.Int16(3), -2);
  EXPECT_EQ(request.Int32(3), static_cast<int32_t>(0x7FFFFFFE));
  // Bytes 7 on were never received: they read as 0, not as what the buffer held.
  EXPECT_EQ(request.Byte(7), 0);
  EXPECT_EQ(request.Int32(5), 0x7FFF);
  EXPECT_EQ(request.Byte(-1), 0);
  EXPECT_EQ(request.Byte(5000), 0);
}

TEST(PacketFields, SliceValidOnlyInsideTheRequest) {
  struct Case {
    std::initializer_list<uint8_t> body;
    bool valid;
    int16_t length;
  };
  const Case cases[] = {
      {{32, 3, 0, 'a', 'b', 'c'}, true, 3},
      {{32, 0, 0, 0, 0, 0}, true, 0},
      {{32, 4, 0, 'a', 'b', 'c'}, false, 4},      // runs past the request
      {{32, 0xFF, 0xFF, 'a', 'b', 'c'}, false, -1},  // negative
      {{32, 0xFF, 0x7F, 'a', 'b', 'c'}, false, 32767},
  };
  for (const Case& c : cases) {
    LayRequest(c.body);
    Slice s = Request(support::TestSession(), 0).Slice(1);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.length, c.length);
    if (s.valid) {
      EXPECT_EQ(s.data, support::Packet() + 5);
    }
  }
}

TEST(PacketFields, WritesStopAtTheBufferAndLengthsNeverWrap) {
  LayRequest({0});
  Reply reply(support::TestSession());
  reply.Int32(1, -2);
  EXPECT_EQ(support::Packet()[3], 0xFE);
  EXPECT_EQ(support::Packet()[6], 0xFF);
  uint8_t big[2000];
  std::memset(big, 0x55, sizeof big);
  support::Packet()[1023] = 0;
  reply.Slice(1, big, sizeof big);  // no write past the buffer
  EXPECT_EQ(support::Packet()[1023], 0x55);
  reply.Length(3 + 65535);
  EXPECT_EQ(support::Packet()[0], 0xFF);
  EXPECT_EQ(support::Packet()[1], 0xFF);
  reply.Result(kResultFailure);
  EXPECT_EQ(support::Packet()[0], 1);
  EXPECT_EQ(support::Packet()[1], 0);
  EXPECT_EQ(support::Packet()[2], 129);
}

}  // namespace
