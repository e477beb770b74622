#include "os/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "os/console.h"
#include "wire/fd.h"

namespace platform {

int NullDevice() {
  static const int held = [] {
    wire::ErrnoKeeper keep;
    return open("/dev/null", O_RDWR | O_CLOEXEC);
  }();
  return held;
}

void PrepareProcess() {
  wire::ErrnoKeeper keep;
  signal(SIGPIPE, SIG_IGN);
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
}

}  // namespace platform
