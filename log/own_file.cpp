/*
 * Tells files and folders apart by device and inode, decides whether one lies in the confined
 * root, and makes or vets the files a run writes to. The containment test climbs from a folder by
 * ".." and, wherever a mount boundary is met, consults the mount table for a way back into the
 * root. For output, a name is split into an open folder and a last part, looked at there, and
 * compared with the descriptor after the open. Nothing is kept between calls, so a caller must
 * hold on to the folder descriptor and the earlier look.
 */
#include "log/own_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace runlog {

namespace {

// The kernel's id of the mount a descriptor is on; 0 when it does not say.
uint64_t MountId(int fd) {
  struct statx info {};
  // A kernel that does not know the mount id still succeeds but leaves its mask bit clear, so both
  // are checked.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 || (info.stx_mask & STATX_MNT_ID) == 0) return 0;
  return info.stx_mnt_id;
}

// A field of the mount table with its escapes (\040 for a blank, \011, \012, \134)
// taken back.
std::string Unescaped(const std::string& field) {
  auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
  std::string plain;
  for (size_t k = 0; k < field.size(); ++k) {
    // The bounds check in octal lets a backslash near the end of the field through as a plain
    // character.
    if (field[k] == '\\' && octal(k + 1) && octal(k + 2) && octal(k + 3)) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      plain += static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 + (field[k + 3] - '0'));
      k += 3;
    } else {
      plain += field[k];
    }
  }
  return plain;
}

// The path, within its file system, of what a mount shows at its top: the mount
// table's fourth field.
bool MountTopPath(uint64_t mount, std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    uint64_t id = 0;
    std::string parent, device, top;
    if (!(fields >> id >> parent >> device >> top) || id != mount) continue;
    path = Unescaped(top);
    return true;
  }
  return false;
}

// Whether the top of a mount is a folder or file of the root's tree shown elsewhere
// (mount --bind ROOT/sub /elsewhere): walking up from it never meets the root, but some
// tail of its path in its file system, resolved beneath the root without a link or a
// mount, is the same file, and the confined program reaches it by that name.
bool MountedFromWithin(int top, int root) {
  struct stat top_identity {}, root_identity {};
  if (fstat(top, &top_identity) != 0 || fstat(root, &root_identity) != 0) return false;
  std::string path;
  const uint64_t mount = MountId(top);
  if (top_identity.st_dev != root_identity.st_dev || mount == 0 || !MountTopPath(mount, path)) return false;
  // Each tail is tried, longest first: with the root at /srv/root, a top of /srv/root/sub gives
  // "srv/root/sub", "root/sub" and then "sub", which matches. A top of "/" has no tail and gives
  // false.
  for (size_t slash = path.find('/'); slash != std::string::npos && slash + 1 < path.size();
       slash = path.find('/', slash + 1)) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    wire::UniqueFd there(static_cast<int>(syscall(SYS_openat2, root, path.c_str() + slash + 1, &how, sizeof how)));
    struct stat seen {};
    // A tail may name an unrelated file that merely has the same name, so only identity counts.
    if (there && fstat(there.Get(), &seen) == 0 && SameFile(seen, top_identity)) return true;
  }
  return false;
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

wire::UniqueFd OpenFolderOf(const char* name, std::string& base) {
  std::string path(name);
  size_t slash = path.find_last_of('/');
  // "run.log" gives ".", "/run.log" gives "/", and "a/run.log" gives "a"; a name ending in a slash
  // leaves base empty.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  return wire::UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

wire::UniqueFd OpenRoot(const char* root_name) {
  if (root_name == nullptr) return wire::UniqueFd();
  return wire::UniqueFd(open(root_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool FolderWithin(int folder, int root) {
  // The climb replaces its descriptor at each step, so it works on a duplicate and the caller's
  // stays open.
  wire::UniqueFd at(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat here {}, root_identity {};
  if (root < 0 || fstat(root, &root_identity) != 0 || !at || fstat(at.Get(), &here) != 0) return false;
  for (;;) {
    if (SameFile(here, root_identity)) return true;
    wire::UniqueFd parent(openat(at.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || fstat(parent.Get(), &above) != 0) return false;
    // At the top of the tree ".." leads back to the same folder, which ends the loop.
    const bool tree_top = SameFile(above, here);
    // A bind mount within one file system keeps st_dev the same; only the mount ids show that
    // boundary.
    const bool mount_top = tree_top || above.st_dev != here.st_dev || MountId(parent.Get()) != MountId(at.Get());
    if (mount_top && MountedFromWithin(at.Get(), root)) return true;
    if (tree_top) return false;
    at = std::move(parent);
    here = above;
  }
}

bool FileWithin(int fd, int root) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  std::string base;
  wire::UniqueFd folder = OpenFolderOf(path, base);
  if (!folder) return false;
  // A file mounted by itself sits on another mount than its folder, and climbing from the folder
  // would miss that.
  return FolderWithin(folder.Get(), root) || (MountId(fd) != MountId(folder.Get()) && MountedFromWithin(fd, root));
}

AtName LookAt(int folder, const std::string& base) {
  AtName at;
  at.exists = fstatat(folder, base.c_str(), &at.here, AT_SYMLINK_NOFOLLOW) == 0;
  at.leads_somewhere = fstatat(folder, base.c_str(), &at.there, 0) == 0;
  return at;
}

bool IsStandardError(const AtName& at) {
  struct stat standard_error {};
  return at.leads_somewhere && fstat(STDERR_FILENO, &standard_error) == 0 && SameFile(at.there, standard_error);
}

bool TakesLinesAsItIs(const AtName& at) {
  if (!at.leads_somewhere) return false;
  const mode_t type = at.there.st_mode;
  if (S_ISFIFO(type) || S_ISSOCK(type)) return at.there.st_uid == geteuid() || IsStandardError(at);
  if (S_ISCHR(type)) return !at.IsLink() || IsStandardError(at);
  return false;
}

bool StillWhatWasLookedAt(int fd, const AtName& at) {
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return false;
  // A link that led nowhere exists without leading anywhere, so whatever was opened through it is
  // refused.
  return at.leads_somewhere ? SameFile(opened, at.there) : !at.exists && S_ISREG(opened.st_mode);
}

wire::UniqueFd CreateUnguessable(int folder, const std::string& stem, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return wire::UniqueFd();
    name = stem;
    // sizeof counts the terminating NUL, hence the minus one: 36 characters, so byte 200 picks
    // index 20, 'u'.
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    wire::UniqueFd made(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    // Only a name already taken is worth another draw; other errors go straight back to the
    // caller.
    if (made || errno != EEXIST) return made;
  }
  return wire::UniqueFd();
}

}  // namespace runlog
