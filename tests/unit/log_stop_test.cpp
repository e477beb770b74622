// The message that gives up a log nobody reads goes to standard error, which may be a
// full pipe as well: it must not hold the run there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "log/runlog.h"

namespace {

// A pipe of one page, filled: its write end, non-blocking.
int FullPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  const std::string page(4096, 'p');
  while (::write(ends[1], page.data(), page.size()) > 0) {
  }
  return ends[1];  // the read end stays open, unread
}

// In a child: the log a full pipe after a termination, standard error another. The
// write gives the log up, its message given up in turn, and returns; 2 when it did not
// return within five seconds.
int GiveUpWithStandardErrorFull() {
  for (const char* name : {"TORVANE_LOG", "TORVANE_SUMMARY", "TORVANE_RECORD"}) ::unsetenv(name);
  const int log = FullPipe();
  const int error = FullPipe();
  if (log < 0 || error < 0 || ::dup2(error, STDERR_FILENO) < 0) return 3;
  ::fcntl(STDERR_FILENO, F_SETFL, 0);  // as a shared standard error is: blocking
  runlog::RunFacts facts{};
  facts.termination_came = [](const void*) { return true; };
  std::string failure;
  if (!runlog::OpenFromEnvironment(facts, failure)) return 4;
  std::future<bool> written = std::async(std::launch::async, [log] {
    wire::Line line;
    line.Append("a line nobody reads");
    return runlog::WriteWholeLine(log, runlog::Waits::kAfterWrite, line, "logging", "log");
  });
  if (written.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ::_exit(2);
  return written.get() ? 1 : 0;
}

TEST(LogStopped, ItsMessageDoesNotWaitOnAFullStandardError) {
  EXPECT_EXIT(std::exit(GiveUpWithStandardErrorFull()), testing::ExitedWithCode(0), "");
}

}  // namespace
