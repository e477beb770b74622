// The host-call layer's count of calls that may change the file system: the serve
// fuzzer makes its root again only when it moved, so a call that changes a file or
// a name without counting would let one run's changes into the next.
#include "os/syscalls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

// Each row makes one call and compares the counter before and after it. The rows share one folder
// and run in order, so they cannot be shuffled freely.
TEST(HostCalls, EveryCallThatMayChangeAFileOrANameCountsAndNoOtherDoes) {
  support::TempFolder folder;
  const std::string file = folder.Path("file");
  const std::string other = folder.Path("other");
  const std::string dir = folder.Path("dir");
  std::ofstream(file) << "text";

  // Closing falls inside the measured span, so the two read rows also show that Fclose does not
  // count. A failed open gives no stream to close.
  auto open_and_close = [](const std::string& path, const char* mode) {
    FILE* stream = platform::Fopen(path.c_str(), mode);
    if (stream) platform::Fclose(stream);
  };
  struct Case {
    const char* call;
    std::function<void()> make;
    bool counts;
  };
  struct stat info;
  struct statvfs volume;
  char buffer[4096];
  // Later rows use what earlier ones leave: "wb" creates the file that chmod and link need, the
  // two renames move it to "other3" and back, and remove then deletes it. The last rmdir fails
  // because the row before it already removed the folder, and it must count all the same.
  const Case cases[] = {
      {"fopen rb", [&] { open_and_close(file, "rb"); }, false},
      {"fopen rt", [&] { open_and_close(file, "rt"); }, false},
      {"stat", [&] { platform::Stat(file.c_str(), &info); }, false},
      {"lstat", [&] { platform::Lstat(file.c_str(), &info); }, false},
      {"statvfs", [&] { platform::Statvfs(file.c_str(), &volume); }, false},
      {"getcwd", [&] { platform::Getcwd(buffer, sizeof buffer); }, false},
      {"fopen r+b", [&] { open_and_close(file, "r+b"); }, true},
      {"fopen wb", [&] { open_and_close(other, "wb"); }, true},
      {"fopen at", [&] { open_and_close(other, "at"); }, true},
      {"fopen a+b", [&] { open_and_close(other, "a+b"); }, true},
      {"chmod", [&] { platform::Chmod(other.c_str(), 0600); }, true},
      {"link", [&] { platform::Link(other.c_str(), (other + "2").c_str()); }, true},
      {"unlink", [&] { platform::Unlink((other + "2").c_str()); }, true},
      {"rename", [&] { platform::Rename(other.c_str(), (other + "3").c_str()); }, true},
      {"rename without replacing", [&] { platform::RenameNoReplace((other + "3").c_str(), other.c_str()); }, true},
      {"remove", [&] { platform::Remove(other.c_str()); }, true},
      {"mkdir", [&] { platform::Mkdir(dir.c_str(), 0700); }, true},
      {"rmdir", [&] { platform::Rmdir(dir.c_str()); }, true},
      {"a call that fails", [&] { platform::Rmdir(dir.c_str()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const uint64_t before = platform::ChangingCallsMade();
    c.make();
    // Only a difference is tested, so a call may raise the count by more than one.
    EXPECT_EQ(platform::ChangingCallsMade() != before, c.counts);
  }
}

}  // namespace
