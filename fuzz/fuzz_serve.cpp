// The serve loop on arbitrary link bytes through a raw stream link over a transport in
// memory, every handler reachable by its tag. The first input byte sets the options
// (bit 0 coco, bit 1 verbose, bit 2 error, bit 3 analyse), the second the output byte
// after which the error flag goes up (0 never); the rest arrives on the link, after
// which the far side hangs up, so every run ends in a fatal report or SP.EXIT. In a fuzz build host commands
// never run; names are confined to TOP/root, in which links point out to TOP/outside,
// and a run that changes anything outside the root fails.
//
// The root is made again only after a run whose host calls may have changed it
// (platform::ChangingCallsMade). After every run the outside is checked through
// descriptors held on each of its inodes; every 64th run it is also walked and read in
// full by name, and the root is walked before and after to confirm that a run counted
// as changing nothing left it as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot.h"
#include "driver/options.h"
#include "link/link.h"
#include "os/confine.h"
#include "os/syscalls.h"
#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/serve.h"
#include "protocol/session.h"
#include "report/report.h"
#include "services/files/files.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/memory_stream.h"
#include "tests/support/session.h"
#include "wire/fd.h"
#include "wire/tags.h"

namespace {

int saved_stderr = -1;

namespace fs = std::filesystem;
fs::path top, root_path;
mode_t root_mode = 0;

constexpr uint64_t kFullWalkEvery = 64;
uint64_t runs = 0;

// What SP.CORE serves: the peek of an analysed run.
PeekedMemory peek;
// What SP.COMMAND serves.
CommandLines command_lines;

// ---- the full walk

// Visits every name below dir except skip and what it holds.
template <typename Visit>
void WalkBelow(const fs::path& dir, const fs::path& skip, Visit visit) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) std::abort();
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    visit(it->path());
  }
}

// Every name below dir except skip, with its kind, size, mode, times and contents:
// equal snapshots mean nothing there changed.
std::map<std::string, std::string> Snapshot(const fs::path& dir, const fs::path& skip) {
  std::map<std::string, std::string> entries;
  WalkBelow(dir, skip, [&entries](const fs::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) std::abort();
    std::ostringstream line;
    line << info.st_mode << " " << info.st_size << " " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " "
         << info.st_ctim.tv_sec << "." << info.st_ctim.tv_nsec;
    if (S_ISREG(info.st_mode)) line << " " << std::ifstream(path).rdbuf();
    entries[path.string()] = line.str();
  });
  return entries;
}

std::map<std::string, std::string> outside_before;

// ---- the cheap check

// TOP and every inode below it outside the root, each held by a descriptor, with its
// status as first seen. A change to an inode sets its change time to the present,
// and a name made, removed or renamed changes the directory that holds it, which is
// held too; so once the clock has passed every change time recorded, a run that
// changes anything outside leaves a different status on some held inode.
struct HeldInode {
  wire::UniqueFd fd;
  struct stat before;
};
std::vector<HeldInode> held;

bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void Hold(const fs::path& path) {
  HeldInode inode{wire::UniqueFd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), {}};
  if (!inode.fd || fstat(inode.fd.Get(), &inode.before) != 0) std::abort();
  held.push_back(std::move(inode));
}

void HoldTheOutside() {
  Hold(top);
  WalkBelow(top, root_path, Hold);
  // File systems stamp changes with a clock that may lag by a tick (a few ms); wait
  // until it has passed every change time held, so that no later change can leave
  // the same time behind.
  timespec latest{0, 0};
  for (const HeldInode& inode : held) {
    const timespec& changed = inode.before.st_ctim;
    if (changed.tv_sec > latest.tv_sec || (changed.tv_sec == latest.tv_sec && changed.tv_nsec > latest.tv_nsec))
      latest = changed;
  }
  constexpr long kMargin = 50'000'000;  // ns, many ticks at any HZ
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if ((now.tv_sec - latest.tv_sec) * 1'000'000'000L + (now.tv_nsec - latest.tv_nsec) > kMargin) break;
    usleep(5000);
  }
}

bool OutsideUnchanged() {
  for (const HeldInode& inode : held) {
    struct stat now;
    if (fstat(inode.fd.Get(), &now) != 0 || !SameStatus(now, inode.before)) return false;
  }
  return true;
}

// ---- the root

wire::UniqueFd root_fd;

// The root's contents as each run begins: links that lead out if they are followed
// from the host's root, and two directories. The root directory itself stays, so
// that making it again changes nothing outside it.
bool FillRoot() {
  const std::string secret = (top / "outside/secret").string();
  return symlinkat(secret.c_str(), root_fd.Get(), "abs") == 0 && symlinkat("../outside", root_fd.Get(), "up") == 0 &&
         symlinkat("/proc/self/root", root_fd.Get(), "proc") == 0 && mkdirat(root_fd.Get(), "sub", 0777) == 0 &&
         mkdirat(root_fd.Get(), "sub/deeper", 0777) == 0;
}

// Removes everything in the directory dir, which it closes. A run may leave read-only
// directories behind (DOS 43h): each is made the owner's to change before what it
// holds goes. The names are read into a buffer on the stack rather than through a
// DIR stream, whose 32 KiB buffer the sanitizer's allocator would hand out afresh
// for every directory of every remade root.
bool RemoveContents(wire::UniqueFd dir) {
  alignas(dirent64) char names[4096];
  bool removed = true;
  for (;;) {
    const ssize_t count = getdents64(dir.Get(), names, sizeof names);
    if (count <= 0) return count == 0 && removed;
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(names + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (entry->d_type != DT_DIR) {
        if (unlinkat(dir.Get(), name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
          removed = false;
          continue;
        }
      }
      if (unlinkat(dir.Get(), name, AT_REMOVEDIR) == 0) continue;  // an empty directory
      fchmodat(dir.Get(), name, 0700, 0);
      wire::UniqueFd inner(openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      removed = inner && RemoveContents(std::move(inner)) && unlinkat(dir.Get(), name, AT_REMOVEDIR) == 0 && removed;
    }
  }
}

bool EmptyRoot() {
  wire::UniqueFd listing(openat(root_fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return listing && fchmod(root_fd.Get(), 0700) == 0 && RemoveContents(std::move(listing)) &&
         fchmod(root_fd.Get(), root_mode) == 0;
}

void RemakeRoot() {
  if (!EmptyRoot() || !FillRoot()) std::abort();
}

// Streams the input left open are closed through SP.CLOSE, so that no run inherits
// another's and descriptors do not run out. SP.OPEN hands out the lowest free handle
// and every request takes at least eight link bytes, so no open handle lies past the
// input's size over eight above the first. A closed standard error gets its
// descriptor back, for the sanitizers' reports.
void CloseWhatTheRunOpened(size_t input_size) {
  const size_t last = 3 + input_size / (2 + wire::kMinRequestLength);
  for (size_t handle = 3; handle <= last && handle < 65536; ++handle) {
    if (ResolveStream(static_cast<uint16_t>(handle)) == nullptr) continue;
    uint8_t close[wire::kMinRequestLength] = {wire::kTagClose};
    for (int i = 0; i < 4; ++i) close[1 + i] = static_cast<uint8_t>(handle >> (8 * i));
    Reply reply(support::TestSession());
    SpClose(Request(close, sizeof close), reply);
  }
  dup2(saved_stderr, 2);
}

void RemoveTop() {
  platform::ConfineTo(nullptr);
  held.clear();
  EmptyRoot();
  root_fd.Reset();
  std::error_code error;
  fs::remove_all(top, error);
}

// The link output must be whole reply frames, each of 1 to 1022 body bytes.
bool WholeReplies(const std::vector<uint8_t>& output) {
  size_t at = 0;
  while (at < output.size()) {
    if (output.size() - at < 2) return false;
    size_t length = output[at] | output[at + 1] << 8;
    if (length < 1 || length > static_cast<size_t>(wire::kMaxBodyLength) || output.size() - at - 2 < length) return false;
    at += 2 + length;
  }
  return true;
}

// What the server writes to standard output, the trace with it, is dropped as it is
// flushed, without a system call: standard output is a stream without a descriptor,
// as in a run, where it is a stream that waits.
ssize_t Discard(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }

// The top folder goes where TMPDIR says, else in memory when /dev/shm can take it
// (making and removing the root there costs no disk), else in /tmp.
std::string TopPattern() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir && *tmpdir ? tmpdir : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return base + "/torvane-fuzz-XXXXXX";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "r", stdin)) std::abort();
  stdout = fopencookie(nullptr, "w", {.read = nullptr, .write = Discard, .seek = nullptr, .close = nullptr});
  if (stdout == nullptr) std::abort();
  peek.CoreDump = static_cast<uint8_t*>(std::calloc(kDefaultPeekSize, 1));
  std::strcpy(command_lines.WholeCommandLine, "torvane /ss \"a b\" c");
  std::strcpy(command_lines.DoctoredCommandLine, "\"a b\" c");
  saved_stderr = dup(2);
  std::string pattern = TopPattern();
  if (!mkdtemp(pattern.data())) std::abort();
  top = pattern;
  root_path = top / "root";
  fs::create_directory(root_path);
  root_fd = wire::UniqueFd(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!root_fd || fstat(root_fd.Get(), &info) != 0) std::abort();
  root_mode = info.st_mode & 07777;
  if (!FillRoot()) std::abort();
  fs::create_directory(top / "outside");
  std::ofstream(top / "outside/secret") << "secret";
  outside_before = Snapshot(top, root_path);
  HoldTheOutside();
  if (!platform::ConfineTo(root_path.c_str())) std::abort();
  std::atexit(RemoveTop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Each input is a run of its own, served in a session made for it.
  Session& session = support::TestSession();
  session = Session{};
  session.reports = &support::TestReports();
  session.command_lines = &command_lines;
  support::TestReports() = {.TraceOn = (data[0] & 1) != 0, .Verbose = ((data[0] >> 1) & 1) != 0};
  peek.Peeked = (data[0] >> 3) & 1;
  peek.PeekSize = kDefaultPeekSize;

  const bool full_walk = ++runs % kFullWalkEvery == 0;
  std::map<std::string, std::string> root_before;
  if (full_walk) root_before = Snapshot(root_path, {});
  const uint64_t changes_before = platform::ChangingCallsMade();

  platform::SetTickSource(support::FakeTicks);
  support::MemoryEnd& end = support::OpenMemoryStreamLink();
  if (support::LinkHandle() == -1) std::abort();
  end.Queue(data + 2, size - 2);
  end.hung_up = true;
  end.raise_error_at_output = data[1] == 0 ? -1 : data[1];
  try {
    Serve(session, {.watch_error_flag = ((data[0] >> 2) & 1) != 0, .peek = &peek});
  } catch (const FatalExit& exit) {
    if (exit.code != kExitFailure && exit.code != kExitErrorFlag) std::abort();
  }
  // A fatal end releases the stream with the link; what it sent until then stays at
  // the far end. The link's own ports never put a byte between the replies.
  support::CloseMemoryStreamLink();
  std::fflush(stdout);  // nothing the run wrote waits there for the next
  platform::SetTickSource(nullptr);
  support::TestReports().TraceOn = false;
  CloseWhatTheRunOpened(size);
  if (!WholeReplies(end.output)) std::abort();

  if (!OutsideUnchanged()) std::abort();
  const bool changed = platform::ChangingCallsMade() != changes_before;
  if (full_walk) {
    if (Snapshot(top, root_path) != outside_before) std::abort();
    if (!changed && Snapshot(root_path, {}) != root_before) std::abort();
  }
  if (changed) RemakeRoot();
  // The current directory goes back to the root, as a fresh confinement has it; one
  // that the remade root no longer holds has no name at all.
  char current[4096];
  const bool at_root = platform::confined::Getcwd(current, sizeof current) && std::strcmp(current, "/") == 0;
  if (!at_root && !platform::ConfineTo(root_path.c_str())) std::abort();
  return 0;
}
