// Dialling the listening end of a cable named by a parsed unix: or tcp: link name:
// the virtual adapter dials its corvanode side this way, and a corvanode side that
// dials a listening server does the same.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "wire/fd.h"
#include "wire/link_name.h"

namespace wire {

// How long a connection that is in progress may take, in all.
inline constexpr int kConnectMs = 5000;

// The dialler's own wait for a connection in progress: at most timeout_ms for events on
// fd, the events that came or 0. It may end early (a signal the dialler acts on); the
// dial then waits again until its deadline.
using ConnectWait = short (*)(int fd, short events, int timeout_ms);

// A failed host call on an endpoint, as reports give it: "connect unix:/x: No such file or directory".
inline std::string Describe(std::string_view action, std::string_view endpoint, int error) {
  return std::string(action) + " " + std::string(endpoint) + ": " + std::strerror(error);
}

struct FreeAddresses {
  void operator()(addrinfo* addresses) const { ::freeaddrinfo(addresses); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;

// The stream addresses of a tcp: name's host and port, to connect to or, passive, to
// bind; empty and the reason ("resolve tcp:h:1: ...") when there are none.
inline Addresses ResolveTcp(const LinkName& link, bool passive, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(link.host.c_str(), std::to_string(link.port).c_str(), &hints, &found)) {
    reason = "resolve " + link.endpoint + ": " + (error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error));
    return Addresses();
  }
  return Addresses(found);
}

// Why a dial failed, where the dialler decides by it.
enum class ConnectError {
  kNone,
  kRefused,     // nothing listens there (yet)
  kMissing,     // no unix: socket file there (yet)
  kNotASocket,  // the unix: path is a file of another kind: waiting will not make it a socket
  kOther,       // the reason says what
};

struct Dialled {
  UniqueFd socket;
  ConnectError error = ConnectError::kNone;
  std::string reason;  // "connect unix:/x: ..." when there is no socket
};

namespace connect_detail {

// Connects a non-blocking socket, waiting at most kConnectMs for a connection that is
// in progress, against one deadline however often the wait ends early. Returns 0 or
// the errno of the failure.
inline int ConnectSocket(int fd, const sockaddr* address, socklen_t length, ConnectWait wait) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    if (wait(fd, POLLOUT, static_cast<int>(left)) & (POLLOUT | POLLERR | POLLHUP)) break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

inline UniqueFd OpenSocket(int family) {
  return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// One address tried: the socket, or the failure in dialled.
inline void Try(const LinkName& link, int family, const sockaddr* address, socklen_t length, ConnectWait wait,
                Dialled& dialled) {
  dialled.socket = OpenSocket(family);
  if (!dialled.socket) {
    dialled.error = ConnectError::kOther;
    dialled.reason = Describe("socket", link.endpoint, errno);
    return;
  }
  if (int error = ConnectSocket(dialled.socket.Get(), address, length, wait)) {
    dialled.socket.Reset();
    dialled.error = error == ECONNREFUSED                    ? ConnectError::kRefused
                    : error == ENOENT && family == AF_UNIX ? ConnectError::kMissing
                                                           : ConnectError::kOther;
    dialled.reason = Describe("connect", link.endpoint, error);
    return;
  }
  dialled.error = ConnectError::kNone;
  dialled.reason.clear();
}

inline void ConnectUnix(const LinkName& link, ConnectWait wait, Dialled& dialled) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, link.path.c_str(), link.path.size() + 1);  // the parser bounds its length
  Try(link, AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address, wait, dialled);
  struct stat info;
  if (!dialled.socket && ::stat(link.path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
    dialled.error = ConnectError::kNotASocket;
    dialled.reason = "connect " + link.endpoint + ": not a socket";
  }
  // A socket may yet appear in a folder that is there, not in one that is missing.
  const size_t slash = link.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.path.substr(0, slash);
  if (dialled.error == ConnectError::kMissing && ::stat(folder.c_str(), &info) != 0) dialled.error = ConnectError::kOther;
}

// Each address of the host in turn; the failure told is the last one's.
inline void ConnectTcp(const LinkName& link, ConnectWait wait, Dialled& dialled) {
  Addresses found = ResolveTcp(link, false, dialled.reason);
  if (!found) {
    dialled.error = ConnectError::kOther;
    return;
  }
  for (addrinfo* entry = found.get(); entry && !dialled.socket; entry = entry->ai_next) {
    Try(link, entry->ai_family, entry->ai_addr, entry->ai_addrlen, wait, dialled);
  }
  if (!dialled.socket) return;
  int on = 1;
  ::setsockopt(dialled.socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace connect_detail

// The cable's socket for a unix: or tcp: name, connected, close-on-exec and
// non-blocking, or why it cannot be had. The name's options play no part here. errno
// is as it was before the call. wait is the dialler's wait for a connection in progress.
inline Dialled ConnectEndpoint(const LinkName& link, ConnectWait wait) {
  ErrnoKeeper keep;
  Dialled dialled;
  if (link.kind == LinkKind::kUnix) {
    connect_detail::ConnectUnix(link, wait, dialled);
  } else if (link.kind == LinkKind::kTcp) {
    connect_detail::ConnectTcp(link, wait, dialled);
  } else {
    dialled.error = ConnectError::kOther;
    dialled.reason = "cannot dial " + FormatLinkName(link) + ": only unix: and tcp: names are dialled";
  }
  return dialled;
}

}  // namespace wire
