// corvanode-sim against the real torvane: the demo, the peeked memory image, each
// injected failure with the server's ending, and refused scripts.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanode/root.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/process.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"
#include "wire/boot_check.h"
#include "wire/cable.h"
#include "wire/requests.h"

namespace {

namespace fs = std::filesystem;
using e2e::Ended;
using e2e::Process;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const fs::path kExamples = fs::path(__FILE__).parent_path() / ".." / ".." / "examples";

using support::Content;

void WriteFile(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class SimTest : public ::testing::Test {
 protected:
  SimTest() {
    fs::copy_file(kExamples / "demo.boot", dir_ / "demo.boot");
  }

  fs::path Socket() const { return dir_ / "link.sock"; }

  // Starts the simulator with the script and waits until it listens.
  std::unique_ptr<Process> StartSim(const std::string& script, std::vector<std::string> options = {}) {
    WriteFile(dir_ / "test.cvs", script);
    std::vector<std::string> argv = {CORVANODE_SIM_BINARY, "--unix", Socket().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("test.cvs");
    fs::remove(dir_ / "sim.err");  // an earlier run's listening line
    auto sim = std::make_unique<Process>(dir_, "sim", argv);
    // The socket file is there from bind() on, before the simulator listens: wait for
    // the line it writes once it does.
    EXPECT_TRUE(support::WaitUntil(
        [&] { return Content(dir_ / "sim.err").find("corvanode-sim: listening on ") != std::string::npos; }))
        << "the simulator does not listen";
    return sim;
  }

  Ended RunTorvane(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), TORVANE_BINARY);
    env.push_back("CORVANODE=unix:" + Socket().string());
    return Process(dir_, "torvane", args, env).Wait();
  }

  // Runs the script against torvane with the recorder on, then the recording against
  // torvane again, which ends with status unless the replay fails; gives the replay's
  // simulator.
  Ended RecordAndReplay(const std::string& script, const std::vector<std::string>& args,
                        const std::vector<std::string>& sim_options, int status,
                        const std::function<void()>& between = [] {}) {
    auto sim = StartSim(script, sim_options);
    Ended recorded = RunTorvane(args, {"TORVANE_RECORD=record.cvs"});
    EXPECT_EQ(sim->Wait().status, 0);
    EXPECT_EQ(recorded.status, status) << recorded.out;
    between();
    auto replay = StartSim(Content(dir_ / "record.cvs"), sim_options);
    Ended replayed = RunTorvane(args);
    Ended simulator = replay->Wait();
    // A replay that fails hangs up, and torvane ends as a lost link ends it.
    EXPECT_EQ(replayed.status, simulator.status == 0 ? status : 4) << replayed.out;
    return simulator;
  }

  support::TempFolder folder_{"torvane-sim"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(SimTest, DemoRunsThroughTheRealServer) {
  auto sim = StartSim(Content(kExamples / "demo.cvs"));
  Ended torvane = RunTorvane({"/sb", "demo.boot"});
  Ended simulator = sim->Wait();

  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(torvane.status, 7) << torvane.out;
  EXPECT_THAT(torvane.out, HasSubstr("Hello from the corvanode network!\n"));
  EXPECT_THAT(torvane.out, HasSubstr("Read back from greeting.txt: This line went down the link and back.\n"));
  EXPECT_THAT(torvane.out, HasSubstr("A host command ran in "));
  EXPECT_EQ(Content(dir_ / "greeting.txt"), "This line went down the link and back.\n");
  EXPECT_THAT(simulator.out, HasSubstr("network program: the host's clock reads "));
  EXPECT_THAT(simulator.out, HasSubstr("network program: the host command ended with status 0\n"));
  EXPECT_THAT(simulator.err, HasSubstr("booted with 35 bytes of boot code after 1 reset, 0 peeks and 0 pokes\n"));
}

// The other way round: torvane listens and the simulator dials it, over the cable or a
// raw link, where the connection itself is the reset.
TEST_F(SimTest, DemoRunsWithTorvaneListening) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "cable");
    WriteFile(dir_ / "test.cvs", Content(kExamples / "demo.cvs"));
    const std::string link = "unix:" + Socket().string();
    Process torvane(dir_, "torvane", {TORVANE_BINARY, "/sb", "demo.boot"},
                    {"CORVANODE=" + link + ",listen" + (raw ? ",raw" : "")});
    std::vector<std::string> argv = {CORVANODE_SIM_BINARY, "--connect", link};
    if (raw) argv.push_back("--raw");
    argv.push_back("test.cvs");
    Process sim(dir_, "sim", argv);
    Ended simulator = sim.Wait();
    Ended server = torvane.Wait();
    EXPECT_EQ(simulator.status, 0) << simulator.err;
    EXPECT_EQ(server.status, 7) << server.out;
    EXPECT_THAT(server.out, HasSubstr("Hello from the corvanode network!\n"));
    EXPECT_THAT(simulator.err, HasSubstr("booted with 35 bytes of boot code after 1 reset,"));
    EXPECT_FALSE(fs::exists(Socket()));
  }
}

// The far end of a serial line: the simulator holds a pseudo-terminal's master and
// names its slave in the file; torvane opens that as its serial line.
TEST_F(SimTest, DemoRunsOverAPseudoTerminal) {
  WriteFile(dir_ / "test.cvs", Content(kExamples / "demo.cvs"));
  Process sim(dir_, "sim", {CORVANODE_SIM_BINARY, "--pty", (dir_ / "link.name").string(), "test.cvs"});
  support::WaitUntil([&] { return fs::exists(dir_ / "link.name"); });
  std::string link = Content(dir_ / "link.name");
  ASSERT_THAT(link, ::testing::StartsWith("serial:/dev/"));
  link.pop_back();  // the line end
  Ended server = Process(dir_, "torvane", {TORVANE_BINARY, "/sb", "demo.boot"}, {"CORVANODE=" + link}).Wait();
  Ended simulator = sim.Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(server.status, 7) << server.out;
  EXPECT_THAT(server.out, HasSubstr("Hello from the corvanode network!\n"));
  EXPECT_THAT(simulator.err, HasSubstr("booted with 35 bytes of boot code"));
}

// The image fills the bottom of memory; past it every word reads as its own address.
TEST_F(SimTest, PeekReturnsTheMemoryImage) {
  WriteFile(dir_ / "memory.bin", "memory image 012");
  auto sim = StartSim(
      "c = core 0 20\n"
      "expect c == \"memory image 012\\x10\\x00\\x00\\x80\"\n"
      "last = core 8188 4\n"
      "expect last.data == \"\\xfc\\x1f\\x00\\x80\"\n"
      "exit 0\n",
      {"--memory", "memory.bin"});
  Ended torvane = RunTorvane({"/sa", "/sc", "demo.boot", "/ss"});
  Ended simulator = sim->Wait();

  EXPECT_EQ(torvane.status, 0) << torvane.out;
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_THAT(simulator.err, HasSubstr("1 reset, 2048 peeks and 0 pokes (the last reset an analyse)"));
}

// The extension requests through the script: PC memory, an interrupt, the registers and
// an empty port of the emulated PC.
TEST_F(SimTest, ExtensionRequestsReachTheEmulatedPc) {
  auto sim = StartSim(
      "sent = sendblock 0x1234 0xfffe \"abcd\"\n"
      "expect sent.count == 4\n"
      "back = receiveblock 0x2233 0x000e 4\n"
      "expect back.data == \"abcd\"\n"
      "version = callinterrupt 0x121 ax=0x3000\n"
      "expect version.carry == 0\n"
      "expect version.ax == 5\n"
      "r = readregisters\n"
      "expect r.ds == r.ss\n"
      "port = portread 0x3ff\n"
      "expect port.value == 255\n"
      "exit 0\n",
      {"--no-boot"});
  Ended torvane = RunTorvane({"/ss"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(torvane.status, 0) << torvane.out;
  EXPECT_EQ(simulator.status, 0) << simulator.err;
}

// Each request's arguments reach the server in their places and each reply's fields
// come back under their names.
TEST_F(SimTest, RequestsCarryTheirArgumentsAndFields) {
  WriteFile(dir_ / "gone.txt", "x");
  auto sim = StartSim(
      "f = open \"t.bin\" binary w+\n"
      "w = write f.stream \"abcdef\"\n"
      "expect w.count == 6\n"
      "p = putblock f.stream \"gh\"\n"
      "expect p.count == 2\n"
      "flush f.stream\n"
      "seek f.stream -3 end\n"
      "t = tell f.stream\n"
      "expect t.position == 5\n"
      "seek f.stream 2 start\n"
      "r = read f.stream 3\n"
      "expect r.data == \"cde\"\n"
      "g = getblock f.stream 10\n"
      "expect g.count == 3\n"
      "expect g.data == \"fgh\"\n"
      "close f.stream\n"
      "n = rename \"t.bin\" \"u.bin\"\n"
      "expect n\n"
      "d = remove \"gone.txt\"\n"
      "expect d\n"
      "c = command whole\n"
      "expect c.line == \"" TORVANE_BINARY " /sb demo.boot one\"\n"
      "i = id\n"
      "q = request 42\n"
      "expect q.data == \"\\x0e\\x01\\x01\\x01\"\n"
      "expect i.version == 14\n"
      "expect i.board == 1\n"
      "exit 3\n");
  Ended torvane = RunTorvane({"/sb", "demo.boot", "one"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(torvane.status, 3) << torvane.out;
  EXPECT_EQ(Content(dir_ / "u.bin"), "abcdefgh");
  EXPECT_FALSE(fs::exists(dir_ / "t.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
}

// Every request of the description, made by the simulator from its row, reaches the
// server's handler with each field where the handler reads it, and each reply's fields
// come back where the description says: values that tell the fields apart.
TEST_F(SimTest, EveryDescribedRequestIsServedByItsFields) {
  WriteFile(dir_ / "memory.bin", "memory image 012");
  WriteFile(dir_ / "gone.txt", "x");
  const std::string script =
      "f = open \"t.bin\" binary w+\n"
      "w = write f.stream \"ab\\n\"\n"
      "expect w.count == 3\n"
      "puts f.stream \"cd\"\n"
      "p = putblock f.stream \"ef\"\n"
      "expect p.count == 2\n"
      "flush f.stream\n"
      "seek f.stream -7 end\n"
      "t = tell f.stream\n"
      "expect t.position == 1\n"
      "g = gets f.stream 10\n"
      "expect g.line == \"b\"\n"
      "r = read f.stream 3\n"
      "expect r.data == \"cd\\n\"\n"
      "b = getblock f.stream 10\n"
      "expect b.data == \"ef\"\n"
      "e = eof f.stream\n"
      "expect e.result == 0\n"
      "x = error f.stream\n"
      "expect x.result == 129\n"
      "close f.stream\n"
      "n = rename \"t.bin\" \"u.bin\"\n"
      "expect n\n"
      "d = remove \"gone.txt\"\n"
      "expect d\n"
      "v = getenv \"TORVANE_DESCRIBED\"\n"
      "expect v.value == \"yes\"\n"
      "tm = time\n"
      "expect tm.local > tm.utc\n"
      "s = system \"exit 5\"\n"
      "expect s.status == 5\n"
      "c = command whole\n"
      "expect c.line == \"" TORVANE_BINARY " /sa /sc demo.boot /ss one\"\n"
      "m = core 4 8\n"
      "expect m.data == \"ry image\"\n"
      "i = id\n"
      "expect i.version == 14\n"
      "k = pollkey\n"
      "expect k.result != 1\n"
      "sent = sendblock 0x1234 0xfffe \"abcd\"\n"
      "expect sent.count == 4\n"
      "back = receiveblock 0x2233 0x000e 4\n"
      "expect back.data == \"abcd\"\n"
      "dos = callinterrupt 0x121 ax=0x3000\n"
      "expect dos.ax == 5\n"
      "regs = readregisters\n"
      "expect regs.ds == regs.ss\n"
      "portwrite 0x3ff 1\n"
      "port = portread 0x3ff\n"
      "expect port.value == 255\n"
      "exit 3\n";
  // getkey waits for a key, which tests/e2e/record_test.cpp gives it.
  std::set<std::string> words = {"getkey"};
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    const size_t named = line.find(" = ");
    const size_t start = named == std::string::npos ? 0 : named + 3;
    words.insert(line.substr(start, line.find(' ', start) - start));
  }
  for (const wire::RequestDescription& described : wire::kRequestDescriptions)
    EXPECT_TRUE(words.contains(described.word)) << described.name << " is not in the script";

  auto sim = StartSim(script, {"--memory", "memory.bin"});
  Ended torvane = RunTorvane({"/sa", "/sc", "demo.boot", "/ss", "one"}, {"TORVANE_DESCRIBED=yes", "TZ=EAST-5"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(torvane.status, 3) << torvane.out;
  EXPECT_EQ(Content(dir_ / "u.bin"), "ab\ncd\nef");
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
}

struct Injection {
  const char* name;
  std::vector<std::string> args;
  const char* script;
  int torvane_status;
  std::vector<std::string> torvane_says;  // one of these
  int sim_status;
  const char* sim_says;
};

void PrintTo(const Injection& c, std::ostream* os) { *os << c.name; }

class InjectionTest : public SimTest, public ::testing::WithParamInterface<Injection> {};

TEST_P(InjectionTest, EndsAsDocumented) {
  const Injection& c = GetParam();
  auto sim = StartSim(c.script);
  std::vector<std::string> args = {"/sb", "demo.boot"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Ended torvane = RunTorvane(args);
  Ended simulator = sim->Wait();

  EXPECT_EQ(torvane.status, c.torvane_status) << torvane.out;
  std::vector<::testing::Matcher<std::string>> says;
  for (const std::string& text : c.torvane_says) says.push_back(HasSubstr("\nError - torvane - " + text + ".\n"));
  EXPECT_THAT(torvane.out, ::testing::AnyOfArray(says));
  EXPECT_EQ(simulator.status, c.sim_status) << simulator.err;
  EXPECT_THAT(simulator.err, HasSubstr(c.sim_says));
}

INSTANTIATE_TEST_SUITE_P(
    Sim, InjectionTest,
    ::testing::Values(
        Injection{"ErrorFlag", {"/se"}, "i = id\nflag raise\n", 3,
                  {"Error flag raised by corvanode", "Corvanode error flag set"}, 0, ""},
        Injection{"StallInReply", {}, "stall 3\ni = id\n", 4,
                  {"protocol error, timed out sending reply message"}, 0,
                  "line 2: the server closed the link (after the failure injected at line 1)"},
        Injection{"HangUp", {}, "i = id\nhangup\n", 4,
                  {"Unable to get request from link because\nCorvanode no longer available"}, 0, "line 2: hanging up"},
        Injection{"ShortBody", {}, "raw 10 0 42\n", 4, {"protocol error, timed out getting the request body"}, 0, ""},
        Injection{"FailedExpect", {}, "i = id\nexpect i.version == 99\nexit 0\n", 4,
                  {"Unable to get request from link because\nCorvanode no longer available"}, 1,
                  "line 2: expect failed: i.version == 99 (14 against 99)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, BadScriptIsRefusedWithItsLineBeforeListening) {
  WriteFile(dir_ / "bad.cvs", "i = id\n\nexpect i.colour == 1\n");
  Ended simulator = Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--unix", Socket().string(), "bad.cvs"}).Wait();
  EXPECT_EQ(simulator.status, 2);
  EXPECT_EQ(simulator.err, "corvanode-sim: bad.cvs:3: id gives no field colour\n");
  EXPECT_FALSE(fs::exists(Socket()));
}

TEST_F(SimTest, ServerThatNeverBootsEndsTheSimulator) {
  auto sim = StartSim("exit 0\n");
  Ended torvane = RunTorvane({"/sa"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(torvane.status, 4);
  EXPECT_EQ(simulator.status, 1);
  EXPECT_THAT(simulator.err, HasSubstr("torvane closed the link without booting the processor (it saw 1 reset, 2048 peeks"));
}

// A file of several blocks goes through the real server in one copy line; binary data
// printed comes out escaped.
TEST_F(SimTest, CopyMovesAFileOfSeveralBlocks) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>((i * 7 + i / 256) & 0xFF);
  WriteFile(dir_ / "in.bin", content);
  auto sim = StartSim(
      "from = open \"in.bin\" binary r\n"
      "to = open \"out.bin\" binary w\n"
      "c = copy from to\n"
      "expect c\n"
      "expect c.count == 5000\n"
      "close to\n"
      "r = read from 10\n"
      "print \"after the end:\" r.count r.data \"\\x00\\x7fok\\n\"\n"
      "exit 0\n");
  Ended torvane = RunTorvane({"/sb", "demo.boot"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(torvane.status, 0) << torvane.out;
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(std::system(("cmp " + (dir_ / "in.bin").string() + " " + (dir_ / "out.bin").string()).c_str()), 0);
  EXPECT_EQ(simulator.out, "after the end: 0  \"\\x00\\x7fok\\n\"\n");
}

// The rest of a boot file longer than its boot code reaches the simulator where the
// first reply should be: both sides fail, and the simulator says why it may be.
TEST_F(SimTest, BootFileLongerThanItsCodeFailsTheFirstRequest) {
  WriteFile(dir_ / "long.boot", Content(kExamples / "demo.boot") + "and more");
  auto sim = StartSim("i = id\nexit 0\n");
  Ended torvane = RunTorvane({"/sb", "long.boot"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(torvane.status, 4) << torvane.out;
  EXPECT_EQ(simulator.status, 1) << simulator.err;
  EXPECT_THAT(simulator.err, HasSubstr("line 1: if the boot file is longer than its boot code, its rest came where "
                                       "this reply should be\n"));
}

// A path that is not a socket is never replaced: a mistyped --unix costs no file.
TEST_F(SimTest, RefusesToReplaceAnythingButASocket) {
  const std::string precious("a script\0 kept byte for byte\n", 30);
  WriteFile(dir_ / "demo.cvs", precious);
  WriteFile(dir_ / "test.cvs", "exit 0\n");
  Ended simulator =
      Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--unix", (dir_ / "demo.cvs").string(), "test.cvs"}).Wait();
  EXPECT_EQ(simulator.status, 2);
  EXPECT_THAT(simulator.err, HasSubstr("demo.cvs is there and is not a socket, so it is left alone"));
  EXPECT_EQ(Content(dir_ / "demo.cvs"), precious);
}

// A socket left behind by an earlier run is replaced; the socket and its lock file go
// again however the simulator ends: at its time-out, and at a signal.
TEST_F(SimTest, SocketGoesAtTheTimeOutAndAtASignal) {
  ASSERT_TRUE(support::BoundUnixSocket(Socket().string()));  // and closed again at once
  auto timed = StartSim("exit 0\n", {"--timeout", "1"});
  Ended simulator = timed->Wait(10s);
  EXPECT_EQ(simulator.status, 1);
  EXPECT_THAT(simulator.err, HasSubstr("torvane did not connect within 1 s; giving up\n"));
  EXPECT_FALSE(fs::exists(Socket()));
  EXPECT_FALSE(fs::exists(Socket().string() + ".lock"));

  for (int number : {SIGTERM, SIGINT, SIGQUIT}) {
    auto sim = StartSim("exit 0\n");
    ASSERT_TRUE(fs::exists(Socket()));
    sim->Signal(number);
    EXPECT_EQ(sim->Wait().status, 128 + number);
    EXPECT_FALSE(fs::exists(Socket())) << strsignal(number);
    EXPECT_FALSE(fs::exists(Socket().string() + ".lock")) << strsignal(number);
  }
}

// A simulator that listens keeps its socket: a second one on the same path is
// refused and the first still serves; a socket file that someone put in the place of
// the first one's is not the first one's to remove when a signal ends it.
TEST_F(SimTest, SocketAnotherListensOnIsLeftAlone) {
  auto first = StartSim("exit 3\n");
  Ended second = Process(dir_, "second", {CORVANODE_SIM_BINARY, "--unix", Socket().string(), "test.cvs"}).Wait();
  EXPECT_EQ(second.status, 2);
  EXPECT_THAT(second.err, HasSubstr("link.sock is in use by another program"));
  Ended torvane = RunTorvane({"/sb", "demo.boot", "/ss"});
  EXPECT_EQ(torvane.status, 3) << torvane.out;
  EXPECT_EQ(first->Wait().status, 0);

  auto replaced = StartSim("exit 0\n");
  fs::remove(Socket());
  wire::UniqueFd other = support::BoundUnixSocket(Socket().string());
  ASSERT_TRUE(other);
  replaced->Signal(SIGTERM);
  EXPECT_EQ(replaced->Wait().status, 128 + SIGTERM);
  EXPECT_TRUE(fs::exists(Socket()));
}

// The hint at a long boot file only when bytes came that made no reply: not when
// torvane ended (by SIGTERM in a key read) after a good boot.
TEST_F(SimTest, BootFileHintOnlyWhenBytesCameInPlaceOfTheReply) {
  auto sim = StartSim("k = getkey\nexit 0\n");
  e2e::Torvane torvane(e2e::WithLink("unix:" + Socket().string(), {.args = {"/sb", (dir_ / "demo.boot").string()},
                                                                   .input = "",
                                                                   .keep_input_open = true}));
  ASSERT_TRUE(support::WaitUntil([&] { return Content(dir_ / "sim.err").find("booted with") != std::string::npos; }));
  ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));  // in the key read
  torvane.Signal(SIGTERM);
  EXPECT_EQ(torvane.Wait().status, 2);
  Ended simulator = sim->Wait();
  EXPECT_EQ(simulator.status, 1) << simulator.err;
  EXPECT_THAT(simulator.err, HasSubstr("booted with 35 bytes"));
  EXPECT_THAT(simulator.err, ::testing::Not(HasSubstr("boot file is longer")));
}

// The name torvane was given, options and all, is what --connect takes.
TEST_F(SimTest, ConnectTakesTorvanesOwnLinkName) {
  WriteFile(dir_ / "test.cvs", Content(kExamples / "demo.cvs"));
  const std::string name = corvanode::Listener::Tcp().link_name() + ",listen,raw";
  Process torvane(dir_, "torvane", {TORVANE_BINARY, "/sb", "demo.boot"}, {"CORVANODE=" + name});
  Process sim(dir_, "sim", {CORVANODE_SIM_BINARY, "--connect", name + ",wait=10", "test.cvs"});
  Ended simulator = sim.Wait();
  Ended server = torvane.Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(server.status, 7) << server.out;
  EXPECT_THAT(server.out, HasSubstr("Hello from the corvanode network!\n"));
}

TEST_F(SimTest, BadCommandLinesEndWithTwo) {
  WriteFile(dir_ / "test.cvs", "exit 0\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--connect", "tcp:127.0.0.1:1,bogus"}, "unknown option \"bogus\" in link name \"tcp:127.0.0.1:1,bogus\""},
      {{"--connect", "serial:/dev/ttyS0"}, "--connect needs a unix:PATH or tcp:HOST:PORT link name, not \"serial:/dev/ttyS0\""},
      {{"--unix", Socket().string(), "--tcp", "0"}, "--unix and --tcp cannot be given together"},
  };
  for (const auto& [options, says] : cases) {
    SCOPED_TRACE(says);
    std::vector<std::string> argv = {CORVANODE_SIM_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("test.cvs");
    Ended simulator = Process(dir_, "sim", argv).Wait();
    EXPECT_EQ(simulator.status, 2);
    EXPECT_THAT(simulator.err, HasSubstr("corvanode-sim: " + says + "\n"));
    EXPECT_FALSE(fs::exists(Socket()));
  }
}

// Each side names the option to change when the other speaks another wire.
TEST_F(SimTest, RawAndCableMismatchIsNamedOnBothSides) {
  auto raw_sim = StartSim("i = id\nexit 0\n", {"--raw"});
  Ended cable_torvane = RunTorvane({"/sb", "demo.boot"});
  raw_sim->Wait();
  EXPECT_EQ(cable_torvane.status, 4);
  EXPECT_THAT(cable_torvane.out, HasSubstr("(the other side does not speak the cable: if it takes plain link bytes, "
                                           "add ,raw to the link name).\n"));

  auto cable_sim = StartSim("i = id\nexit 0\n");
  Ended raw_torvane = Process(dir_, "torvane", {TORVANE_BINARY, "/sb", "demo.boot"},
                              {"CORVANODE=unix:" + Socket().string() + ",raw"})
                          .Wait();
  Ended simulator = cable_sim->Wait();
  EXPECT_EQ(raw_torvane.status, 4);
  EXPECT_EQ(simulator.status, 1);
  EXPECT_THAT(simulator.err, HasSubstr("torvane sent plain link bytes ("));
  EXPECT_THAT(simulator.err, HasSubstr("): start the simulator with --raw, or remove ,raw from torvane's link name\n"));
}

// A program that opens and closes the line before torvane (an stty that looks at it)
// is no session; the file naming the line goes at the end, and at a signal.
TEST_F(SimTest, PseudoTerminalWaitsForTorvanesBytesAndRemovesItsFile) {
  WriteFile(dir_ / "test.cvs", Content(kExamples / "demo.cvs"));
  const fs::path name_file = dir_ / "link.name";
  Process sim(dir_, "sim", {CORVANODE_SIM_BINARY, "--pty", name_file.string(), "test.cvs"});
  support::WaitUntil([&] { return fs::exists(name_file); });
  std::string link = Content(name_file);
  ASSERT_THAT(link, ::testing::StartsWith("serial:/dev/"));
  link.pop_back();
  const std::string device = link.substr(std::strlen("serial:"));
  EXPECT_EQ(Process(dir_, "stty", {"/bin/sh", "-c", "stty -a < " + device}).Wait().status, 0);
  std::this_thread::sleep_for(100ms);  // time for a simulator that took the close as the end to go

  Ended server = Process(dir_, "torvane", {TORVANE_BINARY, "/sb", "demo.boot"}, {"CORVANODE=" + link}).Wait();
  Ended simulator = sim.Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(server.status, 7) << server.out;
  EXPECT_FALSE(fs::exists(name_file));

  Process waiting(dir_, "sim", {CORVANODE_SIM_BINARY, "--pty", name_file.string(), "test.cvs"});
  support::WaitUntil([&] { return fs::exists(name_file); });
  ASSERT_TRUE(fs::exists(name_file));
  waiting.Signal(SIGTERM);
  EXPECT_EQ(waiting.Wait().status, 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(name_file));
}

TEST_F(SimTest, CheckSaysTheScriptIsGood) {
  WriteFile(dir_ / "good.cvs", "# two lines\ni = id\nexit 0\n");
  Ended simulator = Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--check", "good.cvs"}).Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(simulator.out, "good.cvs: the script is good, 2 lines to run\n");
}

// The adapter's side written by hand: a reset pulse, a poke, a peek of the poked word,
// and a boot; the processor grants credit for exactly what it wants next.
TEST(RootProcessor, PokesPeeksAndBootsOnExactCredit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  wire::UniqueFd adapter(fds[1]);
  corvanode::Cable cable{wire::UniqueFd(fds[0])};
  const uint8_t sent[] = {4, 4, 0, 0, 0, 1, 0,                            // credit for 64 KiB
                          2, 1, 0, 1, 2, 1, 0, 0, 2, 1, 0, 1, 2, 1, 0, 0,  // two reset pulses
                          1, 9, 0, 0, 0x10, 0, 0, 0x80, 0x11, 0x22, 0x33, 0x44,  // poke 0x80000010
                          1, 5, 0, 1, 0x10, 0, 0, 0x80,                          // peek it
                          1, 3, 0, 2, 0xAB, 0xCD};                               // boot: two bytes of code
  ASSERT_EQ(::write(adapter.Get(), sent, sizeof sent), static_cast<ssize_t>(sizeof sent));

  corvanode::Memory memory;
  corvanode::RootProcessor root(cable, memory);
  std::optional<corvanode::Bytes> code = root.AwaitBoot(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, (corvanode::Bytes{0xAB, 0xCD}));
  EXPECT_EQ(root.resets(), 2u);
  EXPECT_FALSE(root.analysed());
  EXPECT_EQ(root.pokes(), 1u);
  EXPECT_EQ(root.peeks(), 1u);

  uint8_t got[256];
  ssize_t n = ::recv(adapter.Get(), got, sizeof got, MSG_DONTWAIT);
  std::vector<uint8_t> messages(got, got + std::max<ssize_t>(n, 0));
  auto credit = [](uint8_t k) { return std::vector<uint8_t>{4, 4, 0, k, 0, 0, 0}; };
  std::vector<uint8_t> expected;
  for (uint8_t k : {1, 1, 8, 1, 4}) {  // a byte after each reset, the poke's fields, a byte, an address
    auto c = credit(k);
    expected.insert(expected.end(), c.begin(), c.end());
  }
  for (uint8_t b : {1, 4, 0, 0x11, 0x22, 0x33, 0x44}) expected.push_back(b);  // the peeked word
  for (uint8_t k : {1, 2}) {
    auto c = credit(k);
    expected.insert(expected.end(), c.begin(), c.end());
  }
  EXPECT_EQ(messages, expected);
}

}  // namespace

// ---- the recorder

TEST_F(SimTest, RecordedDemoReplays) {
  Ended replay = RecordAndReplay(Content(kExamples / "demo.cvs"), {"/sb", "demo.boot"}, {}, 7);
  EXPECT_EQ(replay.status, 0) << replay.err;
  const std::string recording = Content(dir_ / "record.cvs");
  EXPECT_THAT(recording, HasSubstr("\nboot 36 0x"));
  // The files come first, above the comment on how to replay.
  EXPECT_TRUE(recording.starts_with("# host files read: \"greeting.txt\"\n# host files written: \"greeting.txt\"\n# "))
      << recording;
}

// Every kind of request, refusals and unknown tags among them, replays as recorded;
// with a host file changed between the runs, the replay fails at the expect of the
// read that saw it.
TEST_F(SimTest, RecordingOfEveryRequestKindReplaysAndFailsWhereARepliesDiffers) {
  const std::string kScript = R"(f = open "in.txt" binary r
r = read f.stream 100
seek f.stream 0 start
g = getblock f.stream 5
t = tell f.stream
e = eof f.stream
l = gets f.stream 80
x = error f.stream
close f.stream
o = open "out.txt" text w+
write o.stream "one\x00two"
putblock o.stream "three"
puts o.stream "four"
flush o.stream
close o.stream
rename "out.txt" "renamed.txt"
remove "renamed.txt"
remove "renamed.txt"
open "absent" text r
close 99
pollkey
getkey
getenv "HOME"
time
system "true"
command doctored
command whole
core 0 4
id
sendblock 0x2000 0 "block"
receiveblock 0x2000 0 5
callinterrupt 0x21 ax=0x3000
readregisters
portwrite 0x3f8 65
portread 0x3f8
request 7
request 50 9
request 10 40 0 "x"
exit 3
)";
  WriteFile(dir_ / "in.txt", "the first line\nsecond\n");
  Ended replay = RecordAndReplay(kScript, {"/ss"}, {"--no-boot"}, 3);
  EXPECT_EQ(replay.status, 0) << replay.err;
  const std::string recording = Content(dir_ / "record.cvs");
  EXPECT_THAT(recording, HasSubstr("s1 = open \"in.txt\" binary r\n"));
  EXPECT_THAT(recording, HasSubstr(" = read s1.stream 100\n"));
  EXPECT_THAT(recording, HasSubstr(" = request 10 40 0 120 0 0\n"));
  EXPECT_TRUE(recording.starts_with("# host files read: \"in.txt\", \"out.txt\"\n# host files written: \"out.txt\"\n"))
      << recording;

  Ended changed = RecordAndReplay(kScript, {"/ss"}, {"--no-boot"}, 3,
                                  [&] { WriteFile(dir_ / "in.txt", "the first line\nsecond!\n"); });
  EXPECT_EQ(changed.status, 1);
  // The read's expect of its data is the recording's first line that can fail on it.
  std::istringstream lines(Content(dir_ / "record.cvs"));
  int number = 0, failing = 0;
  for (std::string line; std::getline(lines, line) && failing == 0;) {
    ++number;
    if (line.starts_with("expect r2.data == ")) failing = number;
  }
  ASSERT_NE(failing, 0);
  EXPECT_THAT(changed.err, HasSubstr(":" + std::to_string(failing) + ": SP.READ(3 \"in.txt\", 100): data recorded"));
}

// A boot file that is not the simulator's length byte and code, as a real program's
// is, replays: the recording states its length and check, and the simulator takes
// exactly that boot; another boot file of that length is refused.
TEST_F(SimTest, RecordedBootOfStatedLengthReplays) {
  std::string boot(300, '\0');
  for (size_t k = 0; k < boot.size(); ++k) boot[k] = static_cast<char>(k * 7 + 5);
  WriteFile(dir_ / "prog.bin", boot);
  const uint32_t check = wire::BootCheck(reinterpret_cast<const uint8_t*>(boot.data()), boot.size());
  char stated[64];
  std::snprintf(stated, sizeof stated, "boot 300 0x%08x\n", check);
  Ended replay = RecordAndReplay(std::string(stated) + "i = id\nexit 0\n", {"/sb", "prog.bin"}, {}, 0);
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_THAT(Content(dir_ / "record.cvs"), HasSubstr(stated));

  boot[299] ^= 1;
  WriteFile(dir_ / "prog.bin", boot);
  auto sim = StartSim(Content(dir_ / "record.cvs"));
  RunTorvane({"/sb", "prog.bin"});
  Ended refused = sim->Wait();
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr(": the boot's 300 bytes are not the ones the script states\n"));
}

TEST_F(SimTest, EchoShowsEachRequestInTheWordsOfTheLog) {
  auto sim = StartSim("f = open \"x\" text w\nrequest 9\nexit 0\n", {"--echo", "--no-boot"});
  RunTorvane({"/ss"});
  Ended simulator = sim->Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(simulator.out,
            "[1] f = open \"x\" text w\n    -> SP.OPEN(\"x\", text, \"w\") = ok stream 3 \"x\"\n"
            "[2] request 9\n    -> UNKNOWN(tag 9) = unknown request\n"
            "[3] exit 0\n    -> SP.EXIT(0) = ok\n");
}
