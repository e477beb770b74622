// The link driver's byte loop on its own: ReadLink and WriteLink over a card that is
// always ready (the cost of the status poll and the data access per byte) and over a
// raw stream whose transport is always ready (the cost of the stream's copies).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "adapters/open.h"
#include "adapters/ports.h"
#include "link/link.h"
#include "tests/support/memory_adapter.h"

namespace {

std::unique_ptr<platform::Adapter> MakeCard(const wire::LinkName&, std::string&) {
  return std::make_unique<support::LoopingAdapter>();
}

// Opens the link on the in-memory adapter for one benchmark and closes it after.
class MemoryLink {
 public:
  explicit MemoryLink(bool stream) {
    if (stream) {
      platform::SetStreamFactory(support::MakeLoopingStream);
    } else {
      platform::SetAdapterFactory(MakeCard);
    }
    OpenLink(ParseLink(""), support::LinkHandle());
  }
  ~MemoryLink() {
    CloseLink(support::LinkHandle());
    platform::SetAdapterFactory(nullptr);
    platform::SetStreamFactory(nullptr);
  }
};

void SetPerByte(benchmark::State& state, uint16_t count) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
  state.counters["time_per_byte"] = benchmark::Counter(static_cast<double>(count),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// ReadLink or WriteLink of range(0) bytes at a time, on a stream or a card.
template <auto Transfer, bool kStream>
void BM_Transfer(benchmark::State& state) {
  MemoryLink link(kStream);
  const auto count = static_cast<uint16_t>(state.range(0));
  static uint8_t buffer[65535];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Transfer(support::LinkHandle(), buffer, count, kLinkTimeout));
    benchmark::ClobberMemory();
  }
  SetPerByte(state, count);
}

// A length byte, a 4-byte peek reply, a largest body and a boot chunk.
BENCHMARK(BM_Transfer<ReadLink, true>)->Name("ReadLink/stream")->Arg(1)->Arg(4)->Arg(1022)->Arg(8192);
BENCHMARK(BM_Transfer<WriteLink, true>)->Name("WriteLink/stream")->Arg(1)->Arg(5)->Arg(1024)->Arg(8192);
BENCHMARK(BM_Transfer<ReadLink, false>)->Name("ReadLink/card")->Arg(1022)->Arg(8192);
BENCHMARK(BM_Transfer<WriteLink, false>)->Name("WriteLink/card")->Arg(1024)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
