// Requests on the host's file system by name: SP.REMOVE and SP.RENAME.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/common.h"
#include "platform/host.h"
#include "services/files/files.h"

namespace {

// The programs written for this server expect a rename onto an existing name to be
// refused, as their first host refused it.
int RenameWithoutReplacing(const char* old_name, const char* new_name) {
  if (platform::RenameNoReplace(old_name, new_name) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return RenameByLinking(old_name, new_name);
}

}  // namespace

int RenameByLinking(const char* old_name, const char* new_name) {
  struct stat old_status;
  if (platform::Lstat(old_name, &old_status) != 0) return -1;
  if (S_ISDIR(old_status.st_mode)) {
    // A directory cannot be linked. Should the new name appear between the check and
    // the rename, rename still refuses to put a directory over a file or over a
    // directory that holds anything: at worst an empty directory is replaced.
    struct stat new_status;
    if (platform::Lstat(new_name, &new_status) == 0) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    return platform::Rename(old_name, new_name);
  }
  // link refuses a name that exists.
  if (platform::Link(old_name, new_name) != 0) return -1;
  if (platform::Unlink(old_name) == 0) return 0;
  int unlink_errno = errno;
  platform::Unlink(new_name);
  errno = unlink_errno;
  return -1;
}

void SpRemove() {
  const char* name = CopyText(GetSlice(1), 0);
  TraceItem("\"%s\"", name);
  bool removed = name[0] != '\0' && platform::Remove(name) == 0;
  ReplyResult(removed ? kResultSuccess : kResultFailure);
}

void SpRename() {
  Slice old_slice = GetSlice(1);
  const char* old_name = CopyText(old_slice, 0);
  TraceItem("old \"%s\"", old_name);
  // The new name follows the old one in the request and, behind its NUL, in
  // DataBuffer. Where the old name's length is outside the request, so is the new
  // name's place: it is taken as empty.
  int old_length = old_slice.valid ? old_slice.length : 0;
  Slice new_slice = old_slice.valid ? GetSlice(3 + old_length) : Slice{nullptr, 0, false};
  const char* new_name = CopyText(new_slice, old_length + 1);
  TraceItem("new \"%s\"", new_name);
  bool renamed = old_name[0] != '\0' && new_name[0] != '\0' && RenameWithoutReplacing(old_name, new_name) == 0;
  ReplyResult(renamed ? kResultSuccess : kResultFailure);
}
