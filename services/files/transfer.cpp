// Bytes and lines: SP.READ, SP.GETBLOCK, SP.WRITE, SP.PUTBLOCK, SP.GETS, SP.PUTS.
#include <cstring>

#include "common/common.h"
#include "os/syscalls.h"
#include "services/files/files.h"
#include "wire/fd.h"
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

void ReadBytes(NothingMoved nothing_moved) {
  FILE* stream = TraceAndResolveStream();
  int16_t count = GetInt16(5);
  TraceItem("request %d", count);
  bool in_protocol = stream != nullptr && count >= 0 && count <= kMaxReadCount;
  size_t moved = in_protocol ? platform::Fread(DataBuffer, 1, static_cast<size_t>(count), stream) : 0;
  wire::ErrnoKeeper keep;
  TraceItem("read %d", static_cast<int>(moved));
  PutByte(0, TransferResult(in_protocol, moved, nothing_moved));
  PutSlice(1, DataBuffer, static_cast<int>(moved));
  SetReplyLength(3 + static_cast<int>(moved));
}

void WriteBytes(NothingMoved nothing_moved) {
  FILE* stream = TraceAndResolveStream();
  Slice data = GetSlice(5);
  if (data.valid && data.length > 0) std::memcpy(DataBuffer, data.data, static_cast<size_t>(data.length));
  TraceItem("%d bytes", data.length);
  bool in_protocol = stream != nullptr && data.valid;
  size_t moved = in_protocol ? platform::Fwrite(DataBuffer, 1, static_cast<size_t>(data.length), stream) : 0;
  // Standard output also carries the trace; what the program wrote there is out
  // before its reply.
  if (in_protocol && stream == stdout) platform::Fflush(stdout);
  wire::ErrnoKeeper keep;
  TraceItem("wrote %d", static_cast<int>(moved));
  PutByte(0, TransferResult(in_protocol, moved, nothing_moved));
  PutInt16(1, static_cast<int16_t>(moved));
  SetReplyLength(3);
}

}  // namespace

void SpRead() { ReadBytes(NothingMoved::kSucceeds); }
void SpGetBlock() { ReadBytes(NothingMoved::kFails); }
void SpWrite() { WriteBytes(NothingMoved::kSucceeds); }
void SpPutBlock() { WriteBytes(NothingMoved::kFails); }

void SpGets() {
  FILE* stream = TraceAndResolveStream();
  int16_t limit = GetInt16(5);
  TraceItem("limit %d", limit);
  bool in_protocol = stream != nullptr && limit >= 1 && limit <= kMaxLineLimit;
  char* line = in_protocol ? platform::Fgets(reinterpret_cast<char*>(DataBuffer), limit, stream) : nullptr;
  wire::ErrnoKeeper keep;
  if (line == nullptr) {
    ReplyResult(kResultFailure);
    return;
  }
  // The text ends at its first NUL; a NUL read inside the line hides the rest of it.
  int length = static_cast<int>(std::strlen(line));
  if (length > 0 && line[length - 1] == '\n') --length;
  TraceItem("got %d", length);
  PutByte(0, kResultSuccess);
  PutSlice(1, line, length);
  SetReplyLength(3 + length);
}

void SpPuts() {
  FILE* stream = TraceAndResolveStream();
  Slice text_slice = GetSlice(5);
  const char* text = CopyText(text_slice, 0);
  TraceItem("%d bytes", text_slice.length);
  bool written = stream != nullptr && text_slice.valid && platform::Fputs(text, stream) != EOF &&
                 platform::Fputs("\n", stream) != EOF;
  ReplyResult(written ? kResultSuccess : kResultFailure);
}
