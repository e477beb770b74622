#include "log/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "log/own_file.h"
#include "log/runlog.h"
#include "os/journal.h"
#include "wire/boot_check.h"
#include "wire/decode.h"
#include "wire/fd.h"
#include "wire/fields.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace runlog {

namespace {

using wire::FieldDescription;
using wire::FieldType;

struct Recorder {
  RunFacts facts{};
  const char* name = "";   // FILE, as the environment gave it
  wire::UniqueFd folder;   // FILE's folder: the script's own file is made there
  std::string base;        // FILE's name in its folder
  std::string temporary;   // the script's own file, renamed over FILE at the end; empty on a pipe
  wire::UniqueFd fd;       // where lines go; given up at the first write that fails
  Waits waits = Waits::kNever;  // a pipe, a socket or a terminal waits for room
  off_t whole = 0;         // the bytes of the whole lines written
  int requests = 0;
  std::map<uint16_t, std::string> stream_names;  // streams opened by the run, by the name bound to them
  std::set<std::string> read_files, written_files;
  std::set<std::string> found, made;  // host files the run found as they were, and those it made
  std::set<std::string> env_read;     // the variables SP.GETENV told of, each said once
  // Where INT 21h 3Bh has moved the run, from the folder it started in (empty: not
  // moved): names are found and made as seen from the start, where the replay seeds.
  std::string current_folder;
  bool reset_or_analysed = false;
  bool boot_copied = false;
  bool boot_settled = false;
  long boot_length = 0;
  uint32_t boot_check = wire::kBootCheckStart;
  long directory_first = 0, directory_end = 0;  // PC memory that holds the current directory
  bool flag_raised = false;
  bool link_lost = false;   // the far side closed the link: the replay hangs up there
  std::string termination;  // the signal that ended the run
  wire::Line line;
};

Recorder recorder;

// A line cut short by a failing write is taken back, so that the script ends with a
// whole line, and nothing more is written.
void WriteScriptLine(wire::Line& line) {
  if (!recorder.fd) return;
  if (WriteWholeLine(recorder.fd.Get(), recorder.waits, line, "recording", recorder.name)) {
    recorder.whole += static_cast<off_t>(line.view().size());
    return;
  }
  if (!recorder.temporary.empty() && ftruncate(recorder.fd.Get(), recorder.whole) != 0) {
    // Nothing more can be done: the simulator finds a last line without its line end.
  }
  recorder.fd.Reset();
}

void Comment(const std::string& text) {
  recorder.line.Clear();
  recorder.line.Append("# ");
  recorder.line.Controls(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  WriteScriptLine(recorder.line);
}

// A statement and a quoted text: `torvane "..."`, `input "..."`, `found "..."`.
void QuotedStatement(const char* word, const uint8_t* text, int length) {
  recorder.line.Clear();
  recorder.line.Format("%s ", word);
  recorder.line.Quoted(text, length);
  WriteScriptLine(recorder.line);
}

void QuotedStatement(const char* word, const std::string& text) {
  QuotedStatement(word, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
}

void Statement(const char* text) {
  recorder.line.Clear();
  recorder.line.Append(text);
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
  int offset = wire::FirstFieldOffset(described);
  for (const FieldDescription& field : described.request) {
    if (field.type == FieldType::kRest) {
      int carried = body.length - offset;
      if (carried != static_cast<uint16_t>(body.Int16(offset - 2))) return false;
      offset = body.length;
    } else if (wire::IsBytes(field.type)) {
      int16_t length = SliceLength(body, offset);
      if (length < 0 || offset + 2 + length > body.length) return false;
      offset += 2 + length;
    } else {
      if (field.type == FieldType::kRegister && (body.Int32(offset) >> 16) != 0) return false;
      offset += wire::FixedWidth(field.type);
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

// A choice's word as the script takes it; a selector past "whole" and a value with no
// word as its number.
void Choice(wire::Line& line, FieldType type, int value) {
  const char* word = wire::ChoiceWord(type, value);
  if (word != nullptr && (type != FieldType::kSelector || value <= 1)) line.Format(" %s", word);
  else Number(line, value);
}

// The request's fields as the script's arguments.
void Arguments(wire::Line& line, const wire::RequestDescription& described, const Body& body) {
  int offset = wire::FirstFieldOffset(described);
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
      case FieldType::kFileType:
      case FieldType::kOpenMode:
      case FieldType::kSelector: Choice(line, field.type, body.Byte(offset)); break;
      case FieldType::kOrigin: Choice(line, field.type, body.Int32(offset)); break;
      case FieldType::kRegister: line.Format(" %s=%d", field.name, static_cast<uint16_t>(body.Int32(offset))); break;
      case FieldType::kAddress: {
        uint32_t address = static_cast<uint32_t>(body.Int32(offset));
        line.Format(" %u %u", address >> 16, address & 0xFFFF);
        break;
      }
      case FieldType::kInt16:
        // A block's length goes with its data, which the script gives.
        if (field.role != wire::Role::kLengthOf) Number(line, body.Int16(offset));
        break;
      case FieldType::kByte:
      case FieldType::kKey: Number(line, body.Byte(offset)); break;
      case FieldType::kInt32: Number(line, body.Int32(offset)); break;
    }
    offset += wire::FixedWidth(field.type);
  }
}

// Reply fields that no run repeats: the clock, the server's own command line (its
// program's path), the stream a new file gets, which is bound to a name instead, and
// the memory peeked from the processor, which a replay's simulated one does not hold.
bool Repeats(const wire::RequestDescription& described, const FieldDescription& field, const Body& request) {
  switch (described.repeats) {
    case wire::Repeats::kNever: return false;
    case wire::Repeats::kWhenDoctored: return request.Byte(wire::FieldOffset(described, "selector")) == 0;
    case wire::Repeats::kAlways: break;
  }
  return !(described.streams == wire::Streams::kBinds && field.type == FieldType::kStream);
}

void Expect(const std::string& name, const char* field, const char* op) {
  recorder.line.Clear();
  recorder.line.Format("expect %s.%s %s", name.c_str(), field, op);
}

// The reply's fields, each expected as it was.
void ExpectFields(const std::string& name, const wire::RequestDescription& described, const Body& request, const Body& reply) {
  int offset = 1;
  for (const FieldDescription& field : described.reply) {
    bool bytes = wire::IsBytes(field.type);
    int width = bytes ? 2 + (reply.length > offset + 1 ? SliceLength(reply, offset) : 0) : wire::FixedWidth(field.type);
    if (offset + width > reply.length || width < 0) return;
    if (Repeats(described, field, request)) {
      Expect(name, field.name, "==");
      recorder.line.Append(" ");
      if (bytes) {
        recorder.line.Quoted(reply.bytes + offset + 2, width - 2);
      } else if (field.type == FieldType::kInt16) {
        recorder.line.Format("%d", reply.Int16(offset));
      } else if (wire::FixedWidth(field.type) == 1) {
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

// ---- PC memory, as far as the run's blocks wrote it

// INT 21h takes its paths from PC memory, which the network program writes with its
// blocks: the recorder keeps what they wrote, to know the files those functions use.
constexpr uint32_t kPcMemorySize = 1u << 20;
uint8_t pc_memory[kPcMemorySize];
constexpr int kPcPathSize = 128;  // as INT 21h reads a path, its NUL included

uint32_t PcAddress(uint32_t segment, uint32_t offset) { return (segment * 16 + offset) % kPcMemorySize; }

// A request's fields by their names in its description. The recorder looks at them
// only in requests laid out by their words, whose every slice lies inside the body.
using Fields = wire::FieldView<Body>;

// The bytes of the named text field.
std::string Text(const Fields& fields, const char* name) {
  const int offset = fields.At(name);
  return std::string(reinterpret_cast<const char*>(fields.body.bytes + offset + 2),
                     static_cast<size_t>(SliceLength(fields.body, offset)));
}

void NoteBlockSent(const Fields& block) {
  uint32_t at = static_cast<uint32_t>(block.Linear("address")) % kPcMemorySize;
  const int data = block.At("data");
  const int count = std::min(static_cast<int>(static_cast<uint16_t>(block.Int16("length"))), block.body.length - data);
  for (int k = 0; k < count; ++k, at = (at + 1) % kPcMemorySize) pc_memory[at] = block.body.Byte(data + k);
}

// The path at segment:offset as INT 21h gives it to the host: drive dropped, '\' as '/'.
std::string PcPath(uint16_t segment, uint16_t offset) {
  std::string path;
  for (uint32_t at = PcAddress(segment, offset); pc_memory[at] != 0; at = (at + 1) % kPcMemorySize) {
    if (path.size() + 1 == kPcPathSize) return "";
    path += pc_memory[at] == '\\' ? '/' : static_cast<char>(pc_memory[at]);
  }
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') path.erase(0, 2);
  return path;
}

// The DOS replies that no run repeats: the clock (INT 21h functions 2Ch and 2Ah, INT
// 1Ah, PC memory that holds the BIOS tick count, the word at 0040:006C and the byte
// after it), the disk's free space (INT 21h 36h), and, for a run that was not
// confined, the current directory that INT 21h 47h put in PC memory, which is the
// replay's scratch folder there.
bool Varies(const wire::RequestDescription& described, const Body& request) {
  const Fields fields{described, request};
  switch (described.pc) {
    case wire::PcMemory::kInterrupt: {
      int number = fields.Int16("interrupt");
      int function = fields.Register("ax") >> 8;
      return number == 0x1A || (number == 0x21 && (function == 0x2C || function == 0x2A || function == 0x36));
    }
    case wire::PcMemory::kReads: {
      constexpr long kTickCount = 0x46C, kTickCountEnd = 0x471;
      long first = fields.Linear("address");
      long end = first + static_cast<uint16_t>(fields.Int16("length"));
      auto overlaps = [&](long from, long to) { return first < to && end > from; };
      return overlaps(kTickCount, kTickCountEnd) ||
             (recorder.directory_end > 0 && overlaps(recorder.directory_first, recorder.directory_end));
    }
    case wire::PcMemory::kWrites:
    case wire::PcMemory::kNone: return false;
  }
  return false;
}

// A name the run gave, as seen from the folder it started in.
std::string FromStart(const std::string& name) {
  if (name.empty() || name[0] == '/' || recorder.current_folder.empty()) return name;
  const std::string& folder = recorder.current_folder;
  std::string joined =
      std::filesystem::path(folder + (folder.ends_with('/') ? "" : "/") + name).lexically_normal().string();
  while (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  return joined == "." ? "" : joined;
}

// The files INT 21h found (removed, renamed from, their attributes read or set) and
// made (renamed to), from the paths in PC memory; the folders it made, removed and
// moved into, the ones it found seeded as folders; and where it put the current
// directory.
void NoteDosFiles(const Fields& call, const Body& reply, void (*use)(const std::string&)) {
  if (call.Int16("interrupt") != 0x21 || reply.Byte(1) != 0) return;  // carry set: DOS refused
  const int function = call.Register("ax") >> 8;
  const std::string path = PcPath(call.Register("ds"), call.Register("dx"));
  if (function == 0x3A || function == 0x3B || function == 0x41 || function == 0x43 || function == 0x56) {
    if (!path.empty()) use(FromStart(path));
  }
  if (function == 0x39) recorder.made.insert(FromStart(path));
  if (function == 0x3B && !path.empty()) recorder.current_folder = FromStart(path);
  if (function == 0x56) recorder.made.insert(FromStart(PcPath(call.Register("es"), call.Register("di"))));
  if (function == 0x47 && recorder.facts.confined_root == nullptr) {
    recorder.directory_first = static_cast<long>(call.Register("ds")) * 16 + call.Register("si");
    recorder.directory_end = recorder.directory_first + 64;
  }
}

// What the request took from torvane's standard input, as the replay must give it:
// a key, or the bytes or the line of a read of stream 0.
bool TookInput(const wire::RequestDescription& described, const Body& request, const Body& reply, std::string& input) {
  if (reply.Byte(0) != wire::kResultSuccess || described.input == wire::Input::kNone) return false;
  if (described.input == wire::Input::kKey || described.input == wire::Input::kKeyIfAny) {
    input.assign(1, static_cast<char>(reply.Byte(1)));
    return true;
  }
  const Fields fields{described, request};
  if (static_cast<uint16_t>(fields.Int32("stream")) != 0) return false;
  int16_t length = SliceLength(reply, 1);
  if (length < 0 || 3 + length > reply.length) return false;
  input.assign(reinterpret_cast<const char*>(reply.bytes + 3), static_cast<size_t>(length));
  // A line shorter than its limit allows ended at its line end, which the reply leaves out.
  if (described.input == wire::Input::kLine && length < fields.Int16("limit") - 1) input += '\n';
  return !input.empty();
}

// What SP.GETENV told the run of a variable, the first time it asked: `env "NAME"
// "VALUE"`, or `env "NAME"` when it was told the variable is not set (a value too long
// for the reply included), for a replay to tell the same. A name that can be no
// variable's (empty, or holding '=') is answered alike everywhere and needs no line.
void NoteEnvironmentRead(const wire::RequestDescription& described, const Body& request, const Body& reply) {
  std::string name = Text(Fields{described, request}, "name");
  name.resize(std::strlen(name.c_str()));  // the handler reads the name up to a NUL
  if (name.empty() || name.find('=') != std::string::npos || !recorder.env_read.insert(name).second) return;
  recorder.line.Clear();
  recorder.line.Append("env ");
  recorder.line.Quoted(reinterpret_cast<const uint8_t*>(name.data()), static_cast<int>(name.size()));
  const int16_t length = reply.length >= 3 ? SliceLength(reply, 1) : -1;
  if (reply.Byte(0) == wire::kResultSuccess && length >= 0 && 3 + length <= reply.length) {
    recorder.line.Append(" ");
    recorder.line.Quoted(reply.bytes + 3, length);
  }
  WriteScriptLine(recorder.line);
}

// The host files a request found as they were, and those it made: the replay seeds
// copies of the found ones.
void NoteFiles(const wire::RequestDescription& described, const Body& request, const Body& reply) {
  const Fields fields{described, request};
  auto use = [](const std::string& file) {
    if (!recorder.made.contains(file)) recorder.found.insert(file);
  };
  if (described.pc == wire::PcMemory::kWrites) NoteBlockSent(fields);
  if (described.pc == wire::PcMemory::kInterrupt) NoteDosFiles(fields, reply, use);
  for (const FieldDescription& field : described.request) {
    if (!wire::NamesHostFile(field.role)) continue;
    const std::string named = Text(fields, field.name);
    const std::string file = FromStart(named);
    if (field.role == wire::Role::kFoundFile) use(file);
    if (field.role == wire::Role::kMadeFile) recorder.made.insert(file);
    if (field.role != wire::Role::kOpenedFile) continue;
    const wire::OpenModeWord* mode = wire::FindOpenMode(fields.Byte("mode"));
    if (mode == nullptr) continue;
    if (mode->reads) recorder.read_files.insert(named);
    if (mode->writes) recorder.written_files.insert(named);
    if (mode->truncates) recorder.made.insert(file);
    else use(file);
  }
}

std::string Listed(const std::set<std::string>& files) {
  std::string text;
  for (const std::string& file : files) text += (text.empty() ? "" : ", ") + ("\"" + file + "\"");
  return text.empty() ? "none" : text;
}

// The request's script line, named rN (sN for an open); false when it is not laid out
// by its word but byte for byte.
bool RequestLine(const uint8_t* request, int request_length, std::string& name) {
  const wire::RequestDescription* described = wire::DescriptionOf(request, request_length);
  const bool typed = described != nullptr && LaysOutAgain(*described, Body{request, request_length});
  name = (typed && described->streams == wire::Streams::kBinds ? "s" : "r") + std::to_string(++recorder.requests);
  recorder.line.Clear();
  recorder.line.Format("%s = ", name.c_str());
  if (!ScriptRequest(request, request_length, recorder.line)) {
    recorder.line.Append("request");
    for (int k = 0; k < request_length; ++k) recorder.line.Format(" %d", request[k]);
  }
  WriteScriptLine(recorder.line);
  return typed;
}

// The boot as the processor took it before serving: the bytes of the copy, nothing
// after a reset or an analyse with no copy, and no boot at all when the run did neither.
void SettleBoot() {
  if (recorder.boot_settled) return;
  recorder.boot_settled = true;
  recorder.line.Clear();
  if (recorder.boot_copied || recorder.reset_or_analysed) {
    recorder.line.Format("boot %ld 0x%08x", recorder.boot_length, recorder.boot_check);
  } else {
    recorder.line.Append("boot none");
  }
  WriteScriptLine(recorder.line);
}

void WriteFound() {
  for (const std::string& file : recorder.found) QuotedStatement("found", file);
}

// Everything but the request in hand and the end, in the order the run met it.
void WritePending(const Pending& pending) {
  std::string name;
  switch (pending.stage) {
    case Pending::Stage::kNone: break;
    case Pending::Stage::kArriving:
      recorder.line.Clear();
      recorder.line.Append("raw");
      for (int k = 0; k < pending.length; ++k) recorder.line.Format(" %d", pending.bytes[k]);
      WriteScriptLine(recorder.line);
      break;
    case Pending::Stage::kSending:
      Statement("stall 0");
      RequestLine(pending.bytes, pending.length, name);
      break;
    case Pending::Stage::kReceived: RequestLine(pending.bytes, pending.length, name); break;
  }
}

// The script behind a head of the files the run found: a new file of its own, which
// takes the lines from here on. False, with nothing changed, when it cannot be made.
bool MoveBehindTheHead() {
  std::string top_name;
  wire::UniqueFd top = CreateUnguessable(recorder.folder.Get(), "." + recorder.base + ".", top_name);
  if (!top) return false;
  wire::UniqueFd script = std::move(recorder.fd);
  const off_t script_length = recorder.whole;
  recorder.fd = std::move(top);
  recorder.whole = 0;
  Comment("host files read: " + Listed(recorder.read_files));
  Comment("host files written: " + Listed(recorder.written_files));
  WriteFound();
  static char chunk[65536];
  bool copied = static_cast<bool>(recorder.fd);
  for (off_t at = 0; copied && at < script_length;) {
    ssize_t got = pread(script.Get(), chunk, sizeof chunk, at);
    copied = got > 0 && write(recorder.fd.Get(), chunk, static_cast<size_t>(got)) == got;
    if (copied) at += got;
  }
  if (copied) {
    recorder.whole += script_length;
    unlinkat(recorder.folder.Get(), recorder.temporary.c_str(), 0);
    recorder.temporary = top_name;
    return true;
  }
  unlinkat(recorder.folder.Get(), top_name.c_str(), 0);
  recorder.fd = std::move(script);
  recorder.whole = script_length;
  return false;
}

}  // namespace

bool Recording() { return static_cast<bool>(recorder.fd); }

bool ScriptRequest(const uint8_t* request, int request_length, wire::Line& line) {
  const Body body{request, request_length};
  const wire::RequestDescription* described = wire::DescriptionOf(request, request_length);
  if (described == nullptr || !LaysOutAgain(*described, body)) return false;
  line.Append(described->word);
  Arguments(line, *described, body);
  return true;
}

void RecordRequestReceived(const uint8_t* request, int request_length) {
  if (!recorder.fd) return;
  const Body body{request, request_length};
  const wire::RequestDescription* described = wire::DescriptionOf(request, request_length);
  if (described == nullptr || described->streams != wire::Streams::kBinds || !LaysOutAgain(*described, body)) return;
  const Fields fields{*described, body};
  const std::string file = Text(fields, "name");
  const wire::OpenModeWord* mode = wire::FindOpenMode(fields.Byte("mode"));
  if (mode == nullptr || !mode->appends) return;
  // A file opened to append that is not there yet is made by the run, not found: the
  // replay must not seed it with what the run appended. Confined, the name starts at
  // the root, as the run's own resolution takes it; not confined, where the run has
  // moved to is torvane's own current directory.
  const char* root = recorder.facts.confined_root;
  const std::string host = root == nullptr ? file : std::string(root) + "/" + FromStart(file);
  struct stat info {};
  if (lstat(host.c_str(), &info) != 0 && errno == ENOENT) recorder.made.insert(FromStart(file));
}

bool OpenRecordFromEnvironment(const RunFacts& facts, int log_fd, std::string& failure) {
  const char* file = std::getenv("TORVANE_RECORD");
  if (file == nullptr || file[0] == '\0') return true;
  recorder.facts = facts;
  recorder.name = file;
  auto refuse = [&](const std::string& why) {
    failure = std::string("cannot record the run in \"") + file + "\" (" + why + ")";
    return false;
  };
  if (std::strcmp(file, "-") == 0) return refuse("a recording is a file of its own: name one, not -");
  recorder.folder = OpenFolderOf(file, recorder.base);
  if (!recorder.folder) return refuse(std::strerror(errno));
  if (recorder.base.empty() || recorder.base == "." || recorder.base == "..") return refuse(std::strerror(EISDIR));

  const int folder = recorder.folder.Get();
  const AtName at = LookAt(folder, recorder.base);
  struct stat log {};
  if (log_fd >= 0 && fstat(log_fd, &log) == 0 &&
      ((at.exists && SameFile(at.here, log)) || (at.leads_somewhere && SameFile(at.there, log)))) {
    return refuse("it is the log's file, TORVANE_LOG");
  }
  if (const wire::UniqueFd root = OpenRoot(facts.confined_root); root && FolderWithin(folder, root.Get())) {
    return refuse("it lies inside TORVANE_ROOT, where the network program could read and change it");
  }
  if (at.leads_somewhere && S_ISDIR(at.there.st_mode)) return refuse(std::strerror(EISDIR));

  // The user's own pipe, socket or terminal takes the lines as they come; everything
  // else, another user's FIFO too, is replaced by a file of the run's own.
  if (TakesLinesAsItIs(at)) {
    // Non-blocking, so that neither the open nor a write waits on a reader.
    recorder.fd = wire::UniqueFd(openat(folder, recorder.base.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (recorder.fd && !StillWhatWasLookedAt(recorder.fd.Get(), at)) {
      recorder.fd.Reset();
      return refuse(kChangedMeanwhile);
    }
    if (recorder.fd) recorder.waits = WaitsOf(recorder.fd.Get());
  } else {
    if (at.IsLink() && (S_ISFIFO(at.there.st_mode) || S_ISSOCK(at.there.st_mode))) {
      return refuse("it is a link to another user's FIFO or socket, who would read the recording");
    }
    if (at.IsLink() && at.leads_somewhere && !S_ISREG(at.there.st_mode)) {
      return refuse("it is a link to something that is not a file");
    }
    recorder.fd = CreateUnguessable(folder, "." + recorder.base + ".", recorder.temporary);
  }
  if (!recorder.fd) return refuse(std::strerror(errno));
  return true;
}

void RecordStart() {
  if (!recorder.fd) return;
  const RunFacts& facts = recorder.facts;
  const std::string raw = facts.raw_link ? "--raw " : "";
  std::string environment;
  for (const char* variable : {"TORVANE_ROOT", "TORVANE_SYSTEM"}) {
    if (const char* value = std::getenv(variable)) environment += std::string(variable) + "='" + value + "' ";
  }
  Comment("A corvanode-sim script recorded by torvane (TORVANE_RECORD): it plays the run's requests");
  Comment("and expects each reply as it came, except what no run repeats (the clocks, the server's");
  Comment("command line, the streams of new files, which are bound to names). To replay it from the");
  Comment("folder the run was started in (torvane works in a scratch folder, on copies of the files the run found):");
  Comment(std::string("  corvanode-sim --replay ") + recorder.name);
  Comment("or by hand, in a copy of the folder the run was started in:");
  Comment("  corvanode-sim " + raw + "--unix /tmp/r.sock " + recorder.name + " &");
  Comment(std::string("  CORVANODE=unix:/tmp/r.sock") + (facts.raw_link ? ",raw" : "") + ",wait=10 " + environment +
          "torvane " + facts.replay_arguments);
  QuotedStatement("torvane", facts.replay_arguments);
  Statement(facts.raw_link ? "link raw" : "link cable");
  // The root as the run named it: the replay takes the files the run found from there.
  if (facts.confined_root != nullptr) {
    const char* named = std::getenv("TORVANE_ROOT");
    QuotedStatement("confined", named != nullptr ? named : facts.confined_root);
  }
  Statement(facts.commands_allowed ? "commands allowed" : "commands refused");
}

void RecordResetOrAnalyse() { recorder.reset_or_analysed = true; }

void RecordPeeked(long bytes) {
  recorder.line.Clear();
  recorder.line.Format("peeked %ld", bytes);
  WriteScriptLine(recorder.line);
}

void RecordBootBytes(const uint8_t* bytes, int length) {
  // The check costs a step a byte: a log alone never states the boot.
  if (!recorder.fd) return;
  recorder.boot_copied = true;
  recorder.boot_length += length;
  for (int k = 0; k < length; ++k) recorder.boot_check = wire::BootCheckStep(recorder.boot_check, bytes[k]);
}

void RecordBootDone() { SettleBoot(); }

void RecordRequestArriving() {
  if (!recorder.boot_settled) SettleBoot();
}

void RecordRequest(const uint8_t* request, int request_length, const uint8_t* reply, int reply_length) {
  if (!recorder.fd) return;
  const Body body{request, request_length};
  const Body answer{reply, reply_length};
  const wire::RequestDescription* described = wire::DescriptionOf(request, request_length);
  std::string input;
  if (described != nullptr && TookInput(*described, body, answer, input)) QuotedStatement("input", input);

  std::string name;
  const bool typed = RequestLine(request, request_length, name);
  if (typed && described->tag == wire::kTagGetEnv) NoteEnvironmentRead(*described, body, answer);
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
  if (!Varies(*described, body)) ExpectFields(name, *described, body, answer);
  NoteFiles(*described, body, answer);
  if (described->streams == wire::Streams::kBinds) recorder.stream_names[static_cast<uint16_t>(answer.Int32(1))] = name;
  if (described->streams == wire::Streams::kReleases) recorder.stream_names.erase(static_cast<uint16_t>(body.Int32(1)));
}

void RecordErrorFlag() { recorder.flag_raised = true; }
void RecordLinkLost() { recorder.link_lost = true; }
void RecordTermination(const char* signal_name) { recorder.termination = signal_name; }
void RecordBreak() { Statement("signal SIGINT"); }

void RecordBreakAnswer(int key) {
  const uint8_t typed = static_cast<uint8_t>(key);
  QuotedStatement("input", &typed, 1);
}

void RecordEnd(const Pending& pending, int status, const char* why, bool link_opened) {
  if (!link_opened) {
    if (!recorder.temporary.empty()) unlinkat(recorder.folder.Get(), recorder.temporary.c_str(), 0);
    recorder.fd.Reset();
    return;
  }
  if (recorder.fd) {
    SettleBoot();
    WritePending(pending);
    if (recorder.flag_raised) Statement("flag raise");
    if (recorder.link_lost) Statement("hangup");
    if (!recorder.termination.empty()) Statement(("signal " + recorder.termination).c_str());
    // The files found go to the head, by writing the script again behind them; a pipe,
    // or a script that cannot be written again, gets them before its end.
    if (recorder.temporary.empty() || !MoveBehindTheHead()) WriteFound();
    recorder.line.Clear();
    recorder.line.Format("end %d ", status);
    recorder.line.Quoted(reinterpret_cast<const uint8_t*>(why), static_cast<int>(std::strlen(why)));
    WriteScriptLine(recorder.line);
  }
  recorder.fd.Reset();
  // A script cut by a failing write goes to FILE all the same: the simulator says it is cut.
  if (!recorder.temporary.empty() &&
      renameat(recorder.folder.Get(), recorder.temporary.c_str(), recorder.folder.Get(), recorder.base.c_str()) != 0) {
    std::fprintf(stderr, "%s%s: recording: cannot put it at %s (%s); it is kept as %s\n",
                 platform::JournalPrefix(platform::Priority::kWarning), recorder.facts.program, recorder.name,
                 std::strerror(errno), recorder.temporary.c_str());
  }
}

}  // namespace runlog
