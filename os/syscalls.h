// The host calls the request handlers make, one small wrapper per call, named after
// it and answering as it does. Through them a test can make a chosen call fail as the
// host would, and while a root is set (os/confine.h) every name is resolved
// inside it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

FILE* Fopen(const char* path, const char* mode);
// A name the user gave on the command line (the boot file): the host's own name, never
// confined, as the user's choices are not.
FILE* FopenUserFile(const char* path, const char* mode);
size_t Fread(void* buffer, size_t size, size_t count, FILE* stream);
size_t Fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
char* Fgets(char* buffer, int size, FILE* stream);
int Fputs(const char* text, FILE* stream);
int Fflush(FILE* stream);
int Fclose(FILE* stream);
int Fseek(FILE* stream, long offset, int whence);
long Ftell(FILE* stream);
// __fpurge cannot fail, so no fault is aimed at it.
void Fpurge(FILE* stream);
int Fcntl(int fd, int command, int argument);
// The server's own fixed paths only (the null device): a fuzz build does not confine it.
int Open(const char* path, int flags);
int Dup2(int old_fd, int new_fd);
int Close(int fd);
// A file only: a directory is refused (EISDIR), as the request deletes host files.
int Remove(const char* path);
int Rename(const char* old_path, const char* new_path);
// rename that never replaces an existing name: renameat2 with RENAME_NOREPLACE or,
// on a file system that cannot do that (EINVAL, ENOSYS), a file is linked under the
// new name and then unlinked under the old one. 0, or -1 with errno.
int RenameNoReplace(const char* old_path, const char* new_path);
int Link(const char* old_path, const char* new_path);
int Unlink(const char* path);
int Mkdir(const char* path, mode_t mode);
int Rmdir(const char* path);
int Chdir(const char* path);
int Stat(const char* path, struct stat* info);
int Lstat(const char* path, struct stat* info);
int Chmod(const char* path, mode_t mode);
char* Getcwd(char* buffer, size_t size);
int Statvfs(const char* path, struct statvfs* info);
// A datagram to a service manager's socket (os/notify.h).
ssize_t Sendto(int fd, const void* bytes, size_t size, int flags, const struct sockaddr* to, socklen_t to_size);

// How many calls so far may have changed the file system: every open in a mode that
// can create or write, and every call that makes, removes, renames or links a name or
// changes a mode; a call counts whether it succeeds or not. A stream the server
// opened can be written only after such an open, so while the count stands still no
// file and no name changed except through the standard streams the user gave.
uint64_t ChangingCallsMade();

// ---- fault injection

// The calls a fault can be aimed at; kAny counts every one of them.
enum class HostCall {
  kFopen, kFread, kFwrite, kFgets, kFputs, kFflush, kFclose, kFseek, kFtell,
  kFcntl, kOpen, kDup2, kClose,
  kRemove, kRename, kRenameat2, kLink, kUnlink, kMkdir, kRmdir, kChdir, kStat, kChmod, kGetcwd, kStatvfs,
  kSystem, kSocketRead, kSocketWrite, kSendto, kAny,
};

// From now on the nth call (1 for the next) of that kind fails: it does nothing and
// returns the call's failure value with a plausible errno. renameat2 fails as on a file
// system without RENAME_NOREPLACE, so that its fault takes the link + unlink road. fclose still frees its
// stream and close still closes its descriptor, as when they fail for real. n = 0 disarms.
void InjectFault(HostCall kind, int n);
// Whether the armed fault has fired since InjectFault.
bool FaultFired();
// For the wrappers, and the link socket's reads and writes: counts the call and says
// whether it is the one to fail; when so, errno is set to error.
bool FaultHere(HostCall kind, int error);

}  // namespace platform
