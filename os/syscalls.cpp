#include "os/syscalls.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/confine.h"
#include "os/waits.h"

namespace platform {

// ---- fault injection

namespace {

// The fault armed: the kind of call it waits for, how many of them until it fires.
struct ArmedFault {
  HostCall kind = HostCall::kAny;
  int calls_to_fault = 0;  // 0: nothing armed
  bool fired = false;
};
ArmedFault armed;

}  // namespace

void InjectFault(HostCall kind, int n) {
  armed = {.kind = kind, .calls_to_fault = n, .fired = false};
}

bool FaultFired() { return armed.fired; }

bool FaultHere(HostCall kind, int error) {
  if (armed.calls_to_fault == 0 || (armed.kind != HostCall::kAny && armed.kind != kind)) return false;
  if (--armed.calls_to_fault != 0) return false;
  armed.fired = true;
  errno = error;
  return true;
}

// ---- what may have changed

namespace {

// Useful for comparing two moments, not for counting operations: a no-replace rename of a file
// that falls back to linking adds 3 (itself, Link, Unlink), or 4 when it has to undo the link.
uint64_t changing_calls = 0;

void CountChange() { ++changing_calls; }

}  // namespace

uint64_t ChangingCallsMade() { return changing_calls; }

// ---- the calls

FILE* Fopen(const char* path, const char* mode) {
  if (std::strpbrk(mode, "wa+") != nullptr) CountChange();
  if (FaultHere(HostCall::kFopen, EACCES)) return nullptr;
  if (Confined()) return confined::Fopen(path, mode);
  return OpenWaitingStream(path, mode);
}

FILE* FopenUserFile(const char* path, const char* mode) {
  if (FaultHere(HostCall::kFopen, EACCES)) return nullptr;
  return OpenWaitingStream(path, mode);
}

size_t Fread(void* buffer, size_t size, size_t count, FILE* stream) {
  // The stream is not touched on an injected failure, so its position and error indicator stay as
  // they were.
  if (FaultHere(HostCall::kFread, EIO)) return 0;
  return std::fread(buffer, size, count, stream);
}

size_t Fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (FaultHere(HostCall::kFwrite, ENOSPC)) return 0;
  return std::fwrite(buffer, size, count, stream);
}

char* Fgets(char* buffer, int size, FILE* stream) {
  if (FaultHere(HostCall::kFgets, EIO)) return nullptr;
  return std::fgets(buffer, size, stream);
}

int Fputs(const char* text, FILE* stream) {
  if (FaultHere(HostCall::kFputs, ENOSPC)) return EOF;
  return std::fputs(text, stream);
}

int Fflush(FILE* stream) {
  if (FaultHere(HostCall::kFflush, ENOSPC)) return EOF;
  return std::fflush(stream);
}

int Fclose(FILE* stream) {
  if (FaultHere(HostCall::kFclose, EIO)) {
    std::fclose(stream);
    // Set again because the real fclose may have overwritten the errno that FaultHere left.
    errno = EIO;
    return EOF;
  }
  return std::fclose(stream);
}

int Fseek(FILE* stream, long offset, int whence) {
  if (FaultHere(HostCall::kFseek, EIO)) return -1;
  return std::fseek(stream, offset, whence);
}

long Ftell(FILE* stream) {
  if (FaultHere(HostCall::kFtell, EIO)) return -1;
  return std::ftell(stream);
}

void Fpurge(FILE* stream) { __fpurge(stream); }

int Fcntl(int fd, int command, int argument) {
  if (FaultHere(HostCall::kFcntl, EMFILE)) return -1;
  return fcntl(fd, command, argument);
}

// There is no mode argument, so flags must not include O_CREAT, which needs one.
int Open(const char* path, int flags) {
  if (FaultHere(HostCall::kOpen, EMFILE)) return -1;
  return open(path, flags);
}

int Dup2(int old_fd, int new_fd) {
  if (FaultHere(HostCall::kDup2, EBUSY)) return -1;
  return dup2(old_fd, new_fd);
}

int Close(int fd) {
  if (FaultHere(HostCall::kClose, EIO)) {
    close(fd);  // as with fclose, the descriptor is gone whatever close answers
    errno = EIO;
    return -1;
  }
  return close(fd);
}

int Remove(const char* path) {
  CountChange();
  if (FaultHere(HostCall::kRemove, EACCES)) return -1;
  // The request deletes a file; remove would take an empty directory too.
  if (Confined()) return confined::Unlink(path);
  // The host call rather than the Unlink wrapper, so that one removal is not also counted against
  // a kUnlink fault.
  return unlink(path);
}

int Rename(const char* old_path, const char* new_path) {
  CountChange();
  if (FaultHere(HostCall::kRename, EACCES)) return -1;
  if (Confined()) return confined::Rename(old_path, new_path);
  return std::rename(old_path, new_path);
}

namespace {

int RenameByLinking(const char* old_path, const char* new_path) {
  struct stat old_status;
  // Lstat, so that a symbolic link to a directory is moved as a link and not taken for a
  // directory.
  if (Lstat(old_path, &old_status) != 0) return -1;
  if (S_ISDIR(old_status.st_mode)) {
    // A directory cannot be linked. Should the new name appear between the check and
    // the rename, rename still refuses to put a directory over a file or over a
    // directory that holds anything: at worst an empty directory is replaced.
    struct stat new_status;
    if (Lstat(new_path, &new_status) == 0) {
      errno = EEXIST;
      return -1;
    }
    // Only ENOENT shows that the new name is free; after any other error the rename is not tried.
    if (errno != ENOENT) return -1;
    return Rename(old_path, new_path);
  }
  // link refuses a name that exists.
  if (Link(old_path, new_path) != 0) return -1;
  if (Unlink(old_path) == 0) return 0;
  // The old name could not be removed, so the new one is taken back and the file keeps a single
  // name. The first error is saved because this second Unlink may change errno.
  int unlink_errno = errno;
  Unlink(new_path);
  errno = unlink_errno;
  return -1;
}

}  // namespace

int RenameNoReplace(const char* old_path, const char* new_path) {
  CountChange();
  int result = FaultHere(HostCall::kRenameat2, EINVAL) ? -1
               : Confined()                                ? confined::RenameNoReplace(old_path, new_path)
                            : renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE);
  // EEXIST returns here. EINVAL can also mean a directory moved into itself: for "a" to "a/b" the
  // fallback finds no "a/b", calls Rename and gets EINVAL again.
  if (result == 0 || (errno != EINVAL && errno != ENOSYS)) return result;
  return RenameByLinking(old_path, new_path);
}

int Link(const char* old_path, const char* new_path) {
  CountChange();
  if (FaultHere(HostCall::kLink, EACCES)) return -1;
  if (Confined()) return confined::Link(old_path, new_path);
  return link(old_path, new_path);
}

int Unlink(const char* path) {
  CountChange();
  if (FaultHere(HostCall::kUnlink, EACCES)) return -1;
  if (Confined()) return confined::Unlink(path);
  return unlink(path);
}

int Mkdir(const char* path, mode_t mode) {
  CountChange();
  if (FaultHere(HostCall::kMkdir, EACCES)) return -1;
  if (Confined()) return confined::Mkdir(path, mode);
  return mkdir(path, mode);
}

int Rmdir(const char* path) {
  CountChange();
  if (FaultHere(HostCall::kRmdir, EACCES)) return -1;
  if (Confined()) return confined::Rmdir(path);
  return rmdir(path);
}

// Not counted as a change, since it alters no file or name.
int Chdir(const char* path) {
  if (FaultHere(HostCall::kChdir, EACCES)) return -1;
  if (Confined()) return confined::Chdir(path);
  return chdir(path);
}

int Stat(const char* path, struct stat* info) {
  if (FaultHere(HostCall::kStat, EACCES)) return -1;
  if (Confined()) return confined::Stat(path, info);
  return stat(path, info);
}

int Lstat(const char* path, struct stat* info) {
  // Counted as kStat, like Stat, so a kStat fault can also hit the check that starts the linking
  // fallback.
  if (FaultHere(HostCall::kStat, EACCES)) return -1;
  if (Confined()) return confined::Lstat(path, info);
  return lstat(path, info);
}

int Chmod(const char* path, mode_t mode) {
  CountChange();
  if (FaultHere(HostCall::kChmod, EPERM)) return -1;
  if (Confined()) return confined::Chmod(path, mode);
  return chmod(path, mode);
}

char* Getcwd(char* buffer, size_t size) {
  if (FaultHere(HostCall::kGetcwd, EACCES)) return nullptr;
  if (Confined()) return confined::Getcwd(buffer, size);
  return getcwd(buffer, size);
}

int Statvfs(const char* path, struct statvfs* info) {
  if (FaultHere(HostCall::kStatvfs, EIO)) return -1;
  if (Confined()) return confined::Statvfs(path, info);
  return statvfs(path, info);
}

ssize_t Sendto(int fd, const void* bytes, size_t size, int flags, const struct sockaddr* to, socklen_t to_size) {
  if (FaultHere(HostCall::kSendto, ECONNREFUSED)) return -1;
  return ::sendto(fd, bytes, size, flags, to, to_size);
}

}  // namespace platform
