// A new user's first runs through the real programs, each as a command line would
// give it: every wait longer than a moment says what it waits for and how long, and
// every report of a mistake says what to do next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ended;
using e2e::Process;
using ::testing::HasSubstr;

// Built from the path the compiler was given for this source, so the test needs the source tree
// still in place when it runs. The copy is made by the test process itself, before any child
// changes folder.
const fs::path kExamples = fs::path(__FILE__).parent_path() / ".." / ".." / "examples";

// One program of a case: its arguments after the program's name, its status, and a
// text its standard error (the simulator's, torvane's waits) or standard output
// (torvane's reports) must hold.
struct Program {
  // The program's own path is not among these; the argv lambda in the test puts it in front.
  std::vector<std::string> args;
  // Compared with Ended::status: the exit code, 128 plus the signal number after a death by
  // signal, or -1 when Wait had to kill the program.
  int status;
  std::string says;
};

// A side left as nullopt is not started, and its checks are skipped.
struct Case {
  // Also the source of the gtest name, and "--version" is compared literally in the test body, so
  // renaming that row would silently drop its standard output check.
  const char* name;
  std::optional<Program> sim;      // started first, in the folder
  std::optional<Program> torvane;  // then this, with CORVANODE unset
  // Applied to each Wait and again to the whole case. The empty boot file row pairs 10 s here with
  // --timeout 60, so it passes only if the simulator gives up long before its own time-out.
  std::chrono::milliseconds within = 20s;  // how soon both must have ended
};

// Relative to the case's folder, which each child enters before it runs. This string and kNoBoot
// must stay above kCases, whose initialiser reads them: globals in one source file are initialised
// in order of definition.
const std::string kDemoScript = "examples/demo.cvs";
const std::string kNoBoot =
    "and then sent no boot: an empty boot file, or /ss without /sb; give torvane /sb with a boot file that holds "
    "code, or start the simulator with --no-boot\n";

// Socket names are relative too, so rows can share link.sock without meeting. The two programs
// start with nothing to order them, hence wait=10 where torvane dials: it may be up before the
// simulator listens.
const Case kCases[] = {
    // Waits
    {"the simulator dials a torvane that is not there",
     Program{{"--connect", "unix:nobody.sock,wait=2", kDemoScript}, 1,
         "corvanode-sim: waiting up to 2 s for torvane to listen at unix:nobody.sock (connect unix:nobody.sock: No "
         "such file or directory)\ncorvanode-sim: cannot connect: waited 2 s for torvane to listen, and the last try "
         "gave connect unix:nobody.sock: No such file or directory; start torvane first, with "
         "CORVANODE=unix:nobody.sock,listen\n"},
     std::nullopt},
    {"the simulator listens and no torvane comes",
     Program{{"--unix", "link.sock", "--timeout", "2", kDemoScript}, 1,
         "corvanode-sim: listening on unix:link.sock\ncorvanode-sim: waiting up to 2 s for torvane to connect "
         "(CORVANODE=unix:link.sock torvane /sb BOOTFILE)\ncorvanode-sim: torvane did not connect within 2 s; giving "
         "up\n"},
     std::nullopt},
    {"torvane serves without a reset or a boot",
     Program{{"--unix", "link.sock", "--timeout", "2", kDemoScript}, 1,
         "corvanode-sim: waiting up to 2 s for torvane to reset the processor (torvane /sb BOOTFILE, or the "
         "simulator with --no-boot for a torvane that only serves)\ncorvanode-sim: torvane sent nothing for 2 s and "
         "has not booted the processor (it saw 0 resets, 0 peeks and 0 pokes); giving up\n"},
     Program{{"/sl", "unix:link.sock,wait=10", "/ss"}, 4, "Corvanode no longer available"}},
    {"a reply that takes more than a second",
     Program{{"--unix", "link.sock", "--no-boot", "slow.cvs"}, 0, "corvanode-sim: line 1: waiting up to 60 s for torvane's reply\n"},
     Program{{"/sl", "unix:link.sock,wait=10", "/ss"}, 0, ""}},
    {"torvane listens and nobody dials",
     std::nullopt,
     Program{{"/sl", "unix:link.sock,listen,wait=2", "/ss"}, 4,
         "torvane: waiting for a corvanode side to connect at unix:link.sock for up to 2 s\n"}},
    {"torvane dials a simulator that is not there",
     std::nullopt,
     Program{{"/sl", "unix:nothing.sock,wait=2", "/ss"}, 4,
         "torvane: waiting up to 2 s for a corvanode side to listen at unix:nothing.sock\n"}},
    // A reset and no boot: said at once, not at the time-out.
    {"an empty boot file", Program{{"--unix", "link.sock", "--timeout", "60", kDemoScript}, 1, "corvanode-sim: torvane reset the processor " + kNoBoot},
     Program{{"/sl", "unix:link.sock,wait=10", "/sb", "empty.boot"}, 4, "Booting root corvanode...ok\n"}, 10s},
    {"an analyse, then /ss without /sb", Program{{"--unix", "link.sock", kDemoScript}, 1, "corvanode-sim: torvane reset the processor (an analyse) " + kNoBoot},
     Program{{"/sl", "unix:link.sock,wait=10", "/sa", "/ss"}, 4, "Corvanode no longer available"}, 10s},
    // Reports that say the next step
    {"no simulator started",
     std::nullopt,
     Program{{"/sl", "unix:nothing.sock", "/ss"}, 4,
         "No link interface hardware (connect unix:nothing.sock: No such file or directory; no socket at "
         "nothing.sock: start the corvanode side first (corvanode-sim --unix nothing.sock SCRIPT) or add "
         ",wait=SECONDS to the link name).\n"}},
    {"a bare path as the link name",
     std::nullopt,
     Program{{"/sl", "/run/board/link.sock", "/ss"}, 4,
         "(unknown link name \"/run/board/link.sock\": did you mean unix:/run/board/link.sock?).\n"}},
    // The simulator's command line
    {"--version", Program{{"--version"}, 0, ""}, std::nullopt},
    {"--unix with torvane's unix: form",
     Program{{"--unix", "unix:link.sock", "--timeout", "1", kDemoScript}, 1, "corvanode-sim: listening on unix:link.sock\n"},
     std::nullopt},
    {"--unix with options", Program{{"--unix", "unix:link.sock,raw", kDemoScript}, 2,
         "corvanode-sim: --unix unix:link.sock,raw: give the path alone (unix:link.sock), and --raw or --timeout for "
         "what its options would say\n"},
     std::nullopt},
    {"a short option", Program{{"-u", "x.sock", kDemoScript}, 2, "corvanode-sim: unexpected -u: did you mean --unix?\n"},
     std::nullopt},
    {"two scripts", Program{{kDemoScript, "x.cvs"}, 2, "corvanode-sim: unexpected x.cvs: the script is " + kDemoScript + " already\n"},
     std::nullopt},
    {"a boot file as the script", Program{{"--check", "examples/demo.boot"}, 2,
         "corvanode-sim: examples/demo.boot is not a script: it has no line to run (a boot file goes to torvane, as "
         "torvane /sb examples/demo.boot; a script's lines are requests such as exit 0, see docs/script.md)\n"},
     std::nullopt},
    {"a binary file as the script", Program{{"--check", "binary.cvs"}, 2, "corvanode-sim: binary.cvs is not a script: it holds binary bytes"},
     std::nullopt},
    {"a count past a reply's room", Program{{"--check", "big.cvs"}, 2, "corvanode-sim: big.cvs:1: a count is at most 1019, not 2000\n"},
     std::nullopt},
    {"a count that fits", Program{{"--check", "fits.cvs"}, 0, ""}, std::nullopt},
};

class NextStep : public ::testing::TestWithParam<Case> {
 protected:
  NextStep() {
    fs::copy(kExamples, dir_ / "examples", fs::copy_options::recursive);
    Write("empty.boot", "");
    Write("slow.cvs", "s = system \"sleep 1.5\"\nexpect s\nexit 0\n");
    // The length of 8 keeps the final zero byte, which construction from a plain char pointer
    // would drop. The literal is split after \x7f because E is a hex digit and would be read as
    // part of the escape.
    Write("binary.cvs", std::string("\x7f" "ELF\x02\x01\x01\x00", 8));
    Write("big.cvs", "r = read 3 2000\n");
    Write("fits.cvs", "r = read 3 1019\nl = gets 3 1020\nw = write 1 \"" + std::string(1015, 'w') + "\"\n");
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // program can open it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }

  // Must be declared before dir_, whose initialiser calls folder_.path(); members are initialised
  // in declaration order.
  support::TempFolder folder_{"torvane-next-step"};
  fs::path dir_ = folder_.path();
};

TEST_P(NextStep, SaysWhatItWaitsForAndWhatToDo) {
  const Case& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  // Filled with emplace so that each child has a single owner: the destructor of a copied Process
  // would kill the group its twin still watches.
  std::optional<Process> sim, torvane;
  // The first element is both the file to run and argv[0]. execv searches no PATH and runs after
  // the change of folder, so the binary macros need absolute paths.
  auto argv = [](const char* program, const Program& run) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    return argv;
  };
  // The second argument names the output files, sim.out and sim.err here, so it must differ from
  // torvane's.
  if (c.sim) sim.emplace(dir_, "sim", argv(CORVANODE_SIM_BINARY, *c.sim));
  // The entry replaces any CORVANODE inherited from the environment of the test run.
  if (c.torvane) torvane.emplace(dir_, "torvane", argv(TORVANE_BINARY, *c.torvane), std::vector<std::string>{"CORVANODE="});
  if (torvane) {
    // The simulator keeps running meanwhile; its output goes to files, so no unread pipe can fill
    // and block it.
    const Ended ended = torvane->Wait(c.within);
    EXPECT_EQ(ended.status, c.torvane->status) << ended.out << ended.err;
    EXPECT_THAT(ended.out + ended.err, HasSubstr(c.torvane->says));
  }
  if (sim) {
    const Ended ended = sim->Wait(c.within);
    EXPECT_EQ(ended.status, c.sim->status) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr(c.sim->says));
    // The version goes to standard output, which the check above does not read.
    if (std::string(c.name) == "--version") {
      EXPECT_EQ(ended.out, "corvanode-sim " TORVANE_VERSION "\n");
    }
  }
  // The two waits run one after the other, each with the full limit. With 10 s, torvane ending at
  // 6 s and the simulator at 11 s would pass both, and only this check fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
}

INSTANTIATE_TEST_SUITE_P(FirstRuns, NextStep, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  // gtest wants unique names of letters, digits and underscores: "--version" becomes "__version",
  // so two rows may not differ in punctuation alone. The cast is needed because isalnum is
  // undefined for negative char values.
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
