#include "link/link.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "adapters/open.h"
#include "adapters/ports.h"
#include "os/console.h"
#include "pc/ticks.h"
#include "tests/support/helpers.h"
#include "tests/support/memory_stream.h"

namespace {

// A clock that moves only when the driver waits, by `step` ticks a wait.
uint32_t fake_now = 0;
uint32_t TickNow() { return fake_now; }

// An adapter card on the bench: bytes arrive at given ticks, the output side takes
// a byte only at ticks where it is ready, and every register access is recorded.
class BenchCard : public platform::Adapter {
 public:
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  std::deque<std::pair<uint32_t, uint8_t>> arriving;  // (tick, byte)
  std::vector<uint8_t> sent;
  std::deque<uint32_t> output_ready_at;  // each entry lets one byte go at or after that tick
  bool error_raised = false;
  uint32_t step = 1;
  int waits = 0;

  uint8_t Read(uint16_t offset) override {
    switch (offset) {
      case platform::kInputStatus: return !arriving.empty() && arriving.front().first <= fake_now;
      case platform::kInputData: {
        uint8_t byte = arriving.front().second;
        arriving.pop_front();
        return byte;
      }
      case platform::kOutputStatus: return !output_ready_at.empty() && output_ready_at.front() <= fake_now;
      case platform::kResetError: return error_raised ? 0xFE : 0xFF;
      default: return 0xFF;
    }
  }
  void Write(uint16_t offset, uint8_t value) override {
    if (offset == platform::kOutputData) {
      sent.push_back(value);
      output_ready_at.pop_front();
      return;
    }
    writes.emplace_back(offset, value);
  }
  void Wait(int) override {
    ++waits;
    ASSERT_LT(waits, 100000) << "the transfer never ended";
    fake_now += step;
  }
};

BenchCard* card = nullptr;
std::unique_ptr<platform::Adapter> MakeBenchCard(const wire::LinkName& link, std::string& reason) {
  if (link.endpoint == "unix:/missing") {
    reason = "connect unix:/missing: No such file or directory";
    return nullptr;
  }
  auto adapter = std::make_unique<BenchCard>();
  card = adapter.get();
  return adapter;
}

class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetAdapterFactory(MakeBenchCard);
    platform::SetTickSource(TickNow);
    fake_now = 1000;
  }
  void TearDown() override {
    // Closes whatever the test left open, since a link still open would make the next test's
    // OpenLink fail. The result is ignored because many tests have closed theirs already.
    CloseLink(1);
    platform::SetAdapterFactory(nullptr);
    platform::SetTickSource(nullptr);
  }
};

TEST_F(LinkTest, RegistersFollowThePortBase) {
  struct {
    const char* name;
    uint16_t base;
  } const cases[] = {{"", 0x150}, {nullptr, 0x150}, {"#2a0", 0x2A0}, {"2a0", 0x2A0},
                      {"0x2A0", 0x2A0}, {"#0x2a0", 0x2A0}, {"ffee", 0xFFEE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    ASSERT_EQ(OpenLink(ParseLink(c.name), support::LinkHandle()), LinkResult::kSuccess);
    // Registers are mapped at the base and nowhere else.
    card->error_raised = true;
    EXPECT_EQ(TestError(1), 1);
    EXPECT_EQ(platform::PortIn(c.base + 0x10), 0xFE);
    EXPECT_EQ(platform::PortIn(c.base + 0x20), 0xFF);
    EXPECT_EQ(platform::PortIn(c.base - 1), 0xFF);
    ResetLink(1);
    EXPECT_EQ(card->writes.front().first, 0x11);  // analyse register first
    EXPECT_EQ(CloseLink(1), LinkResult::kSuccess);
  }
}

TEST_F(LinkTest, NamesThatAreNotHexadecimalAreRefused) {
  EXPECT_EQ(OpenLink(ParseLink("xyz"), support::LinkHandle()), LinkResult::kNotAvailable);
  EXPECT_EQ(OpenLink(ParseLink("#"), support::LinkHandle()), LinkResult::kNotAvailable);
  EXPECT_EQ(OpenLink(ParseLink("unix:/missing"), support::LinkHandle()), LinkResult::kNoHardware);
  EXPECT_STREQ(LinkMessage(LinkResult::kNoHardware),
               "No link interface hardware (connect unix:/missing: No such file or directory)");
  EXPECT_EQ(OpenLink(ParseLink("tcp:localhost:1"), support::LinkHandle()), LinkResult::kSuccess);  // virtual names never parse as hexadecimal
  // The reason went with that failure.
  EXPECT_STREQ(LinkMessage(LinkResult::kNoHardware), "No link interface hardware");
}

TEST_F(LinkTest, HandleRules) {
  EXPECT_EQ(CloseLink(1), LinkResult::kNotAvailable);
  EXPECT_EQ(ResetLink(1), LinkResult::kNotAvailable);
  EXPECT_EQ(TestError(1), -1);
  ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
  EXPECT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kNoResponse);
  for (int16_t wrong : {int16_t{0}, int16_t{2}, int16_t{-1}, int16_t{-7}}) {
    EXPECT_EQ(CloseLink(wrong), LinkResult::kNotAvailable);
    EXPECT_EQ(AnalyseLink(wrong), LinkResult::kNotAvailable);
  }
  EXPECT_TRUE(card->writes.empty());  // refused calls touch no port
  EXPECT_EQ(CloseLink(1), LinkResult::kSuccess);
  EXPECT_EQ(CloseLink(1), LinkResult::kNotAvailable);
  EXPECT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
}

TEST_F(LinkTest, ErrorFlagIsRaisedWhileBitZeroReadsZero) {
  ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
  EXPECT_EQ(TestError(1), 0);
  card->error_raised = true;
  EXPECT_EQ(TestError(1), 1);
}

TEST_F(LinkTest, ResetAndAnalyseWriteSequences) {
  using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
  ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
  EXPECT_EQ(ResetLink(1), LinkResult::kSuccess);
  EXPECT_EQ(card->writes, (Writes{{0x11, 0}, {0x10, 0}, {0x10, 1}, {0x10, 0}}));
  card->writes.clear();
  EXPECT_EQ(AnalyseLink(1), LinkResult::kSuccess);
  EXPECT_EQ(card->writes, (Writes{{0x11, 0}, {0x11, 1}, {0x10, 1}, {0x10, 0}, {0x11, 0}}));
}

TEST_F(LinkTest, WriteThatNeverGetsReadyEndsAfterOnePeriod) {
  ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(WriteLink(1, data, 4, 10), 0);
  EXPECT_EQ(fake_now, 1000u + 17);
}

TEST_F(LinkTest, TimeOutCases) {
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t step;      // ticks a wait takes
    uint16_t timeout;
    int arriving;       // bytes that come
    uint32_t spacing;   // ticks between them
    uint16_t asked;
    int16_t expected;
    uint32_t ends_at;   // ticks after start
  };
  const Case cases[] = {
      // The first period saw bytes move, so it is the second, empty one that ends it.
      {"40 of 100 then nothing", 1000, 1, 10, 40, 0, 100, 40, 34},
      {"slow but steady", 1000, 1, 10, 30, 17, 30, 30, 29 * 17},
      {"a gap longer than a whole period", 1000, 1, 10, 3, 40, 3, 1, 34},
      {"timeout 1 ends at the first wait", 1000, 1, 1, 0, 0, 5, 0, 0},
      {"deadline across the wrap", 65530, 1, 10, 0, 0, 1, 0, 17},
      {"deadline tick never seen", 1000, 5, 10, 0, 0, 1, 0, 20},
      {"unseen tick across the wrap", 65530, 7, 10, 0, 0, 1, 0, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_now = c.start;
    ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
    card->step = c.step;
    for (int i = 0; i < c.arriving; ++i) card->arriving.emplace_back(c.start + c.spacing * i, static_cast<uint8_t>(i));
    std::vector<uint8_t> buffer(c.asked);
    EXPECT_EQ(ReadLink(1, buffer.data(), c.asked, c.timeout), c.expected);
    EXPECT_EQ(fake_now - c.start, c.ends_at);
    for (int i = 0; i < c.expected; ++i) EXPECT_EQ(buffer[i], i);
    CloseLink(1);
  }
}

TEST_F(LinkTest, SteadyWriterCompletesOverManyPeriods) {
  ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
  for (int i = 0; i < 50; ++i) card->output_ready_at.push_back(1000 + 10 * i);
  std::vector<uint8_t> data(50, 0x5A);
  EXPECT_EQ(WriteLink(1, data.data(), 50, 10), 50);
  EXPECT_EQ(card->sent, data);
}

// The prompt takes a hundred ticks here.
int prompts = 0;
void PromptTakesAHundredTicks(void*, int) {
  ++prompts;
  fake_now += 100;
}

// The idle read answers a break noted before it at once, and its period starts after
// the prompt; a transfer finishes first, the break still noted for the next console
// call.
TEST_F(LinkTest, ABreakIsAnsweredInTheIdleReadAndHeldOverInATransfer) {
  struct Case {
    const char* name;
    int16_t (*read)(int16_t, uint8_t*, uint16_t, uint16_t);
    int prompts;
    uint32_t ends_at;  // ticks after the start
  };
  const Case cases[] = {
      {"idle read", IdleReadLink, 1, 100 + 17},
      {"transfer", ReadLink, 0, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::BreakArmed armed(PromptTakesAHundredTicks);
    fake_now = 1000;
    ASSERT_EQ(OpenLink(ParseLink(""), support::LinkHandle()), LinkResult::kSuccess);
    prompts = 0;
    ::raise(SIGINT);
    uint8_t byte;
    EXPECT_EQ(c.read(1, &byte, 1, 10), 0);
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(fake_now, 1000u + c.ends_at);
    EXPECT_EQ(platform::SignalNoted(), c.prompts == 0);
    CloseLink(1);
  }
}

// The bytes received before the hang-up still come; after them, and for every write,
// the lost cable answers at once.
TEST(StreamLink, LostCableGivesMinusOneInsteadOfWaiting) {
  support::MemoryEnd& end = support::OpenMemoryStreamLink();
  end.Queue({7});
  end.hung_up = true;
  uint8_t buffer[2];
  EXPECT_EQ(ReadLink(1, buffer, 2, 10), -1);  // not a time-out's short count
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(WriteLink(1, buffer, 2, 10), -1);
  support::CloseMemoryStreamLink();
}

TEST(LinkMessages, TableRows) {
  EXPECT_STREQ(LinkMessage(LinkResult::kStrange), "Strange result from link module");
  EXPECT_STREQ(LinkMessage(LinkResult::kNotAvailable), "Corvanode no longer available");
  EXPECT_STREQ(LinkMessage(LinkResult::kBadSpecification), "Bad link specification");
  // Values without a row of their own, on either side of the table, fall back to the kStrange
  // text.
  for (int16_t outside : {-9, 1, -32768}) {
    EXPECT_STREQ(LinkMessage(static_cast<LinkResult>(outside)), "Strange result from link module");
  }
  EXPECT_STREQ(kBoardTypeName, "KP-1/KP-9");
}

}  // namespace
