// The socket a service manager opened for torvane and passed to it: descriptors from
// 3 on, counted by LISTEN_FDS, meant for the process LISTEN_PID names, each named by
// its field of LISTEN_FDNAMES. The protocol is a few environment variables and a few
// checks, done here rather than through libsystemd: one library less for a static
// build or a board's host without it, and the same checks it makes.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters/endpoint.h"
#include "os/syscalls.h"
#include "sockets/connect.h"

namespace platform {

namespace {

using wire::UniqueFd;

constexpr int kFirstPassedFd = 3;
// More than any unit passes; a count beyond it is a wrong variable, not sockets.
constexpr long kMostPassed = 4096;

// A value of the environment, copied before the variable is removed.
std::optional<std::string> Copied(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<long> Count(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Printable characters kept, the rest as '?', and cut short: what a variable or an
// address says goes into a reason, and anyone may have set it.
constexpr size_t kMostShown = sizeof(sockaddr_un::sun_path);
std::string Printable(std::string_view text) {
  std::string shown;
  for (size_t i = 0; i < text.size() && i < kMostShown; ++i) shown += text[i] >= ' ' && text[i] < 0x7F ? text[i] : '?';
  return shown;
}

std::string Shown(const std::string& text) {
  return "\"" + Printable(text) + (text.size() > kMostShown ? "\"..." : "\"");
}

std::vector<std::string> Split(const std::string& names) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = names.find(':', start);
    fields.push_back(names.substr(start, colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

// The socket's own address, to say where it waits: "127.0.0.1:7001" or a path.
std::string LocalAddress(int fd, int& family) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  family = AF_UNSPEC;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "an unknown address";
  family = address.ss_family;
  if (family == AF_UNIX) {
    const auto* unix_address = reinterpret_cast<const sockaddr_un*>(&address);
    const size_t length = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
    if (length == 0) return "an unnamed Unix socket";
    if (unix_address->sun_path[0] == '\0') return "@" + Printable({unix_address->sun_path + 1, length - 1});
    return Printable({unix_address->sun_path, strnlen(unix_address->sun_path, length)});
  }
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "an unknown address";
  }
  return family == AF_INET6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
}

// Which of the count passed the link name means; -1, the reason added, when none.
int ChosenIndex(const wire::LinkName& link, long count, const std::optional<std::string>& names, std::string& reason) {
  const std::string listed = names ? " (LISTEN_FDNAMES " + Shown(*names) + ")" : " (no LISTEN_FDNAMES)";
  if (link.path.empty()) {
    if (count == 1) return 0;
    reason += std::to_string(count) + " sockets were passed" + listed + ": name one, systemd:NAME";
    return -1;
  }
  if (names) {
    const std::vector<std::string> fields = Split(*names);
    for (size_t i = 0; i < fields.size() && i < static_cast<size_t>(count); ++i) {
      if (fields[i] == link.path) return static_cast<int>(i);
    }
  }
  reason += "no socket named \"" + link.path + "\" was passed" + listed;
  return -1;
}

// The passed descriptor is a stream socket, made non-blocking; false, the reason
// added, when it is not.
bool CheckStreamSocket(int fd, ActivatedSocket& taken, std::string& reason) {
  const std::string descriptor = "passed descriptor " + std::to_string(fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    reason += descriptor + " is not open";
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    reason += descriptor + " is not a socket";
    return false;
  }
  int type = 0, accepting = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    reason += descriptor + " is not a stream socket: pass one of ListenStream= (or systemd-socket-activate without --datagram)";
    return false;
  }
  size = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0) accepting = 0;
  const int flags = Fcntl(fd, F_GETFL, 0);
  if (flags < 0 || Fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    reason += wire::Describe("fcntl", descriptor, errno);
    return false;
  }
  int family = AF_UNSPEC;
  taken.where = LocalAddress(fd, family);
  taken.tcp = family == AF_INET || family == AF_INET6;
  taken.listening = accepting != 0;
  return true;
}

}  // namespace

ActivatedSocket TakeActivatedSocket(const wire::LinkName& link, std::string& reason) {
  const std::optional<std::string> pid = Copied(std::getenv("LISTEN_PID")), fds = Copied(std::getenv("LISTEN_FDS")),
                                   names = Copied(std::getenv("LISTEN_FDNAMES"));
  // A host command is not the process they were meant for.
  for (const char* variable : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(variable);
  ActivatedSocket taken;
  reason.clear();
  if (!fds) {
    reason = "no socket was passed to torvane (LISTEN_FDS is not set): start it from a socket unit, or under "
             "systemd-socket-activate";
    return taken;
  }
  const std::optional<long> count = Count(*fds);
  if (!count || *count < 1 || *count > kMostPassed) {
    reason = "LISTEN_FDS is " + Shown(*fds) + ", not a count of sockets passed";
    return taken;
  }
  const std::optional<long> for_pid = pid ? Count(*pid) : std::nullopt;
  if (!for_pid || *for_pid != ::getpid()) {
    reason = (pid ? "LISTEN_PID is " + Shown(*pid) : std::string("LISTEN_PID is not set")) +
             ": the sockets passed are not torvane's (process " + std::to_string(::getpid()) + ")";
    return taken;
  }
  // None of them is for a host command, whichever the run takes.
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + *count; ++fd) Fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int index = ChosenIndex(link, *count, names, reason);
  if (index < 0) return taken;
  const int fd = kFirstPassedFd + index;
  if (!CheckStreamSocket(fd, taken, reason)) return taken;
  taken.socket.Reset(fd);
  reason.clear();
  return taken;
}

}  // namespace platform
