// In-memory link adapters for the tests, fuzzers and benchmarks.
//
// MemoryAdapter: a card with bytes queued for input, bytes written collected, the
// error flag and output credit, all set by the test. Every wait of the link driver
// advances a fake tick count by one tick, so a one-second time-out passes after a
// few dozen polls and no real time.
//
// LoopingAdapter and LoopingTransport: always ready, for timing the link driver's byte
// loop on a card and on a stream, and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/open.h"
#include "adapters/ports.h"
#include "adapters/stream.h"
#include "tests/support/handover.h"
#include "link/link.h"
#include "pc/ticks.h"
#include "tests/support/session.h"

namespace support {

inline uint32_t fake_ticks = 0;
inline uint32_t FakeTicks() { return fake_ticks; }

class MemoryAdapter : public platform::Adapter {
 public:
  static constexpr int64_t kUnlimited = INT64_MAX;

  std::deque<uint8_t> input;
  std::vector<uint8_t> output;
  bool error_raised = false;
  int64_t credit = kUnlimited;  // output bytes the far side still takes
  // The flag goes up once this many output bytes were taken; -1 never.
  int64_t raise_error_at_output = -1;
  // Every register write other than output data, in order: (offset, value).
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  int waits = 0;
  // Runs at every wait, after the tick has moved: the far side acting over time.
  std::function<void(MemoryAdapter&)> on_wait;
  // Runs when the link lets the adapter go, a fatal end included: what was sent can
  // be kept from here.
  std::function<void(MemoryAdapter&)> on_release;

  ~MemoryAdapter() override {
    if (on_release) on_release(*this);
  }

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
    } else if (offset != platform::kOutputData) {
      writes.emplace_back(offset, value);
    }
  }

  void Wait(int) override {
    ++waits;
    ++fake_ticks;
    if (on_wait) on_wait(*this);
  }
};

inline MemoryAdapter* opened_adapter = nullptr;

inline std::unique_ptr<platform::Adapter> MakeMemoryAdapter(const wire::LinkName&, std::string&) {
  auto adapter = std::make_unique<MemoryAdapter>();
  opened_adapter = adapter.get();
  return adapter;
}

// Opens the link on a fresh adapter, as the run sequence would, and puts the clock
// on the fake tick count; the adapter lives until Close.
inline MemoryAdapter& OpenMemoryLink() {
  platform::SetAdapterFactory(MakeMemoryAdapter);
  platform::SetTickSource(FakeTicks);
  OpenLink(ParseLink(""), support::LinkHandle());
  return *opened_adapter;
}

inline void CloseMemoryLink() {
  CloseLink(support::LinkHandle());
  opened_adapter = nullptr;
  platform::SetAdapterFactory(nullptr);
  platform::SetTickSource(nullptr);
}

// Always ready; its bytes go round one buffer: every register access is a call, as
// on a card.
class LoopingAdapter final : public platform::Adapter {
 public:
  uint8_t Read(uint16_t offset) override {
    switch (offset) {
      case platform::kInputData:
        return bytes_[at_++ % bytes_.size()];
      case platform::kInputStatus:
      case platform::kOutputStatus:
        return 1;
      default:
        return 0xFF;
    }
  }
  void Write(uint16_t offset, uint8_t value) override {
    if (offset == platform::kOutputData) bytes_[at_++ % bytes_.size()] = value;
  }
  void Wait(int) override {}

 private:
  std::array<uint8_t, 65536> bytes_{};
  size_t at_ = 0;
};

// A transport that takes every byte sent and has always as many bytes to receive as
// asked for: a raw stream link whose cost is the stream's own.
class LoopingTransport final : public platform::Transport {
 public:
  bool Open() const override { return true; }
  void Close() override {}
  ssize_t Send(const uint8_t*, size_t count) override { return static_cast<ssize_t>(count); }
  ssize_t Receive(uint8_t* bytes, size_t count) override {
    std::memset(bytes, 0x5A, count);
    return static_cast<ssize_t>(count);
  }
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t, platform::Handover* output) override {
    if (output) HandOverBySend(*this, *output);  // always whole
    return Receive(bytes, count);
  }
  short Poll(short events, int) override { return events; }
  bool MayCarryCable() const override { return false; }
  bool HasLines() const override { return false; }
  void DriveLines(bool, bool) override {}
  bool ErrorLineRaised() override { return false; }
  void Finish() override {}
};

inline std::unique_ptr<platform::LinkStream> MakeLoopingStream(const wire::LinkName&, std::string&) {
  return std::make_unique<platform::LinkStream>(std::make_unique<LoopingTransport>(), platform::MakeRawFraming(false));
}

}  // namespace support
