// Copying the boot file down the link, and peeking the analysed root corvanode.
#pragma once

#include <cstdint>

#include "report/trace.h"

// The peek: PeekSize bytes from the bottom of the root corvanode's memory at
// CoreDump, which the run sequence allocates once. Peeked is set once PeekRoot has
// filled it.
struct PeekedMemory {
  uint8_t* CoreDump = nullptr;
  int32_t PeekSize = 0;
  bool Peeked = false;
};

// Copies the named boot file down the open link; ends the run on failure.
void BootCopy(const char* file_name, int16_t link_handle, const ReportSwitches& reports);
// Peeks size bytes from the bottom of the root corvanode's memory into the peek's
// CoreDump, which holds that many; ends the run on failure.
void PeekRoot(PeekedMemory& peek, int32_t size, int16_t link_handle, const ReportSwitches& reports);
