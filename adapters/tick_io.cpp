// The timer at the tick, and the handlers that cut a wait short.
#include "adapters/tick_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "os/console.h"
#include "pc/ticks.h"
#include "wire/fd.h"

namespace platform {

namespace {

// What the handlers share with the reads and writes. A handler cuts the wait only
// while one is on, or about to begin, on waiting_fd; the next makes the description
// block again before it waits.
volatile sig_atomic_t waiting_fd = -1;
volatile sig_atomic_t cut = 0;    // the description was made non-blocking
volatile sig_atomic_t armed = 0;  // the timer will still go off
bool alive = false;
bool installed = false;
// How many were made in the run, and the last this thread made: the timer's signal
// goes to the thread that made it.
uint64_t made_so_far = 0;
thread_local uint64_t made_here = 0;

int TickSignal() { return SIGRTMIN; }

void CutTheWait() {
  const int fd = waiting_fd;
  if (fd < 0 || cut) return;
  const int saved = errno;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  cut = 1;
  errno = saved;
}

void AtTick(int) {
  armed = 0;
  CutTheWait();
}

// Restarted, so that a host call the tick lands in goes on as if nothing happened.
// Installed once and left: a tick already on its way when a timer goes must still
// find it.
bool InstallAtTick() {
  if (installed) return true;
  struct sigaction at_tick = {};
  at_tick.sa_handler = AtTick;
  sigemptyset(&at_tick.sa_mask);
  at_tick.sa_flags = SA_RESTART;
  installed = ::sigaction(TickSignal(), &at_tick, nullptr) == 0;
  return installed;
}

}  // namespace

std::unique_ptr<TickBoundedIo> TickBoundedIo::Make(int fd) {
  if (fd < 0 || alive) return nullptr;
  wire::ErrnoKeeper keep;
  if (!InstallAtTick()) return nullptr;
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = TickSignal();
  event._sigev_un._tid = ::gettid();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return nullptr;
  return std::unique_ptr<TickBoundedIo>(new TickBoundedIo(fd, timer));
}

TickBoundedIo::TickBoundedIo(int fd, timer_t timer) : fd_(fd), timer_(timer), made_(++made_so_far) {
  alive = true;
  made_here = made_;
  armed = 0;
  cut = 1;  // it may have been opened non-blocking: the first call makes it block
  SetSignalWake(CutTheWait);
}

TickBoundedIo::~TickBoundedIo() {
  wire::ErrnoKeeper keep;
  SetSignalWake(nullptr);
  timer_delete(timer_);
  armed = 0;
  alive = false;
}

bool TickBoundedIo::Reaches(int wait_ms) const {
  if (failed_ || made_here != made_) return false;
  const uint64_t due = armed ? due_ns_ : NextTickMonotonicNs();
  return due <= MonotonicNs() + static_cast<uint64_t>(wait_ms) * 1000000u;
}

bool TickBoundedIo::Arm() {
  due_ns_ = NextTickMonotonicNs();
  const itimerspec at = {{0, 0}, {static_cast<time_t>(due_ns_ / 1000000000u), static_cast<long>(due_ns_ % 1000000000u)}};
  armed = 1;
  if (timer_settime(timer_, TIMER_ABSTIME, &at, nullptr) == 0) return true;
  armed = 0;
  failed_ = true;
  return false;
}

template <typename Call>
ssize_t TickBoundedIo::Bounded(Call call) {
  if (!armed && !Arm()) {
    errno = EAGAIN;
    return -1;
  }
  if (cut) {
    ::fcntl(fd_, F_SETFL, 0);
    cut = 0;
  }
  waiting_fd = fd_;
  ssize_t n = -1;
  if (armed) {
    n = call();
  } else {
    errno = EAGAIN;  // the tick came before the wait began
  }
  waiting_fd = -1;
  return n;
}

ssize_t TickBoundedIo::Read(uint8_t* bytes, size_t count) {
  return Bounded([&] { return ::read(fd_, bytes, count); });
}

ssize_t TickBoundedIo::Write(const uint8_t* bytes, size_t count) {
  return Bounded([&] { return ::write(fd_, bytes, count); });
}

}  // namespace platform
