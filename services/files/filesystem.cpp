// Requests on the host's file system by name: SP.REMOVE and SP.RENAME.
#include <cerrno>

#include "os/syscalls.h"
#include "report/report.h"
#include "services/files/files.h"
#include "wire/fields.h"

void SpRemove(const Request& request, Reply& reply) {
  const char* name = CopyText(request.Session(), wire::FieldsOf<wire::kTagRemove>(request).Get<"name">(), 0);
  request.Trace("\"%s\"", name);
  if (name[0] == '\0') return reply.Result(kResultFailure);
  if (platform::Remove(name) != 0) return reply.RefusedByHost(errno);
  reply.Result(kResultSuccess);
}

void SpRename(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<wire::kTagRename>(request);
  Slice old_slice = fields.Get<"old name">();
  const char* old_name = CopyText(request.Session(), old_slice, 0);
  request.Trace("old \"%s\"", old_name);
  // The new name follows the old one in the request and, behind its NUL, in
  // DataBuffer. Where the old name's length is outside the request, so is the new
  // name's place: it is taken as empty.
  int old_length = old_slice.valid ? old_slice.length : 0;
  Slice new_slice = old_slice.valid ? fields.Get<"new name">() : Slice{nullptr, 0, false};
  const char* new_name = CopyText(request.Session(), new_slice, old_length + 1);
  request.Trace("new \"%s\"", new_name);
  // The programs written for this server expect a rename onto an existing name to be
  // refused, as their first host refused it.
  if (old_name[0] == '\0' || new_name[0] == '\0') return reply.Result(kResultFailure);
  if (platform::RenameNoReplace(old_name, new_name) != 0) return reply.RefusedByHost(errno);
  reply.Result(kResultSuccess);
}
