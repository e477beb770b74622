// What the service manager gave the server at start-up, and what is done with it: the
// socket it is told on (os/notify.h) and the standard streams that are its journal's
// (os/journal.h). Both are taken once at start-up, from the environment it set.
#include "os/notify.h"
#include "os/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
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

// Which standard streams are the journal's stream.
struct JournalStreams {
  bool standard_error = false;
  bool standard_output = false;
};

// Both as they were found at start-up.
struct ServiceManager {
  NotifySocket notify;
  JournalStreams journal;
};
ServiceManager service_manager;

// A status line's room: what is longer is cut, a status is for a glance.
constexpr size_t kMessageMost = 512;

void Send(std::string_view first, const char* text, std::string_view last) {
  if (!service_manager.notify.socket) return;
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
  Sendto(service_manager.notify.socket.Get(), message, size, MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&service_manager.notify.address), service_manager.notify.address_size);
}

}  // namespace

void TakeNotifySocket() {
  service_manager.notify = NotifySocket{};
  const char* named = std::getenv("NOTIFY_SOCKET");
  const std::string_view name = named != nullptr ? named : "";
  ::unsetenv("NOTIFY_SOCKET");
  // A path or an abstract name that fits an address; anything else is not a socket we can reach.
  if ((!name.starts_with('/') && !name.starts_with('@')) || name.size() < 2 ||
      name.size() >= sizeof service_manager.notify.address.sun_path) {
    return;
  }
  service_manager.notify.address.sun_family = AF_UNIX;
  std::memcpy(service_manager.notify.address.sun_path, name.data(), name.size());
  if (name.front() == '@') service_manager.notify.address.sun_path[0] = '\0';
  // An abstract name is as long as it is; a path ends at its terminating zero.
  service_manager.notify.address_size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '/' ? 1 : 0));
  service_manager.notify.socket.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void NotifyReady() {
  if (service_manager.notify.ready_sent) return;
  service_manager.notify.ready_sent = true;
  Send("READY=1", nullptr, "");
}

void NotifyStatus(const char* text) { Send("STATUS=", text, ""); }

void NotifyStopping(const char* text) { Send("STATUS=", text, "\nSTOPPING=1"); }

// ---- The journal

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  int consumed = 0;
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
      journal_stream[consumed] != '\0') {
    return false;
  }
  struct stat info{};
  return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void SettleJournal() {
  wire::ErrnoKeeper keep;
  const char* named = std::getenv("JOURNAL_STREAM");
  service_manager.journal.standard_error = IsJournalStream(STDERR_FILENO, named);
  service_manager.journal.standard_output = IsJournalStream(STDOUT_FILENO, named);
}

bool StandardErrorIsJournal() { return service_manager.journal.standard_error; }

bool StandardOutputIsJournal() { return service_manager.journal.standard_output; }

const char* JournalPrefix(Priority priority) {
  if (!service_manager.journal.standard_error) return "";
  switch (priority) {
    case Priority::kError: return "<3>";
    case Priority::kWarning: return "<4>";
    case Priority::kInfo: return "<6>";
  }
  return "";
}

void WriteJournalLines(Priority priority, std::string_view text) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) {
      std::fputs(JournalPrefix(priority), stderr);
      std::fwrite(text.data(), 1, end, stderr);
      std::fputc('\n', stderr);
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  std::fflush(stderr);
}

}  // namespace platform
