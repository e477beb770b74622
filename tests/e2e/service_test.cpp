// torvane started as a service manager starts it: on a socket it was passed, with
// systemd-socket-activate standing in for the manager, serving the simulator to the
// program's exit status; the passed sockets it cannot use, each with its reason; its
// readiness and status as a manager's notify socket receives them; and its lines
// marked for the journal when standard error is the journal's stream.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvanode/corvanode.h"
#include "tests/e2e/process.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"
#include "wire/fd.h"

namespace {

namespace fs = std::filesystem;
using e2e::Ended;
using e2e::Process;
using support::Content;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kExamples = fs::path(__FILE__).parent_path() / ".." / ".." / "examples";
constexpr const char* kNoActivator = "systemd-socket-activate (package systemd) is not installed";

// A program on PATH by its full name, which Process needs; empty when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    size_t colon = folders.find(':', start);
    if (colon == std::string::npos) colon = folders.size();
    const std::string candidate = folders.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// A loopback address with a port that was free a moment ago.
std::string FreeTcpAddress() {
  const std::string name = corvanode::Listener::Tcp().link_name();  // "tcp:127.0.0.1:PORT"
  return name.substr(std::strlen("tcp:"));
}

// What makes an activator that waits for a first connection pass its sockets on.
wire::UniqueFd Poke(const fs::path& path, int type) {
  wire::UniqueFd socket(::socket(AF_UNIX, type, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_TRUE(support::WaitUntil(
      [&] { return ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; }))
      << "nothing at " << path;
  if (type == SOCK_DGRAM) {
    EXPECT_EQ(::send(socket.Get(), "x", 1, 0), 1);
  }
  return socket;
}

// A service manager's notify socket: the datagrams torvane sends it, one message each.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), size), 0) << name;
  }

  // The next message, or nullopt when none comes within the limit.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd ready{socket_.Get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char message[1024];
    const ssize_t size = ::recv(socket_.Get(), message, sizeof message, 0);
    return size < 0 ? std::nullopt : std::optional<std::string>(std::string(message, static_cast<size_t>(size)));
  }

  // Every message until the one that says the run is stopping.
  std::vector<std::string> UntilStopping() {
    std::vector<std::string> messages;
    while (std::optional<std::string> message = Next()) {
      messages.push_back(*message);
      if (message->find("STOPPING=1") != std::string::npos) break;
    }
    return messages;
  }

 private:
  wire::UniqueFd socket_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kExamples / "demo.boot", dir_ / "demo.boot");
    // The demo, whose host command also shows what a command inherits of the passed socket.
    std::string script = Content(kExamples / "demo.cvs");
    const std::string command = "echo A host command ran in $(pwd)";
    script.replace(script.find(command), command.size(),
                   command + "; env | grep -E 'LISTEN_|NOTIFY_SOCKET'; test -e /proc/$$/fd/3 && echo fd 3 reached the command");
    std::ofstream(dir_ / "test.cvs") << script;
  }

  // The words before, then torvane's own on the link name.
  static std::vector<std::string> Torvane(const std::string& link_name, std::vector<std::string> before = {}) {
    for (const char* word : {TORVANE_BINARY, "/sl", link_name.c_str(), "/sb", "demo.boot"}) before.push_back(word);
    return before;
  }

  const std::string activate_ = OnPath("systemd-socket-activate");
  support::TempFolder folder_{"torvane-service"};
  const fs::path& dir_ = folder_.path();
};

TEST_F(ServiceTest, ServesThePassedSocketToTheProgramsStatus) {
  if (activate_.empty()) GTEST_SKIP() << kNoActivator;
  struct Case {
    const char* name;
    bool accept;  // the activator accepts and passes the connection, as an Accept=yes unit
    bool tcp;
    bool raw;
  };
  const Case cases[] = {
      {"listening, Unix, cable", false, false, false},
      {"listening, TCP, raw", false, true, true},
      {"connected, Unix, raw", true, false, true},
      {"connected, TCP, cable", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = c.tcp ? FreeTcpAddress() : (dir_ / "link.sock").string();
    std::vector<std::string> activator = {activate_, "--listen=" + address};
    if (c.accept) activator.push_back("--accept");
    Process server(dir_, "server", Torvane(c.raw ? "systemd:,raw" : "systemd:", activator));
    std::vector<std::string> sim = {CORVANODE_SIM_BINARY, "--connect",
                                    (c.tcp ? "tcp:" : "unix:") + address + ",wait=10"};
    if (c.raw) sim.push_back("--raw");
    sim.push_back("test.cvs");
    const Ended simulator = Process(dir_, "sim", sim).Wait();
    EXPECT_EQ(simulator.status, 0) << simulator.err;
    if (c.accept) {
      // The activator lives on for the next connection and says how its child ended.
      EXPECT_TRUE(support::WaitUntil(
          [&] { return Content(dir_ / "server.err").find("died with code 7") != std::string::npos; },
          std::chrono::seconds(20)))
          << Content(dir_ / "server.err");
    } else {
      EXPECT_EQ(server.Wait().status, 7) << Content(dir_ / "server.out");
    }
    const std::string out = Content(dir_ / "server.out");
    EXPECT_THAT(out, HasSubstr("Hello from the corvanode network!\n"));
    EXPECT_THAT(out, HasSubstr("A host command ran in "));
    EXPECT_THAT(out, Not(HasSubstr("LISTEN_")));
    EXPECT_THAT(out, Not(HasSubstr("NOTIFY_SOCKET")));
    EXPECT_THAT(out, Not(HasSubstr("fd 3 reached the command")));
  }
}

// Of two sockets passed, the one the name asks for.
TEST_F(ServiceTest, ChoosesThePassedSocketByItsName) {
  if (activate_.empty()) GTEST_SKIP() << kNoActivator;
  Process server(dir_, "server",
                 Torvane("systemd:board", {activate_, "--listen=" + (dir_ / "console.sock").string(),
                                           "--listen=" + (dir_ / "board.sock").string(), "--fdname=console:board"}));
  const Ended simulator =
      Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--connect", "unix:" + (dir_ / "board.sock").string() + ",wait=10",
                            "test.cvs"})
          .Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(server.Wait().status, 7) << Content(dir_ / "server.out");
}

TEST_F(ServiceTest, SocketsItCannotServeAreRefusedWithTheirReason) {
  if (activate_.empty()) GTEST_SKIP() << kNoActivator;
  const std::string torvane = std::string(TORVANE_BINARY) + " /sl systemd: /sb demo.boot";
  const std::string stream = (dir_ / "stream.sock").string(), other = (dir_ / "other.sock").string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::optional<int> poke;  // the type of socket to poke at stream.sock, for an activator that waits
    std::string reason;
  };
  const Case cases[] = {
      {"none passed", Torvane("systemd:"), {}, {},
       "no socket was passed to torvane (LISTEN_FDS is not set): start it from a socket unit, or under "
       "systemd-socket-activate"},
      {"passed to another process", Torvane("systemd:"), {"LISTEN_FDS=1", "LISTEN_PID=1"}, {},
       "LISTEN_PID is \"1\": the sockets passed are not torvane's"},
      {"no count", Torvane("systemd:"), {"LISTEN_FDS=0", "LISTEN_PID=1"}, {},
       "LISTEN_FDS is \"0\", not a count of sockets passed"},
      {"not a socket", {"/bin/sh", "-c", "exec 3<demo.boot; LISTEN_PID=$$ exec " + torvane}, {"LISTEN_FDS=1"}, {},
       "passed descriptor 3 is not a socket"},
      {"a datagram socket", Torvane("systemd:", {activate_, "--datagram", "--listen=" + stream}), {}, SOCK_DGRAM,
       "passed descriptor 3 is not a stream socket"},
      {"two without a name", Torvane("systemd:", {activate_, "--listen=" + stream, "--listen=" + other}), {},
       SOCK_STREAM, "2 sockets were passed"},
      {"no such name", Torvane("systemd:board", {activate_, "--listen=" + stream, "--fdname=console"}), {},
       SOCK_STREAM, "no socket named \"board\" was passed (LISTEN_FDNAMES \"console\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(stream), fs::remove(other);
    Process refused(dir_, "refused", c.argv, c.env);
    wire::UniqueFd poked;
    if (c.poke) poked = Poke(stream, *c.poke);
    const Ended ended = refused.Wait();
    EXPECT_EQ(ended.status, 4);
    EXPECT_THAT(ended.out, HasSubstr("\nError - torvane - unable to access a corvanode because\nNo link interface "
                                     "hardware (" + c.reason));
  }
}

// Ready as soon as it listens, before anyone has connected; then each phase, and the
// end with the program's status. A path and an abstract name alike.
TEST_F(ServiceTest, TellsTheManagerItsReadinessAndPhases) {
  for (const std::string& name : {(dir_ / "notify.sock").string(), "@torvane-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    const std::string link = "unix:" + (dir_ / "link.sock").string();
    Process server(dir_, "server", Torvane(link + ",listen"), {"NOTIFY_SOCKET=" + name});
    EXPECT_EQ(manager.Next(), "STATUS=waiting for a corvanode side to connect at " + link + ", with no time limit");
    EXPECT_EQ(manager.Next(), "READY=1");
    const Ended simulator = Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--connect", link, "test.cvs"}).Wait();
    EXPECT_EQ(simulator.status, 0) << simulator.err;
    EXPECT_EQ(server.Wait().status, 7);
    EXPECT_EQ(manager.UntilStopping(), (std::vector<std::string>{"STATUS=booting demo.boot", "STATUS=serving",
                                                                  "STATUS=ended with status 7\nSTOPPING=1"}));
  }
}

TEST_F(ServiceTest, TellsTheManagerWhyARunEnded) {
  NotifySocket manager((dir_ / "notify.sock").string());
  const Ended ended = Process(dir_, "server", Torvane("unix:" + (dir_ / "nobody.sock").string()),
                              {"NOTIFY_SOCKET=" + (dir_ / "notify.sock").string()})
                          .Wait();
  EXPECT_EQ(ended.status, 4);
  const std::vector<std::string> messages = manager.UntilStopping();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("STATUS=ended with status 4: unable to access a corvanode because "
                                                 "No link interface hardware (connect unix:"));
  EXPECT_THAT(messages[0], ::testing::EndsWith("\nSTOPPING=1"));
}

// A manager that is not there costs the run nothing.
TEST_F(ServiceTest, ANotifySocketNobodyReadsLeavesTheRunAlone) {
  const std::string link = "unix:" + (dir_ / "link.sock").string();
  Process server(dir_, "server", Torvane(link + ",listen"), {"NOTIFY_SOCKET=" + (dir_ / "absent.sock").string()});
  const Ended simulator =
      Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--connect", link + ",wait=10", "test.cvs"}).Wait();
  EXPECT_EQ(simulator.status, 0) << simulator.err;
  EXPECT_EQ(server.Wait().status, 7);
}

// Standard error is the journal when JOURNAL_STREAM names its device and inode:
// torvane's own lines there carry their priority, the program's streams never do.
TEST_F(ServiceTest, MarksItsOwnLinesWhenStandardErrorIsTheJournal) {
  std::string script = Content(dir_ / "test.cvs");
  script.insert(0, "write 2 \"the program's own error line\\n\"\n");
  std::ofstream(dir_ / "test.cvs") << script;
  const auto stream_of = [](const fs::path& path) {
    std::ofstream(path) << "";  // the run's output goes to this file, not a new one
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  };
  const std::string link = "unix:" + (dir_ / "link.sock").string();
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal" : "another file");
    const std::string journal_stream = stream_of(dir_ / (journal ? "server.err" : "elsewhere"));
    // Not verbose: where it waits goes to standard error.
    Process server(dir_, "server", {TORVANE_BINARY, "/sl", link + ",listen", "/sr", "/sc", "demo.boot", "/ss"},
                   {journal_stream, "TORVANE_SUMMARY=1"});
    const Ended simulator =
        Process(dir_, "sim", {CORVANODE_SIM_BINARY, "--connect", link + ",wait=10", "test.cvs"}).Wait();
    EXPECT_EQ(simulator.status, 0) << simulator.err;
    const Ended ended = server.Wait();
    EXPECT_EQ(ended.status, 7);
    const std::string mark = journal ? "<6>" : "";
    EXPECT_THAT(ended.err, ::testing::StartsWith(mark + "torvane: waiting for a corvanode side to connect at "));
    EXPECT_THAT(ended.err, HasSubstr("\n" + mark + "% time     seconds  usecs/call     calls   refused"));
    EXPECT_THAT(ended.err, HasSubstr("\n" + mark + "100.00 "));
    EXPECT_THAT(ended.err, HasSubstr("\nthe program's own error line\n"));
    EXPECT_THAT(ended.out, ::testing::StartsWith("Hello from the corvanode network!\n"));
  }
}

// A fatal report in the journal is an error, line by line; it stays on standard
// output too unless that is the same stream.
TEST_F(ServiceTest, AFatalReportInTheJournalIsAnError) {
  const std::string torvane = std::string(TORVANE_BINARY) + " /sl unix:nobody.sock /sb demo.boot";
  const std::string report = "<3>Error - torvane - unable to access a corvanode because\n<3>No link interface hardware";
  struct stat info{};
  std::ofstream(dir_ / "server.err") << "";
  ASSERT_EQ(::stat((dir_ / "server.err").c_str(), &info), 0);
  const std::string journal_stream = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

  const Ended apart = Process(dir_, "server", {"/bin/sh", "-c", "exec " + torvane}, {journal_stream}).Wait();
  EXPECT_EQ(apart.status, 4);
  EXPECT_THAT(apart.err, ::testing::StartsWith(report));
  EXPECT_THAT(apart.out, HasSubstr("\nError - torvane - unable to access a corvanode because\nNo link interface"));

  const Ended together = Process(dir_, "server", {"/bin/sh", "-c", "exec " + torvane + " >&2"}, {journal_stream}).Wait();
  EXPECT_EQ(together.status, 4);
  EXPECT_THAT(together.err, ::testing::StartsWith(report));
  EXPECT_THAT(together.err, Not(HasSubstr("\nError - torvane")));
  EXPECT_EQ(together.out, "");
}

}  // namespace
