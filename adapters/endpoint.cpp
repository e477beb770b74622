// Connecting to a corvanode side that listens, with retries while wait= allows, and
// listening for one that connects. Listening takes exactly one connection and closes
// the listening socket at once; a Unix socket file exists only while it waits.
#include "adapters/endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "os/console.h"
#include "os/notify.h"
#include "os/waits.h"
#include "sockets/connect.h"
#include "sockets/listen.h"

namespace platform {

namespace {

using wire::Describe;
using wire::ErrnoKeeper;
using wire::UniqueFd;

// How often a connect is tried again while wait= allows.
constexpr int kRetryMs = 50;

struct NoticeTaker {
  LinkNotice function = nullptr;
  const void* run = nullptr;
};
NoticeTaker notice;

void Say(const std::string& text) {
  if (notice.function) notice.function(notice.run, text.c_str(), false);
}

// The start of a wait that may be long: said whether or not the run is verbose.
void SayWait(const std::string& text) {
  if (notice.function) notice.function(notice.run, text.c_str(), true);
}

std::string Seconds(int seconds) { return std::to_string(seconds) + " s"; }


// The listening socket file and its lock file, removed at every way out of the run
// while they exist: the fatal reports and the break exit end through exit(), a quit
// through its handler. Each removed only while it is still the file this run made;
// the lock is let go after its file is gone.
struct ListeningFile {
  wire::SocketFile file;
  wire::UniqueFd lock;
  bool removed_at_exit = false;  // its removal is registered with atexit
};
ListeningFile listening;

void RemoveListeningFile() {
  listening.file.RemoveIfOurs();
  listening.lock.Reset();
}

void RememberListeningFile(const wire::SocketFile& file, wire::UniqueFd lock) {
  if (!listening.removed_at_exit) listening.removed_at_exit = std::atexit(RemoveListeningFile) == 0;
  SetQuitCleanup(nullptr);
  listening.file = file;
  listening.lock = std::move(lock);
  SetQuitCleanup(RemoveListeningFile);
}

// A wait here is where a break or a termination signal is delivered, as in an idle
// wait; a connection in progress is such a wait too.
void NoticeSignals() { ConsoleStatus(); }

short WaitConnecting(int fd, short events, int timeout_ms) {
  const short ready = WaitFd(fd, events, MonotonicNow() + int64_t{timeout_ms} * 1000000);
  if (ready == 0 && errno == EINTR) NoticeSignals();
  return ready;
}

// The pause before the next try, until deadline at the latest.
void PauseInWait(int64_t deadline) {
  if (!WaitUntil(std::min(deadline, MonotonicNow() + int64_t{kRetryMs} * 1000000))) NoticeSignals();
}

// ---- connecting

// What to do when nothing listens, or no socket is there yet: start the other side
// first, or let torvane wait.
void AdviseOnRefusal(const wire::LinkName& link, wire::ConnectError error, std::string& reason) {
  const bool tcp = link.kind == wire::LinkKind::kTcp;
  const std::string where = tcp ? link.host + ":" + std::to_string(link.port) : link.path;
  const std::string sim = tcp ? "corvanode-sim --tcp " + std::to_string(link.port) : "corvanode-sim --unix " + link.path;
  reason += error == wire::ConnectError::kMissing ? "; no socket at " + where : "; nothing listens at " + where;
  reason += ": start the corvanode side first (" + sim + " SCRIPT) or add ,wait=SECONDS to the link name";
}

bool NobodyThere(wire::ConnectError error) {
  return error == wire::ConnectError::kRefused || error == wire::ConnectError::kMissing;
}

UniqueFd Connect(const wire::LinkName& link, std::string& reason) {
  wire::Dialled dialled = wire::ConnectEndpoint(link, WaitConnecting);
  if (!dialled.socket && link.wait_seconds) {
    SayWait("waiting up to " + Seconds(*link.wait_seconds) + " for a corvanode side to listen at " + link.endpoint);
    const int64_t deadline = MonotonicNow() + int64_t{*link.wait_seconds} * 1000000000;
    // A file that is not a socket will not become one by waiting.
    while (!dialled.socket && dialled.error != wire::ConnectError::kNotASocket && MonotonicNow() < deadline) {
      PauseInWait(deadline);
      dialled = wire::ConnectEndpoint(link, WaitConnecting);
    }
    if (dialled.socket) {
      Say("connected to " + link.endpoint);
    } else if (dialled.error != wire::ConnectError::kNotASocket) {
      dialled.reason = "waited " + Seconds(*link.wait_seconds) + " for a corvanode side to listen: " + dialled.reason;
    }
  } else if (NobodyThere(dialled.error)) {
    AdviseOnRefusal(link, dialled.error, dialled.reason);
  }
  reason = std::move(dialled.reason);
  return std::move(dialled.socket);
}

// ---- listening

UniqueFd ListenUnix(const wire::LinkName& link, std::string& reason) {
  UniqueFd socket, lock;
  wire::SocketFile file;
  const char* failed_call = "";
  switch (wire::ListenOnSocketFile(link.path, SOCK_CLOEXEC | SOCK_NONBLOCK, 1, wire::SocketFileMode::kOwnerOnly,
                                   socket, lock, file, failed_call)) {
    case wire::ListenResult::kListening:
      RememberListeningFile(file, std::move(lock));
      return socket;
    case wire::ListenResult::kNotASocket:
      reason = "listen " + link.endpoint + ": the file there is not a socket, and only a socket is replaced";
      break;
    case wire::ListenResult::kInUse:
      reason = "listen " + link.endpoint + ": in use by another program";
      break;
    case wire::ListenResult::kLocked:
      reason = "listen " + link.endpoint + ": in use by another program (" + wire::LockFileOf(link.path) + " is locked)";
      break;
    case wire::ListenResult::kLockNotOurs:
      reason = "listen " + link.endpoint + ": " + wire::LockFileOf(link.path) +
               " is not an empty file of this user's own, so it is left alone";
      break;
    case wire::ListenResult::kFailed:
      reason = Describe(failed_call, link.endpoint, errno);
      break;
  }
  return UniqueFd();
}

UniqueFd ListenTcp(const wire::LinkName& link, std::string& reason) {
  const wire::Addresses found = wire::ResolveTcp(link, true, reason);
  if (!found) return UniqueFd();
  UniqueFd socket;
  for (addrinfo* entry = found.get(); entry && !socket; entry = entry->ai_next) {
    socket.Reset(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
      reason = Describe("socket", link.endpoint, errno);
      continue;
    }
    int on = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.Get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      reason = Describe("bind", link.endpoint, errno);
      socket.Reset();
    } else if (::listen(socket.Get(), 1) != 0) {
      reason = Describe("listen", link.endpoint, errno);
      socket.Reset();
    }
  }
  if (socket) reason.clear();
  return socket;
}

std::string PeerOf(int fd, bool tcp) {
  if (!tcp) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) return "process " + std::to_string(peer.pid);
    return "a local process";
  }
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "an unknown address";
  }
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
}

// The cable's credit messages are small: sent at once, not held for the next.
void Connected(int fd, const std::string& where, bool tcp) {
  if (tcp) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Say("corvanode side connected at " + where + " from " + PeerOf(fd, tcp));
}

// where names the endpoint in what is said of the wait.
UniqueFd AcceptOne(const wire::LinkName& link, const std::string& where, bool tcp, UniqueFd listening,
                   std::string& reason) {
  std::string waiting = "waiting for a corvanode side to connect at " + where;
  waiting += link.wait_seconds ? " for up to " + Seconds(*link.wait_seconds) : ", with no time limit";
  SayWait(waiting);
  // Listening is being up: a manager may now count the service as started.
  NotifyReady();
  const int64_t deadline =
      link.wait_seconds ? MonotonicNow() + int64_t{*link.wait_seconds} * 1000000000 : kNoDeadline;
  UniqueFd connection;
  while (!connection) {
    if (WaitFd(listening.Get(), POLLIN, deadline) & POLLIN) {
      connection.Reset(::accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        reason = Describe("accept", link.endpoint, errno);
        break;
      }
      if (connection) break;
    }
    if (MonotonicNow() >= deadline) {
      reason = "waited " + Seconds(*link.wait_seconds) + " for a corvanode side to connect at " + where;
      break;
    }
    ConsoleStatus();
  }
  listening.Reset();
  RemoveListeningFile();
  if (!connection) return connection;
  Connected(connection.Get(), where, tcp);
  return connection;
}

// A connected socket (an Accept=yes unit) is served at once; a listening one gives
// one connection, as a listen of our own does.
UniqueFd OpenActivated(const wire::LinkName& link, bool& tcp, std::string& reason) {
  ActivatedSocket passed = TakeActivatedSocket(link, reason);
  tcp = passed.tcp;
  if (!passed.socket) return UniqueFd();
  const std::string where = link.endpoint + " (" + passed.where + ")";
  if (passed.listening) return AcceptOne(link, where, tcp, std::move(passed.socket), reason);
  Connected(passed.socket.Get(), where, tcp);
  return std::move(passed.socket);
}

UniqueFd OpenSocket(const wire::LinkName& link, bool& tcp, std::string& reason) {
  tcp = link.kind == wire::LinkKind::kTcp;
  if (link.kind == wire::LinkKind::kSystemd) return OpenActivated(link, tcp, reason);
  if (link.kind != wire::LinkKind::kUnix && link.kind != wire::LinkKind::kTcp) return UniqueFd();
  if (!link.listen) return Connect(link, reason);
  UniqueFd listening = link.kind == wire::LinkKind::kUnix ? ListenUnix(link, reason) : ListenTcp(link, reason);
  if (!listening) return listening;
  return AcceptOne(link, link.endpoint, tcp, std::move(listening), reason);
}

}  // namespace

void SetLinkNotice(LinkNotice function, const void* run) { notice = {function, run}; }

UniqueFd OpenEndpointSocket(const wire::LinkName& link, std::string& reason) {
  ErrnoKeeper keep;
  reason.clear();
  bool tcp = false;
  return OpenSocket(link, tcp, reason);
}

std::unique_ptr<LinkStream> OpenEndpointStream(const wire::LinkName& link, std::string& reason) {
  ErrnoKeeper keep;
  if (link.kind == wire::LinkKind::kSerial) return OpenSerialStream(link, reason);
  if (link.kind == wire::LinkKind::kExec) return OpenProgramStream(link, reason);
  reason.clear();
  bool tcp = false;
  UniqueFd socket = OpenSocket(link, tcp, reason);
  if (!socket) return nullptr;
  return MakeSocketStream(std::move(socket), tcp, link.raw);
}

}  // namespace platform
