// Stream control: SP.FLUSH, SP.SEEK, SP.TELL, SP.EOF, SP.ERROR.
#include <cerrno>
#include <climits>
#include <cstring>

#include "os/syscalls.h"
#include "report/report.h"
#include "services/files/files.h"
#include "wire/fields.h"
#include "wire/tags.h"

namespace {

// Only the low 16 bits of an origin count: 1 start, 2 current position, 3 end.
// -1 for any other value.
int Whence(int32_t origin) {
  switch (static_cast<uint16_t>(origin)) {
    case wire::kFromStart:
      return SEEK_SET;
    case wire::kFromCurrent:
      return SEEK_CUR;
    case wire::kFromEnd:
      return SEEK_END;
    default:
      return -1;
  }
}

}  // namespace

void SpFlush(const Request& request, Reply& reply) {
  FILE* stream = TraceAndResolveStream(request, wire::FieldsOf<wire::kTagFlush>(request).Get<"stream">());
  // fflush of no stream would flush them all: an unknown identifier never gets there.
  if (stream == nullptr) return reply.Result(kResultFailure);
  if (platform::Fflush(stream) != 0) return reply.RefusedByHost(errno);
  reply.Result(kResultSuccess);
}

void SpSeek(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<wire::kTagSeek>(request);
  FILE* stream = TraceAndResolveStream(request, fields.Get<"stream">());
  int32_t offset = fields.Get<"offset">();
  request.Trace("offset %ld", static_cast<long>(offset));
  int32_t origin = fields.Get<"origin">();
  request.Trace("origin %ld", static_cast<long>(origin));
  int whence = Whence(origin);
  if (stream == nullptr || whence == -1) return reply.Result(kResultFailure);
  if (platform::Fseek(stream, offset, whence) != 0) return reply.RefusedByHost(errno);
  reply.Result(kResultSuccess);
}

void SpTell(const Request& request, Reply& reply) {
  FILE* stream = TraceAndResolveStream(request, wire::FieldsOf<wire::kTagTell>(request).Get<"stream">());
  if (stream == nullptr) return reply.Result(kResultFailure);
  long position = platform::Ftell(stream);
  // A position past what an INT32 holds would reach the program as a wrong one.
  if (position == -1 || position > INT32_MAX) return reply.RefusedByHost(position == -1 ? errno : EOVERFLOW);
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagTell>(reply).Put<"position">(static_cast<int32_t>(position));
}

void SpEof(const Request& request, Reply& reply) {
  FILE* stream = TraceAndResolveStream(request, wire::FieldsOf<wire::kTagEof>(request).Get<"stream">());
  reply.Result(stream != nullptr && std::feof(stream) ? kResultSuccess : kResultFailure);
}

// The error reported is the host's of the last host call that refused, whichever
// request made it, as the C library's errno would have it.
void SpError(const Request& request, Reply& reply) {
  int error_number = request.LastHostError();
  FILE* stream = TraceAndResolveStream(request, wire::FieldsOf<wire::kTagError>(request).Get<"stream">());
  if (stream == nullptr || !std::ferror(stream)) return reply.Result(kResultFailure);
  request.Trace("errno %d", error_number);
  const char* text = std::strerror(error_number);
  request.Trace("error \"%s\"", text);
  auto reply_fields = wire::ReplyFieldsOf<wire::kTagError>(reply);
  int length = static_cast<int>(std::strlen(text));
  if (length > reply_fields.Room<"message">()) length = reply_fields.Room<"message">();
  reply.Result(kResultSuccess);
  reply_fields.Put<"errno">(error_number);
  reply_fields.Put<"message">(text, length);
}
