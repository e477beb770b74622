#include "os/confine.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "os/system.h"
#include "os/waits.h"
#include "wire/fd.h"

namespace platform {
namespace {

using wire::UniqueFd;

struct Confinement {
  UniqueFd root;          // unset: names go to the host as they are
  std::string root_name;  // absolute, for the run's opening line
  uint64_t root_mount = 0;
  // The current directory, where the kernel's resolution of the chdir's name led;
  // unset for the root itself. A relative name is resolved from the root through this
  // directory's name, so that ".." in it stops at the root and not here.
  UniqueFd current;
  bool commands_allowed = true;
  Resolver resolver = Resolver::kKernel;
};

Confinement state;

// The kernel's own limit of links followed in one name.
constexpr int kMaxLinks = 40;
// A resolution that a rename or mount elsewhere disturbed is tried again this often.
constexpr int kKernelAttempts = 8;
// The stepwise check climbs at most this far looking for the root.
constexpr int kMaxDepth = 4096;

std::deque<std::string> Names(std::string_view path) {
  std::deque<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

// Which mount a descriptor is on: its mount id where the kernel tells it, else its
// device (a bind mount of the same file system then looks the same).
uint64_t MountOf(int fd) {
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0 && (info.stx_mask & STATX_MNT_ID)) return info.stx_mnt_id;
  struct stat plain;
  return fstat(fd, &plain) == 0 ? (uint64_t{1} << 63) | plain.st_dev : 0;
}

// The current directory's name as seen from the root, "/" for the root itself: the
// directory's own path now, so that a directory renamed since is still found and
// one moved out of the root is not.
bool CurrentName(std::string& name) {
  if (!state.current) {
    name = "/";
    return true;
  }
  char host_path[PATH_MAX];
  const std::string own = "/proc/self/fd/" + std::to_string(state.current.Get());
  ssize_t length = readlink(own.c_str(), host_path, sizeof host_path);
  if (length < 0 || length == static_cast<ssize_t>(sizeof host_path)) {
    if (length >= 0) errno = ENAMETOOLONG;
    return false;
  }
  std::string_view path(host_path, static_cast<size_t>(length));
  struct stat info;
  if (path.ends_with(" (deleted)") && fstat(state.current.Get(), &info) == 0 && info.st_nlink == 0) {
    errno = ENOENT;  // removed since
    return false;
  }
  std::string_view root = state.root_name;
  if (root == "/") root = "";
  if (path == root) {
    name = "/";
  } else if (path.starts_with(root) && path.substr(root.size()).starts_with('/')) {
    name = path.substr(root.size());
  } else {
    errno = ENOENT;  // moved out of the root meanwhile
    return false;
  }
  return true;
}

// The name as seen from the root: an absolute name starts there, any other in the
// current directory. Always begins with '/'.
bool Join(const char* path, std::string& joined) {
  if (path[0] == '/') {
    joined = path;
  } else {
    if (!CurrentName(joined)) return false;
    if (joined.back() != '/') joined += '/';
    joined += path;
  }
  if (joined.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- the kernel's resolution

int KernelOpen(const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (int attempt = 0; attempt < kKernelAttempts; ++attempt) {
    long fd = syscall(SYS_openat2, state.root.Get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EXDEV) break;  // a mount crossing, refused as leading out
    if (errno != EAGAIN) return -1;
  }
  errno = ENOENT;
  return -1;
}

// ---- the same rule, one name at a time

// Whether dir still lies below the root: a directory that someone moved out while
// its name was being resolved does not. There is a window between this check and the
// call that uses dir, which only the kernel's resolution closes.
bool StillBeneathRoot(int dir) {
  struct stat root_info, info;
  if (fstat(state.root.Get(), &root_info) != 0 || fstat(dir, &info) != 0) return false;
  UniqueFd here;
  int at = dir;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (SameFile(info, root_info)) return true;
    UniqueFd up(openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_info;
    if (!up || fstat(up.Get(), &up_info) != 0) return false;
    if (SameFile(up_info, info)) return false;  // the top of the host's tree
    here = std::move(up);
    at = here.Get();
    info = up_info;
  }
  return false;
}

// Links on procfs are where the magic ones live; the stepwise way refuses them all.
bool OnProcfs(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool ReadLink(int link, std::string& target) {
  char buffer[PATH_MAX];
  ssize_t length = readlinkat(link, "", buffer, sizeof buffer);
  if (length < 0) return false;
  if (length == static_cast<ssize_t>(sizeof buffer)) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer, static_cast<size_t>(length));
  return true;
}

// A directory that lies below the root, or the root itself; every ".." is taken back
// to the directory it came from, never asked of the file system.
class Walk {
 public:
  int Here() const { return walked_.empty() ? state.root.Get() : walked_.back().Get(); }
  void Down(UniqueFd dir) { walked_.push_back(std::move(dir)); }
  void Up() {
    if (!walked_.empty()) walked_.pop_back();
  }
  void ToRoot() { walked_.clear(); }

 private:
  std::vector<UniqueFd> walked_;
};

int StepwiseOpen(const std::string& path, int flags, mode_t mode) {
  std::deque<std::string> pending = Names(path);
  if (path.back() == '/' && !(flags & O_CREAT)) flags |= O_DIRECTORY;
  Walk walk;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      walk.Up();
      continue;
    }
    bool last = pending.empty();
    UniqueFd step(openat(walk.Here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!step) {
      if (!last || errno != ENOENT || !(flags & O_CREAT)) return -1;
    } else if (fstat(step.Get(), &info) != 0) {
      return -1;
    } else if (MountOf(step.Get()) != state.root_mount) {
      errno = ENOENT;  // a mount inside the root leads out of it
      return -1;
    } else if (S_ISLNK(info.st_mode)) {
      std::string target;
      if (++links > kMaxLinks || OnProcfs(step.Get())) {
        errno = ELOOP;
        return -1;
      }
      if (!ReadLink(step.Get(), target)) return -1;
      if (target.starts_with('/')) walk.ToRoot();
      std::deque<std::string> names = Names(target);
      pending.insert(pending.begin(), names.begin(), names.end());
      continue;
    } else if (!last) {
      if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      walk.Down(std::move(step));
      continue;
    }
    // The last name, no link: opened (or made) beside the one just looked at. Should
    // it turn into a link meanwhile, O_NOFOLLOW refuses it.
    if (!StillBeneathRoot(walk.Here())) {
      errno = ENOENT;
      return -1;
    }
    return openat(walk.Here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  // The name ends at a directory: the root, "a/..", a link to a directory.
  if (!StillBeneathRoot(walk.Here())) {
    errno = ENOENT;
    return -1;
  }
  return openat(walk.Here(), ".", flags | O_CLOEXEC, mode);
}

// ---- both ways

int Open(const std::string& path, int flags, mode_t mode) {
  if (state.resolver == Resolver::kKernel) {
    int fd = KernelOpen(path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    state.resolver = Resolver::kStepwise;
  }
  return StepwiseOpen(path, flags, mode);
}

int OpenName(const char* path, int flags, mode_t mode = 0) {
  std::string joined;
  return Join(path, joined) ? Open(joined, flags, mode) : -1;
}

// The directory that holds the last name of a path, opened in the root, and that
// name. A path that ends in "." or ".." (or is the root) names the directory it leads
// to, as "." in it: so no call is ever given the root's own parent.
struct Parent {
  UniqueFd dir;
  std::string name;
};

bool ResolveParent(const char* path, Parent& parent) {
  std::string joined;
  if (!Join(path, joined)) return false;
  size_t end = joined.find_last_not_of('/');
  std::string directory = "/";
  std::string name;
  if (end != std::string::npos) {
    joined.resize(end + 1);
    size_t slash = joined.rfind('/');
    directory = joined.substr(0, slash + 1);
    name = joined.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    if (!name.empty()) directory = joined;
    name = ".";
  }
  parent.dir = UniqueFd(Open(directory, O_PATH | O_DIRECTORY, 0));
  parent.name = std::move(name);
  return static_cast<bool>(parent.dir);
}

using PairCall = int (*)(int, const char*, int, const char*);

int OnTwoNames(const char* old_path, const char* new_path, PairCall call) {
  Parent from, to;
  if (!ResolveParent(old_path, from) || !ResolveParent(new_path, to)) return -1;
  return call(from.dir.Get(), from.name.c_str(), to.dir.Get(), to.name.c_str());
}

}  // namespace

// ---- the mode

bool ConfineTo(const char* dir) {
  if (dir == nullptr) {
    state.current.Reset();
    state.root.Reset();
    state.root_name.clear();
    return true;
  }
  UniqueFd root(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char absolute[PATH_MAX];
  if (!root || !realpath(dir, absolute)) return false;
  state.current.Reset();
  state.root_mount = MountOf(root.Get());
  state.root = std::move(root);
  state.root_name = absolute;
  return true;
}

bool Confined() { return static_cast<bool>(state.root); }
const std::string& ConfinedRoot() { return state.root_name; }

void AllowCommands(bool allowed) { state.commands_allowed = allowed; }
bool CommandsAllowed() { return state.commands_allowed; }

int SystemForNetwork(const char* command) {
  if (!state.commands_allowed) return command == nullptr ? 0 : -1;
  return System(command);
}

bool ConfineFromEnvironment(std::string& report) {
  const char* root = std::getenv("TORVANE_ROOT");
  const char* system = std::getenv("TORVANE_SYSTEM");
  if (system != nullptr && std::strcmp(system, "allow") != 0 && std::strcmp(system, "deny") != 0) {
    report = "TORVANE_SYSTEM is \"" + std::string(system) + "\", it can only be allow or deny";
    return false;
  }
  if (root != nullptr && !ConfineTo(root)) {
    report = "cannot confine to TORVANE_ROOT \"" + std::string(root) + "\": " + std::strerror(errno);
    return false;
  }
  bool allowed = system == nullptr ? root == nullptr : std::strcmp(system, "allow") == 0;
  AllowCommands(allowed);
  return true;
}

void UseResolver(Resolver resolver) { state.resolver = resolver; }
Resolver CurrentResolver() { return state.resolver; }

// ---- the calls

namespace confined {

FILE* Fopen(const char* path, const char* mode) {
  int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd;
  while ((fd = OpenName(path, flags | O_NONBLOCK | O_NOCTTY, 0666)) == -1 && errno == ENXIO &&
         ReaderMayCome(path, Stat)) {
  }
  return fd == -1 ? nullptr : WaitingStream(fd, mode);
}

int Rename(const char* old_path, const char* new_path) { return OnTwoNames(old_path, new_path, renameat); }

int RenameNoReplace(const char* old_path, const char* new_path) {
  return OnTwoNames(old_path, new_path, [](int from, const char* old_name, int to, const char* new_name) {
    return renameat2(from, old_name, to, new_name, RENAME_NOREPLACE);
  });
}

int Link(const char* old_path, const char* new_path) {
  return OnTwoNames(old_path, new_path, [](int from, const char* old_name, int to, const char* new_name) {
    return linkat(from, old_name, to, new_name, 0);
  });
}

int Unlink(const char* path) {
  Parent parent;
  return ResolveParent(path, parent) ? unlinkat(parent.dir.Get(), parent.name.c_str(), 0) : -1;
}

int Rmdir(const char* path) {
  Parent parent;
  return ResolveParent(path, parent) ? unlinkat(parent.dir.Get(), parent.name.c_str(), AT_REMOVEDIR) : -1;
}

int Mkdir(const char* path, mode_t mode) {
  Parent parent;
  return ResolveParent(path, parent) ? mkdirat(parent.dir.Get(), parent.name.c_str(), mode) : -1;
}

int Chdir(const char* path) {
  std::string joined;
  if (!Join(path, joined)) return -1;
  UniqueFd dir(Open(joined, O_PATH | O_DIRECTORY, 0));
  if (!dir) return -1;
  state.current = std::move(dir);
  return 0;
}

int Stat(const char* path, struct stat* info) {
  UniqueFd fd(OpenName(path, O_PATH));
  return fd ? fstat(fd.Get(), info) : -1;
}

int Lstat(const char* path, struct stat* info) {
  Parent parent;
  return ResolveParent(path, parent) ? fstatat(parent.dir.Get(), parent.name.c_str(), info, AT_SYMLINK_NOFOLLOW) : -1;
}

int Chmod(const char* path, mode_t mode) {
  UniqueFd fd(OpenName(path, O_PATH));
  if (!fd) return -1;
  // A descriptor opened only to name a file is changed through its own entry in
  // /proc, the one magic link followed here, and ours.
  std::string own = "/proc/self/fd/" + std::to_string(fd.Get());
  return chmod(own.c_str(), mode);
}

char* Getcwd(char* buffer, size_t size) {
  std::string name;
  if (!CurrentName(name)) return nullptr;
  if (name.size() + 1 > size) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return buffer;
}

int Statvfs(const char* path, struct statvfs* info) {
  UniqueFd fd(OpenName(path, O_PATH));
  return fd ? fstatvfs(fd.Get(), info) : -1;
}

}  // namespace confined
}  // namespace platform
