// Bytes and lines: SP.READ, SP.GETBLOCK, SP.WRITE, SP.PUTBLOCK, SP.GETS, SP.PUTS.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/syscalls.h"
#include "report/report.h"
#include "services/files/files.h"
#include "wire/fields.h"
#include "wire/tags.h"

namespace {

using wire::kMaxReadCount;
constexpr int kMaxLineLimit = kMaxReadCount + 1;

// SP.READ and SP.WRITE let the count alone tell what happened; SP.GETBLOCK and
// SP.PUTBLOCK also answer failure when nothing at all was moved.
enum class NothingMoved { kSucceeds, kFails };

uint8_t TransferResult(bool in_protocol, size_t moved, NothingMoved nothing_moved) {
  bool failed = !in_protocol || (moved == 0 && nothing_moved == NothingMoved::kFails);
  return failed ? kResultFailure : kResultSuccess;
}

// A read that stopped short stopped at the end of the file or at an error: only an
// error is the host's refusal.
int ReadError(FILE* stream) { return std::feof(stream) ? 0 : errno; }

// SP.READ's fields are SP.GETBLOCK's, and SP.WRITE's SP.PUTBLOCK's: one layout for each pair.
static_assert(wire::SameLayout(wire::kTagRead, wire::kTagGetBlock));
static_assert(wire::SameLayout(wire::kTagWrite, wire::kTagPutBlock));

void ReadBytes(const Request& request, Reply& reply, NothingMoved nothing_moved) {
  const auto fields = wire::FieldsOf<wire::kTagRead>(request);
  FILE* stream = TraceAndResolveStream(fields.Get<"stream">());
  int16_t count = fields.Get<"count">();
  TraceItem("request %d", count);
  bool in_protocol = stream != nullptr && count >= 0 && count <= kMaxReadCount;
  size_t moved = in_protocol ? platform::Fread(DataBuffer, 1, static_cast<size_t>(count), stream) : 0;
  if (in_protocol && moved < static_cast<size_t>(count)) reply.HostRefused(ReadError(stream));
  TraceItem("read %d", static_cast<int>(moved));
  reply.Result(TransferResult(in_protocol, moved, nothing_moved));
  wire::ReplyFieldsOf<wire::kTagRead>(reply).Put<"data">(DataBuffer, static_cast<int>(moved));
}

void WriteBytes(const Request& request, Reply& reply, NothingMoved nothing_moved) {
  const auto fields = wire::FieldsOf<wire::kTagWrite>(request);
  FILE* stream = TraceAndResolveStream(fields.Get<"stream">());
  Slice data = fields.Get<"data">();
  if (data.valid && data.length > 0) std::memcpy(DataBuffer, data.data, static_cast<size_t>(data.length));
  TraceItem("%d bytes", data.length);
  bool in_protocol = stream != nullptr && data.valid;
  size_t moved = in_protocol ? platform::Fwrite(DataBuffer, 1, static_cast<size_t>(data.length), stream) : 0;
  if (in_protocol && moved < static_cast<size_t>(data.length)) reply.HostRefused(errno);
  // Standard output also carries the trace; what the program wrote there is out
  // before its reply.
  if (in_protocol && stream == stdout && platform::Fflush(stdout) != 0) reply.HostRefused(errno);
  TraceItem("wrote %d", static_cast<int>(moved));
  reply.Result(TransferResult(in_protocol, moved, nothing_moved));
  wire::ReplyFieldsOf<wire::kTagWrite>(reply).Put<"count">(static_cast<int16_t>(moved));
}

}  // namespace

void SpRead(const Request& request, Reply& reply) { ReadBytes(request, reply, NothingMoved::kSucceeds); }
void SpGetBlock(const Request& request, Reply& reply) { ReadBytes(request, reply, NothingMoved::kFails); }
void SpWrite(const Request& request, Reply& reply) { WriteBytes(request, reply, NothingMoved::kSucceeds); }
void SpPutBlock(const Request& request, Reply& reply) { WriteBytes(request, reply, NothingMoved::kFails); }

void SpGets(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<wire::kTagGets>(request);
  FILE* stream = TraceAndResolveStream(fields.Get<"stream">());
  int16_t limit = fields.Get<"limit">();
  TraceItem("limit %d", limit);
  bool in_protocol = stream != nullptr && limit >= 1 && limit <= kMaxLineLimit;
  char* line = in_protocol ? platform::Fgets(reinterpret_cast<char*>(DataBuffer), limit, stream) : nullptr;
  if (line == nullptr) {
    if (in_protocol) reply.HostRefused(ReadError(stream));
    return reply.Result(kResultFailure);
  }
  // The text ends at its first NUL; a NUL read inside the line hides the rest of it.
  int length = static_cast<int>(std::strlen(line));
  if (length > 0 && line[length - 1] == '\n') --length;
  TraceItem("got %d", length);
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagGets>(reply).Put<"line">(line, length);
}

void SpPuts(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<wire::kTagPuts>(request);
  FILE* stream = TraceAndResolveStream(fields.Get<"stream">());
  Slice text_slice = fields.Get<"text">();
  const char* text = CopyText(text_slice, 0);
  TraceItem("%d bytes", text_slice.length);
  if (stream == nullptr || !text_slice.valid) return reply.Result(kResultFailure);
  if (platform::Fputs(text, stream) == EOF || platform::Fputs("\n", stream) == EOF) return reply.RefusedByHost(errno);
  reply.Result(kResultSuccess);
}
