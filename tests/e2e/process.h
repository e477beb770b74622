// A program run by an end-to-end test in a folder of its own, its output in files
// there: the simulator, torvane, or a replay of both.
//
//   e2e::Process sim(dir, "sim", {CORVANODE_SIM_BINARY, "--replay", "rec.cvs"});
//   e2e::Ended ended = sim.Wait();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/helpers.h"

namespace e2e {

struct Ended {
  int status = -1;  // -1 when it had to be killed
  std::string out, err;
};

// One program run in a folder with its output in files; killed if it outlives the
// limit or the test.
class Process {
 public:
  Process(const std::filesystem::path& dir, std::string name, std::vector<std::string> argv, std::vector<std::string> env = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      for (std::string& entry : env) ::putenv(entry.data());
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0) Kill();
  }

  void Signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  Ended Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Ended ended;
    int status = 0;
    if (!support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, limit)) {
      ADD_FAILURE() << "still running at the limit; killed";
      Kill();
      status = -1;
    }
    pid_ = -1;
    if (status != -1) ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended.out = support::Content(out_);
    ended.err = support::Content(err_);
    return ended;
  }

 private:
  void Kill() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

}  // namespace e2e
