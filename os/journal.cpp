#include "os/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "wire/fd.h"

namespace platform {

namespace {

struct JournalStreams {
  bool standard_error = false;
  bool standard_output = false;
};
JournalStreams journal;

}  // namespace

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
  journal.standard_error = IsJournalStream(STDERR_FILENO, named);
  journal.standard_output = IsJournalStream(STDOUT_FILENO, named);
}

bool StandardErrorIsJournal() { return journal.standard_error; }

bool StandardOutputIsJournal() { return journal.standard_output; }

const char* JournalPrefix(Priority priority) {
  if (!journal.standard_error) return "";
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
