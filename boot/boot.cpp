// Copying the boot file down the link: raw bytes, no framing, in 8192-byte chunks.
#include "boot/boot.h"

#include <cstdio>
#include <memory>

#include "boot/progress.h"
#include "common/common.h"
#include "driver/options.h"
#include "link/link.h"
#include "platform/console.h"
#include "platform/host.h"

uint8_t* CoreDump = nullptr;

namespace {

constexpr int kChunkSize = 0x2000;
constexpr const char* kBootSpinner = "|/-\\|/-\\";

struct FileCloser {
  void operator()(std::FILE* file) const { platform::Fclose(file); }
};

}  // namespace

void BootCopy() {
  std::unique_ptr<std::FILE, FileCloser> file(platform::Fopen(Options.boot_file_name, "rb"));
  if (!file) FatalError(kExitFailure, "cannot find boot file \"%s\"", Options.boot_file_name);
  ProgressLine progress("Booting root corvanode...", kBootSpinner);

  static uint8_t chunk[kChunkSize];
  int32_t total = 0;  // bytes the link accepted; the first one refused is byte `total`
  // A read error ends the copy as the end of the file does.
  while (size_t length = platform::Fread(chunk, 1, kChunkSize, file.get())) {
    TraceItem("%d", static_cast<int>(length));
    int16_t written = WriteLink(LinkHandle, chunk, static_cast<uint16_t>(length), kLinkTimeout);
    if (written > 0) total += written;  // a lost cable (-1) accepted nothing
    if (written != static_cast<int16_t>(length)) {
      FatalError(kExitFailure, "unable to write byte %d to the boot link", total);
    }
    progress.Turn();
    platform::DeliverTermination();
  }
  progress.Finish();
  TraceItem("booted %ld bytes", static_cast<long>(total));
}
