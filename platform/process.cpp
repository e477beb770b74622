/*
 * Ignores SIGPIPE, so that a broken pipe shows as a failed write, and fills closed descriptors
 * among 0 to 2.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/console.h"
#include "wire/fd.h"

namespace platform {

void PrepareProcess() {
  wire::ErrnoKeeper keep;
  signal(SIGPIPE, SIG_IGN);
  for (int standard = 0; standard <= 2; ++standard) {
    if (fcntl(standard, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    // open takes the lowest free number, usually standard itself, which must then stay open.
    if (null != -1 && null != standard) {
      dup2(null, standard);
      close(null);
    }
  }
  TakeStandardInput();
}

}  // namespace platform
