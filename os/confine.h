// The confined mode: with a root set, every name the network program gives is
// resolved inside that directory and nowhere else. An absolute name starts at the
// root, ".." stops there, and no symbolic link, magic link or mount leads out. A name
// that would lead out fails as a name that does not exist.
//
// The path wrappers of os/syscalls.h call the functions of `confined` while a root
// is set; nothing else needs to know about it. The boot file, the link and the standard
// streams are the user's own choices and stay unconfined; the break prompt's shell is
// a host command, refused while they are.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// Settles the mode from the environment: TORVANE_ROOT=DIR confines names to DIR, and
// then host commands are refused unless TORVANE_SYSTEM=allow; TORVANE_SYSTEM=deny
// refuses them without a root. false, with the report to give, when DIR is not a
// directory that can be opened or TORVANE_SYSTEM is neither allow nor deny.
bool ConfineFromEnvironment(std::string& report);

// Confines names to dir from now on, the current directory being dir itself;
// nullptr ends the confinement. false with errno when dir cannot be opened as a
// directory (the state is then unchanged).
bool ConfineTo(const char* dir);
bool Confined();
// The root's absolute name, as the run's opening line shows it.
const std::string& ConfinedRoot();

void AllowCommands(bool allowed);
bool CommandsAllowed();
// system as the network program may use it: while commands are refused it answers
// as a host without a command interpreter does, and nothing runs.
int SystemForNetwork(const char* command);

// How a name is resolved in the root: by the kernel in one call (openat2), or one
// name at a time with openat and O_NOFOLLOW, where openat2 is missing. The kernel's
// way is chosen first and given up for good when the kernel does not know the call;
// a test can choose the other.
enum class Resolver { kKernel, kStepwise };
void UseResolver(Resolver resolver);
Resolver CurrentResolver();

namespace confined {

// The calls of os/syscalls.h that take names, each answering as the call itself
// does, on the name as seen from the root.
FILE* Fopen(const char* path, const char* mode);
int Rename(const char* old_path, const char* new_path);
int RenameNoReplace(const char* old_path, const char* new_path);
int Link(const char* old_path, const char* new_path);
int Unlink(const char* path);
int Mkdir(const char* path, mode_t mode);
int Rmdir(const char* path);
int Chdir(const char* path);
int Stat(const char* path, struct stat* info);
int Lstat(const char* path, struct stat* info);
int Chmod(const char* path, mode_t mode);
// The current directory as seen from the root: "/" for the root itself.
char* Getcwd(char* buffer, size_t size);
int Statvfs(const char* path, struct statvfs* info);

}  // namespace confined
}  // namespace platform
