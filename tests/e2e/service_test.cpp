// torvane started as a service manager starts it: on a socket it was passed, with
// systemd-socket-activate standing in for the manager, serving the simulator to the
// program's exit status; and the passed sockets it cannot use, each with its reason.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (activate_.empty()) GTEST_SKIP() << "systemd-socket-activate (package systemd) is not installed";
    fs::copy_file(kExamples / "demo.boot", dir_ / "demo.boot");
    // The demo, whose host command also shows what a command inherits of the passed socket.
    std::string script = Content(kExamples / "demo.cvs");
    const std::string command = "echo A host command ran in $(pwd)";
    script.replace(script.find(command), command.size(),
                   command + "; env | grep LISTEN_; test -e /proc/$$/fd/3 && echo fd 3 reached the command");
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
      EXPECT_TRUE(support::WaitUntil([&] { return Content(dir_ / "server.err").find("died with code 7") != std::string::npos; }))
          << Content(dir_ / "server.err");
    } else {
      EXPECT_EQ(server.Wait().status, 7) << Content(dir_ / "server.out");
    }
    const std::string out = Content(dir_ / "server.out");
    EXPECT_THAT(out, HasSubstr("Hello from the corvanode network!\n"));
    EXPECT_THAT(out, HasSubstr("A host command ran in "));
    EXPECT_THAT(out, Not(HasSubstr("LISTEN_")));
    EXPECT_THAT(out, Not(HasSubstr("fd 3 reached the command")));
  }
}

// Of two sockets passed, the one the name asks for.
TEST_F(ServiceTest, ChoosesThePassedSocketByItsName) {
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

}  // namespace
