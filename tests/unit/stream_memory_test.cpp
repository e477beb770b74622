// A stream made where the last one was let go starts as a fresh one, and the memory
// of one let go reads as freed to the address sanitizer until it is taken again.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "adapters/stream.h"
#include "tests/support/memory_stream.h"
#include "wire/cable.h"

#if defined(__SANITIZE_ADDRESS__)
#define TORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANE_ASAN 1
#endif
#endif

namespace {

namespace cable = wire::cable;

std::vector<uint8_t> Credit(uint32_t count) {
  std::vector<uint8_t> message(cable::kCreditMessageSize);
  cable::PutCredit(message.data(), count);
  return message;
}

TEST(StreamMemory, AStreamMadeAfterAnotherStartsFresh) {
  auto first_end = std::make_shared<support::MemoryEnd>();
  auto first = support::MakeMemoryStream(first_end, true);
  const std::vector<uint8_t> opening = first_end->output;  // the first credit grant
  first_end->Queue(Credit(100));
  first_end->Queue(std::vector<uint8_t>{cable::kData, 2, 0, 'h', 'i', 0x7F, 0, 0});  // then a bad message
  first->Refresh();
  const uint8_t byte = 'x';
  ASSERT_EQ(first->Put(&byte, 1), 0u);  // the cable was lost on the bad message
  ASSERT_TRUE(first->InputReady());
  const void* const place = first.get();
  first.reset();
#ifdef TORVANE_ASAN
  EXPECT_TRUE(__asan_address_is_poisoned(place));
#endif

  auto second_end = std::make_shared<support::MemoryEnd>();
  auto second = support::MakeMemoryStream(second_end, true);
  EXPECT_EQ(static_cast<const void*>(second.get()), place);
  EXPECT_EQ(second_end->output, opening);
  EXPECT_FALSE(second->InputReady());
  EXPECT_FALSE(second->OutputReady());  // no credit before the far side grants it
  EXPECT_FALSE(second->OutputLost());
  second_end->Queue(Credit(100));
  second->Refresh();
  EXPECT_EQ(second->Put(&byte, 1), 1u);
}

}  // namespace
