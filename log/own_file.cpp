#include "log/own_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace runlog {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

wire::UniqueFd OpenFolderOf(const char* name, std::string& base) {
  std::string path(name);
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  return wire::UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool FolderWithin(int folder, const struct stat& root) {
  wire::UniqueFd at(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat here {};
  if (!at || fstat(at.Get(), &here) != 0) return false;
  for (;;) {
    if (SameFile(here, root)) return true;
    wire::UniqueFd parent(openat(at.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || fstat(parent.Get(), &above) != 0) return false;
    if (SameFile(above, here)) return false;  // the top of the tree
    at = std::move(parent);
    here = above;
  }
}

bool FileWithin(int fd, const struct stat& root) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  std::string base;
  wire::UniqueFd folder = OpenFolderOf(path, base);
  return folder && FolderWithin(folder.Get(), root);
}

wire::UniqueFd CreateUnguessable(int folder, const std::string& stem, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return wire::UniqueFd();
    name = stem;
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    wire::UniqueFd made(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (made || errno != EEXIST) return made;
  }
  return wire::UniqueFd();
}

}  // namespace runlog
