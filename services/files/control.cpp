// Stream control: SP.FLUSH, SP.SEEK, SP.TELL, SP.EOF, SP.ERROR.
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/common.h"
#include "os/syscalls.h"
#include "services/files/files.h"
#include "wire/fd.h"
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

void SpFlush() {
  FILE* stream = TraceAndResolveStream();
  // fflush of no stream would flush them all: an unknown identifier never gets there.
  bool flushed = stream != nullptr && platform::Fflush(stream) == 0;
  ReplyResult(flushed ? kResultSuccess : kResultFailure);
}

void SpSeek() {
  FILE* stream = TraceAndResolveStream();
  int32_t offset = GetInt32(5);
  TraceItem("offset %ld", static_cast<long>(offset));
  int32_t origin = GetInt32(9);
  TraceItem("origin %ld", static_cast<long>(origin));
  int whence = Whence(origin);
  bool moved = stream != nullptr && whence != -1 && platform::Fseek(stream, offset, whence) == 0;
  ReplyResult(moved ? kResultSuccess : kResultFailure);
}

void SpTell() {
  FILE* stream = TraceAndResolveStream();
  long position = stream != nullptr ? platform::Ftell(stream) : -1;
  // A position past what an INT32 holds would reach the program as a wrong one.
  if (position > INT32_MAX) {
    errno = EOVERFLOW;
    position = -1;
  }
  if (position == -1) {
    ReplyResult(kResultFailure);
    return;
  }
  PutByte(0, kResultSuccess);
  PutInt32(1, static_cast<int32_t>(position));
  SetReplyLength(5);
}

void SpEof() {
  FILE* stream = TraceAndResolveStream();
  ReplyResult(stream != nullptr && std::feof(stream) ? kResultSuccess : kResultFailure);
}

void SpError() {
  // errno as the request found it: the trace below writes to standard output.
  int error_number = errno;
  wire::ErrnoKeeper keep;
  FILE* stream = TraceAndResolveStream();
  if (stream == nullptr || !std::ferror(stream)) {
    ReplyResult(kResultFailure);
    return;
  }
  TraceItem("errno %d", error_number);
  const char* text = std::strerror(error_number);
  TraceItem("error \"%s\"", text);
  int length = static_cast<int>(std::strlen(text));
  if (length > kMaxBodyLength - 7) length = kMaxBodyLength - 7;
  PutByte(0, kResultSuccess);
  PutInt32(1, error_number);
  PutSlice(5, text, length);
  SetReplyLength(7 + length);
}
