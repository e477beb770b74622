// A program the server starts: its process group, signal mask and dispositions as the
// server was started with them, and how its end is told.
#include "os/child.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

using platform::ChildProcess;

// What the program wrote on its standard output, up to its end.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The hexadecimal or decimal value of a /proc status line.
uint64_t Field(const std::string& status, const std::string& name, int base) {
  const size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(status.substr(at + name.size() + 2), nullptr, base);
}

uint64_t Bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// Before the server takes its signals, what it was started with is the mask and the
// dispositions of the moment: a blocked SIGUSR2 stays blocked, an ignored SIGHUP stays
// ignored, and nothing else is.
TEST(ChildProcess, StartsInItsOwnGroupWithTheSignalsFoundAtStart) {
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr2, &old_mask), 0);
  struct sigaction ignore = {}, old_hup;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);

  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  std::string status;
  {
    ChildProcess child({"grep", "-E", "^(Tgid|NSpgid|SigBlk|SigIgn):", "/proc/self/status"}, ends[1]);
    ::close(ends[1]);
    EXPECT_EQ(child.StartFailure(), "");
    status = ReadToEnd(ends[0]);
    EXPECT_TRUE(child.AwaitEnd(5000000000));
    EXPECT_EQ(child.EndWords(), "exited with status 0");
  }
  ::close(ends[0]);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);

  EXPECT_EQ(Field(status, "NSpgid", 10), Field(status, "Tgid", 10)) << status;
  EXPECT_EQ(Field(status, "SigBlk", 16), Bit(SIGUSR2)) << status;
  EXPECT_EQ(Field(status, "SigIgn", 16) & (Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGTERM)), Bit(SIGHUP)) << status;
}

// A program that cannot be started, and one that a signal ended.
TEST(ChildProcess, SaysWhyItCouldNotStartAndHowItEnded) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  {
    ChildProcess missing({"no-such-program-here"}, ends[1]);
    EXPECT_EQ(missing.StartFailure(), "cannot start \"no-such-program-here\": No such file or directory");
    ChildProcess killed({"sh", "-c", "kill -9 $$"}, ends[1]);
    EXPECT_TRUE(killed.AwaitEnd(5000000000));
    EXPECT_EQ(killed.EndWords(), "was ended by signal 9 (Killed)");
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
