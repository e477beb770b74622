// The link driver's byte loop on its own: ReadLink and WriteLink over an adapter that
// is always ready and keeps its bytes in memory, so what is left is the cost of the
// status poll and the data access per byte.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "link/link.h"
#include "platform/ports.h"

namespace {

// Always ready; its bytes go round one buffer. With windows it opens them over the
// whole buffer, as an adapter that keeps its bytes in memory does; without, every
// register access is a call, as on a card.
class InMemoryAdapter final : public platform::Adapter {
 public:
  explicit InMemoryAdapter(bool open_windows) : open_windows_(open_windows) {}

  uint8_t Read(uint16_t offset) override {
    Rewind();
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
    Rewind();
    if (offset == platform::kOutputData) bytes_[at_++ % bytes_.size()] = value;
  }
  void Wait(int) override {}
  void UseWindows(platform::ByteWindows* windows) override {
    windows_ = open_windows_ ? windows : nullptr;
    Rewind();
  }

 private:
  // Opens both windows again over the whole buffer.
  void Rewind() {
    if (!windows_) return;
    *windows_ = {bytes_.data(), bytes_.data() + bytes_.size(), bytes_.data(), bytes_.data() + bytes_.size()};
  }

  const bool open_windows_;
  platform::ByteWindows* windows_ = nullptr;
  std::array<uint8_t, 65536> bytes_{};
  size_t at_ = 0;
};

template <bool kOpenWindows>
std::unique_ptr<platform::Adapter> MakeAdapter(const char*, uint16_t, std::string&) {
  return std::make_unique<InMemoryAdapter>(kOpenWindows);
}

// Opens the link on the in-memory adapter for one benchmark and closes it after.
class MemoryLink {
 public:
  explicit MemoryLink(platform::AdapterFactory factory) {
    platform::SetAdapterFactory(factory);
    LinkHandle = OpenLink("");
  }
  ~MemoryLink() {
    CloseLink(LinkHandle);
    LinkHandle = -1;
    platform::SetAdapterFactory(nullptr);
  }
};

void SetPerByte(benchmark::State& state, uint16_t count) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
  state.counters["time_per_byte"] = benchmark::Counter(static_cast<double>(count),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// ReadLink or WriteLink of range(0) bytes at a time, through the windows or calls.
template <auto Transfer, bool kOpenWindows>
void BM_Transfer(benchmark::State& state) {
  MemoryLink link(MakeAdapter<kOpenWindows>);
  const auto count = static_cast<uint16_t>(state.range(0));
  static uint8_t buffer[65535];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Transfer(LinkHandle, buffer, count, kLinkTimeout));
    benchmark::ClobberMemory();
  }
  SetPerByte(state, count);
}

// A length byte, a 4-byte peek reply, a largest body and a boot chunk.
BENCHMARK(BM_Transfer<ReadLink, true>)->Name("ReadLink/windows")->Arg(1)->Arg(4)->Arg(1022)->Arg(8192);
BENCHMARK(BM_Transfer<WriteLink, true>)->Name("WriteLink/windows")->Arg(1)->Arg(5)->Arg(1024)->Arg(8192);
BENCHMARK(BM_Transfer<ReadLink, false>)->Name("ReadLink/calls")->Arg(1022)->Arg(8192);
BENCHMARK(BM_Transfer<WriteLink, false>)->Name("WriteLink/calls")->Arg(1024)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
