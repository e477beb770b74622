// Dialling the listening end of a cable by its link name, "unix:PATH" or
// "tcp:HOST:PORT": the virtual adapter dials its corvanode side this way, and a
// corvanode side that dials a listening server does the same.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "wire/fd.h"

namespace wire {

// How long a connection that is in progress may take, in all.
inline constexpr int kConnectMs = 5000;

// Called at most kConnectStepMs apart while a connection is in progress: where the
// dialler acts on what came meanwhile, a signal that ends the process for one.
using ConnectWaitStep = void (*)();
inline constexpr int kConnectStepMs = 50;

namespace connect_detail {

inline std::string Describe(const char* action, const char* name, int error) {
  return std::string(action) + " " + name + ": " + std::strerror(error);
}

// Connects a non-blocking socket, waiting at most kConnectMs for a connection that is
// in progress. The wait goes in short steps against one deadline, so that signals
// neither stretch it nor go unnoticed in it. Returns 0 or the errno of the failure.
inline int ConnectSocket(int fd, const sockaddr* address, socklen_t length, ConnectWaitStep step) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    const int wait_ms = static_cast<int>(std::min<long long>(left, kConnectStepMs));
    if (PollOne(fd, POLLOUT, wait_ms) & (POLLOUT | POLLERR | POLLHUP)) break;
    if (step) step();
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

inline UniqueFd OpenSocket(int family) {
  return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

inline UniqueFd ConnectUnix(const char* name, std::string& reason, ConnectWaitStep step) {
  const char* path = name + std::strlen("unix:");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path[0] == '\0' || std::strlen(path) >= sizeof address.sun_path) {
    reason = std::string("bad link name ") + name + ": expected unix:PATH";
    return UniqueFd();
  }
  std::strcpy(address.sun_path, path);
  UniqueFd socket = OpenSocket(AF_UNIX);
  if (!socket) {
    reason = Describe("socket", name, errno);
    return socket;
  }
  if (int error = ConnectSocket(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address, step)) {
    reason = Describe("connect", name, error);
    socket.Reset();
  }
  return socket;
}

// "tcp:HOST:PORT"; the port follows the last colon, so a bracketed IPv6 host such as
// "[::1]" works too.
inline UniqueFd ConnectTcp(const char* name, std::string& reason, ConnectWaitStep step) {
  std::string rest = name + std::strlen("tcp:");
  size_t colon = rest.rfind(':');
  std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) {
    reason = std::string("bad link name ") + name + ": expected tcp:HOST:PORT";
    return UniqueFd();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
    reason = std::string("resolve ") + name + ": " + (error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error));
    return UniqueFd();
  }
  UniqueFd socket;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    socket = OpenSocket(entry->ai_family);
    if (!socket) {
      reason = Describe("socket", name, errno);
      continue;
    }
    if (int error = ConnectSocket(socket.Get(), entry->ai_addr, entry->ai_addrlen, step)) {
      reason = Describe("connect", name, error);
      socket.Reset();
      continue;
    }
    int on = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    reason.clear();
    break;
  }
  ::freeaddrinfo(found);
  return socket;
}

}  // namespace connect_detail

// The cable's socket for a link name, connected, close-on-exec and non-blocking; an
// empty owner and the reason ("connect unix:/x: ...") when it cannot be had, and an
// empty reason when the name is of neither form. errno is as it was before the call.
// step, when given, runs between the steps of a wait for a connection in progress.
inline UniqueFd ConnectLinkSocket(const char* name, std::string& reason, ConnectWaitStep step = nullptr) {
  ErrnoKeeper keep;
  reason.clear();
  if (std::strncmp(name, "unix:", 5) == 0) return connect_detail::ConnectUnix(name, reason, step);
  if (std::strncmp(name, "tcp:", 4) == 0) return connect_detail::ConnectTcp(name, reason, step);
  return UniqueFd();
}

}  // namespace wire
