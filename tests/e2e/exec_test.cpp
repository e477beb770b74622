// The exec: link: torvane starts its far side on a socket pair and owns it. However the
// run ends, the far side is gone afterwards, and a far side that ends first or cannot
// be started says so in the report.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/fixture.h"
#include "tests/e2e/process.h"
#include "tests/e2e/replay_fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::Torvane;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const fs::path kExamples = fs::path(__FILE__).parent_path() / ".." / ".." / "examples";
const std::string kPrompt = "torvane: (x)exit, (s)hell or (c)ontinue? ";

// A far side that says its process id in far.pid (the folder is torvane's) and then
// becomes the rest of the line, keeping that id.
std::string FarSide(const std::string& then) { return "exec:sh -c 'echo $$ > far.pid; " + then + "'"; }

std::string Simulator(const std::string& script) {
  return std::string("exec ") + CORVANODE_SIM_BINARY + " --stdio " + script;
}

// The far side's id once it has written it; -1 when it did not within the limit.
pid_t FarPid(Torvane& torvane) {
  pid_t pid = -1;
  support::WaitUntil(
      [&] {
        std::ifstream file(torvane.Path("far.pid"));
        return static_cast<bool>(file >> pid);
      },
      5s);
  return pid;
}

// torvane reaps its far side, so after torvane's end the id names no process.
bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

const std::string kBoot = (kExamples / "demo.boot").string();

// The far side's script, written before torvane starts: in a folder of its own, since
// torvane's is made with torvane.
class Script {
 public:
  explicit Script(const std::string& text) { std::ofstream(path()) << text; }
  std::string path() const { return (folder_.path() / "test.cvs").string(); }

 private:
  support::TempFolder folder_{"torvane-exec"};
};

e2e::RunOptions Booting(const std::string& link_name) {
  e2e::RunOptions options = e2e::WithLink(link_name);
  options.args = {"/sb", kBoot};
  return options;
}

// The run through /sl as one quoted argument, the program's own arguments after it:
// the far side's script sees them and ends with their count. The far side starts with
// no signal of torvane's blocked.
TEST(ExecLink, ServesTheFarSideAndEndsWithTheProgramsStatus) {
  const Script script("c = command 0\nexpect c.line == \"one two\"\nexit 5\n");
  const std::string link = FarSide("grep SigBlk /proc/self/status >&2; " + Simulator(script.path()));
  Torvane torvane({.args = {"/sl", link, "/sb", kBoot, "one", "two"}, .link = e2e::LinkKind::kNone,
                   .accept = false});
  const Outcome outcome = torvane.Wait(10s);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 5) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("SigBlk:\t0000000000000000"));
  EXPECT_TRUE(Gone(FarPid(torvane)));
}

// Each way a run ends, and each far side that never serves: the report, and no far
// side left. The far side that ignores SIGTERM is ended by SIGKILL after the grace.
TEST(ExecLink, EveryEndLeavesNoFarSide) {
  const std::string kLost = "Unable to get request from link because\nCorvanode no longer available";
  struct Case {
    const char* name;
    std::string link;
    void (*act)(Torvane& torvane, pid_t far);
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"far side killed", FarSide("exec sleep 30"), [](Torvane&, pid_t far) { ::kill(far, SIGKILL); }, 4,
       kLost + " (the command \"sh\" was ended by signal 9 (Killed))"},
      {"SIGTERM to torvane", FarSide("trap \"\" TERM; sleep 30"),
       [](Torvane& torvane, pid_t) { torvane.Signal(SIGTERM); }, 2, ""},
      {"exits 3 first", FarSide("exit 3"), nullptr, 4, kLost + " (the command \"sh\" exited with status 3)"},
      {"not there", "exec:no-such-far-side --stdio", nullptr, 4,
       "Corvanode no longer available (cannot start \"no-such-far-side\": No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane(Booting(c.link));
    const pid_t far = c.link.starts_with("exec:sh") ? FarPid(torvane) : -1;
    if (c.act) {
      ASSERT_GT(far, 0);
      ASSERT_TRUE(torvane.WaitForOutput("Booting root corvanode...ok"));
      std::this_thread::sleep_for(100ms);  // torvane waits for its first request by then
      c.act(torvane, far);
    }
    const auto ended = std::chrono::steady_clock::now();
    const Outcome outcome = torvane.Wait(10s);
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.out));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
    if (far > 0) {
      EXPECT_TRUE(Gone(far));
    }
  }
}

// A ^C on the terminal reaches torvane's break, not the far side, which runs in a
// process group of its own; the break's exit ends it.
TEST(ExecLink, BreakIsTorvanesAndItsExitEndsTheFarSide) {
  e2e::RunOptions options = Booting(FarSide("exec sleep 30"));
  options.terminal = true;
  Torvane torvane(options);
  const pid_t far = FarPid(torvane);
  ASSERT_GT(far, 0);
  EXPECT_EQ(::getpgid(far), far);
  EXPECT_NE(::getpgid(far), ::getpgid(torvane.pid()));
  ASSERT_TRUE(torvane.WaitForOutput("Booting"));
  ASSERT_TRUE(torvane.WriteInput("\x03"));
  ASSERT_TRUE(torvane.WaitForOutput(kPrompt));
  EXPECT_FALSE(Gone(far));
  ASSERT_TRUE(torvane.WriteInput("x"));
  const Outcome outcome = torvane.Wait(10s);
  EXPECT_EQ(outcome.status, 2) << outcome.out;
  EXPECT_TRUE(Gone(far));
}

// A recording never holds the command, and its replay plays the recording against a
// far side of its own: the command does not run again, however the name was given.
class ExecReplay : public e2e::ReplayTest {};

TEST_F(ExecReplay, TheCommandIsNeitherRecordedNorRunAgain) {
  const fs::path marker = dir_ / "far.ran";
  Write("play.cvs", "exit 6\n");
  const std::string link = "exec:sh -c 'echo ran >> " + marker.string() + "; " + Simulator("play.cvs") + "'";
  struct Way {
    const char* name;
    std::vector<std::string> argv, env;
  };
  const Way ways[] = {
      {"/sl", {TORVANE_BINARY, "/sl", link, "/sb", "demo.boot"}, {"TORVANE_RECORD=rec.cvs"}},
      {"CORVANODE", {TORVANE_BINARY, "/sb", "demo.boot"}, {"TORVANE_RECORD=rec.cvs", "CORVANODE=" + link}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const e2e::Ended run = e2e::Process(dir_, "torvane", way.argv, way.env).Wait();
    ASSERT_EQ(run.status, 6) << run.out << run.err;
    ASSERT_TRUE(fs::remove(marker));
    const std::string recording = support::Content(dir_ / "rec.cvs");
    EXPECT_EQ(recording.find("exec:"), std::string::npos) << recording;
    EXPECT_EQ(recording.find("far.ran"), std::string::npos) << recording;
    ExpectReplayed(0, "rec.cvs: the replay held (status 6, SP.EXIT)");
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
