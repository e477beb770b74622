// Dialling an endpoint: the socket, or why there is none by kind, so that a caller
// that waits can tell a side that does not listen yet from a file that never will.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"
#include "wire/connect.h"

namespace {

using wire::ConnectError;

// A Unix socket bound at path, listening or not: one that does not refuses connections.
wire::UniqueFd BoundAt(const std::string& path, bool listening) {
  wire::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    EXPECT_EQ(::listen(socket.Get(), 1), 0);
  }
  return socket;
}

// A loopback port bound and not listening, so nobody else takes it meanwhile.
uint16_t RefusingPort(wire::UniqueFd& holder) {
  holder.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

TEST(Dial, TellsWhyNoSocketCameByKind) {
  support::TempFolder folder;
  const wire::UniqueFd listening = BoundAt(folder.Path("listening.sock"), true);
  const wire::UniqueFd stale = BoundAt(folder.Path("stale.sock"), false);
  std::ofstream(folder.Path("plain")) << "not a socket";
  wire::UniqueFd port_holder;
  const std::string refusing = "tcp:127.0.0.1:" + std::to_string(RefusingPort(port_holder));
  struct Case {
    std::string name;
    ConnectError error;
    std::string reason;
  };
  const Case cases[] = {
      {"unix:" + folder.Path("listening.sock") + ",listen,raw", ConnectError::kNone, ""},
      {"unix:" + folder.Path("stale.sock"), ConnectError::kRefused,
       "connect unix:" + folder.Path("stale.sock") + ": Connection refused"},
      {refusing + ",wait=3", ConnectError::kRefused, "connect " + refusing + ": Connection refused"},
      {"unix:" + folder.Path("plain"), ConnectError::kNotASocket, "connect unix:" + folder.Path("plain") + ": not a socket"},
      {"unix:" + folder.Path("missing.sock"), ConnectError::kOther,
       "connect unix:" + folder.Path("missing.sock") + ": No such file or directory"},
      {"serial:/dev/ttyUSB0", ConnectError::kOther, "cannot dial serial:/dev/ttyUSB0: only unix: and tcp: names are dialled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::LinkName link;
    std::string reason;
    ASSERT_TRUE(wire::ParseLinkName(c.name.c_str(), 0, link, reason)) << reason;
    errno = EDOM;
    const wire::Dialled dialled = wire::ConnectEndpoint(link);
    EXPECT_EQ(errno, EDOM);  // a dial leaves errno as it found it
    EXPECT_EQ(static_cast<bool>(dialled.socket), c.error == ConnectError::kNone);
    EXPECT_EQ(dialled.error, c.error);
    EXPECT_EQ(dialled.reason, c.reason);
  }
}

}  // namespace
