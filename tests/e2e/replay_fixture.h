// A folder to replay recordings in, and the pieces of a hand-written recording: what
// the tests of corvanode-sim --replay share with those that record through the real
// binary first.
//
//   class MyTest : public e2e::ReplayTest {};
//   ExpectReplay(recording, 0, "rec.cvs: the replay held (status 7, SP.EXIT)");
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace e2e {

inline const std::filesystem::path kExamples = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples";

// A recording's head, as the recorder writes it.
inline std::string Head(const std::string& command_line, const std::string& boot, const std::string& more = "commands refused\n") {
  return "# a recording\ntorvane \"" + command_line + "\"\nlink cable\n" + more + boot + "\n";
}

// An SP.EXIT and the end it makes.
inline std::string ExitWith(int status) {
  return "rx = exit " + std::to_string(status) + "\nexpect rx.result == 0\nend " + std::to_string(status) +
         " \"SP.EXIT\"\n";
}

// Every file under a folder and its bytes, for a look at whether a replay changed any.
inline std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    if (entry.is_regular_file() && !name.starts_with("replay.")) files[name] = support::Content(entry.path());
  }
  return files;
}

// A folder to start replays in, with the demo's boot file; what the tests that record
// through the real binary can use as well.
class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest() { std::filesystem::copy_file(kExamples / "demo.boot", dir_ / "demo.boot"); }

  void Write(const std::string& name, std::string_view text) { std::ofstream(dir_ / name, std::ios::binary) << text; }

  // corvanode-sim --replay FILE in the folder (or in the one named), with the built torvane.
  Ended Replay(const std::string& file, std::vector<std::string> options = {}, std::vector<std::string> env = {},
               const std::filesystem::path& in = {}) {
    std::vector<std::string> argv = {CORVANODE_SIM_BINARY, "--replay", file, "--torvane", TORVANE_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    return Process(in.empty() ? dir_ : in, "replay", argv, env).Wait();
  }

  // Replays the recording and expects the line that says how it went; the folder it
  // starts in is as it was after every replay, held or not.
  void ExpectReplay(const std::string& recording, int status, const std::string& says,
                    std::vector<std::string> options = {}) {
    Write("rec.cvs", recording);
    ExpectReplayed(status, says, options);
  }

  // The same for the rec.cvs the folder holds.
  void ExpectReplayed(int status, const std::string& says, std::vector<std::string> options = {}) {
    const auto before = Files(dir_);
    const Ended replay = Replay("rec.cvs", options);
    EXPECT_EQ(replay.status, status) << replay.err;
    EXPECT_EQ(replay.out, says + "\n") << replay.err;
    EXPECT_EQ(Files(dir_), before);
  }

  support::TempFolder folder_{"torvane-replay"};
  const std::filesystem::path& dir_ = folder_.path();
};

}  // namespace e2e
