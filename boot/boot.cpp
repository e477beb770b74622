// Copying the boot file down the link: raw bytes, no framing, in 8192-byte chunks.
#include "boot/boot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "boot/progress.h"
#include "link/link.h"
#include "log/runlog.h"
#include "os/console.h"
#include "os/syscalls.h"
#include "report/report.h"

namespace {

constexpr int kChunkSize = 0x2000;
// The file is read in blocks this large, and fed to the link in chunks; a read costs
// the same system call for 8 KiB as for 64 KiB.
constexpr size_t kFileBlockSize = 64 * 1024;
constexpr const char* kBootSpinner = "|/-\\|/-\\";

struct FileCloser {
  void operator()(std::FILE* file) const { platform::Fclose(file); }
};

}  // namespace

void BootCopy(const char* file_name, int16_t link_handle, const ReportSwitches& reports) {
  // The copy is one transfer, the file's reads with it: a break is answered at the
  // next console call after it.
  platform::BreakHeldOver finish_first;
  char file_block[kFileBlockSize];  // the file's buffer outlives the file
  std::unique_ptr<std::FILE, FileCloser> file(platform::FopenUserFile(file_name, "rb"));
  if (!file) FatalError(kExitFailure, "cannot find boot file \"%s\"", file_name);
  std::setvbuf(file.get(), file_block, _IOFBF, sizeof file_block);
  ProgressLine progress("Booting root corvanode...", kBootSpinner, reports.Verbose);
  const double boot_started = runlog::Elapsed();

  uint8_t chunk[kChunkSize];
  int32_t total = 0;  // bytes the link accepted; the first one refused is byte `total`
  for (;;) {
    size_t length = platform::Fread(chunk, 1, kChunkSize, file.get());
    // fread comes back short only at the end of the file or on a read error; a
    // directory, or a failing disk, must not boot as a shorter program.
    if (length < kChunkSize && !std::feof(file.get())) {
      // A FIFO's read ends at a termination: the run then ends as the signal asks.
      platform::DeliverTermination();
      FatalError(kExitFailure, "cannot read boot file \"%s\" (%s)", file_name, std::strerror(errno));
    }
    if (length == 0) break;
    TraceItem(reports, "%d", static_cast<int>(length));
    uint16_t accepted = 0;
    int16_t written = WriteLinkCounted(link_handle, chunk, static_cast<uint16_t>(length), kLinkTimeout, accepted);
    total += accepted;  // a lost cable (-1) still took the bytes before it went
    runlog::BootSent(chunk, accepted);
    if (written != static_cast<int16_t>(length)) {
      const char* mismatch = LinkMismatch(written >= 0);
      if (mismatch[0] != '\0') FatalError(kExitFailure, "unable to write byte %d to the boot link (%s)", total, mismatch);
      FatalError(kExitFailure, "unable to write byte %d to the boot link", total);
    }
    progress.Turn();
    platform::DeliverTermination();
    if (length < kChunkSize) break;  // the end of the file
  }
  progress.Finish();
  TraceItem(reports, "booted %ld bytes", static_cast<long>(total));
  runlog::BootDone(static_cast<long>(total), file_name, runlog::Elapsed() - boot_started);
}
