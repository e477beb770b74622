/*
 * Wraps C library and system calls so that a chosen one can be made to fail. Each wrapper first
 * asks FaultHere, which counts down shared state set by InjectFault; when the fault fires, the
 * wrapper returns that call's usual failure value with errno set. Otherwise the host call runs and
 * its own result is passed on. In a TORVANE_FUZZ build, path arguments are first turned into names
 * inside one temporary folder.
 */
#include "platform/host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

// ---- fault injection

namespace {

HostCall fault_kind = HostCall::kAny;
int calls_to_fault = 0;  // 0: nothing armed
bool fault_fired = false;

}  // namespace

// Arms the n-th matching call from now, replacing an earlier arming and clearing its fired mark; n
// = 0 disarms.
void InjectFault(HostCall kind, int n) {
  fault_kind = kind;
  calls_to_fault = n;
  fault_fired = false;
}

bool FaultFired() { return fault_fired; }

// Calls of another kind do not use up the count. With n = 3 and kFread, two reads pass, the third
// takes the count to 0 and fails, and later ones pass because 0 means disarmed.
bool FaultHere(HostCall kind, int error) {
  if (calls_to_fault == 0 || (fault_kind != HostCall::kAny && fault_kind != kind)) return false;
  if (--calls_to_fault != 0) return false;
  fault_fired = true;
  errno = error;
  return true;
}

// ---- confinement

namespace {

#ifdef TORVANE_FUZZ
// Every path becomes one name inside a temporary folder made at the first call: its
// separators become '_', and a name of dots alone gets a '_' in front, so that no
// path a fuzzer makes up reaches past the folder.
class Confined {
 public:
  explicit Confined(const char* path) {
    const std::string& root = ConfinementFolder();
    std::string name;
    for (const char* p = path; *p; ++p) name += *p == '/' ? '_' : *p;
    // The search also finds nothing in an empty name, so an empty path becomes "_" and ".."
    // becomes "_..", while "../a" is already harmless as ".._a".
    if (name.find_first_not_of('.') == std::string::npos) name.insert(0, "_");
    path_ = root + "/" + name;
  }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};
// The temporary lives until the end of the full expression, long enough for the call it is an
// argument of; a stored pointer would dangle.
#define HOST_PATH(path) Confined(path).c_str()
#else
#define HOST_PATH(path) (path)
#endif

}  // namespace

// ---- the calls

#ifdef TORVANE_FUZZ
const std::string& ConfinementFolder() {
  static const std::string root = [] {
    std::string pattern = "/tmp/torvane-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern holds the real folder name afterwards. Without
    // a folder there is no confinement, hence the abort.
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return root;
}
#endif

FILE* Fopen(const char* path, const char* mode) {
  if (FaultHere(HostCall::kFopen, EACCES)) return nullptr;
  return std::fopen(HOST_PATH(path), mode);
}

size_t Fread(void* buffer, size_t size, size_t count, FILE* stream) {
  // The stream is not touched, so an injected failure sets errno but neither the stream's error
  // flag nor its end-of-file flag.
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
    // The stream is closed even when the failure is injected, since a caller may not use it after
    // fclose whatever the result. errno is set again because the real close may have changed it.
    std::fclose(stream);
    errno = EIO;
    return EOF;
  }
  return std::fclose(stream);
}

int Fseek(FILE* stream, long offset, int whence) {
  if (FaultHere(HostCall::kFseek, EIO)) return -1;
  return std::fseek(stream, offset, whence);
}

int Remove(const char* path) {
  if (FaultHere(HostCall::kRemove, EACCES)) return -1;
  return std::remove(HOST_PATH(path));
}

int Rename(const char* old_path, const char* new_path) {
  if (FaultHere(HostCall::kRename, EACCES)) return -1;
  return std::rename(HOST_PATH(old_path), HOST_PATH(new_path));
}

int RenameNoReplace(const char* old_path, const char* new_path) {
  if (FaultHere(HostCall::kRename, EACCES)) return -1;
  // RENAME_NOREPLACE makes an existing new_path fail with EEXIST in one step, leaving no gap
  // between a check and the rename. It counts as kRename, together with Rename.
  return renameat2(AT_FDCWD, HOST_PATH(old_path), AT_FDCWD, HOST_PATH(new_path), RENAME_NOREPLACE);
}

int Link(const char* old_path, const char* new_path) {
  if (FaultHere(HostCall::kLink, EACCES)) return -1;
  return link(HOST_PATH(old_path), HOST_PATH(new_path));
}

int Unlink(const char* path) {
  if (FaultHere(HostCall::kUnlink, EACCES)) return -1;
  return unlink(HOST_PATH(path));
}

int Mkdir(const char* path, mode_t mode) {
  if (FaultHere(HostCall::kMkdir, EACCES)) return -1;
  return mkdir(HOST_PATH(path), mode);
}

int Rmdir(const char* path) {
  if (FaultHere(HostCall::kRmdir, EACCES)) return -1;
  return rmdir(HOST_PATH(path));
}

int Chdir(const char* path) {
  if (FaultHere(HostCall::kChdir, EACCES)) return -1;
  return chdir(HOST_PATH(path));
}

int Stat(const char* path, struct stat* info) {
  if (FaultHere(HostCall::kStat, EACCES)) return -1;
  return stat(HOST_PATH(path), info);
}

int Lstat(const char* path, struct stat* info) {
  // Shares kStat with Stat, so an armed count runs across both.
  if (FaultHere(HostCall::kStat, EACCES)) return -1;
  return lstat(HOST_PATH(path), info);
}

int Chmod(const char* path, mode_t mode) {
  if (FaultHere(HostCall::kChmod, EPERM)) return -1;
  return chmod(HOST_PATH(path), mode);
}

char* Getcwd(char* buffer, size_t size) {
  if (FaultHere(HostCall::kGetcwd, EACCES)) return nullptr;
  // No path goes in, so the result is the host's real current directory even when paths are
  // confined.
  return getcwd(buffer, size);
}

int Statvfs(const char* path, struct statvfs* info) {
  if (FaultHere(HostCall::kStatvfs, EIO)) return -1;
  return statvfs(HOST_PATH(path), info);
}

}  // namespace platform
