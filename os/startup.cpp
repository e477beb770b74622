#include "os/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os/console.h"
#include "wire/fd.h"

namespace platform {

namespace {

constexpr time_t kStallSeconds = 1;

// The timer's signal only interrupts: installed without restart, so that the write
// it lands in returns.
void InterruptStalledWrite(int) {}

// The outermost limit's timer, and what SIGALRM did before it: the console's
// termination alarm uses the same signal.
int limits_alive = 0;
timer_t timer;
bool has_timer = false;
struct sigaction alarm_before;

}  // namespace

WriteStallLimit::WriteStallLimit() {
  if (limits_alive++ > 0) return;
  wire::ErrnoKeeper keep;
  struct sigaction interrupt = {};
  interrupt.sa_handler = InterruptStalledWrite;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGALRM, &interrupt, &alarm_before);
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  has_timer = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  // Every second, not once: a write that a tick cut short after it moved bytes goes
  // on, and the next tick must find it again.
  const itimerspec every_second = {{kStallSeconds, 0}, {kStallSeconds, 0}};
  if (has_timer) timer_settime(timer, 0, &every_second, nullptr);
}

WriteStallLimit::~WriteStallLimit() {
  if (--limits_alive > 0) return;
  wire::ErrnoKeeper keep;
  if (has_timer) timer_delete(timer);
  has_timer = false;
  sigaction(SIGALRM, &alarm_before, nullptr);
}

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
