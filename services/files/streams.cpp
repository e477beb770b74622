// The stream table, SP.OPEN and SP.CLOSE.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/startup.h"
#include "os/syscalls.h"
#include "report/report.h"
#include "services/files/files.h"
#include "wire/fd.h"
#include "wire/fields.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace {

// Handles are our own 16-bit numbers, never a host descriptor: 0, 1 and 2 are the
// standard streams, and SP.OPEN hands out the lowest free one from 3 on.
constexpr int kHandleCount = 65536;
constexpr int kFirstHandle = 3;
constexpr int kStandardCount = 3;

// What a host stream lost of the bytes its writes had been counted for, and why.
struct LostBytes {
  size_t count;
  int error;
};

// The stream table: the host stream of each handle, the standard streams closed, what
// each stream lost, and the lines that name the streams closed with a loss, for the end.
struct StreamTable {
  FILE* open_streams[kHandleCount];
  bool standard_closed[kStandardCount];
  LostBytes lost_bytes[kHandleCount];
  std::string closed_streams_lost;
};
StreamTable table;

FILE* StandardStream(int stream_id) {
  FILE* const streams[kStandardCount] = {stdin, stdout, stderr};
  return streams[stream_id];
}

int LowestFreeHandle() {
  for (int handle = kFirstHandle; handle < kHandleCount; ++handle) {
    if (table.open_streams[handle] == nullptr) return handle;
  }
  return -1;
}

// The mode's word and the type's letter go to fopen exactly as written ("r+b", "wt");
// this host's text mode moves the bytes unchanged.
struct ModeString {
  char text[4];
};
ModeString FopenMode(const wire::OpenTypeWord& type, const wire::OpenModeWord& mode) {
  ModeString mode_string{};
  std::snprintf(mode_string.text, sizeof mode_string.text, "%s%c", mode.word, type.letter);
  return mode_string;
}

// close, again after a signal; 0, or -1 with errno when the host reports a failure.
int CloseReporting(int fd) {
  int result;
  while ((result = platform::Close(fd)) == -1 && errno == EINTR) {
  }
  return result;
}

// Closing a standard stream closes its descriptor, so that a reader of the server's
// standard output sees end of file, but the FILE itself stays valid: the server's own
// trace and reports still write to stdout. /dev/null takes over the descriptor number,
// so those writes go nowhere and a later SP.OPEN can never be given that number.
// Standard stream n is on descriptor n; stdin on a terminal is the console's own stream
// and has no descriptor to ask fileno for.
bool CloseStandardStream(FILE* stream, int fd) {
  int first_errno = 0;
  if (stream != stdin && platform::Fflush(stream) != 0) first_errno = errno;
  platform::Fpurge(stream);  // what could not be written, or was read ahead, goes with the stream
  std::clearerr(stream);
  // A duplicate outlives the swap below; closing it last reports what the host says
  // of the close itself.
  wire::UniqueFd original(platform::Fcntl(fd, F_DUPFD_CLOEXEC, kStandardCount));
  // At the descriptor limit the duplicate above fails, but dup2 needs no new descriptor:
  // it closes fd itself.
  const int null_device = platform::NullDevice();
  if (null_device < 0 || platform::Dup2(null_device, fd) < 0) {
    if (first_errno == 0) first_errno = null_device < 0 ? ENFILE : errno;
  } else if (original && CloseReporting(original.Release()) != 0 && first_errno == 0) {
    first_errno = errno;
  }
  if (first_errno != 0) errno = first_errno;
  return first_errno == 0;
}

bool OnDisk(FILE* stream) {
  struct stat info;
  return fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

// Adds the line that names what the stream lost, if it lost any, to notes.
void NameLostBytes(int handle, std::string& notes) {
  const LostBytes lost = table.lost_bytes[handle];
  table.lost_bytes[handle] = {};
  if (lost.count == 0) return;
  const std::string why = lost.error == EINTR
                              ? "took no byte for a second and was given up"
                              : std::string("could not take its last bytes (") + std::strerror(lost.error) + ")";
  notes += "(stream " + std::to_string(handle) + " " + why + ": up to " + std::to_string(lost.count) + " bytes are lost)\n";
}

// Closes a stream left open at the end; what it lost is added to notes.
void CloseAtEnd(int handle, std::string& notes) {
  FILE* stream = table.open_streams[handle];
  table.open_streams[handle] = nullptr;
  const size_t held = __fpending(stream);
  if (platform::FlushOrGiveUp(stream) != 0) NoteLostBytes(static_cast<uint16_t>(handle), held, errno);
  NameLostBytes(handle, notes);
  std::fclose(stream);
}

}  // namespace

void NoteLostBytes(uint16_t stream_id, size_t count, int error) {
  if (stream_id < kStandardCount || count == 0) return;
  LostBytes& lost = table.lost_bytes[stream_id];
  if (lost.count == 0) lost.error = error;
  lost.count += count;
}

void ForgetLostBytes() {
  for (LostBytes& lost : table.lost_bytes) lost = {};
  table.closed_streams_lost.clear();
}

void CloseHostStreams() {
  std::string notes;
  notes.swap(table.closed_streams_lost);
  for (bool disk_files : {true, false}) {
    for (int handle = kFirstHandle; handle < kHandleCount; ++handle) {
      FILE* stream = table.open_streams[handle];
      if (stream != nullptr && OnDisk(stream) == disk_files) CloseAtEnd(handle, notes);
    }
  }
  platform::WriteStallLimit limit;
  std::fputs(notes.c_str(), stdout);
  platform::FlushOrGiveUp(stdout);
}

FILE* ResolveStream(uint16_t stream_id) {
  if (stream_id < kStandardCount) return table.standard_closed[stream_id] ? nullptr : StandardStream(stream_id);
  return table.open_streams[stream_id];
}

void MarkStandardStreamsOpen() {
  for (bool& closed : table.standard_closed) closed = false;
}

FILE* TraceAndResolveStream(const Request& request, int32_t stream_field) {
  uint16_t stream_id = static_cast<uint16_t>(stream_field);
  request.Trace("fd %0X", static_cast<unsigned>(stream_id));
  return ResolveStream(stream_id);
}

const char* CopyText(Session& session, Slice slice, int position) {
  char* text = reinterpret_cast<char*>(session.DataBuffer + position);
  int length = slice.valid && position + slice.length < kDataBufferSize ? slice.length : 0;
  if (length > 0) std::memcpy(text, slice.data, static_cast<size_t>(length));
  text[length] = '\0';
  return text;
}

void SpOpen(const Request& request, Reply& reply) {
  const auto fields = wire::FieldsOf<wire::kTagOpen>(request);
  const char* name = CopyText(request.Session(), fields.Get<"name">(), 0);
  request.Trace("\"%s\"", name);
  uint8_t type = fields.Get<"type">();
  request.Trace("type %d", type);
  uint8_t mode = fields.Get<"mode">();
  request.Trace("mode %d", mode);

  int handle = LowestFreeHandle();
  const wire::OpenTypeWord* open_type = wire::FindOpenType(type);
  const wire::OpenModeWord* open_mode = wire::FindOpenMode(mode);
  if (name[0] == '\0' || open_type == nullptr || open_mode == nullptr || handle < 0)
    return reply.Result(kResultFailure);
  FILE* stream = platform::Fopen(name, FopenMode(*open_type, *open_mode).text);
  if (stream == nullptr) return reply.RefusedByHost(errno);
  table.open_streams[handle] = stream;
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagOpen>(reply).Put<"stream">(handle);
  request.Trace("fd %0X", static_cast<unsigned>(handle));
}

void SpClose(const Request& request, Reply& reply) {
  const int32_t stream_field = wire::FieldsOf<wire::kTagClose>(request).Get<"stream">();
  FILE* stream = TraceAndResolveStream(request, stream_field);
  uint16_t stream_id = static_cast<uint16_t>(stream_field);
  bool closed_cleanly;
  if (stream == nullptr) {
    closed_cleanly = false;
  } else if (stream_id < kStandardCount) {
    table.standard_closed[stream_id] = true;
    closed_cleanly = CloseStandardStream(stream, stream_id);
  } else {
    // The stream is gone whatever fclose answers.
    table.open_streams[stream_id] = nullptr;
    closed_cleanly = platform::Fclose(stream) == 0;
    NameLostBytes(stream_id, table.closed_streams_lost);
  }
  if (stream != nullptr && !closed_cleanly) reply.HostRefused(errno);
  reply.Result(closed_cleanly ? kResultSuccess : kResultFailure);
}
