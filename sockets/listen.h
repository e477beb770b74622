// Listening on a Unix socket file that is this process's own: torvane's listening
// link and a corvanode side that waits for torvane both bind their file this way.
#pragma once

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wire/fd.h"

namespace wire {

// Beside the socket file PATH, a run that listens holds an exclusive flock of
// PATH.lock for as long as the socket exists. Another run learns from the lock that the
// path is in use without connecting, which a listener in a network namespace that the
// kernel's socket table does not show would take as its peer.
inline constexpr char kLockSuffix[] = ".lock";
inline std::string LockFileOf(const std::string& path) { return path + kLockSuffix; }

// The files a listener made, known by device and inode: another program may have
// replaced one since, and its file is never removed on this one's behalf.
struct SocketFile {
  char path[sizeof(sockaddr_un::sun_path)] = "";
  dev_t device = 0;
  ino_t inode = 0;
  char lock_path[sizeof(sockaddr_un::sun_path) + sizeof kLockSuffix - 1] = "";
  dev_t lock_device = 0;
  ino_t lock_inode = 0;

  // The socket first, then its lock, which the listener's descriptor still holds.
  // Only lstat and unlink: safe in a signal handler.
  void RemoveIfOurs() {
    RemoveIfSame(path, device, inode);
    RemoveIfSame(lock_path, lock_device, lock_inode);
  }

 private:
  static void RemoveIfSame(char* file, dev_t file_device, ino_t file_inode) {
    struct stat found;
    if (file[0] != '\0' && ::lstat(file, &found) == 0 && found.st_dev == file_device && found.st_ino == file_inode) {
      ::unlink(file);
    }
    file[0] = '\0';
  }
};

enum class ListenResult {
  kListening,
  kNotASocket,   // a file of another kind is at the path: never replaced
  kInUse,        // a socket there accepts connections: another program's
  kLocked,       // another listener holds the lock beside the path
  kLockNotOurs,  // the lock's name is taken by a file that is not an empty one of ours
  kFailed,       // errno says why, failed_call names the call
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

// For a socket whose lock was free, left by an earlier run or bound by a program that
// takes no lock. The table first: a listener it shows is not disturbed by a connection
// that it would take as its peer. Only a socket nobody answers on is stale.
inline bool InUse(const struct stat& file, const sockaddr_un& address) {
  return ListeningAt(file) == Listening::kYes || !Refused(address);
}

// Takes the lock at file.lock_path, made 0600 if it is not there. A file already
// there is used only when it is a plain empty file of this user's with no other name:
// no link is followed, and no one's data is locked, changed or later removed. The
// flock is kept only while the name still leads to the file locked; one removed or
// replaced meanwhile (its run ending) is opened afresh.
inline ListenResult TakeLock(SocketFile& file, UniqueFd& lock, const char*& failed_call) {
  failed_call = "lock";
  for (int attempt = 0; attempt < 3; ++attempt) {
    lock.Reset(::open(file.lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) {
      return errno == ELOOP || errno == EISDIR || errno == ENXIO ? ListenResult::kLockNotOurs : ListenResult::kFailed;
    }
    struct stat locked, named;
    if (::fstat(lock.Get(), &locked) != 0) return ListenResult::kFailed;
    if (!S_ISREG(locked.st_mode) || locked.st_uid != ::geteuid() || locked.st_nlink != 1 || locked.st_size != 0) {
      return ListenResult::kLockNotOurs;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? ListenResult::kLocked : ListenResult::kFailed;
    }
    if (::lstat(file.lock_path, &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
      ::fchmod(lock.Get(), 0600);
      file.lock_device = locked.st_dev;
      file.lock_inode = locked.st_ino;
      return ListenResult::kListening;
    }
  }
  return ListenResult::kLocked;  // taken and let go again and again: somebody is there
}

// The lock, then the socket bound and listening; on any other result the caller
// removes what was made.
inline ListenResult BindAndListen(const sockaddr_un& address, int flags, int backlog, SocketFileMode mode,
                                  UniqueFd& socket, UniqueFd& lock, SocketFile& file, const char*& failed_call) {
  const char* path = address.sun_path;
  socket.Reset(::socket(AF_UNIX, SOCK_STREAM | flags, 0));
  failed_call = "socket";
  if (!socket) return ListenResult::kFailed;
  // The lock first: a live listener's is held, and the socket file then appears only
  // as it is about to listen.
  if (const ListenResult locked = TakeLock(file, lock, failed_call); locked != ListenResult::kListening) return locked;
  // Twice at most: once more after taking away a stale socket.
  for (int attempt = 0;; ++attempt) {
    // Whoever connects may get the user's files: the owner only, whatever the umask.
    const mode_t umask_found = mode == SocketFileMode::kOwnerOnly ? ::umask(0177) : 0;
    const int bound = ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    if (mode == SocketFileMode::kOwnerOnly) ::umask(umask_found);
    failed_call = "bind";
    if (bound == 0) break;
    errno = bind_error;
    if (bind_error != EADDRINUSE || attempt > 0) return ListenResult::kFailed;
    struct stat found;
    if (::lstat(path, &found) != 0) continue;  // gone meanwhile
    if (!S_ISSOCK(found.st_mode)) return ListenResult::kNotASocket;
    if (InUse(found, address)) return ListenResult::kInUse;
    ::unlink(path);
  }
  struct stat bound_file;
  failed_call = "listen";
  if (::lstat(path, &bound_file) != 0) return ListenResult::kFailed;
  std::memcpy(file.path, path, sizeof file.path);
  file.device = bound_file.st_dev;
  file.inode = bound_file.st_ino;
  if ((mode == SocketFileMode::kOwnerOnly && ::chmod(path, 0600) != 0) || ::listen(socket.Get(), backlog) != 0) {
    return ListenResult::kFailed;
  }
  return ListenResult::kListening;
}

}  // namespace listen_detail

// Binds a listening socket at path (shorter than sun_path, not empty), its flags
// those of socket(2) beside SOCK_STREAM, and takes the lock beside it, held by lock
// until file.RemoveIfOurs() has removed both files. A socket at path whose lock is
// free and that nobody answers on is left from an earlier run and replaced; one that
// answers, one whose lock is held, and any other file, stay.
inline ListenResult ListenOnSocketFile(const std::string& path, int flags, int backlog, SocketFileMode mode,
                                       UniqueFd& socket, UniqueFd& lock, SocketFile& file, const char*& failed_call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  file = SocketFile{};
  std::memcpy(file.lock_path, path.c_str(), path.size());
  std::memcpy(file.lock_path + path.size(), kLockSuffix, sizeof kLockSuffix);
  const ListenResult result = listen_detail::BindAndListen(address, flags, backlog, mode, socket, lock, file, failed_call);
  if (result != ListenResult::kListening) {
    const int error = errno;
    if (file.lock_inode == 0) file.lock_path[0] = '\0';  // not locked: someone else's, or still free
    file.RemoveIfOurs();
    lock.Reset();
    socket.Reset();
    errno = error;
  }
  return result;
}

}  // namespace wire
