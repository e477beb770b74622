// corvanode-sim --replay through the real torvane: recordings of each kind of run
// replay and end as they ended; a changed file, a changed reply, a cut recording and a
// changed end each fail with the line that says so; and a replay changes nothing
// outside its scratch folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/replay_fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using e2e::ExitWith;
using e2e::Files;
using e2e::Head;
using e2e::ReplayTest;

struct Kind {
  const char* name;
  std::string recording;
  std::string held;  // the end in the replay's line
};

// googletest finds this overload by argument lookup and uses it when it prints the parameter, so a
// failure shows the row's name instead of a dump of the struct.
void PrintTo(const Kind& c, std::ostream* os) { *os << c.name; }

class ReplayKindTest : public ReplayTest, public ::testing::WithParamInterface<Kind> {};

// Both files are written for every row, though only PlainServe finds in.txt and only EmptyBoot
// boots from empty.boot. The replay copies what the recording names from this folder, so they must
// exist before ExpectReplay starts it.
TEST_P(ReplayKindTest, HoldsAndEndsAsTheRunEnded) {
  Write("in.txt", "the first line\nsecond\n");
  Write("empty.boot", "");
  ExpectReplay(GetParam().recording, 0, "rec.cvs: the replay held (" + GetParam().held + ")");
}

// Stands after "boot 0" in the rows where no boot bytes were sent; the rows that boot from
// demo.boot give 36 and that file's own value instead.
const std::string kNoCheck = "0x811c9dc5";  // of no bytes

// The rows must agree with themselves: the status in ExitWith or the end line is the one in held.
// In AnalyseAndPeek, /sp 1 goes with "peeked 1024", and core 1020 4 reads the last four of those
// bytes, 1020 + 4 = 1024. In KeysAndLinesFromInput the key 107 is the letter k, and pollkey gives
// 129 because the next input line has not come yet. LastRequestWithoutAReply has no expect after
// its request, which is how a recording says that no reply came.
INSTANTIATE_TEST_SUITE_P(
    Replay, ReplayKindTest,
    ::testing::Values(
        Kind{"PlainServe",
             "found \"in.txt\"\n" + Head("/ss", "boot none") +
                 "s1 = open \"in.txt\" text r\nexpect s1.result == 0\n"
                 "r2 = gets s1.stream 80\nexpect r2.result == 0\nexpect r2.line == \"the first line\"\n"
                 "s3 = open \"out.txt\" text w\nexpect s3.result == 0\nr4 = puts s3.stream \"made\"\n"
                 "expect r4.result == 0\n" +
                 ExitWith(7),
             "status 7, SP.EXIT"},
        Kind{"Boot", Head("/sb demo.boot", "boot 36 0x0a0b05ef") + "r1 = id\nexpect r1.result == 0\n" + ExitWith(0),
             "status 0, SP.EXIT"},
        Kind{"EmptyBoot", Head("/sb empty.boot", "boot 0 " + kNoCheck) + ExitWith(3), "status 3, SP.EXIT"},
        Kind{"ResetAlone", Head("/sr /ss", "boot 0 " + kNoCheck) + ExitWith(0), "status 0, SP.EXIT"},
        Kind{"AnalyseAndPeek",
             Head("/sa /sp 1 /ss", "peeked 1024\nboot 0 " + kNoCheck) +
                 "r1 = core 1020 4\nexpect r1.result == 0\nexpect r1.data == \"\\xfc\\x03\\x00\\x80\"\n" + ExitWith(0),
             "status 0, SP.EXIT"},
        Kind{"AnalyseAndBoot", Head("/sa /sp 1 /sc demo.boot /ss", "peeked 1024\nboot 36 0x0a0b05ef") + ExitWith(0),
             "status 0, SP.EXIT"},
        Kind{"KeysAndLinesFromInput",
             Head("/ss", "boot none") +
                 "input \"k\"\nr1 = getkey\nexpect r1.result == 0\nexpect r1.key == 107\n"
                 "r2 = pollkey\nexpect r2.result == 129\n"
                 "input \"line one\\n\"\nr3 = gets 0 80\nexpect r3.result == 0\nexpect r3.line == \"line one\"\n"
                 "r4 = read 0 10\nexpect r4.result == 0\nexpect r4.count == 0\n" +
                 ExitWith(0),
             "status 0, SP.EXIT"},
        Kind{"EndedBySigterm", Head("/ss", "boot none") + "r1 = id\nexpect r1.result == 0\nsignal SIGTERM\n"
                                                          "end 2 \"ended by SIGTERM\"\n",
             "status 2, ended by SIGTERM"},
        Kind{"BreakAnsweredWithExit",
             Head("/ss", "boot none") + "r1 = id\nexpect r1.result == 0\nsignal SIGINT\ninput \"x\"\n"
                                        "end 2 \"aborted by user\"\n",
             "status 2, aborted by user"},
        Kind{"FatalAfterAShortBody",
             Head("/ss", "boot none") + "raw 10 0 42\nend 4 \"protocol error, timed out getting the request body\"\n",
             "status 4, protocol error, timed out getting the request body"},
        Kind{"LastRequestWithoutAReply",
             Head("/sa /ss", "peeked 8192\nboot 0 " + kNoCheck) +
                 "r1 = core 0 1020\nend 4 \"internal error, oversize packet write back\"\n",
             "status 4, internal error, oversize packet write back"},
        Kind{"RefusedOpen",
             Head("/ss", "boot none") + "s1 = open \"absent.txt\" text r\nexpect s1.result == 129\n" + ExitWith(0),
             "status 0, SP.EXIT"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here says is the whole printed line without its newline. The status is not in the row, since a
// replay that does not hold exits with 1 in all of these.
struct Difference {
  const char* name;
  std::string recording;
  std::string says;
};

void PrintTo(const Difference& c, std::ostream* os) { *os << c.name; }

class ReplayDifferenceTest : public ReplayTest, public ::testing::WithParamInterface<Difference> {};

TEST_P(ReplayDifferenceTest, FailsWithTheLineThatSaysSo) {
  Write("in.txt", "the first line\nsecond\n");
  // The table is longer than the 1019-byte read, so the read is full and does not stop at the end
  // of the file. Its letters repeat every 26 bytes, the same pattern ChangedRead builds; the two
  // must stay alike or the first difference would not be at byte 700.
  std::string table(3000, 'a');
  for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<char>('a' + k % 26);
  Write("table.csv", table);
  ExpectReplay(GetParam().recording, 1, GetParam().says);
}

// A 1019-byte read of table.csv recorded with one byte other than it is now.
std::string ChangedRead() {
  std::string recorded(1019, 'a');
  for (size_t k = 0; k < recorded.size(); ++k) recorded[k] = static_cast<char>('a' + k % 26);
  // 700 % 26 is 24, so the file holds 'y' here. The message shows the eight bytes before it, q to
  // x, then '!' against 'y', then the seven after it, z to f.
  recorded[700] = '!';
  return "r2 = read s1.stream 1019\nexpect r2.result == 0\nexpect r2.data == \"" + recorded + "\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Replay, ReplayDifferenceTest,
    ::testing::Values(
        Difference{"ChangedInputFile",
                   "found \"in.txt\"\n" + Head("/ss", "boot none") +
                       "s1 = open \"in.txt\" text r\nexpect s1.result == 0\n"
                       "r2 = gets s1.stream 80\nexpect r2.result == 0\nexpect r2.line == \"the 1st line\"\n" +
                       ExitWith(0),
                   "rec.cvs:11: SP.GETS(3 \"in.txt\", 80): line recorded \"the 1st line\", now \"the first line\""},
        Difference{"ChangedData",
                   "found \"table.csv\"\n" + Head("/ss", "boot none") +
                       "s1 = open \"table.csv\" binary r\nexpect s1.result == 0\n" + ChangedRead() + ExitWith(0),
                   "rec.cvs:11: SP.READ(3 \"table.csv\", 1019): data differs from byte 700: recorded "
                   "...\"qrstuvwx!zabcdef\"... (1019 bytes), now ...\"qrstuvwxyzabcdef\"... (1019 bytes)"},
        Difference{"ChangedReply",
                   Head("/ss", "boot none") + "r1 = id\nexpect r1.result == 0\nexpect r1.version == 15\n" + ExitWith(0),
                   "rec.cvs:8: SP.ID(): version recorded 15, now 14"},
        Difference{"RefusedNow",
                   Head("/ss", "boot none") + "s1 = open \"absent.txt\" text r\nexpect s1.result == 0\n" + ExitWith(0),
                   "rec.cvs:7: SP.OPEN(\"absent.txt\", text, \"r\"): result recorded 0, now 129: "
                   "refused (No such file or directory)"},
        Difference{"CutWithoutItsEnd", Head("/ss", "boot none") + "r1 = id\nexpect r1.result == 0\n",
                   "rec.cvs: the recording is cut after line 7"},
        Difference{"CutInsideALine", Head("/ss", "boot none") + "r1 = id\nexpect r1.result == 0\nr2 = read s1.str",
                   "rec.cvs: the recording is cut after line 7"},
        Difference{"ChangedEnd", Head("/ss", "boot none") + "r1 = exit 5\nexpect r1.result == 0\nend 7 \"SP.EXIT\"\n",
                   "rec.cvs:8: torvane's end: status recorded 7, now 5"},
        Difference{"SameStatusAnotherReport",
                   Head("/ss", "boot none") + "raw 10 0 42\nend 4 \"protocol error, timed out sending reply message\"\n",
                   "rec.cvs:7: torvane's end: report recorded \"protocol error, timed out sending reply message\", now "
                   "\"protocol error, timed out getting the request body\""},
        Difference{"ReplyWhereNoneCame",
                   Head("/ss", "boot none") + "r1 = id\nend 4 \"internal error, oversize packet write back\"\n",
                   "rec.cvs:6: SP.ID(): recorded no reply, now ok version 14 host 1 os 1 board 1"},
        Difference{"NoReplyWhereOneCame",
                   Head("/sa /ss", "peeked 8192\nboot 0 " + kNoCheck) + "r1 = core 0 1020\nexpect r1.result == 0\n" +
                       ExitWith(0),
                   "rec.cvs:7: SP.CORE(0, 1020): recorded a reply, now none (torvane closed the link); torvane ended, "
                   "status 4: internal error, oversize packet write back"}),
    [](const auto& info) { return std::string(info.param.name); });

// With --found-outside, an absolute name of a run that was not confined is a copy inside the scratch root; a
// confined run's absolute name is taken from the folder the replay starts in; a host
// command the run had refused is refused again, --run-commands or not. The files of
// the starting folder, a file outside it and the exported log and recorder stay as
// they were.
TEST_F(ReplayTest, ChangesNothingOutsideItsScratchFolder) {
  support::TempFolder outside{"torvane-outside"};
  const std::string kept = outside.Path("kept.txt");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // replay starts.
  std::ofstream(kept) << "as it was\n";
  Write("in.txt", "read me\n");
  // Appends to the outside file, removes in.txt and renames the outside file away. Done on the
  // real files, any of these would show up in the checks of kept or in the comparison of the
  // folder.
  const std::string unconfined =
      "found \"in.txt\"\nfound \"" + kept + "\"\n" + Head("/ss", "boot none") +
      "s1 = open \"" + kept + "\" text a\nexpect s1.result == 0\nr2 = puts s1.stream \"more\"\nexpect r2.result == 0\n"
      "r3 = remove \"in.txt\"\nexpect r3.result == 0\n"
      "r4 = rename \"" + kept + "\" \"moved.txt\"\nexpect r4.result == 0\n" + ExitWith(0);
  // The system request has no expect after it, so its reply is not compared here; that the command
  // did not run is seen only from the missing file "ran" at the end.
  const std::string confined =
      "found \"/in.txt\"\n" + Head("/ss", "boot none", "confined\ncommands refused\n") +
      "r1 = system \"touch " + outside.Path("ran") + "\"\n"
      "s2 = open \"/in.txt\" text r\nexpect s2.result == 0\nr3 = gets s2.stream 80\nexpect r3.line == \"read me\"\n" +
      ExitWith(0);
  for (const std::string& recording : {unconfined, confined}) {
    Write("rec.cvs", recording);
    // Taken after rec.cvs is written, because each round replaces that file and the snapshot
    // covers it too.
    const auto before = Files(dir_);
    // Replay is called directly, since ExpectReplay takes no environment. TORVANE_RECORD names the
    // recording being played: a replay that passed it on to its torvane would write over rec.cvs
    // and the comparison below would fail. TORVANE_LOG would likewise leave a file in the outside
    // folder.
    const e2e::Ended replay =
        Replay("rec.cvs", {"--run-commands", "--found-outside"},
               {"TORVANE_RECORD=" + (dir_ / "rec.cvs").string(), "TORVANE_LOG=" + outside.Path("log")});
    EXPECT_EQ(replay.out, "rec.cvs: the replay held (status 0, SP.EXIT)\n") << replay.err;
    EXPECT_EQ(Files(dir_), before);
  }
  EXPECT_EQ(support::Content(kept), "as it was\n");
  EXPECT_FALSE(fs::exists(outside.Path("ran")));
  EXPECT_FALSE(fs::exists(outside.Path("log")));
}

// Host commands run only when the recorded run allowed them and the user asks.
TEST_F(ReplayTest, HostCommandsRunOnlyWhenAskedFor) {
  support::TempFolder outside{"torvane-outside"};
  // The command leaves a file as its trace, so the test can tell whether it ran apart from what
  // the replay prints.
  const std::string recording = Head("/ss", "boot none", "commands allowed\n") + "r1 = system \"touch " +
                                outside.Path("ran") + "\"\nexpect r1.result == 0\nexpect r1.status == 0\n" + ExitWith(0);
  ExpectReplay(recording, 1,
               "rec.cvs:8: SP.SYSTEM(\"touch " + outside.Path("ran") +
                   "\"): status recorded 0, now -1 (the replay refuses host commands: --run-commands runs them)");
  // Has to come before the second replay, which makes this same file.
  EXPECT_FALSE(fs::exists(outside.Path("ran")));
  ExpectReplay(recording, 0, "rec.cvs: the replay held (status 0, SP.EXIT)", {"--run-commands"});
  EXPECT_TRUE(fs::exists(outside.Path("ran")));
}

// ---- Recordings made by someone else

// A recording is anyone's file. Each row is crafted to make the replay touch what the
// user did not ask for: run a shell, serve another link, copy a file from elsewhere,
// or write control bytes to the terminal. The replay refuses, or plays it harmlessly,
// and says so in words a terminal shows as they are; outside/ stays as it was.
struct Crafted {
  const char* name;
  std::string recording;  // OUT stands for the outside folder
  int status;
  std::string says;  // the same
  // ControlBytesInTheEnd is the one row that sets this. Its recording ends while torvane still
  // serves, so the replay has to wait for an end that does not come, and a timeout of 1 keeps that
  // short.
  std::vector<std::string> options = {};
};

void PrintTo(const Crafted& c, std::ostream* os) { *os << c.name; }

class CraftedRecordingTest : public ReplayTest, public ::testing::WithParamInterface<Crafted> {
 protected:
  // Puts the real folder in place of OUT when the test runs, because the rows are built before the
  // folder exists. Each search starts again from the front, so the folder's path must not contain
  // OUT itself.
  std::string Outside(std::string text) const {
    for (size_t at; (at = text.find("OUT")) != std::string::npos;) text.replace(at, 3, outside_.path().string());
    return text;
  }
  support::TempFolder outside_{"torvane-outside"};
};

TEST_P(CraftedRecordingTest, TouchesNothingTheUserDidNotAskFor) {
  const Crafted& c = GetParam();
  std::ofstream(outside_.Path("secret.txt")) << "not for the replay\n";
  // Makes "../up.txt" a file that exists, so that FoundAboveTheFolder is refused for where the
  // file lies and not because it is absent. It is outside dir_, so the test removes it itself at
  // the end.
  std::ofstream(dir_.parent_path() / "up.txt") << "above the folder\n";
  // FoundThroughALink names a file by way of this link: the name stays inside the folder while the
  // file does not.
  fs::create_directory_symlink(outside_.path(), dir_ / "link");
  // A snapshot of its own is needed because the one in ExpectReplay covers dir_ alone, and its
  // directory iterator does not follow the link. A new file such as "ran" would show here as well
  // as a changed one.
  const auto outside_before = Files(outside_.path());
  // The expected line goes through Outside too, since several messages quote the folder's path.
  ExpectReplay(Outside(c.recording), c.status, Outside(c.says), c.options);
  EXPECT_EQ(Files(outside_.path()), outside_before);
  fs::remove(dir_.parent_path() / "up.txt");
}

// Says that commands were allowed, so a row built on it shows that the recording's word alone does
// not make the replay run one.
const std::string kServe = Head("/ss", "boot none", "commands allowed\n");
// Follows "rec.cvs:2", the torvane line of a plain head. It fits only the rows whose option comes
// out as "/sl unix:"; the message quotes the option as it was given, so the rows with capitals or
// a joined name spell out their own text.
const std::string kLinkRefused =
    ": the recorded command line names a link of its own (/sl unix:OUT/elsewhere.sock): the replay gives torvane "
    "only its own; take the option out of the torvane line to replay it";
const std::string kOutsideRefused =
    " lies outside the folder the replay starts in, the only one it copies from: --found-outside copies it";

// LinkOptionSplitByQuotes reaches torvane's command line as "/s"l, which is /sl once the quotes
// are dropped, so a plain search for /sl would miss it. SlInsideABootFileName is the opposite
// case, where such a search would find too much. FoundInARootOutsideTheFolder names the outside
// folder as the confined root, so "/secret.txt" is looked for there. In the control byte rows the
// recording holds the raw byte, while the expected text holds a backslash and the letters x1b.
INSTANTIATE_TEST_SUITE_P(
    Replay, CraftedRecordingTest,
    ::testing::Values(
        // The break prompt's shell is a host command: refused, and serving goes on.
        Crafted{"BreakPromptShell",
                kServe + "r1 = id\nexpect r1.result == 0\nsignal SIGINT\ninput \"s\"\n"
                         "input \"touch OUT/ran; exit\\n\"\nr2 = id\nexpect r2.result == 0\n" + ExitWith(0),
                0, "rec.cvs: the replay held (status 0, SP.EXIT)"},
        Crafted{"LinkOption", Head("/sl unix:OUT/elsewhere.sock /ss", "boot none") + ExitWith(0), 1, "rec.cvs:2" + kLinkRefused},
        Crafted{"LinkOptionInCapitals", Head("/SL unix:OUT/elsewhere.sock /ss", "boot none") + ExitWith(0), 1,
                "rec.cvs:2: the recorded command line names a link of its own (/SL unix:OUT/elsewhere.sock): the "
                "replay gives torvane only its own; take the option out of the torvane line to replay it"},
        Crafted{"LinkOptionJoinedToAnother", Head("/ss/sl unix:OUT/elsewhere.sock", "boot none") + ExitWith(0), 1,
                "rec.cvs:2" + kLinkRefused},
        Crafted{"LinkOptionSplitByQuotes", Head("/ss \\\"/s\\\"l unix:OUT/elsewhere.sock", "boot none") + ExitWith(0),
                1, "rec.cvs:2" + kLinkRefused},
        Crafted{"LinkOptionWithItsNameJoined", Head("/ss /slunix:OUT/elsewhere.sock", "boot none") + ExitWith(0), 1,
                "rec.cvs:2: the recorded command line names a link of its own (/slunix:OUT/elsewhere.sock): the "
                "replay gives torvane only its own; take the option out of the torvane line to replay it"},
        // /sl inside a boot file's name is no link option: the boot file is what is missing.
        Crafted{"SlInsideABootFileName", Head("/sb OUT/slow/boot.bin", "boot 36 0x0a0b05ef") + ExitWith(0), 1,
                "rec.cvs: the boot file \"OUT/slow/boot.bin\" cannot be read: No such file or directory"},
        Crafted{"FoundByAbsoluteName", "found \"OUT/secret.txt\"\n" + kServe + ExitWith(0), 1,
                "rec.cvs:1: the found file \"OUT/secret.txt\"" + kOutsideRefused},
        Crafted{"FoundAboveTheFolder", "found \"in.txt\"\nfound \"../up.txt\"\n" + kServe + ExitWith(0), 1,
                "rec.cvs:2: the found file \"../up.txt\"" + kOutsideRefused},
        Crafted{"FoundInARootOutsideTheFolder",
                "found \"/secret.txt\"\n" + Head("/ss", "boot none", "confined \"OUT\"\ncommands refused\n") + ExitWith(0),
                1, "rec.cvs:1: the found file \"/secret.txt\"" + kOutsideRefused},
        Crafted{"FoundThroughALink", "found \"link/secret.txt\"\n" + kServe + ExitWith(0), 1,
                "rec.cvs:1: the found file \"link/secret.txt\"" + kOutsideRefused},
        // The recording's words reach the terminal escaped.
        Crafted{"ControlBytesInTheBootFileName", Head("/sb \x1b]0;owned\x07.boot", "boot 36 0x0a0b05ef") + ExitWith(0),
                1, "rec.cvs: the boot file \"\\x1b]0;owned\\x07.boot\" cannot be read: No such file or directory"},
        Crafted{"ControlBytesInTorvanesReport", Head("/ss \x1b[2J" + std::string(600, 'a'), "boot none") + ExitWith(0),
                1,
                "rec.cvs: torvane ended before it opened its link, status 4: Command line too long (at "
                "\"\\x1b[2J" + std::string(600, 'a') + "\")"},
        Crafted{"ControlBytesInTheEnd", kServe + "r1 = id\nexpect r1.result == 0\nend 0 \"\x1b[2Jthe replay held\"\n",
                1,
                "rec.cvs:8: torvane still holds the link where the recording ends (status 0, \\x1b[2Jthe replay "
                "held)",
                {"--timeout", "1"}},
        Crafted{"ControlBytesInAFailedExpect",
                kServe + "r1 = command doctored\nexpect r1.line != \"\" # \x1b[2J\n" + ExitWith(0), 1,
                "rec.cvs:7: expect failed: r1.line != \"\" # \\x1b[2J (\"\" against \"\")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording whose words the script reader refuses is quoted too.
TEST_F(ReplayTest, ABadLineIsQuotedInTheRefusal) {
  Write("rec.cvs", kServe + "\x1b[2J\n" + ExitWith(0));
  const e2e::Ended replay = Replay("rec.cvs");
  // A recording that cannot be read gives 2 and a message on standard error under the program's
  // name, where a replay that was played and did not hold gives 1 and a line on standard output.
  EXPECT_EQ(replay.status, 2);
  EXPECT_EQ(replay.err, "corvanode-sim: rec.cvs:6: unexpected character '\\x1b'\n");
}

// The replay ends within a second of its torvane's end, or of a signal of its own, in
// the middle of a long recorded wait, and removes its scratch folder.
struct Ending {
  const char* name;
  int signal_number;
  // When true the signal goes to the replay's child, otherwise to the replay itself.
  bool to_torvane;
  std::string says;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class ReplayEndingTest : public ReplayTest, public ::testing::WithParamInterface<Ending> {};

// The scratch folder of the replay under temporary, once its torvane has served r1.
std::optional<fs::path> ScratchServing(const fs::path& temporary) {
  // Looks for SP.ID in the replay.log of each entry. Until it is there the result is empty, which
  // lets the caller poll this function.
  for (const fs::directory_entry& entry : fs::directory_iterator(temporary))
    if (support::Content(entry.path() / "replay.log").find("SP.ID") != std::string::npos) return entry.path();
  return std::nullopt;
}

// The one child of a process: the replay's torvane.
pid_t ChildOf(pid_t pid) {
  // Linux lists children by thread; the main thread's id equals the process id, so this path gives
  // the children that thread started.
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::istringstream children(support::Content(path));
  // Stays 0 when the list is empty. Only the first id in the list is read.
  pid_t child = 0;
  children >> child;
  return child;
}

// Starts the replay without waiting for it, lets it get into the recorded wait, sends the signal
// and then checks the report and the emptied folder.
TEST_P(ReplayEndingTest, EndsAtOnceAndLeavesNoFolder) {
  const Ending& c = GetParam();
  // The replay gets this folder as TMPDIR, so whatever it leaves behind is the only thing that can
  // be in it. It must exist before the replay starts.
  fs::create_directory(dir_ / "tmp");
  Write("rec.cvs", kServe + "r1 = id\nexpect r1.result == 0\nwait 60000\n" + ExitWith(0));
  // Replay would block until the process ends, so the process is started here and can be signalled
  // while it runs.
  e2e::Process replay(dir_, "replay", {CORVANODE_SIM_BINARY, "--replay", "rec.cvs", "--torvane", TORVANE_BINARY},
                      {"TMPDIR=" + (dir_ / "tmp").string()});
  // Once r1 is served, the replay has a torvane to signal and goes on to the wait. Without this
  // step ChildOf could give 0, and kill with 0 signals the test's own process group.
  ASSERT_TRUE(support::WaitUntil([&] { return ScratchServing(dir_ / "tmp").has_value(); }));
  if (c.to_torvane) ::kill(ChildOf(replay.pid()), c.signal_number);
  else replay.Signal(c.signal_number);
  const e2e::Ended ended = replay.Wait(std::chrono::seconds(5));  // well short of the wait
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, c.says + "\n") << ended.err;
  // The scratch folder was seen in here before the signal, so an empty folder means that it was
  // removed.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Replay, ReplayEndingTest,
    ::testing::Values(Ending{"SigtermToTheReplay", SIGTERM, false, "rec.cvs: the replay was interrupted"},
                      Ending{"SigintToTheReplay", SIGINT, false, "rec.cvs: the replay was interrupted"},
                      Ending{"SigtermToTorvane", SIGTERM, true,
                             "rec.cvs:8: the server closed the link; torvane ended, status 2: ended by SIGTERM"}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative boot file is read where torvane, started in the scratch root, finds it by
// the recorded name, above the root too.
TEST_F(ReplayTest, TakesABootFileAboveTheRunsFolder) {
  fs::create_directory(dir_ / "run");
  // From run, "../demo.boot" is the boot file the fixture put in dir_, one level above the
  // starting folder.
  Write("run/rec.cvs", Head("/sb ../demo.boot", "boot 36 0x0a0b05ef") + ExitWith(0));
  EXPECT_EQ(Replay("rec.cvs", {}, {}, dir_ / "run").out, "rec.cvs: the replay held (status 0, SP.EXIT)\n");
  fs::create_directories(dir_ / "deep" / "run");
  // This name leads to the same demo.boot, two levels up, so the file is there and the refusal
  // comes from the distance alone.
  Write("deep/run/rec.cvs", Head("/sb ../../demo.boot", "boot 36 0x0a0b05ef") + ExitWith(0));
  EXPECT_EQ(Replay("rec.cvs", {}, {}, dir_ / "deep" / "run").out,
            "rec.cvs: the boot file \"../../demo.boot\" lies too far above the run's folder to be copied: give it by "
            "its absolute name\n");
}

TEST_F(ReplayTest, SaysWhatCannotBeReplayed) {
  ::mkfifo((dir_ / "boot.fifo").c_str(), 0600);
  // Nothing writes to the pipe, so a replay that opened it to read would hang. The folder snapshot
  // does not touch it either, as Files reads regular files only.
  ExpectReplay(Head("/sb boot.fifo", "boot 36 0x0a0b05ef") + ExitWith(0), 1,
               "rec.cvs: the boot file \"boot.fifo\" is not a regular file (a pipe or a device is read once): "
               "give the boot as a file");
  // A script that could be played as it is, but has none of the head's lines.
  Write("plain.cvs", "i = id\nexit 0\n");
  const e2e::Ended plain = Replay("plain.cvs");
  EXPECT_EQ(plain.status, 2);
  EXPECT_THAT(plain.err, HasSubstr("plain.cvs is no recording (it has no torvane line)"));
}

// --check and plain play refuse a cut recording as a replay does; plain play says once
// that it cannot send a signal.
TEST_F(ReplayTest, CheckFindsACutRecording) {
  // A head of five lines and one request without an end line, so the last whole line is 6. No
  // torvane is named for --check, as it only reads the recording.
  Write("cut.cvs", Head("/ss", "boot none") + "r1 = id\n");
  const e2e::Ended check = e2e::Process(dir_, "check", {CORVANODE_SIM_BINARY, "--check", "cut.cvs"}).Wait();
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.err, "corvanode-sim: cut.cvs: the recording is cut after line 6\n");
  // The counterpart with its end line: a signal line is accepted by --check, so the refusal above
  // is due to the cut.
  Write("whole.cvs", Head("/ss", "boot none") + "r1 = id\nsignal SIGTERM\nend 2 \"ended by SIGTERM\"\n");
  const e2e::Ended good = e2e::Process(dir_, "check", {CORVANODE_SIM_BINARY, "--check", "whole.cvs"}).Wait();
  EXPECT_EQ(good.status, 0) << good.err;
}

}  // namespace
