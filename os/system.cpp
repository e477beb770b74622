#include "os/system.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/console.h"
#include "os/syscalls.h"
#include "os/waits.h"
#include "wire/fd.h"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kShell = "/bin/sh";

// The command's end, waited for in the server's one wait on a descriptor of the child,
// so that a stop asked for meanwhile stops the server beside it. A termination waits
// for the command's end, as the break and the quit are ignored. Without such a
// descriptor, waitpid itself waits.
pid_t AwaitEnd(pid_t pid, int& status) {
  const wire::UniqueFd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t waited = waitpid(pid, &status, child ? WNOHANG : 0);
    if (waited == -1 && errno == EINTR) continue;
    if (waited != 0) return waited;
    WaitFd(child.Get(), POLLIN, kNoDeadline, Ends::kTermination);
  }
}

// Like the C library's system, the server ignores the terminal's interrupt and quit
// while it waits, and the command gets them back with their default actions, as it
// does the broken-pipe signal that the server itself ignores, and the signal mask the
// server was started with: none of those it blocks for the run stays blocked there.
int SpawnAndWait(const char* command) {
  struct sigaction ignore = {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);  // the server ignores it; the command's pipelines need it
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  const sigset_t mask = StartingSignalMask();
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, kShell, nullptr, &attributes, argv, environ) == 0) {
    const pid_t waited = AwaitEnd(pid, status);
    if (waited == -1) {
      status = -1;
    } else if (WIFEXITED(status)) {
      status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      status = 128 + WTERMSIG(status);
    } else {
      status = -1;
    }
  }
  posix_spawnattr_destroy(&attributes);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return status;
}

}  // namespace

int System(const char* command) {
#ifdef TORVANE_FUZZ
  // Whatever bytes a fuzzer makes up never start a process: there is no shell.
  return command == nullptr ? 0 : -1;
#endif
  if (FaultHere(HostCall::kSystem, EAGAIN)) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  if (command == nullptr) return access(kShell, X_OK) == 0 ? 1 : 0;
  ConsoleRestoreTerminal();
  int saved_errno = errno;
  int status = SpawnAndWait(command);
  errno = saved_errno;
  ConsoleResumeTerminal();
  return status;
}

}  // namespace platform
