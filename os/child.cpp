#include "os/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/console.h"
#include "os/waits.h"

namespace platform {

namespace {

// The signals whose dispositions the server changes; the program gets them as the
// server was started with them.
constexpr int kChangedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGPIPE};

// How long the server waits for the exec to succeed or fail: the report pipe closes at
// once either way, unless the machine is stalled.
constexpr int64_t kExecReportNs = 10000000000;

// A pause between looks when the kernel gives no descriptor of the child.
constexpr int64_t kPollNs = 10000000;

// In the child between fork and exec: only calls that are safe there. Its own group
// keeps the terminal's ^C for the server's break; the parent-death signal ends it even
// when the server is killed outright.
[[noreturn]] void BecomeProgram(char* const* argv, int stdio, int report, pid_t parent, const sigset_t& mask,
                                const bool (&ignored)[std::size(kChangedSignals)]) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (dup2(stdio, 0) == -1 || dup2(stdio, 1) == -1) {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  for (size_t i = 0; i < std::size(kChangedSignals); ++i) {
    struct sigaction action = {};
    action.sa_handler = ignored[i] ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(kChangedSignals[i], &action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  execvp(argv[0], argv);
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& words, int stdio) {
  wire::ErrnoKeeper keep;
  if (words.empty()) {
    start_failure_ = "no command to start";
    return;
  }
  program_ = words[0];
  const std::string program = "\"" + program_ + "\"";
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
#ifdef TORVANE_FUZZ
  // Whatever bytes a fuzzer makes up never start a process.
  start_failure_ = "cannot start " + program + ": no command starts while fuzzing";
  return;
#endif
  int report_ends[2];
  if (pipe2(report_ends, O_CLOEXEC) != 0) {
    start_failure_ = "cannot start " + program + ": pipe2: " + std::strerror(errno);
    return;
  }
  wire::UniqueFd report(report_ends[0]), report_write(report_ends[1]);
  const sigset_t mask = StartingSignalMask();
  bool ignored[std::size(kChangedSignals)];
  for (size_t i = 0; i < std::size(kChangedSignals); ++i) ignored[i] = StartedIgnoring(kChangedSignals[i]);
  const pid_t parent = getpid();
  // The child leaves by exec or _exit, so the buffers of the server's streams are
  // never written twice.
  const pid_t pid = fork();
  if (pid == 0) BecomeProgram(argv.data(), stdio, report_write.Get(), parent, mask, ignored);
  if (pid == -1) {
    start_failure_ = "cannot start " + program + ": fork: " + std::strerror(errno);
    return;
  }
  pid_ = pid;
  setpgid(pid, pid);  // as the child does itself, so that the group is there for a kill at once
  pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  report_write.Reset();
  // The pipe ends at the exec, or first brings the errno of an exec that failed.
  WaitFd(report.Get(), POLLIN, MonotonicNow() + kExecReportNs, Ends::kTermination);
  int error = 0;
  if (read(report.Get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
    start_failure_ = "cannot start " + program + ": " + std::strerror(error);
    AwaitEnd(kNoDeadline);
  }
}

ChildProcess::~ChildProcess() { End(); }

bool ChildProcess::AwaitEnd(int64_t wait_ns) {
  if (end_seen_) return true;
  if (pid_ <= 0) return false;
  wire::ErrnoKeeper keep;
  const int64_t deadline = wait_ns >= kNoDeadline - MonotonicNow() ? kNoDeadline : MonotonicNow() + wait_ns;
  for (;;) {
    // Seen, not reaped: until End reaps it, the program's number names its group and
    // no other process.
    siginfo_t info = {};
    const int looked = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((looked == 0 && info.si_pid == pid_) || (looked == -1 && errno == ECHILD)) {
      end_seen_ = true;
      if (looked == 0) {
        exit_code_ = info.si_code == CLD_EXITED ? info.si_status : -1;
        signal_ = info.si_code == CLD_EXITED ? 0 : info.si_status;
      }
      return true;
    }
    const int64_t now = MonotonicNow();
    if (now >= deadline) return false;
    // A termination that comes meanwhile does not cut the wait short: the program
    // must be gone before the run ends.
    if (pidfd_) {
      WaitFd(pidfd_.Get(), POLLIN, deadline, Ends::kTermination);
    } else {
      WaitUntil(std::min(deadline, now + kPollNs), Ends::kTermination);
    }
  }
}

std::string ChildProcess::EndWords() const {
  if (!end_seen_) return "";
  if (exit_code_ >= 0) return "exited with status " + std::to_string(exit_code_);
  if (signal_ > 0) return "was ended by signal " + std::to_string(signal_) + " (" + strsignal(signal_) + ")";
  return "ended";
}

void ChildProcess::End() {
  if (pid_ <= 0 || reaped_) return;
  wire::ErrnoKeeper keep;
  // The leader is not reaped yet, so the group's number is still its own; what the
  // leader left behind in it goes too.
  killpg(pid_, SIGTERM);
  AwaitEnd(kChildGraceNs);
  killpg(pid_, SIGKILL);
  AwaitEnd(kNoDeadline);
  int status;
  while (waitpid(pid_, &status, WNOHANG) == -1 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace platform
