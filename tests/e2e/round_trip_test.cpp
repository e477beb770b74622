// Runs recorded through the real binary and replayed by the one command: torvane with
// TORVANE_RECORD against corvanode-sim playing a script (or against the test's own
// corvanode side where no script ends a run so: a signal, a link lost while a reply
// waits, a peek that stops), then corvanode-sim --replay on what it recorded,
// which holds and ends as the run ended; a changed file, a changed reply and a cut
// recording fail with the line that says so; a replay changes nothing outside its
// scratch folder.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/e2e/process.h"
#include "tests/e2e/replay_fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using support::Content;

// How a recorded run is made: the script corvanode-sim plays and how torvane is started.
struct Recorded {
  const char* name;
  std::string script;
  std::vector<std::string> sim;      // corvanode-sim's options
  std::vector<std::string> torvane;  // torvane's arguments
  int status;                        // how the run ends: torvane's exit status
  std::string why;                   // and the end line's words, as a regular expression
  std::string setup = "true";        // shell commands in the folder before torvane starts
  std::vector<std::string> env = {};
  std::vector<std::string> replay = {};  // the replay's options
};

void PrintTo(const Recorded& run, std::ostream* os) { *os << run.name; }

class RoundTripTest : public e2e::ReplayTest {
 protected:
  // Runs the setup, then torvane with the recorder against corvanode-sim playing the
  // script; gives torvane's end. The recording is rec.cvs in the folder.
  e2e::Ended Record(const Recorded& run) {
    Shell(run.setup);
    Write("play.cvs", run.script);
    std::vector<std::string> sim = {CORVANODE_SIM_BINARY, "--unix", "link.sock"};
    sim.insert(sim.end(), run.sim.begin(), run.sim.end());
    sim.push_back("play.cvs");
    e2e::Process simulator(dir_, "sim", sim);
    const bool raw = std::find(run.sim.begin(), run.sim.end(), "--raw") != run.sim.end();
    std::vector<std::string> env = {"TORVANE_RECORD=rec.cvs",
                                    std::string("CORVANODE=unix:link.sock") + (raw ? ",raw" : "") + ",wait=10"};
    env.insert(env.end(), run.env.begin(), run.env.end());
    // Standard input is keys.in when the setup makes one.
    std::vector<std::string> argv = {"/bin/sh", "-c", "if [ -f keys.in ]; then exec \"$0\" \"$@\" < keys.in; fi; exec \"$0\" \"$@\"",
                                     TORVANE_BINARY};
    argv.insert(argv.end(), run.torvane.begin(), run.torvane.end());
    e2e::Ended torvane = e2e::Process(dir_, "torvane", argv, env).Wait();
    simulator.Wait();
    return torvane;
  }

  void Shell(const std::string& commands) {
    EXPECT_EQ(e2e::Process(dir_, "setup", {"/bin/sh", "-c", commands}).Wait().status, 0) << commands;
  }

  // The number of whole lines of the recording.
  int Lines() {
    const std::string text = Content(dir_ / "rec.cvs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

// corvanode-sim --replay rec.cvs in the folder of a run against the test's own side.
e2e::Ended ReplayIn(const std::string& dir) {
  return e2e::Process(dir, "replay", {CORVANODE_SIM_BINARY, "--replay", "rec.cvs", "--torvane", TORVANE_BINARY}).Wait();
}

class RoundTripKindTest : public RoundTripTest, public ::testing::WithParamInterface<Recorded> {};

// The run ends as the row says, and its recording replays and ends the same way,
// changing nothing of the folder it starts in. The setup runs again before the replay:
// the replay takes the files the run found from the folder as it is now.
TEST_P(RoundTripKindTest, ReplaysAndEndsAsTheRunEnded) {
  const Recorded& run = GetParam();
  const e2e::Ended recorded = Record(run);
  EXPECT_EQ(recorded.status, run.status) << recorded.out << recorded.err << Content(dir_ / "sim.err");
  const std::string end = "end " + std::to_string(run.status) + " \"(" + run.why + ")\"\n";
  ASSERT_THAT(Content(dir_ / "rec.cvs"), MatchesRegex("(.|\n)*\n" + end)) << Content(dir_ / "rec.cvs");
  Shell(run.setup);
  const auto before = e2e::Files(dir_);
  const e2e::Ended replay = Replay("rec.cvs", run.replay);
  EXPECT_THAT(replay.out,
              MatchesRegex("rec.cvs: the replay held \\(status " + std::to_string(run.status) + ", (" + run.why + ")\\)\n"))
      << Content(dir_ / "rec.cvs") << replay.err;
  EXPECT_EQ(replay.status, 0);
  EXPECT_EQ(e2e::Files(dir_), before);
}

const std::string kNoBytes = "boot 0 0x811c9dc5\n";  // after a reset with nothing copied
const std::string kFlagReports = "Error flag raised by corvanode|Corvanode error flag set";

INSTANTIATE_TEST_SUITE_P(
    RoundTrip, RoundTripKindTest,
    ::testing::Values(
        // Files found, made, renamed and removed, in a subfolder too.
        Recorded{"PlainServe",
            "f = open \"in.txt\" text r\nl = gets f 80\nexpect l == \"the first line\"\nclose f\n"
            "o = open \"out.txt\" text w\nputs o \"made\"\nclose o\no = open \"out.txt\" text r\ngets o 80\n"
            "rename \"old.txt\" \"moved.txt\"\nm = open \"moved.txt\" binary r+\nread m 10\n"
            "remove \"gone.txt\"\nd = open \"sub/deep.txt\" text a\nputs d \"more\"\nexit 7\n",
            {"--no-boot"}, {"/ss"}, 7, "SP.EXIT",
            "printf 'the first line\\nsecond\\n' > in.txt && echo old > old.txt && echo gone > gone.txt && "
            "rm -f moved.txt out.txt && mkdir -p sub && echo deep > sub/deep.txt"},
        Recorded{"Boot", "i = id\nexit 0\n", {}, {"/sb", "demo.boot"}, 0, "SP.EXIT"},
        Recorded{"EmptyBoot", kNoBytes + "i = id\nexit 3\n", {}, {"/sb", "empty.boot"}, 3, "SP.EXIT", ": > empty.boot"},
        Recorded{"ResetAlone", kNoBytes + "exit 0\n", {}, {"/sr", "/ss"}, 0, "SP.EXIT"},
        Recorded{"Analyse", "peeked 8192\n" + kNoBytes + "i = id\nexit 0\n", {}, {"/sa", "/ss"}, 0, "SP.EXIT"},
        Recorded{"AnalyseAndPeek", "peeked 1024\n" + kNoBytes + "c = core 1020 4\ni = id\nexpect i.version == 14\nexit 0\n",
            {}, {"/sa", "/sp", "1", "/ss"}, 0, "SP.EXIT"},
        Recorded{"AnalyseAndBoot", "i = id\nexit 0\n", {}, {"/sa", "/sp", "1", "/sc", "demo.boot", "/ss"}, 0, "SP.EXIT"},
        Recorded{"ErrorFlag", "i = id\nflag raise\n", {"--no-boot"}, {"/se", "/ss"}, 3, kFlagReports},
        Recorded{"ErrorFlagBetweenRequests", "i = id\nflag raise\nwait 1500\ni = id\n", {"--no-boot"}, {"/se", "/ss"}, 3,
            kFlagReports},
        // Keys, lines and a read of standard input that ends short of its count.
        Recorded{"Keys",
            "getkey\npollkey\ngets 0 80\ngets 0 80\nread 0 10\nk = getkey\nexpect k.result == 129\npollkey\nexit 0\n",
            {"--no-boot"}, {"/ss"}, 0, "SP.EXIT", "printf 'kq\\nline two\\nrest' > keys.in"},
        Recorded{"HostCommands", "s = system \"echo ran >> ran.txt\"\nexpect s.status == 0\nsystem\nexit 0\n",
            {"--no-boot"}, {"/ss"}, 0, "SP.EXIT", "rm -f ran.txt", {}, {"--run-commands"}},
        // The clocks' replies differ from run to replay: they are not expected.
        Recorded{"DosExtensionAndItsClock",
            "callinterrupt 0x21 ax=0x2C00\ncallinterrupt 0x21 ax=0x2A00\ncallinterrupt 0x1A ax=0\n"
            "receiveblock 0x40 0x6C 4\nreceiveblock 0 0x46C 2\ncallinterrupt 0x21 ax=0x3000\nreadregisters\n"
            "sendblock 0x9000 0 \"abc\"\nreceiveblock 0x9000 0 3\ntime\nexit 0\n",
            {"--no-boot"}, {"/ss"}, 0, "SP.EXIT"},
        // INT 21h's paths come from PC memory: the files it renames and removes are
        // found there; the free space and an unconfined run's current directory vary.
        Recorded{"DosExtensionFiles",
            "sendblock 0x9000 0 \"old.txt\\0\"\nsendblock 0x9000 0x20 \"new.txt\\0\"\nsendblock 0x9000 0x40 \"C:gone.txt\\0\"\n"
            "r = callinterrupt 0x21 ax=0x5600 ds=0x9000 dx=0 es=0x9000 di=0x20\nexpect r.carry == 0\n"
            "d = callinterrupt 0x21 ax=0x4100 ds=0x9000 dx=0x40\nexpect d.carry == 0\n"
            "callinterrupt 0x21 ax=0x3600 dx=0\ncallinterrupt 0x21 ax=0x4700 dx=0 ds=0x9000 si=0x80\n"
            "receiveblock 0x9000 0x80 64\nexit 0\n",
            {"--no-boot"}, {"/ss"}, 0, "SP.EXIT", "echo old > old.txt && echo gone > gone.txt && rm -f new.txt"},
        // A run that removes a folder and moves into another (INT 21h 3Ah, 3Bh) finds them,
        // and the files it then names are found where they lie from the starting folder.
        Recorded{"DosExtensionFolders",
            "sendblock 0x9000 0 \"sub\\0\"\nsendblock 0x9000 0x20 \"old\\0\"\nsendblock 0x9000 0x40 \"deep.txt\\0\"\n"
            "r = callinterrupt 0x21 ax=0x3A00 ds=0x9000 dx=0x20\nexpect r.carry == 0\n"
            "c = callinterrupt 0x21 ax=0x3B00 ds=0x9000 dx=0\nexpect c.carry == 0\n"
            "f = open \"data.txt\" text r\nl = gets f 80\nexpect l.line == \"in sub\"\n"
            "d = callinterrupt 0x21 ax=0x4100 ds=0x9000 dx=0x40\nexpect d.carry == 0\nexit 0\n",
            {"--no-boot"}, {"/ss"}, 0, "SP.EXIT",
            "rm -rf sub old && mkdir sub old && echo 'in sub' > sub/data.txt && echo deep > sub/deep.txt"},
        // A file the run made by appending is not seeded with what the run appended.
        Recorded{"AppendToANewFile",
            "a = open \"log.txt\" text a\nputs a \"one\"\nclose a\nf = open \"log.txt\" binary r\nread f 100\nexit 0\n",
            {"--no-boot"}, {"/ss"}, 0, "SP.EXIT"},
        Recorded{"BodyCutShort", "i = id\nraw 10 0 42\n", {"--no-boot"}, {"/ss"}, 4,
            "protocol error, timed out getting the request body"},
        Recorded{"OversizeReply", "peeked 8192\n" + kNoBytes + "core 0 1020\n", {}, {"/sa", "/ss"}, 4,
            "internal error, oversize packet write back"},
        Recorded{"ReplyThatCannotBeSent", "i = id\nstall\ni = id\n", {"--no-boot"}, {"/ss"}, 4,
            "protocol error, timed out sending reply message"},
        Recorded{"LinkLost", "i = id\nhangup\n", {"--no-boot"}, {"/ss"}, 4,
            "Unable to get request from link because\\\\nCorvanode no longer available"},
        Recorded{"RawLink", "i = id\nwrite 1 \"on a raw link\\n\"\nexit 5\n", {"--no-boot", "--raw"}, {"/ss"}, 5, "SP.EXIT"},
        Recorded{"RawLinkBoot", "i = id\nexit 5\n", {"--raw"}, {"/sb", "demo.boot"}, 5, "SP.EXIT"}),
    [](const auto& info) { return std::string(info.param.name); });

// Signals come from the test, against its own corvanode side: between two requests,
// while torvane waits in one for a key, and a break answered at its prompt.
struct Signalled {
  const char* name;
  int signal_number;
  bool in_a_request;  // while torvane waits in SP.GETKEY
  const char* answer;  // typed at the break's prompt
  std::string held;
};

void PrintTo(const Signalled& c, std::ostream* os) { *os << c.name; }

class RoundTripSignalTest : public ::testing::TestWithParam<Signalled> {};

TEST_P(RoundTripSignalTest, ReplaysTheSignalWhereItCame) {
  const Signalled& c = GetParam();
  // The shell the prompt's s runs ends at once; the replay's torvane runs none.
  e2e::Torvane torvane({.args = {"/ss"},
                        .env = {{"TORVANE_RECORD", "rec.cvs"}, {"SHELL", "/bin/true"}},
                        .input = "",
                        .keep_input_open = true});
  ASSERT_TRUE(torvane.Request(corvanode::Body().Byte(wire::kTagId)).has_value());
  if (c.in_a_request) {
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(corvanode::Body().Byte(wire::kTagGetKey).bytes())));
    ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
  }
  ASSERT_TRUE(torvane.Signal(c.signal_number));
  if (c.answer != nullptr) {
    ASSERT_TRUE(torvane.WriteInput(c.answer));
    if (std::string(c.answer) != "x") {
      ASSERT_TRUE(torvane.Request(corvanode::Body().Byte(wire::kTagExit).Int32(0)));
    }
  }
  torvane.Wait();
  const e2e::Ended replay = ReplayIn(torvane.dir());
  EXPECT_EQ(replay.out, "rec.cvs: the replay held (" + c.held + ")\n") << Content(torvane.Path("rec.cvs")) << replay.err;
}

INSTANTIATE_TEST_SUITE_P(
    RoundTrip, RoundTripSignalTest,
    ::testing::Values(Signalled{"SigtermBetweenRequests", SIGTERM, false, nullptr, "status 2, ended by SIGTERM"},
                      Signalled{"SighupInARequest", SIGHUP, true, nullptr, "status 2, ended by SIGHUP"},
                      Signalled{"BreakAnsweredContinue", SIGINT, false, "c", "status 0, SP.EXIT"},
                      Signalled{"BreakAnsweredShell", SIGINT, false, "s", "status 0, SP.EXIT"},
                      Signalled{"BreakAnsweredExit", SIGINT, false, "x", "status 2, aborted by user"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link lost while torvane waits to send a reply: the recording stalls the reply and
// hangs up, and the replay's torvane ends with the same report.
TEST(RoundTripLinkLost, WhileAReplyWaits) {
  e2e::Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_RECORD", "rec.cvs"}}, .credit = 3});
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(corvanode::Body().Byte(wire::kTagId).bytes())));
  ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kLinkWaitCalls));
  torvane.cable().HangUp();
  const e2e::Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_THAT(outcome.out, HasSubstr("timed out sending reply message because\nCorvanode no longer available"));
  const e2e::Ended replay = ReplayIn(torvane.dir());
  EXPECT_EQ(replay.out,
            "rec.cvs: the replay held (status 4, protocol error, timed out sending reply message because\\nCorvanode "
            "no longer available)\n")
      << Content(torvane.Path("rec.cvs")) << replay.err;
}

// A processor that stops answering the peek: the replay's answers as many words and
// then stops too.
TEST(RoundTripPeek, StoppedAtAWord) {
  e2e::Torvane torvane({.args = {"/sa", "/sp", "1", "/ss"}, .env = {{"TORVANE_RECORD", "rec.cvs"}}});
  for (int word = 0; word < 2; ++word) {
    ASSERT_TRUE(torvane.cable().Read(5, e2e::kLimit).has_value());
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Bytes{1, 2, 3, 4}));
  }
  const e2e::Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_THAT(outcome.out, HasSubstr("timed out in peek of word 2"));
  const e2e::Ended replay = ReplayIn(torvane.dir());
  EXPECT_EQ(replay.out, "rec.cvs: the replay held (status 4, timed out in peek of word 2)\n")
      << Content(torvane.Path("rec.cvs")) << replay.err;
}

// What changed since the run is the line the replay fails with.
TEST_F(RoundTripTest, AChangedFileAChangedReplyAndACutRecordingFail) {
  const Recorded run{"", "f = open \"in.txt\" text r\nl = gets f 80\nexit 0\n", {"--no-boot"}, {"/ss"}, 0, "",
                     "echo 'the first line' > in.txt"};
  ASSERT_EQ(Record(run).status, 0);
  Write("in.txt", "the 1st line\n");
  e2e::Ended replay = Replay("rec.cvs");
  EXPECT_THAT(replay.out, MatchesRegex("rec.cvs:[0-9]+: SP.GETS\\(3 \"in.txt\", 80\\): "
                                       "line recorded \"the first line\", now \"the 1st line\"\n"));
  EXPECT_EQ(replay.status, 1);

  Write("in.txt", "the first line\n");

  // A recording cut inside its last line, as a full disk leaves it: that line is not played.
  const std::string whole = Content(dir_ / "rec.cvs");
  Write("rec.cvs", whole.substr(0, whole.size() - 5));
  replay = Replay("rec.cvs");
  EXPECT_EQ(replay.out, "rec.cvs: the recording is cut after line " + std::to_string(Lines()) + "\n");
  EXPECT_EQ(replay.status, 1);
}

// A confined run's recording replays confined: the files it changed are copies in the
// scratch folder, the host command it had refused is refused again (--run-commands or
// not), and a file outside its root, named as the run named it, is untouched.
TEST_F(RoundTripTest, AReplayChangesNothingOutsideItsScratchFolder) {
  support::TempFolder outside{"torvane-outside"};
  const std::string kept = outside.Path("kept.txt");
  const Recorded run{"",
                "f = open \"/in.txt\" text r\nl = gets f 80\nclose f\n"
                "a = open \"" + kept + "\" text a\nputs a \"more\"\nclose a\n"
                "rename \"old.txt\" \"moved.txt\"\nremove \"/gone.txt\"\no = open \"out.txt\" text w\nputs o \"x\"\n"
                "s = system \"touch " + outside.Path("ran") + "\"\nexpect s.status == -1\nexit 0\n",
                {"--no-boot"}, {"/ss"}, 0, "",
                "mkdir -p root && echo in > root/in.txt && echo old > root/old.txt && echo gone > root/gone.txt && "
                "rm -f root/moved.txt root/out.txt && echo 'as it was' > " + kept, {"TORVANE_ROOT=root"}};
  ASSERT_EQ(Record(run).status, 0);
  EXPECT_EQ(Content(kept), "as it was\n");
  Shell(run.setup);
  const auto before = e2e::Files(dir_);
  const e2e::Ended replay = Replay("rec.cvs", {"--run-commands"});
  EXPECT_EQ(replay.out, "rec.cvs: the replay held (status 0, SP.EXIT)\n") << Content(dir_ / "rec.cvs") << replay.err;
  EXPECT_EQ(e2e::Files(dir_), before);
  EXPECT_EQ(Content(kept), "as it was\n");
  EXPECT_FALSE(fs::exists(outside.Path("ran")));
}

// The variables a run read replay as the run was told them, on a machine whose
// environment differs: one set to another value, one the run was told is not set.
TEST_F(RoundTripTest, AReplayTellsTheVariablesAsTheRunWasTold) {
  const Recorded run{"", "l = getenv \"WC_LABEL\"\nn = getenv \"WC_UNSET\"\nl = getenv \"WC_LABEL\"\nexit 0\n",
                     {"--no-boot"}, {"/ss"}, 0, "", "true", {"WC_LABEL=as \"recorded\""}};
  ASSERT_EQ(Record(run).status, 0);
  const std::string recording = Content(dir_ / "rec.cvs");
  EXPECT_THAT(recording, HasSubstr("\nenv \"WC_LABEL\" \"as \\\"recorded\\\"\"\n"));
  EXPECT_THAT(recording, HasSubstr("\nenv \"WC_UNSET\"\n"));
  EXPECT_EQ(recording.find("\nenv \"WC_LABEL\""), recording.rfind("\nenv \"WC_LABEL\""));  // said once
  const e2e::Ended replay = Replay("rec.cvs", {}, {"WC_LABEL=now", "WC_UNSET=set now"});
  EXPECT_EQ(replay.out, "rec.cvs: the replay held (status 0, SP.EXIT)\n") << recording << replay.err;
}

// A recording's variables reach the replay's SP.GETENV alone, never its torvane's own
// environment: a TORVANE_LOG there would write a log in the folder the replay starts in,
// which stays as it was.
TEST_F(RoundTripTest, ARecordingsVariablesChangeNothingButTheirAnswers) {
  const std::string log = (dir_ / "leaked.log").string();
  const std::string recording =
      e2e::Head("/ss", "boot none") + "env \"TORVANE_LOG\" \"" + log + "\"\nenv \"LD_PRELOAD\" \"/no/such.so\"\n" +
      "env \"PATH\"\nr1 = getenv \"TORVANE_LOG\"\nexpect r1.result == 0\nexpect r1.value == \"" + log + "\"\n" +
      "r2 = getenv \"PATH\"\nexpect r2.result == 129\n" + e2e::ExitWith(0);
  ExpectReplay(recording, 0, "rec.cvs: the replay held (status 0, SP.EXIT)");
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
