// Peeking the analysed root corvanode: one word at a time, from the bottom of its
// memory up, into CoreDump.
#include <cstdint>

#include "boot/boot.h"
#include "boot/progress.h"
#include "link/link.h"
#include "log/runlog.h"
#include "os/console.h"
#include "report/report.h"


namespace {

constexpr uint8_t kPeekCommand = 1;
constexpr uint32_t kMemoryBottom = 0x80000000;
constexpr int kRequestSize = 5;
constexpr int kWordSize = 4;
constexpr int kBytesPerTurn = 256;
// The opposite turn from the boot copy's spinner.
constexpr const char* kPeekSpinner = "|\\-/|\\-/";

// The peek command and the word address, least significant byte first.
void FormPeekRequest(uint8_t (&request)[kRequestSize], uint32_t address) {
  request[0] = kPeekCommand;
  for (int k = 0; k < 4; ++k) request[1 + k] = static_cast<uint8_t>(address >> (8 * k));
}

// A peek that stops short: the words that came are the peek's, for the log and the
// recorder, whose replay answers as many and then stops answering too.
[[noreturn]] void PeekStopped(const char* format, int32_t offset) {
  if (runlog::On() && offset > 0) runlog::PeekDone(static_cast<long>(offset));
  FatalError(kExitFailure, format, offset / kWordSize);
}

}  // namespace

void PeekRoot(PeekedMemory& peek, int32_t size, int16_t link_handle, const ReportSwitches& reports) {
  // The peek is one transfer: a break is answered at the next console call after it.
  platform::BreakHeldOver finish_first;
  peek.PeekSize = size;
  ProgressLine progress("Peeking root corvanode...", kPeekSpinner, reports.Verbose);
  int32_t offset = 0;
  while (offset < peek.PeekSize) {
    uint8_t request[kRequestSize];
    FormPeekRequest(request, kMemoryBottom + static_cast<uint32_t>(offset));
    if (WriteLink(link_handle, request, kRequestSize, kLinkTimeout) != kRequestSize) {
      PeekStopped("timed out peeking word %d", offset);
    }
    // The word's bytes are kept in the order they arrive.
    if (ReadLink(link_handle, peek.CoreDump + offset, kWordSize, kLinkTimeout) != kWordSize) {
      PeekStopped("timed out in peek of word %d", offset);
    }
    offset += kWordSize;
    if (offset % kBytesPerTurn == 0) progress.Turn();
    platform::DeliverTermination();
  }
  progress.Finish();
  peek.Peeked = true;
  TraceItem(reports, "peeked %ld bytes", static_cast<long>(offset));
}
