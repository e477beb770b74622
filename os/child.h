// A program the server starts for the run and owns: in a process group of its own,
// with the signal mask and dispositions the server was started with, and ended and
// reaped when its owner goes, whatever way the run ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/fd.h"

namespace platform {

// How long an ended program has between SIGTERM and SIGKILL.
inline constexpr int64_t kChildGraceNs = 1500000000;

class ChildProcess {
 public:
  // Starts words[0], looked up on PATH, with the words as its arguments and stdio as
  // its standard input and output; its standard error is the server's. When it
  // cannot be started, the owner holds no process and StartFailure says why.
  ChildProcess(const std::vector<std::string>& words, int stdio);
  // Ends it, as End does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }
  const std::string& StartFailure() const { return start_failure_; }

  // Waits up to wait_ns in the server's one wait for the program's end; true once
  // it has ended. End reaps it.
  bool AwaitEnd(int64_t wait_ns);
  // How it ended: "exited with status 3", "was ended by signal 9 (Killed)"; empty
  // while it runs.
  std::string EndWords() const;
  // SIGTERM to its process group, SIGKILL to the group after the grace, and the reap.
  // A group whose leader had ended already gets both too, for what it left behind.
  void End();

 private:
  pid_t pid_ = -1;
  wire::UniqueFd pidfd_;  // readable at the program's end
  bool end_seen_ = false;
  bool reaped_ = false;
  int exit_code_ = -1;  // -1 when a signal ended it
  int signal_ = 0;
  std::string program_;  // the first word
  std::string start_failure_;
};

}  // namespace platform
