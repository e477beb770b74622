// Process control and identity: host commands, the end of serving, the server's
// command lines, the peeked memory and the identity bytes.
#include <cstdint>
#include <cstring>

#include "boot/boot.h"
#include "log/runlog.h"
#include "os/confine.h"
#include "protocol/packet.h"
#include "report/report.h"
#include "services/host/command_lines.h"
#include "services/host/host_buffer.h"
#include "wire/fields.h"
#include "wire/tags.h"

namespace {

// The identity: version 14, host IBM-PC, operating system MS-DOS, board row 1 of the
// board types.
constexpr uint8_t kVersion = 14;
constexpr uint8_t kHostPc = 1;
constexpr uint8_t kOsDos = 1;
constexpr uint8_t kBoard = 1;

}  // namespace

void SpSystem(const Request& request, Reply& reply) {
  Slice command = wire::FieldsOf<wire::kTagSystem>(request).Get<"command">();
  // A length below 0 or past the request is outside the protocol: nothing is run.
  Session& session = request.Session();
  KeepInHostBuffer(session, command);
  const char* text = session.HostBuffer.text;
  request.Trace("\"%s\"", text);

  int32_t status = 0;
  uint8_t result = kResultFailure;
  if (command.valid && text[0] == '\0') {
    // No command asks whether a command interpreter is there at all.
    status = platform::SystemForNetwork(nullptr);
    result = status == 0 ? kResultFailure : kResultSuccess;
  } else if (command.valid) {
    if (!platform::CommandsAllowed()) {
      runlog::RequestRefused(platform::Confined() ? "host commands are refused in confined mode"
                                                  : "host commands are refused by TORVANE_SYSTEM=deny");
    }
    status = platform::SystemForNetwork(text);
    result = kResultSuccess;
  }
  request.Trace("status %ld", static_cast<long>(status));
  reply.Result(result);
  wire::ReplyFieldsOf<wire::kTagSystem>(reply).Put<"status">(status);
}

int16_t SpExit(const Request& request, Reply& reply) {
  int32_t requested = wire::FieldsOf<wire::kTagExit>(request).Get<"status">();
  request.Trace("%ld", static_cast<long>(requested));
  if (requested == wire::kExitRequestedSuccess) {
    requested = 0;
  } else if (requested == wire::kExitRequestedFailure) {
    requested = 1;
  }
  int16_t exit_status = static_cast<int16_t>(requested);
  request.Trace("exit with %d", exit_status);
  reply.Result(kResultSuccess);
  return exit_status;
}

void SpCommand(const Request& request, Reply& reply) {
  uint8_t selector = wire::FieldsOf<wire::kTagCommand>(request).Get<"selector">();
  request.Trace("%d", selector);
  const CommandLines* lines = request.Session().command_lines;
  const char* line = lines == nullptr ? "" : selector == 0 ? lines->DoctoredCommandLine : lines->WholeCommandLine;
  int length = static_cast<int>(strnlen(line, kCommandLineSize));
  reply.Result(kResultSuccess);
  wire::ReplyFieldsOf<wire::kTagCommand>(reply).Put<"line">(line, length);
}

void SpCore(const Request& request, Reply& reply) {
  const PeekedMemory* peek = request.Session().peek;
  if (peek == nullptr || !peek->Peeked) {
    request.Trace("not peeked");
    return reply.Result(kResultFailure);
  }
  const auto fields = wire::FieldsOf<wire::kTagCore>(request);
  int32_t offset = fields.Get<"offset">();
  request.Trace("offset %ld", static_cast<long>(offset));
  int16_t length = fields.Get<"length">();
  request.Trace("length %d", length);
  int32_t size = peek->PeekSize;
  if (offset < 0 || offset >= size || length < 0) return reply.Result(kResultFailure);
  // size - offset cannot overflow where offset + length could.
  int32_t count = length > size - offset ? size - offset : length;
  reply.Result(kResultSuccess);
  // More than a reply holds is cut at the buffer, and refused whole by
  // SendReply on the true length.
  wire::ReplyFieldsOf<wire::kTagCore>(reply).Put<"data">(peek->CoreDump + offset, count);
}

void SpId(const Request&, Reply& reply) {
  reply.Result(kResultSuccess);
  auto reply_fields = wire::ReplyFieldsOf<wire::kTagId>(reply);
  reply_fields.Put<"version">(kVersion);
  reply_fields.Put<"host">(kHostPc);
  reply_fields.Put<"os">(kOsDos);
  reply_fields.Put<"board">(kBoard);
}
