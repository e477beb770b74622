// The ways of reaching the corvanode side, through the real binary: torvane dials it
// or listens for it, over a Unix or TCP socket, with cable messages or raw bytes;
// waiting for a late peer; the listening socket file.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "corvanode/client.h"
#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace {

using corvanode::Bytes;
using corvanode::Milliseconds;
using corvanode::Wire;
using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;
using e2e::WithLink;
using Clock = std::chrono::steady_clock;

const std::string kReportStart = "\nError - torvane - ";

// A loopback port that was free a moment ago: a listener's, closed again at once.
uint16_t FreePort() {
  const std::string name = corvanode::Listener::Tcp().link_name();
  return static_cast<uint16_t>(std::stoi(name.substr(name.rfind(':') + 1)));
}

// A folder of the test's own, for socket files named before torvane starts.
using Folder = support::TempFolder;

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// ---- every way, end to end

struct Way {
  const char* name;
  bool listen;
  bool tcp;
  bool raw;
};

class LinkWays : public testing::TestWithParam<Way> {};

// A boot, a few requests and SP.EXIT. On a raw link the reset reaches nobody, and the
// boot bytes arrive as they are.
TEST_P(LinkWays, BootRequestsAndExit) {
  const Way way = GetParam();
  Folder folder;
  const Wire wire = way.raw ? Wire::kRaw : Wire::kCable;
  const std::string endpoint =
      way.tcp ? "tcp:127.0.0.1:" + std::to_string(FreePort()) : "unix:" + folder.Path("link.sock");
  std::optional<corvanode::Listener> listener;
  if (!way.listen) {
    listener.emplace(way.tcp ? corvanode::Listener::Tcp() : corvanode::Listener::Unix(folder.Path("link.sock")));
  }
  const std::string link_name = (way.listen ? endpoint + ",listen" : listener->link_name()) + (way.raw ? ",raw" : "");

  const Bytes boot = {'b', 'o', 'o', 't', 0, 255};
  e2e::BootFile file(boot);
  Torvane torvane(file.Run({"/sb", "boot.bin"}, WithLink(link_name)));

  std::optional<corvanode::Cable> cable;
  if (way.listen) {
    cable.emplace(corvanode::Connect(endpoint, wire, e2e::kLimit));
  } else {
    cable = listener->Accept(e2e::kLimit, wire);
  }
  ASSERT_TRUE(cable);
  ASSERT_TRUE(cable->GrantCredit(1 << 20));
  EXPECT_EQ(cable->Read(boot.size(), e2e::kLimit), boot);
  // Analyse released, then the reset pulse; a raw link has no lines to carry them.
  EXPECT_EQ(cable->lines(), way.raw ? Bytes{} : Bytes({0, 0, 1, 0}));

  corvanode::Client client(*cable, corvanode::CreditMode::kCallerGrants, e2e::kLimit);
  auto opened = client.Open("notes.txt", corvanode::kText, corvanode::kWrite);
  ASSERT_TRUE(opened && opened->ok());
  EXPECT_TRUE(client.Puts(opened->stream, "over the link")->ok());
  EXPECT_TRUE(client.Close(opened->stream)->ok());
  auto id = client.Id();
  ASSERT_TRUE(id && id->ok());
  EXPECT_TRUE(client.Exit(7)->ok());

  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 7) << outcome.out;
  std::ifstream written(torvane.Path("notes.txt"));
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "over the link");
  if (way.listen) {
    EXPECT_FALSE(Exists(folder.Path("link.sock")));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkWays,
                         testing::Values(Way{"ConnectUnixCable", false, false, false},
                                         Way{"ConnectUnixRaw", false, false, true},
                                         Way{"ConnectTcpCable", false, true, false},
                                         Way{"ConnectTcpRaw", false, true, true},
                                         Way{"ListenUnixCable", true, false, false},
                                         Way{"ListenUnixRaw", true, false, true},
                                         Way{"ListenTcpCable", true, true, false},
                                         Way{"ListenTcpRaw", true, true, true}),
                         [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// ---- waiting

TEST(LinkWait, ConnectRetriesUntilTheSideListens) {
  Folder folder;
  const std::string path = folder.Path("late.sock");
  Torvane torvane(WithLink("unix:" + path + ",wait=5", {.args = {"/ss", "/si"}}));
  // Said once the first connect has failed: torvane is retrying now.
  ASSERT_TRUE(torvane.WaitForOutput("(waiting up to 5 s for a corvanode side to listen at unix:" + path + ")"));
  corvanode::Listener listener = corvanode::Listener::Unix(path);
  std::optional<corvanode::Cable> cable = listener.Accept(e2e::kLimit);
  ASSERT_TRUE(cable);
  corvanode::Client client(*cable);
  EXPECT_TRUE(client.Exit(0)->ok());
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("(waiting up to 5 s for a corvanode side to listen at unix:" + path + ")"),
            std::string::npos)
      << outcome.out;
}

TEST(LinkWait, NobodyThereFailsWithWhatWasWaitedForAfterThatLong) {
  Folder folder;
  const std::string path = folder.Path("none.sock");
  const uint16_t port = FreePort();
  struct Case {
    std::string link_name;
    std::string reason;
  };
  const Case cases[] = {
      {"unix:" + path + ",wait=1",
       "waited 1 s for a corvanode side to listen: connect unix:" + path + ": No such file or directory"},
      {"tcp:127.0.0.1:" + std::to_string(port) + ",listen,wait=1",
       "waited 1 s for a corvanode side to connect at tcp:127.0.0.1:" + std::to_string(port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_name);
    const auto start = Clock::now();
    Torvane torvane(WithLink(c.link_name, {.args = {"/ss"}}));
    Outcome outcome = torvane.Wait();
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, kReportStart + "unable to access a corvanode because\nNo link interface hardware (" +
                               c.reason + ").\n");
    EXPECT_GE(took, Milliseconds(1000));
    EXPECT_LT(took, Milliseconds(3000));
  }
}

// ---- listening

bool WaitUntilExists(const std::string& path) {
  return support::WaitUntil([&] { return Exists(path); });
}

TEST(LinkListen, SocketFileIsTheOwnersWhateverTheUmaskAndGoesOnceTaken) {
  Folder folder;
  const std::string path = folder.Path("link.sock");
  RunOptions options = WithLink("unix:" + path + ",listen");
  options.program = "/bin/sh";
  options.args = {"-c", "umask 000 && exec \"$0\" /ss /si", TORVANE_BINARY};
  Torvane torvane(options);
  ASSERT_TRUE(WaitUntilExists(path));
  struct stat info;
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((path + ".lock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  corvanode::Cable cable = corvanode::Connect("unix:" + path);
  EXPECT_TRUE(torvane.WaitForOutput("(corvanode side connected at unix:" + path + " from process "));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".lock"));
  EXPECT_TRUE(corvanode::Client(cable).Exit(0)->ok());
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("(waiting for a corvanode side to connect at unix:" + path + ", with no time limit)\n"), std::string::npos)
      << outcome.out;
}

TEST(LinkListen, ReplacesASocketFileButNothingElse) {
  Folder folder;
  const std::string path = folder.Path("link.sock");
  std::ofstream(path) << "keep";
  Torvane refused(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  Outcome outcome = refused.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, kReportStart + "unable to access a corvanode because\nNo link interface hardware (listen unix:" +
                             path + ": the file there is not a socket, and only a socket is replaced).\n");
  std::string kept;
  std::ifstream(path) >> kept;
  EXPECT_EQ(kept, "keep");

  // A socket file left by a run that was killed is taken over, with its lock file,
  // which nobody holds any more.
  std::filesystem::remove(path);
  { corvanode::Listener stale = corvanode::Listener::Unix(path); }
  ASSERT_TRUE(support::BoundUnixSocket(path));  // and closed again at once
  std::ofstream(path + ".lock").close();
  Torvane taking(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  corvanode::Cable cable = corvanode::Connect("unix:" + path, Wire::kCable, e2e::kLimit);
  EXPECT_TRUE(corvanode::Client(cable).Exit(0)->ok());
  EXPECT_EQ(taking.Wait().status, 0);
  EXPECT_FALSE(Exists(path + ".lock"));
}

// However the run ends while it waits, the socket file goes with it.
TEST(LinkListen, NoSocketFileLeftBehindWhenTheWaitEnds) {
  struct Case {
    const char* name;
    const char* options;
    int signal_number;  // 0: the wait runs out
    int status;
    std::string report;
  };
  const Case cases[] = {
      {"WaitRunsOut", ",wait=1", 0, 4, "No link interface hardware (waited 1 s for a corvanode side to connect at "},
      {"Termination", "", SIGTERM, 2, "ended by SIGTERM"},
      {"Hangup", "", SIGHUP, 2, "ended by SIGHUP"},
      // Standard input is at its end: the break prompt reads no key and exits.
      {"Break", "", SIGINT, 2, "aborted by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const std::string path = folder.Path("link.sock");
    Torvane torvane(WithLink("unix:" + path + ",listen" + c.options, {.args = {"/ss"}}));
    ASSERT_TRUE(WaitUntilExists(path));
    if (c.signal_number) torvane.Signal(c.signal_number);
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.out.find(c.report), std::string::npos) << outcome.out;
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".lock"));
  }
}

// A path where another run listens is that run's: the second is refused with the
// reason and the first still takes its corvanode side.
// What a run is told when another run holds the lock beside the socket at path.
std::string LockedReport(const std::string& path) {
  return kReportStart + "unable to access a corvanode because\nNo link interface hardware (listen unix:" + path +
         ": in use by another program (" + path + ".lock is locked)).\n";
}

TEST(LinkListen, APathAnotherRunListensOnIsRefused) {
  Folder folder;
  const std::string path = folder.Path("link.sock");
  Torvane first(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  ASSERT_TRUE(WaitUntilExists(path));
  Torvane second(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  Outcome refused = second.Wait();
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.out, LockedReport(path));

  corvanode::Cable cable = corvanode::Connect("unix:" + path, Wire::kCable, e2e::kLimit);
  EXPECT_TRUE(corvanode::Client(cable).Exit(0)->ok());
  EXPECT_EQ(first.Wait().status, 0);
}

// A listener in a network namespace of its own: the kernel's socket table that torvane
// reads lists only its own namespace's sockets, and the file is taken all the same.
TEST(LinkListen, APathListenedOnInAnotherNetworkNamespaceIsRefused) {
  Folder folder;
  const std::string path = folder.Path("link.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    char answer = 'n';
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::unshare(CLONE_NEWNET) == 0 ? ::socket(AF_UNIX, SOCK_STREAM, 0) : -1;
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket, 4) == 0) {
      answer = 'y';
    }
    (void)!::write(ready[1], &answer, 1);
    if (answer == 'y') ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 'n';
  (void)!::read(ready[0], &answer, 1);
  ::close(ready[0]);
  if (answer != 'y') {
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
    GTEST_SKIP() << "no network namespace of its own here (unshare needs root)";
  }
  Torvane second(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  Outcome refused = second.Wait();
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.out, kReportStart + "unable to access a corvanode because\nNo link interface hardware (listen unix:" +
                             path + ": in use by another program).\n");
  EXPECT_TRUE(Exists(path));
}

// A second run in a network namespace of its own does not find the first's socket in
// its table. It learns that the path is in use without a connection, which the first
// would take as its one corvanode side and end with; the first goes on waiting.
TEST(LinkListen, ASecondRunInAnotherNetworkNamespaceLeavesTheFirstWaiting) {
  const char* unshare = "/usr/bin/unshare";
  if (::access(unshare, X_OK) != 0 || std::system("/usr/bin/unshare -n true 2>/dev/null") != 0) {
    GTEST_SKIP() << "unshare -n is not permitted here (it needs root)";
  }
  Folder folder;
  const std::string path = folder.Path("link.sock");
  Torvane first(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  ASSERT_TRUE(WaitUntilExists(path));
  RunOptions options = WithLink("unix:" + path + ",listen", {.args = {"-n", TORVANE_BINARY, "/ss"}});
  options.program = unshare;
  Torvane second(options);
  Outcome refused = second.Wait();
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.out, LockedReport(path));

  corvanode::Cable cable = corvanode::Connect("unix:" + path, Wire::kCable, e2e::kLimit);
  EXPECT_TRUE(corvanode::Client(cable).Exit(0)->ok());
  Outcome served = first.Wait();
  EXPECT_EQ(served.status, 0) << served.out;
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".lock"));
}

// At its end a run removes its socket and lock files only while they are the ones it
// made: here another program's socket and file took their places.
TEST(LinkListen, AFileThatReplacedTheRunsOwnStays) {
  Folder folder;
  const std::string path = folder.Path("link.sock");
  Torvane torvane(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
  ASSERT_TRUE(WaitUntilExists(path));
  std::filesystem::remove(path);
  wire::UniqueFd other = support::BoundUnixSocket(path);
  ASSERT_TRUE(other);
  std::filesystem::remove(path + ".lock");
  std::ofstream(path + ".lock").close();
  torvane.Signal(SIGTERM);
  EXPECT_EQ(torvane.Wait().status, 2);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Exists(path + ".lock"));
}

// The lock's name taken by anything but an empty file of the user's own: the run is
// refused and the file stays as it was, whatever it leads to.
TEST(LinkListen, ALockFileThatIsNotTheRunsToTakeIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& lock, const std::string& victim)> plant;
  };
  const Case cases[] = {
      {"Symlink", [](auto& lock, auto& victim) { return ::symlink(victim.c_str(), lock.c_str()) == 0; }},
      {"HardLink", [](auto& lock, auto& victim) { return ::link(victim.c_str(), lock.c_str()) == 0; }},
      {"WithData", [](auto& lock, auto&) { return static_cast<bool>(std::ofstream(lock) << "notes"); }},
      {"Fifo", [](auto& lock, auto&) { return ::mkfifo(lock.c_str(), 0600) == 0; }},
      {"Folder", [](auto& lock, auto&) { return ::mkdir(lock.c_str(), 0700) == 0; }},
      // Someone else's: only the superuser can give a file away.
      {"OtherOwner",
       [](auto& lock, auto&) { return std::ofstream(lock).good() && ::chown(lock.c_str(), 65534, 65534) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const std::string path = folder.Path("link.sock"), lock = path + ".lock", victim = folder.Path("victim");
    std::ofstream(victim) << "keep";
    ::chmod(victim.c_str(), 0644);
    if (!c.plant(lock, victim)) {
      if (std::string(c.name) == "OtherOwner") continue;  // not the superuser
      FAIL() << "cannot plant the file";
    }
    struct stat planted, after;
    ASSERT_EQ(::lstat(lock.c_str(), &planted), 0);
    Torvane refused(WithLink("unix:" + path + ",listen", {.args = {"/ss"}}));
    Outcome outcome = refused.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, kReportStart + "unable to access a corvanode because\nNo link interface hardware (listen unix:" +
                               path + ": " + lock + " is not an empty file of this user's own, so it is left alone).\n");
    EXPECT_FALSE(Exists(path));
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(support::Content(victim), "keep");
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
  }
}

// A quit from outside ends the run as the signal does, and the file goes first.
TEST(LinkListen, QuitLeavesNoSocketFile) {
  Folder folder;
  const std::string path = folder.Path("link.sock");
  RunOptions options = WithLink("unix:" + path + ",listen");
  options.program = "/bin/sh";
  options.args = {"-c", "ulimit -c 0 && exec \"$0\" /ss", TORVANE_BINARY};  // no core file
  Torvane torvane(options);
  ASSERT_TRUE(WaitUntilExists(path));
  torvane.Signal(SIGQUIT);
  Outcome outcome = torvane.Wait();
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.signal, SIGQUIT);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".lock"));
}

// ---- names

TEST(LinkNames, RefusedBeforeAnythingIsOpenedAndLongOnesFromTheEnvironment) {
  Folder folder;
  const std::string path = folder.Path(std::string(70, 'n') + ".sock");
  struct Case {
    std::string link_name;
    std::string report;
  };
  const Case cases[] = {
      {"unix:" + path + ",listen,listen",
       "Corvanode no longer available (option \"listen\" given twice in link name \"unix:" + path +
           ",listen,listen\")"},
      {"tcp::7000,listen", "Corvanode no longer available (link name \"tcp::7000,listen\" names no host)"},
      {"unx:/tmp/l.sock",
       "Corvanode no longer available (unknown link name \"unx:/tmp/l.sock\": use unix:PATH, tcp:HOST:PORT, "
       "serial:DEVICE, systemd:, exec:COMMAND or a hexadecimal port base)"},
      // Longer than the 64 of the /sl option, and taken whole.
      {"unix:" + path, "No link interface hardware (connect unix:" + path + ": No such file or directory; no socket at " +
                           path + ": start the corvanode side first (corvanode-sim --unix " + path +
                           " SCRIPT) or add ,wait=SECONDS to the link name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_name);
    Torvane torvane(WithLink(c.link_name, {.args = {"/ss"}}));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, kReportStart + "unable to access a corvanode because\n" + c.report + ".\n");
    EXPECT_FALSE(Exists(path));
  }
}

}  // namespace
