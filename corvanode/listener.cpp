// Waiting for torvane to connect, and dialling a torvane (or another side) that
// listens itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "corvanode/corvanode.h"
#include "sockets/connect.h"

namespace corvanode {

namespace {

// Opens stream sockets for the simulator's side of a link, either by listening on a Unix socket
// file or loopback TCP port, or by dialling an address where the other side listens. The two
// factories bind and listen before they return a Listener, and its Accept then waits for one
// connection and wraps it in a Cable. Connect reaches the same Cable from the dialling side,
// retrying until a deadline. Setup failures throw, while an Accept that runs out of time gives
// nullopt.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

wire::UniqueFd ListeningSocket(int family, const sockaddr* address, socklen_t length, const std::string& name) {
  wire::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) Fail("socket for " + name);
  if (family == AF_INET) {
    // Lets a restarted listener bind its port again while connections of the previous one linger
    // in TIME_WAIT.
    int on = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(socket.Get(), address, length) != 0) Fail("bind " + name);
  if (::listen(socket.Get(), 8) != 0) Fail("listen " + name);
  return socket;
}

}  // namespace

Listener::Listener(wire::UniqueFd socket, wire::UniqueFd lock, std::string link_name, const wire::SocketFile& socket_file)
    : socket_(std::move(socket)), lock_(std::move(lock)), link_name_(std::move(link_name)), socket_file_(socket_file) {}

Listener::~Listener() {
  // The guard leaves the file alone when this object holds no socket. Members are destroyed after
  // this body, so the file goes while the socket and the lock are still held.
  if (socket_) socket_file_.RemoveIfOurs();
}

Listener Listener::Unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating null: with a 108-byte sun_path, 107 characters
  // pass and 108 are refused. An empty path is refused here too, under the same errno.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    Fail("listen unix:" + path);
  }
  wire::UniqueFd socket, lock;
  wire::SocketFile file;
  const char* failed_call = "";
  // Only a socket left by an earlier listener is replaced: a path mistyped as the
  // script's name must not cost the user the script, nor a second simulator the first
  // one's socket.
  switch (wire::ListenOnSocketFile(path, SOCK_CLOEXEC, 8, wire::SocketFileMode::kAsUmask, socket, lock, file,
                                   failed_call)) {
    case wire::ListenResult::kListening:
      return Listener(std::move(socket), std::move(lock), wire::UnixLinkName(path).endpoint, file);
    case wire::ListenResult::kNotASocket:
      errno = EEXIST;
      Fail("unix:" + path + " is there and is not a socket, so it is left alone");
    case wire::ListenResult::kInUse:
      errno = EADDRINUSE;
      Fail("unix:" + path + " is in use by another program");
    case wire::ListenResult::kLocked:
      errno = EADDRINUSE;
      Fail("unix:" + path + " is in use by another program (" + wire::LockFileOf(path) + " is locked)");
    case wire::ListenResult::kLockNotOurs:
      errno = EEXIST;
      Fail(wire::LockFileOf(path) + " is not an empty file of this user's own, so it is left alone");
    case wire::ListenResult::kFailed:
      break;
  }
  // Reached only through kFailed; failed_call then names the step for the message.
  Fail(std::string(failed_call) + " unix:" + path);
}

Listener Listener::Tcp(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  wire::UniqueFd socket = ListeningSocket(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address,
                                          "tcp:127.0.0.1:" + std::to_string(port));
  // Port 0 makes the kernel choose a free port, so the bound address is read back and the link
  // name carries the real number, not 0.
  socklen_t length = sizeof address;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  return Listener(std::move(socket), wire::UniqueFd(), wire::TcpLinkName("127.0.0.1", ntohs(address.sin_port)).endpoint, wire::SocketFile{});
}

Cable Connect(const wire::LinkName& link, Wire kind, Milliseconds wait) {
  if (link.kind != wire::LinkKind::kUnix && link.kind != wire::LinkKind::kTcp) {
    throw std::runtime_error("not a link name to dial: " + wire::FormatLinkName(link));
  }
  if (link.raw) kind = Wire::kRaw;
  // A wait written in the link name overrides the caller's, as raw does for the kind.
  if (link.wait_seconds) wait = std::chrono::seconds(*link.wait_seconds);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The first attempt comes before any look at the clock, so a wait of 0 still dials once. On
  // giving up, the reason thrown is the last attempt's.
  wire::Dialled dialled = wire::ConnectEndpoint(link, PollOne);
  // A torvane started at the same moment may not be listening yet.
  while (!dialled.socket && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Milliseconds(20));
    dialled = wire::ConnectEndpoint(link, PollOne);
  }
  if (!dialled.socket) throw std::runtime_error(dialled.reason);
  return Cable(std::move(dialled.socket), kind);
}

Cable Connect(const std::string& link_name, Wire kind, Milliseconds wait) {
  wire::LinkName link;
  std::string reason;
  if (!wire::ParseLinkName(link_name.c_str(), 0, link, reason)) throw std::runtime_error(reason);
  return Connect(link, kind, wait);
}

std::optional<Cable> Listener::Accept(Milliseconds limit, Wire kind) {
  pollfd entry{socket_.Get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed on each pass, so interruptions don't extend the limit. The cast truncates towards
    // zero: with 0.4 ms left, poll gets 0 and only checks for a connection already pending, as it
    // does for a limit of 0.
    auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return std::nullopt;
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    wire::UniqueFd connection(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      // ECONNABORTED means the peer gave up before it was accepted; that costs only this attempt,
      // and the wait goes on for another.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return std::nullopt;
    }
    // An empty path marks a listener made by Tcp, which passes a blank SocketFile. TCP_NODELAY
    // exists only there, and keeps small writes from being held back to be merged.
    if (socket_file_.path[0] == '\0') {
      int on = 1;
      ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return Cable(std::move(connection), kind);
  }
}

}  // namespace corvanode
