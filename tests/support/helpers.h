// What the unit and end-to-end tests share beyond the fakes: waiting for a condition
// with a deadline, a file's content, the fatal report's text, a death test of a fatal
// report, a socket file in the way, the state of a child process, and guards that put
// a global, the break's signals or an environment variable back.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "os/console.h"
#include "wire/fd.h"

namespace support {

// ---- waiting

inline constexpr std::chrono::milliseconds kWaitLimit{5000};
inline constexpr std::chrono::milliseconds kPollStep{10};

// Looks at condition until it holds or limit has passed; false when it never held.
// The last look comes at or after the deadline, so a slow machine only makes it wait.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds step = kPollStep) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// ---- files and reports

// The bytes of a file; empty when there is none.
inline std::string Content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fatal report as it reaches standard output: a blank line, the prefix, the message
// and a full stop.
inline std::string Report(std::string_view message) {
  return "\nError - torvane - " + std::string(message) + ".\n";
}

// Runs what in a death test's child with standard output sent to standard error, where
// the death test matches, so that a fatal report is seen; ends with 0 if it returns.
template <class What>
[[noreturn]] void ReportOnStandardError(What what) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  what();
  std::exit(0);
}

// The statement ends the process with code and a report that matches pattern.
#define EXPECT_FATAL(statement, code, pattern) \
  EXPECT_EXIT(::support::ReportOnStandardError([&] { statement; }), ::testing::ExitedWithCode(code), pattern)

// ---- socket files

// A Unix stream socket bound at path that nobody listens on: the file a program left
// behind, or another program's in the way. Invalid when it could not be bound.
inline wire::UniqueFd BoundUnixSocket(const std::string& path) {
  wire::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {};
  path.copy(address.sun_path, path.size());
  if (!socket || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

// ---- a child's state in /proc

// The state letter of /proc/PID/stat ('S' asleep, 'T' stopped, ...); '?' when it is gone.
inline char ProcessState(pid_t pid) {
  const std::string stat = Content("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');  // the command name may hold spaces and parentheses
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// The system call a process sleeps in, from /proc/PID/syscall: its number and first
// argument. Nothing while it runs, is in user space, or cannot be looked at.
struct SystemCall {
  long number;
  long first_argument;
};
inline std::optional<SystemCall> BlockedIn(pid_t pid) {
  std::istringstream fields(Content("/proc/" + std::to_string(pid) + "/syscall"));
  std::string number, first;
  if (!(fields >> number >> first) || number == "running" || number == "-1") return std::nullopt;
  return SystemCall{std::strtol(number.c_str(), nullptr, 10), std::strtol(first.c_str(), nullptr, 0)};
}

// Waits until the process sleeps in one of those system calls, on that first argument
// when one is given (a descriptor, say).
inline bool WaitUntilBlockedIn(pid_t pid, std::span<const long> numbers,
                               std::optional<long> first_argument = std::nullopt) {
  return WaitUntil([&] {
    std::optional<SystemCall> call = BlockedIn(pid);
    return call && std::find(numbers.begin(), numbers.end(), call->number) != numbers.end() &&
           (!first_argument || call->first_argument == *first_argument);
  });
}
inline bool WaitUntilBlockedIn(pid_t pid, long number, std::optional<long> first_argument = std::nullopt) {
  return WaitUntilBlockedIn(pid, std::span<const long>(&number, 1), first_argument);
}

// Waits until the process catches the signal: its handler is installed, so the signal
// no longer ends it by its default action (a process still starting does not catch it).
inline bool WaitUntilCatching(pid_t pid, int signal_number) {
  return WaitUntil([&] {
    std::istringstream status(Content("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
    }
    return false;
  });
}

// The calls a wait for descriptors sleeps in (some machines have only ppoll).
inline constexpr long kPollCalls[] = {
    SYS_ppoll,
#ifdef SYS_poll
    SYS_poll,
#endif
};

// The calls a stream link sleeps in: the ring's enter, a poll, or a socket's receive
// whose time-out is the period (a send that waits for credit waits in the receive that
// brings it).
inline constexpr long kLinkWaitCalls[] = {
    SYS_io_uring_enter,
    SYS_ppoll,
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_recvfrom, SYS_recvmsg,
};

// ---- shared state

// Keeps a copy of state the tests share (the test session's, a table's) and puts it
// back when the guard goes, so that a test may change it freely:
// support::Restored<bool> trace_on_{support::TestReports().TraceOn};
template <class T>
class Restored {
 public:
  explicit Restored(T& global) : global_(global), saved_(global) {}
  ~Restored() { global_ = saved_; }
  Restored(const Restored&) = delete;
  Restored& operator=(const Restored&) = delete;

 private:
  T& global_;
  const T saved_;
};

// Arms the break with function for a test and, when the guard goes, leaves the
// process as found: the break ignored, SIGINT, SIGTERM and SIGHUP handled as before,
// and no break, termination or termination instant noted for the tests after it.
class BreakArmed {
 public:
  explicit BreakArmed(platform::BreakFunction function, void* run = nullptr) {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], nullptr, &before_[i]);
    platform::SetBreakHandler(function, run);
  }
  ~BreakArmed() {
    platform::IgnoreBreak();
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
    platform::ForgetSignals();
  }
  BreakArmed(const BreakArmed&) = delete;
  BreakArmed& operator=(const BreakArmed&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction before_[std::size(kSignals)];
};

// Keeps an environment variable as found, set or not, and puts it back when the guard
// goes.
class RestoredVariable {
 public:
  explicit RestoredVariable(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) saved_ = value;
  }
  ~RestoredVariable() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  RestoredVariable(const RestoredVariable&) = delete;
  RestoredVariable& operator=(const RestoredVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace support
