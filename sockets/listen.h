// Listening on a Unix socket file that is this process's own: torvane's listening
// link and a corvanode side that waits for torvane both bind their file this way.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wire/fd.h"

namespace wire {

// The file a listener bound, known by device and inode: another program may have
// replaced it since, and its file is never removed on this one's behalf.
struct SocketFile {
  char path[sizeof(sockaddr_un::sun_path)] = "";
  dev_t device = 0;
  ino_t inode = 0;

  // Only lstat and unlink: safe in a signal handler.
  void RemoveIfOurs() {
    struct stat found;
    if (path[0] != '\0' && ::lstat(path, &found) == 0 && found.st_dev == device && found.st_ino == inode) {
      ::unlink(path);
    }
    path[0] = '\0';
  }
};

enum class ListenResult {
  kListening,
  kNotASocket,  // a file of another kind is at the path: never replaced
  kInUse,       // a socket there accepts connections: another program's
  kFailed,      // errno says why, failed_call names the call
};

enum class SocketFileMode { kAsUmask, kOwnerOnly };

namespace listen_detail {

enum class Listening { kYes, kNo, kUnknown };

// Whether a socket that listens is bound to this file, asked of the kernel's socket
// table: a connection to find out would be taken by that listener as its peer. The
// table gives the device in the kernel's own encoding, 12 bits major, 20 minor.
inline Listening ListeningAt(const struct stat& file) {
  UniqueFd table(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!table) return Listening::kUnknown;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << TCP_LISTEN;
  ask.request.udiag_show = UDIAG_SHOW_VFS;
  if (::send(table.Get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return Listening::kUnknown;
  alignas(nlmsghdr) char buffer[16384];
  Listening answer = Listening::kNo;
  for (;;) {
    ssize_t length = ::recv(table.Get(), buffer, sizeof buffer, 0);
    if (length <= 0) return Listening::kUnknown;
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return answer;
      if (header->nlmsg_type == NLMSG_ERROR) return Listening::kUnknown;
      auto* socket = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
      int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
      for (auto* field = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(field, left); field = RTA_NEXT(field, left)) {
        if (field->rta_type != UNIX_DIAG_VFS) continue;
        auto* bound = static_cast<unix_diag_vfs*>(RTA_DATA(field));
        if (bound->udiag_vfs_ino == file.st_ino && bound->udiag_vfs_dev >> 20 == ::major(file.st_dev) &&
            (bound->udiag_vfs_dev & 0xFFFFF) == ::minor(file.st_dev)) {
          answer = Listening::kYes;
        }
      }
    }
  }
}

// Whether a connection to the file is refused: nobody listens there, in any network
// namespace. The table lists only this namespace's sockets, so a listener it does not
// show may still be live elsewhere; a full backlog (EAGAIN) or a connection under way
// shows somebody there all the same.
inline bool Refused(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

// The table first: a listener it shows is not disturbed by a connection that it would
// take as its peer. Only a socket nobody answers on is stale.
inline bool InUse(const struct stat& file, const sockaddr_un& address) {
  return ListeningAt(file) == Listening::kYes || !Refused(address);
}

}  // namespace listen_detail

// Binds a listening socket at path (shorter than sun_path, not empty), its flags
// those of socket(2) beside SOCK_STREAM. A socket at path that nobody answers on is
// left from an earlier run and replaced; one that answers, and any other file, stay.
inline ListenResult ListenOnSocketFile(const std::string& path, int flags, int backlog, SocketFileMode mode,
                                       UniqueFd& socket, SocketFile& file, const char*& failed_call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  socket.Reset(::socket(AF_UNIX, SOCK_STREAM | flags, 0));
  failed_call = "socket";
  if (!socket) return ListenResult::kFailed;
  // Twice at most: once more after taking away a stale socket.
  for (int attempt = 0;; ++attempt) {
    // Whoever connects may get the user's files: the owner only, whatever the umask.
    const mode_t umask_found = mode == SocketFileMode::kOwnerOnly ? ::umask(0177) : 0;
    const int bound = ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    if (mode == SocketFileMode::kOwnerOnly) ::umask(umask_found);
    if (bound == 0) break;
    errno = bind_error;
    failed_call = "bind";
    if (bind_error != EADDRINUSE || attempt > 0) {
      socket.Reset();
      return ListenResult::kFailed;
    }
    struct stat found;
    if (::lstat(path.c_str(), &found) != 0) continue;  // gone meanwhile
    if (!S_ISSOCK(found.st_mode) || listen_detail::InUse(found, address)) {
      socket.Reset();
      return S_ISSOCK(found.st_mode) ? ListenResult::kInUse : ListenResult::kNotASocket;
    }
    ::unlink(path.c_str());
  }
  struct stat bound_file;
  failed_call = "listen";
  if (::lstat(path.c_str(), &bound_file) != 0) {
    socket.Reset();
    return ListenResult::kFailed;
  }
  std::memcpy(file.path, address.sun_path, sizeof file.path);
  file.device = bound_file.st_dev;
  file.inode = bound_file.st_ino;
  if ((mode == SocketFileMode::kOwnerOnly && ::chmod(path.c_str(), 0600) != 0) || ::listen(socket.Get(), backlog) != 0) {
    const int error = errno;
    file.RemoveIfOurs();
    socket.Reset();
    errno = error;
    return ListenResult::kFailed;
  }
  return ListenResult::kListening;
}

}  // namespace wire
