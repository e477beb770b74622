#include "os/startup.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>

#include "os/console.h"
#include "os/journal.h"
#include "os/notify.h"
#include "os/waits.h"
#include "wire/fd.h"

namespace platform {

WriteStallLimit::WriteStallLimit() { HoldWritesToStallLimit(true); }

WriteStallLimit::~WriteStallLimit() { HoldWritesToStallLimit(false); }

int FlushOrGiveUp(FILE* stream) {
  WriteStallLimit limit;
  if (std::fflush(stream) == 0) return 0;
  wire::ErrnoKeeper keep;
  __fpurge(stream);
  return EOF;
}

int NullDevice() {
  static const int held = [] {
    wire::ErrnoKeeper keep;
    return open("/dev/null", O_RDWR | O_CLOEXEC);
  }();
  return held;
}

void PrepareProcess() {
  wire::ErrnoKeeper keep;
  TakeSignals();
  for (int standard = 0; standard <= 2; ++standard) {
    if (fcntl(standard, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null != -1 && null != standard) {
      dup2(null, standard);
      close(null);
    }
  }
  NullDevice();
  TakeStandardInput();
  TakeStandardStreams();
  SettleJournal();
  TakeNotifySocket();
}

}  // namespace platform
