// The recorder through the real binary: the statements of each kind of run, line by
// line, and the recording's file as the run's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "wire/boot_check.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using corvanode::Body;
using corvanode::Bytes;
using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;

// The recording's statements: its lines less the comments.
std::vector<std::string> Statements(const std::string& path) {
  // std::getline drops the newline, so the expected statements are written without one. A blank
  // line would count as a statement, since it does not start with '#', and an empty recording
  // gives an empty vector.
  std::vector<std::string> lines;
  std::istringstream in(support::Content(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) lines.push_back(line);
  }
  return lines;
}

// torvane started by a shell that first runs setup in torvane's folder.
RunOptions Shelled(const std::string& setup, std::vector<std::string> args, RunOptions options = {}) {
  // sh -c takes the word after the script as $0 and the rest as "$@", so the script ends by
  // running TORVANE_BINARY with args. The && keeps torvane from starting when setup fails. exec
  // puts torvane in the shell's own process, so a signal or a wait aimed at that process reaches
  // torvane itself. A setup may also rewrite "$@" with set --, as LinkOptionLeftOut does. Program
  // and args of the options given are overwritten; env, link, accept and the rest pass through.
  options.program = "/bin/sh";
  options.args = {"-c", setup + " && exec \"$0\" \"$@\"", TORVANE_BINARY};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

// The statement expected for a boot of these bytes: the length in decimal and the check as eight
// hex digits, zeros in front kept. The longest line, a 20-digit size, takes 37 bytes with its
// terminator, so 64 is enough. The check comes from the same wire::BootCheck the project provides;
// the cases with an empty boot spell out 0x811c9dc5 instead, which pins the value itself.
std::string BootLine(const Bytes& boot) {
  char line[64];
  std::snprintf(line, sizeof line, "boot %zu 0x%08x", boot.size(), wire::BootCheck(boot.data(), boot.size()));
  return line;
}

// A request that is its tag alone, with no fields after it.
Body Frameless(uint8_t tag) { return Body().Byte(tag); }

// Sends a request and does not wait for a reply, for the runs that end before they give one;
// torvane.Request would wait there. The function returns void because ASSERT_TRUE needs it, and a
// failed assertion leaves this helper, not the test that called it.
void Send(Torvane& torvane, const Body& body) { ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(body.bytes()))); }

// Plays the node's side of the peek that /sp asks for: for every word, five bytes come from
// torvane and four go back. 256 words of 4 bytes make the "peeked 1024" of the statements. This
// has to come before any request or boot bytes, as torvane works through the peek first.
void Peek(Torvane& torvane, int words) {
  for (int word = 0; word < words; ++word) {
    ASSERT_TRUE(torvane.cable().Read(5, e2e::kLimit).has_value()) << word;
    ASSERT_TRUE(torvane.cable().SendData(Bytes{1, 2, 3, 4}));
  }
}

// Ends the run from the program's side and waits for the reply, which gives the closing "exit 0"
// and "result == 0" statements. Its signature is that of RunKind::drive, so a case with nothing
// else to do passes it directly.
void ExitZero(Torvane& torvane) { ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagExit).Int32(0)).has_value()); }

// One way of running torvane and what its recording must state. options is a function, so the
// run's options are built when the test body calls it. drive then plays the node over the cable
// and has to bring the run to its end, since the test waits for torvane right after it.
struct RunKind {
  const char* name;
  std::function<RunOptions()> options;
  std::function<void(Torvane&)> drive;
  std::vector<std::string> statements;  // a line ending in '*' stands for the lines that start so
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RunKind. Without it a failure would show the parameter as raw bytes rather than by its name.
void PrintTo(const RunKind& kind, std::ostream* os) { *os << kind.name; }

class RecordingTest : public ::testing::TestWithParam<RunKind> {};

// The order matters: drive ends the run, Wait sees the process gone, and then the recording is
// read, with its last line in place.
TEST_P(RecordingTest, StatesTheRun) {
  const RunKind& kind = GetParam();
  RunOptions options = kind.options();
  // A relative name, taken from torvane's folder, which is where torvane.Path looks for it below.
  // It is added after the case's own variables.
  options.env.push_back({"TORVANE_RECORD", "rec.cvs"});
  Torvane torvane(options);
  kind.drive(torvane);
  Outcome outcome = torvane.Wait();
  std::vector<std::string> got = Statements(torvane.Path("rec.cvs"));
  // The sizes are asserted first because the loop indexes both lists with the same k. A mismatch
  // prints the whole recording and torvane's output, which tells more than the first line that
  // differs.
  ASSERT_EQ(got.size(), kind.statements.size()) << support::Content(torvane.Path("rec.cvs")) << outcome.out;
  for (size_t k = 0; k < got.size(); ++k) {
    const std::string& want = kind.statements[k];
    // The star is cut off and the rest compared as a prefix: "end 3 *" accepts any line that
    // starts with "end 3 ", so the status is pinned and the text after it is not.
    if (want.ends_with("*")) {
      EXPECT_TRUE(got[k].starts_with(want.substr(0, want.size() - 1))) << got[k];
    } else {
      EXPECT_EQ(got[k], want) << "line " << k;
    }
  }
}

// The first statements of an unconfined run started with /ss alone. A confined run cannot use it,
// as its "confined" statement goes between the link and the commands. It is defined above the
// instantiation that uses it, and namespace-scope objects of one file are initialized in that
// order.
const std::vector<std::string> kServeHead = {"torvane \"/ss\"", "link cable", "commands allowed"};

// Appends the lists in the order given, so kServeHead and a list of four statements make seven
// lines. FilesFound puts its "found" lines in front of the head in the same way.
std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> lines;
  for (auto& part : parts) lines.insert(lines.end(), part.begin(), part.end());
  return lines;
}

// The sizes are repeated in the cases: a drive has to read 100 or 10 bytes off the cable before
// its first request. The empty boot leaves nothing to read, so its drive goes straight to
// ExitZero.
const e2e::BootFile kBoot(e2e::Pattern(100));
const e2e::BootFile kEmptyBoot(Bytes{});
const e2e::BootFile kShortBoot(e2e::Pattern(10));

// Requests are numbered by one counter whatever their letter: FilesFound goes s1, s2, s3, r4, s5.
// A reply gives one expect line for its result and one for each further field stated, and a
// request that got no reply has none. BodyCutShort announces 8 bytes, low byte first, and sends
// three, so torvane times out waiting for the other five and the five bytes received are stated as
// raw. The last lambda names the tests, so the names must differ and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Record, RecordingTest,
    ::testing::Values(
        RunKind{"PlainServe", [] { return RunOptions{.args = {"/ss"}}; },
                [](Torvane& torvane) {
                  // Id takes no operands; its reply is stated field by field, one expect line
                  // each, after the result.
                  ASSERT_TRUE(torvane.Request(Frameless(wire::kTagId)).has_value());
                  ExitZero(torvane);
                },
                Joined({kServeHead,
                        {"boot none", "r1 = id", "expect r1.result == 0", "expect r1.version == 14",
                         "expect r1.host == 1", "expect r1.os == 1", "expect r1.board == 1", "r2 = exit 0",
                         "expect r2.result == 0", "end 0 \"SP.EXIT\""}})},
        // The replay gives its own link: the link option is left out, the rest kept as joined.
        RunKind{"LinkOptionLeftOut",
                [] { return Shelled("set -- /sl \"$CORVANODE\" \"$@\"", {"/ss", "a b"}); },
                [](Torvane& torvane) {
                  // A zero byte after the tag asks for the doctored line: torvane's own /ss and
                  // link option are gone from it, and the argument with a space comes back in
                  // quotes, as "a b". The head's torvane statement keeps /ss and escapes those
                  // same quotes inside its own.
                  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagCommand).Byte(0)).has_value());
                  ExitZero(torvane);
                },
                {"torvane \"/ss \\\"a b\\\"\"", "link cable", "commands allowed", "boot none", "r1 = command doctored",
                 "expect r1.result == 0", "expect r1.line == \"\\\"a b\\\"\"", "r2 = exit 0", "expect r2.result == 0",
                 "end 0 \"SP.EXIT\""}},
        RunKind{"Boot", [] { return kBoot.Run({"/sb", "boot.bin"}); },
                [](Torvane& torvane) {
                  // The boot bytes are on the cable ahead of any reply. Left unread, they would be
                  // taken for the start of the reply to exit.
                  ASSERT_TRUE(torvane.cable().Read(100, e2e::kLimit).has_value());
                  ExitZero(torvane);
                },
                {"torvane \"/sb boot.bin\"", "link cable", "commands allowed", BootLine(e2e::Pattern(100)),
                 "r1 = exit 0", "expect r1.result == 0", "end 0 \"SP.EXIT\""}},
        // A boot file that can be read once goes down the link whole; the recorder counts
        // the bytes as they go.
        RunKind{"BootFromAPipe",
                [] {
                  // The string is built from a pair of iterators, so its length is that of the
                  // pattern and a zero byte would not end it early.
                  const Bytes boot = e2e::Pattern(100);
                  return RunOptions{.args = {"/sb", "/dev/stdin"}, .input = std::string(boot.begin(), boot.end())};
                },
                [](Torvane& torvane) {
                  // Compares the bytes themselves, not just their number: counting them for the
                  // recording must not use up or change what goes to the node.
                  EXPECT_EQ(torvane.cable().Read(100, e2e::kLimit), e2e::Pattern(100));
                  ExitZero(torvane);
                },
                {"torvane \"/sb /dev/stdin\"", "link cable", "commands allowed", BootLine(e2e::Pattern(100)),
                 "r1 = exit 0", "expect r1.result == 0", "end 0 \"SP.EXIT\""}},
        // A count of 256 or more takes both bytes of its field.
        RunKind{"WriteOf300Bytes", [] { return RunOptions{.args = {"/ss"}}; },
                [](Torvane& torvane) {
                  // 300 is 256 + 44, so a count cut to its low byte would come back as 44; "count
                  // == 300" in the statements rules that out. The data's statement is matched by
                  // its start, to save spelling out 300 letters.
                  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagWrite).Int32(1).Slice(std::string(300, 'w'))));
                  ExitZero(torvane);
                },
                Joined({kServeHead,
                        {"boot none", "r1 = write 1 \"www*", "expect r1.result == 0", "expect r1.count == 300",
                         "r2 = exit 0", "expect r2.result == 0", "end 0 \"SP.EXIT\""}})},
        RunKind{"EmptyBoot", [] { return kEmptyBoot.Run({"/sb", "boot.bin"}); }, ExitZero,
                {"torvane \"/sb boot.bin\"", "link cable", "commands allowed", "boot 0 0x811c9dc5", "r1 = exit 0",
                 "expect r1.result == 0", "end 0 \"SP.EXIT\""}},
        RunKind{"AnalyseAndPeek", [] { return RunOptions{.args = {"/sa", "/sp", "1", "/ss"}}; },
                [](Torvane& torvane) {
                  // After a peek with no boot file the recording states "boot 0" with the check of
                  // no bytes, where a plain /ss run states "boot none".
                  Peek(torvane, 256);
                  // Four bytes from offset 4, well inside the 1024 bytes just peeked, so the
                  // request is answered with result 0.
                  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagCore).Int32(4).Int16(4)).has_value());
                  ExitZero(torvane);
                },
                {"torvane \"/sa /sp 1 /ss\"", "link cable", "commands allowed", "peeked 1024", "boot 0 0x811c9dc5",
                 "r1 = core 4 4", "expect r1.result == 0", "r2 = exit 0",
                 "expect r2.result == 0", "end 0 \"SP.EXIT\""}},
        RunKind{"AnalyseAndBoot", [] { return kShortBoot.Run({"/sa", "/sp", "1", "/sc", "boot.bin", "/ss"}); },
                [](Torvane& torvane) {
                  // The order on the cable is peek first, boot second. Reading the ten boot bytes
                  // before the peek was answered would wait for bytes that torvane had not yet
                  // sent.
                  Peek(torvane, 256);
                  ASSERT_TRUE(torvane.cable().Read(10, e2e::kLimit).has_value());
                  ExitZero(torvane);
                },
                {"torvane \"/sa /sp 1 /sc boot.bin /ss\"", "link cable", "commands allowed", "peeked 1024",
                 BootLine(e2e::Pattern(10)), "r1 = exit 0", "expect r1.result == 0", "end 0 \"SP.EXIT\""}},
        RunKind{"ErrorFlag", [] { return RunOptions{.args = {"/se", "/ss"}}; },
                [](Torvane& torvane) {
                  // The variable is expected to be unset: the result is 129 and the env statement
                  // carries the name with no value after it. Waiting for this reply settles the
                  // request before the flag goes up, so "flag raise" follows its expect line.
                  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagGetEnv).Slice("NO_SUCH_VARIABLE")).has_value());
                  // The flag ends the run with status 3, so no exit request follows.
                  ASSERT_TRUE(torvane.cable().RaiseErrorFlag());
                },
                {"torvane \"/se /ss\"", "link cable", "commands allowed", "boot none", "r1 = getenv \"NO_SUCH_VARIABLE\"",
                 "env \"NO_SUCH_VARIABLE\"", "expect r1.result == 129", "flag raise", "end 3 *"}},
        // Keys and reads of stream 0 state what they took, for the replay to give it.
        RunKind{"KeysOnStandardInput", [] { return RunOptions{.args = {"/ss"}, .input = "kq\nline two\nrest"}; },
                [](Torvane& torvane) {
                  // The order of the requests splits the input. getkey takes 'k' (107) and pollkey
                  // 'q' (113), so the first gets finds just the newline and gives an empty line.
                  // The second takes "line two\n" and gives it without its newline. The read asks
                  // for 10 bytes and gets the four of "rest". The last getkey meets the end of
                  // input: result 129, and no input statement, since nothing was taken.
                  for (const Body& body :
                       {Frameless(wire::kTagGetKey), Frameless(wire::kTagPollKey),
                        Body().Byte(wire::kTagGets).Int32(0).Int16(80), Body().Byte(wire::kTagGets).Int32(0).Int16(80),
                        Body().Byte(wire::kTagRead).Int32(0).Int16(10), Frameless(wire::kTagGetKey)}) {
                    ASSERT_TRUE(torvane.Request(body).has_value());
                  }
                  ExitZero(torvane);
                },
                Joined({kServeHead,
                        {"boot none", "input \"k\"", "r1 = getkey", "expect r1.result == 0", "expect r1.key == 107",
                         "input \"q\"", "r2 = pollkey", "expect r2.result == 0", "expect r2.key == 113", "input \"\\n\"",
                         "r3 = gets 0 80", "expect r3.result == 0", "expect r3.line == \"\"", "input \"line two\\n\"",
                         "r4 = gets 0 80", "expect r4.result == 0", "expect r4.line == \"line two\"", "input \"rest\"",
                         "r5 = read 0 10", "expect r5.result == 0", "expect r5.data == \"rest\"", "r6 = getkey",
                         "expect r6.result == 129", "r7 = exit 0", "expect r7.result == 0", "end 0 \"SP.EXIT\""}})},
        RunKind{"RefusedHostCommand", [] { return Shelled("mkdir root", {"/ss"}, {.env = {{"TORVANE_ROOT", "root"}}}); },
                [](Torvane& torvane) {
                  // With TORVANE_ROOT set the head states "commands refused". The request itself
                  // still gets a reply with result 0; the refusal shows in its status, -1.
                  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagSystem).Slice("ls")).has_value());
                  ExitZero(torvane);
                },
                {"torvane \"/ss\"", "link cable", "confined \"root\"", "commands refused", "boot none", "r1 = system \"ls\"",
                 "expect r1.result == 0", "expect r1.status == -1", "r2 = exit 0", "expect r2.result == 0",
                 "end 0 \"SP.EXIT\""}},
        // The files the run found as they were, by the names the program gave, go to the
        // head; those it made first are not found, nor one it opened to write anew (w+).
        RunKind{"FilesFound",
                [] { return Shelled("echo a > in.txt && echo b > old.txt && echo c > gone.txt && echo d > over.txt", {"/ss"}); },
                [](Torvane& torvane) {
                  // The byte after the name is 1, stated as "binary"; the mode byte is stated in
                  // the manner of fopen: 1 is r, 2 is w, 4 is r+ and 5 is w+.
                  auto open = [](const char* name, uint8_t mode) {
                    return Body().Byte(wire::kTagOpen).Slice(name).Byte(1).Byte(mode);
                  };
                  // in.txt, old.txt and gone.txt were there before the run, so they are found, and
                  // listed by name rather than in order of use. new.txt is written before it is
                  // read, and moved.txt exists only through the rename, so neither is found. By
                  // the end old.txt and gone.txt are no longer in the folder, so a look at the
                  // folder after the run could not give this list.
                  for (const Body& body : {open("in.txt", 1), open("new.txt", 2), open("new.txt", 1),
                                           Body().Byte(wire::kTagRename).Slice("old.txt").Slice("moved.txt"),
                                           open("moved.txt", 4), Body().Byte(wire::kTagRemove).Slice("gone.txt"),
                                           open("over.txt", 5)}) {
                    ASSERT_TRUE(torvane.Request(body).has_value());
                  }
                  ExitZero(torvane);
                },
                Joined({{"found \"gone.txt\"", "found \"in.txt\"", "found \"old.txt\""},
                        kServeHead,
                        {"boot none", "s1 = open \"in.txt\" binary r", "expect s1.result == 0",
                         "s2 = open \"new.txt\" binary w", "expect s2.result == 0", "s3 = open \"new.txt\" binary r",
                         "expect s3.result == 0", "r4 = rename \"old.txt\" \"moved.txt\"", "expect r4.result == 0",
                         "s5 = open \"moved.txt\" binary r+", "expect s5.result == 0", "r6 = remove \"gone.txt\"",
                         "expect r6.result == 0", "s7 = open \"over.txt\" binary w+", "expect s7.result == 0",
                         "r8 = exit 0", "expect r8.result == 0", "end 0 \"SP.EXIT\""}})},
        // The DOS clock's replies are not expected; the requests are played all the same.
        RunKind{"DosClockReads", [] { return RunOptions{.args = {"/ss"}}; },
                [](Torvane& torvane) {
                  // The interrupt number and ax are chosen by the caller; the other nine
                  // registers, bx to ss in the statement's order, go out as zeros. The recording
                  // prints them in decimal: 0x21 is 33, 0x2C00 is 11264 and 0x1A is 26.
                  auto interrupt = [](int number, int ax) {
                    Body body = Body().Byte(wire::kTagDos).Byte(wire::kDosCallInterrupt).Int16(number).Int32(ax);
                    for (int k = 0; k < 9; ++k) body.Int32(0);
                    return body;
                  };
                  // The block's address packs two halves in one 32-bit value: 0x0040006C is stated
                  // as 64 (0x0040) and 108 (0x006C), followed by the count, 4. Only the results
                  // are expected in the statements; the registers and the data that came back are
                  // not.
                  for (const Body& body : {interrupt(0x21, 0x2C00), interrupt(0x1A, 0),
                                           Body().Byte(wire::kTagDos).Byte(wire::kDosReceiveBlock).Int32(0x0040006C).Int16(4)}) {
                    ASSERT_TRUE(torvane.Request(body).has_value());
                  }
                  ExitZero(torvane);
                },
                Joined({kServeHead,
                        {"boot none", "r1 = callinterrupt 33 ax=11264 bx=0 cx=0 dx=0 di=0 si=0 cs=0 ds=0 es=0 ss=0",
                         "expect r1.result == 0", "r2 = callinterrupt 26 ax=0 bx=0 cx=0 dx=0 di=0 si=0 cs=0 ds=0 es=0 ss=0",
                         "expect r2.result == 0", "r3 = receiveblock 64 108 4", "expect r3.result == 0", "r4 = exit 0",
                         "expect r4.result == 0", "end 0 \"SP.EXIT\""}})},
        RunKind{"SignalBetweenRequests", [] { return RunOptions{.args = {"/ss"}}; },
                [](Torvane& torvane) {
                  // Request returns once the reply is in, so the signal arrives with no request
                  // under way and its statement comes after the complete getenv.
                  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagGetEnv).Slice("NO_SUCH_VARIABLE")).has_value());
                  ASSERT_TRUE(torvane.Signal(SIGTERM));
                },
                Joined({kServeHead,
                        {"boot none", "r1 = getenv \"NO_SUCH_VARIABLE\"", "env \"NO_SUCH_VARIABLE\"",
                         "expect r1.result == 129", "signal SIGTERM", "end 2 \"ended by SIGTERM\""}})},
        RunKind{"SignalDuringARequest", [] { return RunOptions{.args = {"/ss"}, .input = "", .keep_input_open = true}; },
                [](Torvane& torvane) {
                  // Send, not Request: the input is empty but kept open, so getkey waits for a key
                  // and no reply comes.
                  Send(torvane, Frameless(wire::kTagGetKey));
                  // Without this wait the signal could arrive before torvane had read the request,
                  // and "r1 = getkey" would be missing from the recording. The statement has no
                  // expect line, because the signal ends the run before a reply.
                  ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
                  ASSERT_TRUE(torvane.Signal(SIGHUP));
                },
                Joined({kServeHead, {"boot none", "r1 = getkey", "signal SIGHUP", "end 2 \"ended by SIGHUP\""}})},
        RunKind{"BodyCutShort", [] { return RunOptions{.args = {"/ss"}}; },
                [](Torvane& torvane) { ASSERT_TRUE(torvane.cable().SendData(Bytes{8, 0, wire::kTagRead, 3, 0})); },
                Joined({kServeHead,
                        {"boot none", "raw 8 0 12 3 0", "end 4 \"protocol error, timed out getting the request body\""}})},
        RunKind{"OversizeReply", [] { return RunOptions{.args = {"/sa", "/sp", "1", "/ss"}}; },
                [](Torvane& torvane) {
                  // The peek fills 1024 bytes, so the 1020 asked for next lie within them. It is
                  // the size of the reply that ends the run, with status 4, not the range of the
                  // request.
                  Peek(torvane, 256);
                  Send(torvane, Body().Byte(wire::kTagCore).Int32(0).Int16(1020));
                },
                {"torvane \"/sa /sp 1 /ss\"", "link cable", "commands allowed", "peeked 1024", "boot 0 0x811c9dc5",
                 "r1 = core 0 1020", "end 4 \"internal error, oversize packet write back\""}},
        RunKind{"ReplyThatCannotBeSent", [] { return RunOptions{.args = {"/ss"}, .credit = 3}; },
                [](Torvane& torvane) { Send(torvane, Frameless(wire::kTagId)); },
                Joined({kServeHead,
                        {"boot none", "stall 0", "r1 = id", "end 4 \"protocol error, timed out sending reply message\""}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The recording's file

// The files in torvane's folder with the names the recorder's own files have (a link
// there was planted by the test).
std::vector<std::string> Leftovers(const Torvane& torvane) {
  // Looks at the folder itself, not below it. is_symlink asks about the entry and not its target,
  // so the link ".rec.cvs." that LinksInTheFolder plants is passed over although its name fits.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(torvane.dir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".rec.cvs.") && !entry.is_symlink()) names.push_back(name);
  }
  return names;
}

// A state of the folder and the environment before the run, with the outcome expected. A refused
// case is compared with torvane's whole report, so refused holds all of it except the "Error -
// torvane - " in front and the final full stop.
struct FileCase {
  const char* name;
  const char* setup;  // shell commands in torvane's folder before it starts
  // Added after the test's own TORVANE_RECORD=rec.cvs, so a case can name another file for the
  // recording, or give std::nullopt where it wants none.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  const char* refused;  // the report of a run refused before its link opens; nullptr for a run that serves
  // Runs after the common checks whether the run served or was refused; nullptr leaves it empty,
  // and it is then skipped.
  std::function<void(Torvane&)> check;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class RecordingFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(RecordingFileTest, IsTheRunsOwn) {
  const FileCase& c = GetParam();
  // accept is off because a refused run never connects. The test takes the connection itself once
  // it knows that the case is one that serves.
  RunOptions options = Shelled(c.setup, {"/ss"}, {.env = {{"TORVANE_RECORD", "rec.cvs"}}, .accept = false});
  options.env.insert(options.env.end(), c.env.begin(), c.env.end());
  Torvane torvane(options);
  if (c.refused == nullptr) {
    ASSERT_TRUE(torvane.Accept());
    Outcome outcome = e2e::Exit(torvane, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    // lstat does not follow links, so these checks hold only if the name is a regular file of its
    // own. In ALinkAtTheFile that means the planted link was replaced, not written through.
    struct stat info {};
    ASSERT_EQ(lstat(torvane.Path("rec.cvs").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mode is 0600 even where a file of mode 0644 stood at the name, so a replaced file does
    // not pass its mode on.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The newline in front makes "end 0" a line of its own, and ending on it shows that the
    // recording is complete.
    EXPECT_TRUE(support::Content(torvane.Path("rec.cvs")).ends_with("\nend 0 \"SP.EXIT\"\n"));
  } else {
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, std::string("\nError - torvane - ") + c.refused + ".\n");
    EXPECT_FALSE(torvane.connected());
  }
  // Holds for served and refused runs alike: whatever working file the recorder used is gone once
  // the process has ended.
  EXPECT_EQ(Leftovers(torvane), std::vector<std::string>{});
  if (c.check) c.check(torvane);
}

// The cases write "victim" into this file and plant links to it. A recorder that opened a name and
// followed such a link would have changed these contents.
void VictimUntouched(Torvane& torvane) { EXPECT_EQ(support::Content(torvane.Path("victim")), "victim\n"); }

constexpr const char* kInsideRoot = "it lies inside TORVANE_ROOT, where the network program could read and change it";

// Where nothing has to be prepared the setup is "true", since Shelled needs a command before its
// &&. TwoNamesOfTheLogsFile uses a hard link: both names are equally real and no path leads to the
// other, so comparing names would not show that they are one file. In ALinkToTheLog the link is
// there before run.log is, so it leads to a file that does not exist yet.
// InsideTheRootThroughALink names a path whose text does not mention the root at all.
INSTANTIATE_TEST_SUITE_P(
    Record, RecordingFileTest,
    ::testing::Values(
        FileCase{"ALinkAtTheFile", "echo victim > victim && ln -s victim rec.cvs", {}, nullptr, VictimUntouched},
        FileCase{"LinksInTheFolder", "echo victim > victim && ln -s victim rec.cvs.part && ln -s victim .rec.cvs.",
                 {}, nullptr, VictimUntouched},
        FileCase{"AnExistingFileOfMode0644", "echo earlier > rec.cvs && chmod 644 rec.cvs", {}, nullptr,
                 [](Torvane& torvane) {
                   // The head is now the first thing in the file, so "earlier" was replaced and
                   // not appended to. A run that opened no host files states "none" there.
                   EXPECT_TRUE(support::Content(torvane.Path("rec.cvs")).starts_with("# host files read: none\n"));
                 }},
        FileCase{"TheLogsFile", "true", {{"TORVANE_LOG", "rec.cvs"}},
                 "cannot record the run in \"rec.cvs\" (it is the log's file, TORVANE_LOG)", nullptr},
        FileCase{"TwoNamesOfTheLogsFile", "echo kept > run.log && ln run.log rec.cvs", {{"TORVANE_LOG", "run.log"}},
                 "cannot record the run in \"rec.cvs\" (it is the log's file, TORVANE_LOG)",
                 [](Torvane& torvane) { EXPECT_EQ(support::Content(torvane.Path("run.log")), "kept\n"); }},
        FileCase{"ALinkToTheLog", "ln -s run.log rec.cvs", {{"TORVANE_LOG", "run.log"}},
                 "cannot record the run in \"rec.cvs\" (it is the log's file, TORVANE_LOG)", nullptr},
        FileCase{"InsideTheRoot", "mkdir root", {{"TORVANE_ROOT", "root"}, {"TORVANE_RECORD", "root/rec.cvs"}},
                 "cannot record the run in \"root/rec.cvs\" (it lies inside TORVANE_ROOT, where the network program "
                 "could read and change it)",
                 [](Torvane& torvane) { EXPECT_TRUE(fs::is_empty(torvane.Path("root"))); }},
        FileCase{"InsideTheRootThroughALink", "mkdir -p root/deep && ln -s root/deep inside",
                 {{"TORVANE_ROOT", "root"}, {"TORVANE_RECORD", "inside/rec.cvs"}},
                 "cannot record the run in \"inside/rec.cvs\" (it lies inside TORVANE_ROOT, where the network "
                 "program could read and change it)", nullptr},
        FileCase{"TheLogInsideTheRoot", "true", {{"TORVANE_ROOT", "."}, {"TORVANE_LOG", "run.log"}, {"TORVANE_RECORD", std::nullopt}},
                 "cannot open the log \"run.log\" (it lies inside TORVANE_ROOT, where the network program could "
                 "read and change it)",
                 [](Torvane& torvane) { EXPECT_FALSE(fs::exists(torvane.Path("run.log"))); }},
        FileCase{"StandardOutput", "true", {{"TORVANE_RECORD", "-"}},
                 "cannot record the run in \"-\" (a recording is a file of its own: name one, not -)",
                 [](Torvane& torvane) { EXPECT_FALSE(fs::exists(torvane.Path("-"))); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that never opens its link leaves an earlier recording as it was.
TEST(RecordingFile, ARunThatNeverConnectsLeavesTheFileAsItWas) {
  // With no link to open, torvane fails with status 4, after the shell has already put the earlier
  // recording in place.
  Torvane torvane(Shelled("echo earlier > rec.cvs", {"/ss"},
                          {.env = {{"TORVANE_RECORD", "rec.cvs"}}, .link = e2e::LinkKind::kNone, .accept = false}));
  EXPECT_EQ(torvane.Wait().status, 4);
  EXPECT_EQ(support::Content(torvane.Path("rec.cvs")), "earlier\n");
  EXPECT_EQ(Leftovers(torvane), std::vector<std::string>{});
}

// A file that stops taking lines ends the recording at its last whole line, said once;
// the run goes on, and what was recorded is at FILE, without the end that says it is whole.
TEST(RecordingFile, AFullFileCutsTheRecordingAtAWholeLine) {
  // The limit and the ignored signal both pass through exec to torvane. Without the trap, SIGXFSZ
  // would kill the process at the first write past the limit; ignored, the write fails with "File
  // too large" and torvane can report it and go on.
  Torvane torvane(Shelled("ulimit -f 2 && trap '' XFSZ", {"/ss"}, {.env = {{"TORVANE_RECORD", "rec.cvs"}}}));
  // A request adds at least 78 bytes in three lines: 31 for getenv, 23 for env and 24 for expect,
  // newlines included. Sixty of them make over 4600 bytes, well past two blocks even at 1024 bytes
  // a block, so the limit is met during the loop.
  for (int k = 0; k < 60; ++k) ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagGetEnv).Slice("NO_SUCH_VARIABLE")));
  // A status of its own, 5, shows that the program's exit still decides how torvane ends, not the
  // failed recording.
  Outcome outcome = e2e::Exit(torvane, 5);
  EXPECT_EQ(outcome.status, 5);
  // Compares all of standard error, so a second report from the later statements would fail here.
  EXPECT_EQ(outcome.err, "torvane: recording stopped: write rec.cvs: File too large\n");
  const std::string recording = support::Content(torvane.Path("rec.cvs"));
  ASSERT_FALSE(recording.empty());
  EXPECT_TRUE(recording.ends_with("\n"));
  // The two endings are those of the lines the loop records: expect lines end in "== 129", getenv
  // and env lines in the quoted name. A line cut in the middle would match neither.
  EXPECT_TRUE(recording.ends_with("== 129\n") || recording.ends_with("\"NO_SUCH_VARIABLE\"\n")) << recording;
  EXPECT_EQ(recording.find("\nend "), std::string::npos);
  EXPECT_EQ(Leftovers(torvane), std::vector<std::string>{});
}

// ---- What another user can reach

constexpr uid_t kNobody = 65534;

// A FIFO in a folder of its own, owned by owner, held open for reading by the test so
// that a writer never waits; a link "link" beside it leads to it.
class PlantedFifo {
 public:
  // Giving the FIFO to another user takes root; the test skips that case beforehand otherwise. The
  // link's target is the bare name "fifo", which is resolved from the link's own folder.
  // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
  // does not allow.
  explicit PlantedFifo(uid_t owner) {
    if (::mkfifo(Path().c_str(), 0600) != 0 || ::chown(Path().c_str(), owner, owner) != 0 ||
        ::symlink("fifo", folder_.Path("link").c_str()) != 0) {
      ADD_FAILURE() << "cannot plant " << Path();
    }
    // With O_NONBLOCK, opening a FIFO for reading returns at once although nobody has it open for
    // writing; a plain open would block the test here.
    reader_.Reset(::open(Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  std::string Path(const char* name = "fifo") const { return folder_.Path(name); }
  // What was written into it so far.
  std::string Drained() const {
    // Stops at 0, when no writer has the FIFO open, or at -1, when one has but nothing is waiting;
    // the descriptor is non-blocking, so neither case hangs. What is read is gone from the FIFO,
    // so a second call would return only what came later.
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader_.Get(), chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    return got;
  }

 private:
  // Declared before reader_, so it is destroyed after it: the descriptor is closed while the
  // folder still stands.
  support::TempFolder folder_;
  wire::UniqueFd reader_;
};

// Whose FIFO it is, whether it is reached through a link, and which variable names it. refused is
// just the reason within the brackets, as the test builds the rest of the report from the variable
// and the path.
struct PlantedCase {
  const char* name;
  const char* variable;  // TORVANE_LOG or TORVANE_RECORD
  bool another_users;    // the FIFO is nobody's, not the user's own
  bool through_link;     // the variable names the link to it
  const char* refused;   // why the run is refused before its link opens; nullptr when it serves
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedFifoTest : public ::testing::TestWithParam<PlantedCase> {};

// Another user's FIFO at the name, or a link to one, never takes a line: whoever reads
// it would read what the run read and asked. The user's own still does.
TEST_P(PlantedFifoTest, TakesTheLinesOnlyWhenItIsTheUsersOwn) {
  const PlantedCase& c = GetParam();
  // Checked before the FIFO is made, since its constructor would report a failure on the chown.
  if (c.another_users && geteuid() != 0) GTEST_SKIP() << "a FIFO of another user needs root to make";
  const PlantedFifo fifo(c.another_users ? kNobody : geteuid());
  const std::string name = fifo.Path(c.through_link ? "link" : "fifo");
  Torvane torvane({.args = {"/ss"}, .env = {{c.variable, name}}, .accept = false});
  if (c.refused != nullptr) {
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    // c.variable is a C string; making the other side a std::string compares the text and not two
    // pointers.
    const std::string cannot = c.variable == std::string("TORVANE_LOG") ? "cannot open the log" : "cannot record the run in";
    EXPECT_EQ(outcome.out, "\nError - torvane - " + cannot + " \"" + name + "\" (" + c.refused + ").\n");
    EXPECT_FALSE(torvane.connected());
    // The refusal comes before a single line is written, so the FIFO's reader has nothing to read.
    EXPECT_EQ(fifo.Drained(), "");
    return;
  }
  ASSERT_TRUE(torvane.Accept());
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  // The user's own FIFO gets the lines, be it the log or the recording; both mention SP.EXIT when
  // the program exits. What follows is the case of another user's FIFO that serves: a recording
  // named directly, not through a link.
  if (!c.another_users) {
    EXPECT_NE(fifo.Drained().find("SP.EXIT"), std::string::npos);
    return;
  }
  // Replaced as a file is: the recording is at the name, and the FIFO got none of it.
  EXPECT_EQ(fifo.Drained(), "");
  struct stat info {};
  ASSERT_EQ(lstat(name.c_str(), &info), 0);
  ASSERT_TRUE(S_ISREG(info.st_mode));  // a FIFO would hold the read below
  EXPECT_TRUE(support::Content(name).ends_with("\nend 0 \"SP.EXIT\"\n"));
}

// Ownership decides first: all four cases with the user's own FIFO serve, link or not. With
// another user's, the log is refused either way, while the recording is refused through a link and
// otherwise takes the FIFO's place at the name.
INSTANTIATE_TEST_SUITE_P(
    OwnFiles, PlantedFifoTest,
    ::testing::Values(
        PlantedCase{"RecordingAtAnotherUsersFifo", "TORVANE_RECORD", true, false, nullptr},
        PlantedCase{"RecordingAtALinkToAnotherUsersFifo", "TORVANE_RECORD", true, true,
                    "it is a link to another user's FIFO or socket, who would read the recording"},
        PlantedCase{"RecordingAtTheUsersOwnFifo", "TORVANE_RECORD", false, false, nullptr},
        PlantedCase{"RecordingAtALinkToTheUsersOwnFifo", "TORVANE_RECORD", false, true, nullptr},
        PlantedCase{"LogAtAnotherUsersFifo", "TORVANE_LOG", true, false,
                    "it belongs to another user, who would read the log"},
        PlantedCase{"LogAtALinkToAnotherUsersFifo", "TORVANE_LOG", true, true,
                    "it is a link, which the log follows only when it is your own and leads to a file of yours, to standard error, or to a FIFO or socket of yours"},
        PlantedCase{"LogAtTheUsersOwnFifo", "TORVANE_LOG", false, false, nullptr},
        PlantedCase{"LogAtALinkToTheUsersOwnFifo", "TORVANE_LOG", false, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder or a file of the root shown elsewhere by a bind mount is inside the root: the
// confined program reads it by its name there. Each run is the only process of a mount
// namespace of its own, so nothing is mounted on the machine.
struct MountCase {
  const char* name;
  const char* setup;  // in torvane's folder, in its own mount namespace
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  const char* refused;  // nullptr for a run that serves
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class BindMountTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(BindMountTest, InsideTheRootWhateverMountShowsIt) {
  const MountCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "mount --bind needs root";
  // Finding unshare is not enough: even root may be denied a new mount namespace, in a container
  // for instance, so it is tried once with a command that does nothing.
  if (::access("/usr/bin/unshare", X_OK) != 0 || std::system("/usr/bin/unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace of its own can be had here (unshare -m)";
  }
  RunOptions options = Shelled(c.setup, {"/ss"}, {.env = {{"TORVANE_ROOT", "root"}}, .accept = false});
  // The command becomes unshare -m -- /bin/sh -c SCRIPT TORVANE_BINARY /ss, so the setup's mounts
  // happen inside the new namespace. options.program is still the shell here; it must be moved
  // into the arguments before the next line replaces it.
  options.args.insert(options.args.begin(), {"-m", "--", options.program});
  options.program = "/usr/bin/unshare";
  options.env.insert(options.env.end(), c.env.begin(), c.env.end());
  Torvane torvane(options);
  if (c.refused != nullptr) {
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_EQ(outcome.out, std::string("\nError - torvane - ") + c.refused + ".\n");
    EXPECT_FALSE(torvane.connected());
  } else {
    ASSERT_TRUE(torvane.Accept());
    EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  }
  // Nothing was written into the root.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(torvane.Path("root"))) {
    // Folders and empty files are allowed because the setups make them: LogAtAFileOfTheRoot
    // creates root/x with no content.
    EXPECT_TRUE(entry.is_directory() || fs::file_size(entry.path()) == 0) << entry.path();
  }
}

// A bind mount needs something to mount on, hence the empty run.log made beforehand in
// LogAtAFileOfTheRoot. LogInAFolderOfTheRoot puts the log one folder below the mount point, so
// looking at the log's own folder for a mount would not be enough. The last case must serve: being
// mounted, or sharing a file system with the root, is no reason for refusal when the folder lies
// outside it.
INSTANTIATE_TEST_SUITE_P(
    OwnFiles, BindMountTest,
    ::testing::Values(
        MountCase{"RecordingInAFolderOfTheRoot", "mkdir -p root/sub elsewhere && mount --bind root/sub elsewhere",
                  {{"TORVANE_RECORD", "elsewhere/rec.cvs"}},
                  "cannot record the run in \"elsewhere/rec.cvs\" (it lies inside TORVANE_ROOT, where the network "
                  "program could read and change it)"},
        MountCase{"LogInAFolderOfTheRoot", "mkdir -p root/sub/deeper elsewhere && mount --bind root/sub elsewhere",
                  {{"TORVANE_LOG", "elsewhere/deeper/run.log"}},
                  "cannot open the log \"elsewhere/deeper/run.log\" (it lies inside TORVANE_ROOT, where the network "
                  "program could read and change it)"},
        MountCase{"LogAtAFileOfTheRoot", "mkdir root && : > root/x && : > run.log && mount --bind root/x run.log",
                  {{"TORVANE_LOG", "run.log"}},
                  "cannot open the log \"run.log\" (it lies inside TORVANE_ROOT, where the network program could "
                  "read and change it)"},
        // A folder outside the root, on the root's file system, shown elsewhere.
        MountCase{"BothInAFolderOutsideTheRoot", "mkdir -p root/sub kept elsewhere && mount --bind kept elsewhere",
                  {{"TORVANE_LOG", "elsewhere/run.log"}, {"TORVANE_RECORD", "elsewhere/rec.cvs"}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
