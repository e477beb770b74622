// The serve loop on arbitrary link bytes through an in-memory adapter, every handler
// reachable by its tag. The first input byte sets the options (bit 0 coco, bit 1
// verbose, bit 2 error, bit 3 analyse), the second the output byte after which the
// error flag goes up (0 never); the rest arrives on the link, after which the cable is
// lost, so every run ends in a fatal report or SP.EXIT. Host commands never run in a
// fuzz build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/boot.h"
#include "common/common.h"
#include "driver/options.h"
#include "link/link.h"
#include "protocol/packet.h"
#include "protocol/serve.h"
#include "tests/unit/memory_adapter.h"

namespace {

// A fatal end releases the adapter with the link; what it sent until then is kept.
std::vector<uint8_t> sent;

class RecordingAdapter : public test_link::MemoryAdapter {
 public:
  ~RecordingAdapter() override { sent = std::move(output); }
};

std::unique_ptr<platform::Adapter> MakeRecordingAdapter(const char*, uint16_t, std::string&) {
  auto adapter = std::make_unique<RecordingAdapter>();
  test_link::opened_adapter = adapter.get();
  return adapter;
}

// The link output must be whole reply frames, each of 1 to 1022 body bytes.
bool WholeReplies(const std::vector<uint8_t>& output) {
  size_t at = 0;
  while (at < output.size()) {
    if (output.size() - at < 2) return false;
    size_t length = output[at] | output[at + 1] << 8;
    if (length < 1 || length > static_cast<size_t>(kMaxBodyLength) || output.size() - at - 2 < length) return false;
    at += 2 + length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "r", stdin)) std::abort();
  CoreDump = static_cast<uint8_t*>(std::calloc(kDefaultPeekSize, 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Options = OptionState{};
  Options.serve = 1;
  Options.coco = data[0] & 1;
  Options.verbose = (data[0] >> 1) & 1;
  Options.error = (data[0] >> 2) & 1;
  Options.analyse = (data[0] >> 3) & 1;
  Options.peek_size = kDefaultPeekSize;
  std::strcpy(WholeCommandLine, "torvane /ss \"a b\" c");
  std::strcpy(DoctoredCommandLine, "\"a b\" c");

  platform::SetAdapterFactory(MakeRecordingAdapter);
  platform::SetTickSource(test_link::FakeTicks);
  LinkHandle = OpenLink("");
  test_link::MemoryAdapter& adapter = *test_link::opened_adapter;
  adapter.Queue(std::vector<uint8_t>(data + 2, data + size));
  adapter.lost = true;
  adapter.raise_error_at_output = data[1] == 0 ? -1 : data[1];
  try {
    Serve();
  } catch (const FatalExit& exit) {
    if (exit.code != kExitFailure && exit.code != kExitErrorFlag) std::abort();
  }
  test_link::CloseMemoryLink();
  if (!WholeReplies(sent)) std::abort();
  return 0;
}
