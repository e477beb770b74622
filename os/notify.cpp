#include "os/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "os/syscalls.h"
#include "wire/fd.h"

namespace platform {

namespace {

// The manager's datagram socket and the address its messages go to; no socket when
// none was named.
struct NotifySocket {
  wire::UniqueFd socket;
  sockaddr_un address{};
  socklen_t address_size = 0;
  bool ready_sent = false;
};
NotifySocket notify;

// A status line's room: what is longer is cut, a status is for a glance.
constexpr size_t kMessageMost = 512;

void Send(std::string_view first, const char* text, std::string_view last) {
  if (!notify.socket) return;
  char message[kMessageMost];
  size_t size = 0;
  // The last field always fits: a long text is cut before it.
  const auto append = [&](std::string_view piece, size_t room) {
    const size_t taken = std::min(piece.size(), room - size);
    std::memcpy(message + size, piece.data(), taken);
    size += taken;
  };
  append(first, sizeof message);
  const size_t text_start = size;
  if (text != nullptr) append(text, sizeof message - last.size());
  // A line end would start another field: a text of two lines is one status line.
  std::replace(message + text_start, message + size, '\n', ' ');
  append(last, sizeof message);
  Sendto(notify.socket.Get(), message, size, MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&notify.address), notify.address_size);
}

}  // namespace

void TakeNotifySocket() {
  notify = NotifySocket{};
  const char* named = std::getenv("NOTIFY_SOCKET");
  const std::string_view name = named != nullptr ? named : "";
  ::unsetenv("NOTIFY_SOCKET");
  // A path or an abstract name that fits an address; anything else is not a socket we can reach.
  if ((!name.starts_with('/') && !name.starts_with('@')) || name.size() < 2 ||
      name.size() >= sizeof notify.address.sun_path) {
    return;
  }
  notify.address.sun_family = AF_UNIX;
  std::memcpy(notify.address.sun_path, name.data(), name.size());
  if (name.front() == '@') notify.address.sun_path[0] = '\0';
  // An abstract name is as long as it is; a path ends at its terminating zero.
  notify.address_size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '/' ? 1 : 0));
  notify.socket.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void NotifyReady() {
  if (notify.ready_sent) return;
  notify.ready_sent = true;
  Send("READY=1", nullptr, "");
}

void NotifyStatus(const char* text) { Send("STATUS=", text, ""); }

void NotifyStopping(const char* text) { Send("STATUS=", text, "\nSTOPPING=1"); }

}  // namespace platform
