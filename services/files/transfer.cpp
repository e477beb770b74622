// Bytes and lines: SP.READ, SP.GETBLOCK, SP.WRITE, SP.PUTBLOCK, SP.GETS, SP.PUTS.
#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/syscalls.h"
#include "os/waits.h"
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
  FILE* stream = TraceAndResolveStream(request, fields.Get<"stream">());
  int16_t count = fields.Get<"count">();
  request.Trace("request %d", count);
  bool in_protocol = stream != nullptr && count >= 0 && count <= kMaxReadCount;
  uint8_t* const DataBuffer = request.Session().DataBuffer;
  size_t moved = in_protocol ? platform::Fread(DataBuffer, 1, static_cast<size_t>(count), stream) : 0;
  if (in_protocol && moved < static_cast<size_t>(count)) reply.HostRefused(ReadError(stream));
  request.Trace("read %d", static_cast<int>(moved));
  reply.Result(TransferResult(in_protocol, moved, nothing_moved));
  wire::ReplyFieldsOf<wire::kTagRead>(reply).Put<"data">(DataBuffer, static_cast<int>(moved));
}

// What a write that failed did with the bytes the stream held from earlier writes,
// which their replies counted, and with those it accepted of this one: the host took a
// first part of them, in order, and the stream dropped the rest that it holds no more.
struct FailedWrite {
  size_t reached;  // of the accepted bytes, those the host took
  size_t dropped;  // of the held ones, those it never got
};

FailedWrite AfterFailure(FILE* stream, int64_t handed_before, size_t held, size_t accepted) {
  const int64_t handed_after = platform::BytesHandedToHost(stream);
  // When the host does not say, nothing is known to have reached it.
  const int64_t handed = handed_before < 0 || handed_after < 0 ? 0 : std::max<int64_t>(handed_after - handed_before, 0);
  const int64_t earlier = static_cast<int64_t>(held);
  const int64_t still_held = static_cast<int64_t>(__fpending(stream));
  return {static_cast<size_t>(std::clamp<int64_t>(handed - earlier, 0, static_cast<int64_t>(accepted))),
          static_cast<size_t>(std::max<int64_t>(earlier - handed - still_held, 0))};
}

// What the stream has handed to the host, looked at only when a write of length bytes
// can reach it (standard output is flushed after each; another stream once its
// buffer fills): a write to a buffer costs no system call, and fails at none. -1
// when not looked at.
int64_t HandedBefore(FILE* stream, size_t length) {
  const bool may_reach_host = stream == stdout || __flbf(stream) != 0 || __fpending(stream) + length >= __fbufsize(stream);
  return may_reach_host ? platform::BytesHandedToHost(stream) : -1;
}

// Hands the length bytes at data to the stream; the count of them that its reply
// may give. Standard output also carries the trace, so what the program wrote there is
// out before its reply, and it is there that a refusal shows. After a refusal the count
// is what reached the host: the stream dropped the rest, and what it dropped of earlier
// writes is named at the end of the run.
size_t WriteToStream(uint16_t stream_id, FILE* stream, const uint8_t* data, size_t length, Reply& reply) {
  const size_t held = __fpending(stream);
  const int64_t handed_before = HandedBefore(stream, length);
  const size_t accepted = platform::Fwrite(data, 1, length, stream);
  bool refused = accepted < length;
  if (refused) reply.HostRefused(errno);
  if (stream == stdout && platform::Fflush(stdout) != 0) {
    reply.HostRefused(errno);
    refused = true;
  }
  if (!refused) return accepted;
  const FailedWrite failed = AfterFailure(stream, handed_before, held, accepted);
  NoteLostBytes(stream_id, failed.dropped, reply.HostError());
  return failed.reached;
}

void WriteBytes(const Request& request, Reply& reply, NothingMoved nothing_moved) {
  const auto fields = wire::FieldsOf<wire::kTagWrite>(request);
  FILE* stream = TraceAndResolveStream(request, fields.Get<"stream">());
  Slice data = fields.Get<"data">();
  uint8_t* const DataBuffer = request.Session().DataBuffer;
  if (data.valid && data.length > 0) std::memcpy(DataBuffer, data.data, static_cast<size_t>(data.length));
  request.Trace("%d bytes", data.length);
  bool in_protocol = stream != nullptr && data.valid;
  const uint16_t stream_id = static_cast<uint16_t>(fields.Get<"stream">());
  size_t moved = in_protocol ? WriteToStream(stream_id, stream, DataBuffer, static_cast<size_t>(data.length), reply) : 0;
  request.Trace("wrote %d", static_cast<int>(moved));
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
  FILE* stream = TraceAndResolveStream(request, fields.Get<"stream">());
  int16_t limit = fields.Get<"limit">();
  request.Trace("limit %d", limit);
  bool in_protocol = stream != nullptr && limit >= 1 && limit <= kMaxLineLimit;
  char* line = in_protocol ? platform::Fgets(reinterpret_cast<char*>(request.Session().DataBuffer), limit, stream) : nullptr;
  if (line == nullptr) {
    if (in_protocol) reply.HostRefused(ReadError(stream));
    return reply.Result(kResultFailure);
  }
  // The text ends at its first NUL; a NUL read inside the line hides the rest of it.
  int length = static_cast<int>(std::strlen(line));
  if (length > 0 && line[length - 1] == '\n') --length;
  request.Trace("got %d", length);
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagGets>(reply).Put<"line">(line, length);
}

void SpPuts(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<wire::kTagPuts>(request);
  FILE* stream = TraceAndResolveStream(request, fields.Get<"stream">());
  Slice text_slice = fields.Get<"text">();
  const char* text = CopyText(request.Session(), text_slice, 0);
  request.Trace("%d bytes", text_slice.length);
  if (stream == nullptr || !text_slice.valid) return reply.Result(kResultFailure);
  const size_t held = __fpending(stream);
  const int64_t handed_before = HandedBefore(stream, std::strlen(text) + 1);
  if (platform::Fputs(text, stream) == EOF || platform::Fputs("\n", stream) == EOF) {
    reply.RefusedByHost(errno);
    const FailedWrite failed = AfterFailure(stream, handed_before, held, 0);
    return NoteLostBytes(static_cast<uint16_t>(fields.Get<"stream">()), failed.dropped, reply.HostError());
  }
  reply.Result(kResultSuccess);
}
