// An in-memory link adapter for unit tests: bytes queued for input, bytes written
// collected, the error flag, output credit and a lost cable, all set by the test.
// Every wait of the link driver advances a fake tick count by one tick, so a
// one-second time-out passes after a few dozen polls and no real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/ports.h"
#include "platform/ticks.h"

namespace test_link {

inline uint32_t fake_ticks = 0;
inline uint32_t FakeTicks() { return fake_ticks; }

class MemoryAdapter : public platform::Adapter {
 public:
  static constexpr int64_t kUnlimited = INT64_MAX;

  std::deque<uint8_t> input;
  std::vector<uint8_t> output;
  bool error_raised = false;
  int64_t credit = kUnlimited;  // output bytes the far side still takes
  bool lost = false;            // the cable is gone once input has drained
  // The flag goes up once this many output bytes were taken; -1 never.
  int64_t raise_error_at_output = -1;
  std::vector<uint8_t> reset_writes, analyse_writes;
  int waits = 0;
  // Runs at every wait, after the tick has moved: the far side acting over time.
  std::function<void(MemoryAdapter&)> on_wait;

  void Queue(std::initializer_list<uint8_t> bytes) { input.insert(input.end(), bytes); }
  void Queue(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  uint8_t Read(uint16_t offset) override {
    switch (offset) {
      case platform::kInputData: {
        if (input.empty()) return 0xFF;
        uint8_t byte = input.front();
        input.pop_front();
        return byte;
      }
      case platform::kInputStatus:
        return input.empty() ? 0 : 1;
      case platform::kOutputStatus:
        return credit > 0 ? 1 : 0;
      case platform::kResetError:
        return error_raised ? 0xFE : 0xFF;  // bit 0 reads 0 while the flag is raised
      default:
        return 0xFF;
    }
  }

  void Write(uint16_t offset, uint8_t value) override {
    if (offset == platform::kOutputData && credit > 0) {
      output.push_back(value);
      if (credit != kUnlimited) --credit;
      if (static_cast<int64_t>(output.size()) == raise_error_at_output) error_raised = true;
    } else if (offset == platform::kResetError) {
      reset_writes.push_back(value);
    } else if (offset == platform::kAnalyse) {
      analyse_writes.push_back(value);
    }
  }

  void Wait(int) override {
    ++waits;
    ++fake_ticks;
    if (on_wait) on_wait(*this);
  }

  bool Lost() const override { return lost && input.empty(); }
};

inline MemoryAdapter* opened_adapter = nullptr;

inline std::unique_ptr<platform::Adapter> MakeMemoryAdapter(const char*, uint16_t, std::string&) {
  auto adapter = std::make_unique<MemoryAdapter>();
  opened_adapter = adapter.get();
  return adapter;
}

// Opens the link on a fresh adapter, as the run sequence would, and puts the clock
// on the fake tick count; the adapter lives until Close.
inline MemoryAdapter& OpenMemoryLink() {
  platform::SetAdapterFactory(MakeMemoryAdapter);
  platform::SetTickSource(FakeTicks);
  LinkHandle = OpenLink("");
  return *opened_adapter;
}

inline void CloseMemoryLink() {
  CloseLink(LinkHandle);
  LinkHandle = -1;
  opened_adapter = nullptr;
  platform::SetAdapterFactory(nullptr);
  platform::SetTickSource(nullptr);
}

}  // namespace test_link
