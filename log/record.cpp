#include "log/record.h"
#include "log/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "wire/boot_check.h"
#include "wire/decode.h"
#include "wire/fd.h"
#include "wire/requests.h"

namespace runlog {

namespace {

using wire::FieldDescription;
using wire::FieldType;

struct Recorder {
  wire::UniqueFd fd;
  const char* name = "";
  int requests = 0;
  std::map<uint16_t, std::string> stream_names;  // streams opened by the run, by the name bound to them
  std::set<std::string> read_files, written_files;
  wire::Line line;
};

Recorder recorder;

void WriteScriptLine(wire::Line& line) {
  if (recorder.fd && !WriteWholeLine(recorder.fd.Get(), line, "recording", recorder.name)) recorder.fd.Reset();
}

void Comment(const std::string& text) {
  recorder.line.Clear();
  recorder.line.Append("# ");
  recorder.line.Controls(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  WriteScriptLine(recorder.line);
}

// ---- Laying a request out again

using Body = wire::decode_detail::Body;

int16_t SliceLength(const Body& body, int offset) { return body.Int16(offset); }

// The body a script line would send for these fields: the fields in order, padded
// with zeros to the shortest request. A request that is not that exactly (a count past
// its end, bytes left over, a padding that is not zeros, a register's upper half, a
// block whose length is not its data's) can only be replayed byte for byte.
bool LaysOutAgain(const wire::RequestDescription& described, const Body& body) {
  int offset = described.sub_tag == wire::kNoSubTag ? 1 : 2;
  for (const FieldDescription& field : described.request) {
    if (field.type == FieldType::kRest) {
      int carried = body.length - offset;
      if (carried != static_cast<uint16_t>(body.Int16(offset - 2))) return false;
      offset = body.length;
    } else if (wire::decode_detail::IsBytes(field.type)) {
      int16_t length = SliceLength(body, offset);
      if (length < 0 || offset + 2 + length > body.length) return false;
      offset += 2 + length;
    } else {
      if (field.type == FieldType::kRegister && (body.Int32(offset) >> 16) != 0) return false;
      offset += wire::decode_detail::FixedWidth(field.type);
    }
  }
  if (offset >= wire::kMinRequestLength) return offset == body.length;
  if (body.length != wire::kMinRequestLength) return false;
  for (int k = offset; k < body.length; ++k) {
    if (body.Byte(k) != 0) return false;
  }
  return true;
}

// ---- Script lines

void Number(wire::Line& line, long value) { line.Format(" %ld", value); }

void Choice(wire::Line& line, const char* const* words, int count, int value) {
  if (value >= 1 && value <= count) line.Format(" %s", words[value - 1]);
  else Number(line, value);
}

// The request's fields as the script's arguments.
void Arguments(wire::Line& line, const wire::RequestDescription& described, const Body& body) {
  static constexpr const char* kTypes[] = {"binary", "text"};
  static constexpr const char* kModes[] = {"r", "w", "a", "r+", "w+", "a+"};
  static constexpr const char* kOrigins[] = {"start", "current", "end"};
  int offset = described.sub_tag == wire::kNoSubTag ? 1 : 2;
  for (const FieldDescription& field : described.request) {
    switch (field.type) {
      case FieldType::kText:
      case FieldType::kData: {
        int16_t length = SliceLength(body, offset);
        line.Append(" ");
        line.Quoted(body.bytes + offset + 2, length);
        offset += 2 + length;
        continue;
      }
      case FieldType::kRest:
        line.Append(" ");
        line.Quoted(body.bytes + offset, body.length - offset);
        offset = body.length;
        continue;
      case FieldType::kStream: {
        auto bound = recorder.stream_names.find(static_cast<uint16_t>(body.Int32(offset)));
        if (bound != recorder.stream_names.end() && body.Int32(offset) == bound->first) {
          line.Format(" %s.stream", bound->second.c_str());
        } else {
          Number(line, body.Int32(offset));
        }
        break;
      }
      case FieldType::kFileType: Choice(line, kTypes, 2, body.Byte(offset)); break;
      case FieldType::kOpenMode: Choice(line, kModes, 6, body.Byte(offset)); break;
      case FieldType::kOrigin: Choice(line, kOrigins, 3, body.Int32(offset)); break;
      case FieldType::kSelector:
        if (body.Byte(offset) <= 1) line.Append(body.Byte(offset) == 0 ? " doctored" : " whole");
        else Number(line, body.Byte(offset));
        break;
      case FieldType::kRegister: line.Format(" %s=%d", field.name, static_cast<uint16_t>(body.Int32(offset))); break;
      case FieldType::kAddress: {
        uint32_t address = static_cast<uint32_t>(body.Int32(offset));
        line.Format(" %u %u", address >> 16, address & 0xFFFF);
        break;
      }
      case FieldType::kInt16:
        // A block's length goes with its data, which the script gives.
        if (described.tag == wire::kTagDos && described.sub_tag == wire::kDosSendBlock) break;
        Number(line, body.Int16(offset));
        break;
      case FieldType::kByte:
      case FieldType::kKey: Number(line, body.Byte(offset)); break;
      case FieldType::kInt32: Number(line, body.Int32(offset)); break;
    }
    offset += wire::decode_detail::FixedWidth(field.type);
  }
}

// Reply fields that no run repeats: the clock, the server's own command line (its
// program's path), and the stream a new file gets, which is bound to a name instead.
bool Repeats(const wire::RequestDescription& described, const FieldDescription& field, const Body& request) {
  if (described.tag == wire::kTagTime) return false;
  if (described.tag == wire::kTagCommand) return request.Byte(1) == 0;
  return field.type != FieldType::kStream;
}

void Expect(const std::string& name, const char* field, const char* op) {
  recorder.line.Clear();
  recorder.line.Format("expect %s.%s %s", name.c_str(), field, op);
}

// The reply's fields, each expected as it was.
void ExpectFields(const std::string& name, const wire::RequestDescription& described, const Body& request, const Body& reply) {
  int offset = 1;
  for (const FieldDescription& field : described.reply) {
    bool bytes = wire::decode_detail::IsBytes(field.type);
    int width = bytes ? 2 + (reply.length > offset + 1 ? SliceLength(reply, offset) : 0)
                      : wire::decode_detail::FixedWidth(field.type);
    if (offset + width > reply.length || width < 0) return;
    if (Repeats(described, field, request)) {
      Expect(name, field.name, "==");
      recorder.line.Append(" ");
      if (bytes) {
        recorder.line.Quoted(reply.bytes + offset + 2, width - 2);
      } else if (field.type == FieldType::kInt16) {
        recorder.line.Format("%d", reply.Int16(offset));
      } else if (wire::decode_detail::FixedWidth(field.type) == 1) {
        recorder.line.Format("%d", reply.Byte(offset));
      } else if (field.type == FieldType::kRegister) {
        recorder.line.Format("%d", static_cast<uint16_t>(reply.Int32(offset)));
      } else {
        recorder.line.Format("%d", reply.Int32(offset));
      }
      WriteScriptLine(recorder.line);
    }
    offset += width;
  }
}

void NoteFile(const wire::RequestDescription& described, const Body& request) {
  if (described.tag != wire::kTagOpen) return;
  int16_t length = SliceLength(request, 1);
  std::string file(reinterpret_cast<const char*>(request.bytes + 3), static_cast<size_t>(length));
  uint8_t mode = request.Byte(3 + length + 1);
  if (mode == 1 || mode >= 4) recorder.read_files.insert(file);
  if (mode >= 2) recorder.written_files.insert(file);
}

std::string Listed(const std::set<std::string>& files) {
  std::string text;
  for (const std::string& file : files) text += (text.empty() ? "" : ", ") + ("\"" + file + "\"");
  return text.empty() ? "none" : text;
}

}  // namespace

bool Recording() { return static_cast<bool>(recorder.fd); }

bool OpenRecordFromEnvironment(std::string& failure) {
  const char* file = std::getenv("TORVANE_RECORD");
  if (file == nullptr || file[0] == '\0') return true;
  recorder.name = file;
  // Read and write: at the end the script is copied behind the list of its files.
  recorder.fd = wire::UniqueFd(open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (!recorder.fd) failure = std::string("cannot open the recording \"") + file + "\" (" + std::strerror(errno) + ")";
  return static_cast<bool>(recorder.fd);
}

void RecordStart(const RunFacts& facts) {
  const bool booted = facts.booted;
  if (!recorder.fd) return;
  Comment("A corvanode-sim script recorded by torvane (TORVANE_RECORD): it plays the run's requests");
  Comment("and expects each reply as it came, except the clock's, the server's command line and the");
  Comment("streams of new files, which are bound to names. To replay it:");
  Comment(std::string("  corvanode-sim ") + (booted ? "" : "--no-boot ") + "--unix /tmp/r.sock " + recorder.name + " &");
  Comment(std::string("  CORVANODE=unix:/tmp/r.sock,wait=10 ") + facts.whole_command_line);
  if (booted) {
    // Read directly: this is the user's file, not a request of the network program's.
    std::FILE* boot = std::fopen(facts.boot_file_name, "rb");
    long length = 0;
    uint32_t check = wire::kBootCheckStart;
    for (int c; boot != nullptr && (c = std::fgetc(boot)) != EOF; ++length) check = wire::BootCheckStep(check, static_cast<uint8_t>(c));
    if (boot != nullptr) std::fclose(boot);
    Comment(std::string("the boot file \"") + facts.boot_file_name + "\", whole, which the simulator takes in place of its own boot:");
    recorder.line.Clear();
    recorder.line.Format("boot %ld 0x%08x", length, check);
    if (length > 0) WriteScriptLine(recorder.line);
  }
}

void RecordRequest(const uint8_t* request, int request_length, const uint8_t* reply, int reply_length) {
  if (!recorder.fd) return;
  const Body body{request, request_length};
  const Body answer{reply, reply_length};
  const wire::RequestDescription* described = wire::DescriptionOf(request, request_length);
  const bool typed = described != nullptr && LaysOutAgain(*described, body);
  const bool opens = typed && described->tag == wire::kTagOpen;
  std::string name = (opens ? "s" : "r") + std::to_string(++recorder.requests);

  recorder.line.Clear();
  recorder.line.Format("%s = ", name.c_str());
  if (typed) {
    recorder.line.Append(described->word);
    Arguments(recorder.line, *described, body);
  } else {
    recorder.line.Append("request");
    for (int k = 0; k < request_length; ++k) recorder.line.Format(" %d", request[k]);
  }
  WriteScriptLine(recorder.line);

  Expect(name, "result", "==");
  recorder.line.Format(" %d", answer.Byte(0));
  WriteScriptLine(recorder.line);
  if (!typed) {
    Expect(name, "data", "== ");
    recorder.line.Quoted(reply + 1, reply_length - 1);
    WriteScriptLine(recorder.line);
    return;
  }
  if (answer.Byte(0) != wire::kResultSuccess) return;
  ExpectFields(name, *described, body, answer);
  NoteFile(*described, body);
  if (opens) recorder.stream_names[static_cast<uint16_t>(answer.Int32(1))] = name;
  if (described->tag == wire::kTagClose) recorder.stream_names.erase(static_cast<uint16_t>(body.Int32(1)));
}

void RecordEnd() {
  if (!recorder.fd) return;
  // The script was written as the run went; the files it opened are known only now.
  // In a regular file they go to the top, by writing the script again behind them
  // and putting that in its place; a pipe or a terminal gets them at the end.
  struct stat info {};
  std::string part = std::string(recorder.name) + ".part";
  wire::UniqueFd top;
  if (fstat(recorder.fd.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
    top = wire::UniqueFd(open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  }
  wire::UniqueFd script = std::move(recorder.fd);
  if (top) recorder.fd = std::move(top);
  else recorder.fd = std::move(script);
  Comment("host files read: " + Listed(recorder.read_files));
  Comment("host files written: " + Listed(recorder.written_files));
  if (!script) return;

  static char chunk[65536];
  off_t at = 0;
  bool copied = recorder.fd.Get() >= 0;
  for (ssize_t got; copied && (got = pread(script.Get(), chunk, sizeof chunk, at)) != 0; at += got) {
    copied = got > 0 && write(recorder.fd.Get(), chunk, static_cast<size_t>(got)) == got;
  }
  // A copy that failed leaves the script as it was, without the list.
  if (!copied || rename(part.c_str(), recorder.name) != 0) unlink(part.c_str());
  recorder.fd.Reset();
}

}  // namespace runlog
