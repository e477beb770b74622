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

class InMemoryAdapter final : public platform::Adapter {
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
  std::array<uint8_t, 4096> bytes_{};
  size_t at_ = 0;
};

std::unique_ptr<platform::Adapter> MakeAdapter(const char*, uint16_t, std::string&) {
  return std::make_unique<InMemoryAdapter>();
}

// Opens the link on the in-memory adapter for one benchmark and closes it after.
class MemoryLink {
 public:
  MemoryLink() {
    platform::SetAdapterFactory(MakeAdapter);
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

// ReadLink or WriteLink of range(0) bytes at a time.
template <auto Transfer>
void BM_Transfer(benchmark::State& state) {
  MemoryLink link;
  const auto count = static_cast<uint16_t>(state.range(0));
  static uint8_t buffer[65535];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Transfer(LinkHandle, buffer, count, kLinkTimeout));
    benchmark::ClobberMemory();
  }
  SetPerByte(state, count);
}

// A length byte, a 4-byte peek reply, a largest body and a boot chunk.
BENCHMARK(BM_Transfer<ReadLink>)->Name("ReadLink")->Arg(1)->Arg(4)->Arg(1022)->Arg(8192);
BENCHMARK(BM_Transfer<WriteLink>)->Name("WriteLink")->Arg(1)->Arg(5)->Arg(1024)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
