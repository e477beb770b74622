// The serve loop on arbitrary link bytes through an in-memory adapter, every handler
// reachable by its tag. The first input byte sets the options (bit 0 coco, bit 1
// verbose, bit 2 error, bit 3 analyse), the second the output byte after which the
// error flag goes up (0 never); the rest arrives on the link, after which the cable is
// lost, so every run ends in a fatal report or SP.EXIT. In a fuzz build host commands
// never run; names are confined to TOP/root, a fresh temporary folder in which links
// point out to TOP/outside, and a run that changes anything outside the root fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "boot/boot.h"
#include "common/common.h"
#include "driver/options.h"
#include "link/link.h"
#include "os/confine.h"
#include "os/syscalls.h"
#include "protocol/error_flag.h"
#include "protocol/packet.h"
#include "protocol/serve.h"
#include "services/files/files.h"
#include "tests/support/memory_adapter.h"
#include "wire/tags.h"

namespace {

// A fatal end releases the adapter with the link; what it sent until then is kept.
std::vector<uint8_t> sent;

int saved_stderr = -1;

namespace fs = std::filesystem;
fs::path top, root;
std::map<std::string, std::string> outside_before;

// Every name below TOP but inside the root, with its kind, size, mode, times and
// contents: equal snapshots mean nothing outside the root changed.
std::map<std::string, std::string> OutsideTheRoot() {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) std::abort();
    if (it->path() == root) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info;
    if (lstat(it->path().c_str(), &info) != 0) std::abort();
    std::ostringstream line;
    line << info.st_mode << " " << info.st_size << " " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " "
         << info.st_ctim.tv_sec << "." << info.st_ctim.tv_nsec;
    if (S_ISREG(info.st_mode)) line << " " << std::ifstream(it->path()).rdbuf();
    entries[it->path().string()] = line.str();
  }
  return entries;
}

// A fresh root for each run, with links that lead out if they are followed from the
// host's root, and the current directory back at the root.
void MakeRoot() {
  fs::create_directory(root);
  fs::create_symlink(top / "outside/secret", root / "abs");
  fs::create_symlink("../outside", root / "up");
  fs::create_symlink("/proc/self/root", root / "proc");
  fs::create_directories(root / "sub/deeper");
  if (!platform::ConfineTo(root.c_str())) std::abort();
}

// A run may leave read-only directories behind (DOS 43h); they are made writable so
// that the root can go.
void RemoveRoot() {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(root, error);
  if (error) std::abort();
}

// Streams the input left open are closed through SP.CLOSE, so that no run inherits
// another's and descriptors do not run out. A closed standard error gets its
// descriptor back, for the sanitizers' reports.
void CloseWhatTheRunOpened() {
  for (int handle = 3; handle < 65536; ++handle) {
    if (ResolveStream(static_cast<uint16_t>(handle)) == nullptr) continue;
    PacketBuffer[2] = wire::kTagClose;
    PutInt32(1, handle);
    RequestLength = wire::kMinRequestLength;
    SpClose();
  }
  dup2(saved_stderr, 2);
}

void RemoveTop() {
  platform::ConfineTo(nullptr);
  RemoveRoot();
  fs::remove_all(top);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "r", stdin)) std::abort();
  CoreDump = static_cast<uint8_t*>(std::calloc(kDefaultPeekSize, 1));
  saved_stderr = dup(2);
  std::string pattern = "/tmp/torvane-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  top = pattern;
  root = top / "root";
  fs::create_directory(top / "outside");
  std::ofstream(top / "outside/secret") << "secret";
  outside_before = OutsideTheRoot();
  std::atexit(RemoveTop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TraceOn = data[0] & 1;
  Verbose = (data[0] >> 1) & 1;
  WatchErrorFlag = (data[0] >> 2) & 1;
  Peeked = (data[0] >> 3) & 1;
  PeekSize = kDefaultPeekSize;
  std::strcpy(WholeCommandLine, "torvane /ss \"a b\" c");
  std::strcpy(DoctoredCommandLine, "\"a b\" c");

  MakeRoot();
  support::MemoryAdapter& adapter = support::OpenMemoryLink();
  adapter.on_release = [](support::MemoryAdapter& released) { sent = std::move(released.output); };
  adapter.Queue(std::vector<uint8_t>(data + 2, data + size));
  adapter.lost = true;
  adapter.raise_error_at_output = data[1] == 0 ? -1 : data[1];
  try {
    Serve();
  } catch (const FatalExit& exit) {
    if (exit.code != kExitFailure && exit.code != kExitErrorFlag) std::abort();
  }
  support::CloseMemoryLink();
  TraceOn = false;
  CloseWhatTheRunOpened();
  if (!WholeReplies(sent)) std::abort();
  platform::ConfineTo(nullptr);
  RemoveRoot();
  if (OutsideTheRoot() != outside_before) std::abort();
  return 0;
}
