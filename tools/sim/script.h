// The request script of corvanode-sim: a network program written one request a line.
// ParseScript checks a whole script before anything runs, so that a bad script is
// refused with its line number before the simulator takes a connection.
//
//   h = open "notes.txt" text w      # a named result: h.stream, h.result
//   puts h "hello"
//   expect h                         # h.result is 0
//   t = time
//   expect t.utc > 0
//
// The language is described for users in docs/script.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanode {
class Client;
}
namespace wire {
struct RequestDescription;
}

namespace sim {

enum class Type { kInt, kString };
using Value = std::variant<int64_t, std::string>;

// One field of a named result; the first field of a request is its main value.
struct Field {
  std::string_view name;
  Type type;
};

// A reply as its named fields; every one has "result".
using Record = std::map<std::string, Value, std::less<>>;

// A request's arguments as the run resolved them: one value a parameter in order
// (each byte of a body its own), and the registers callinterrupt sets.
struct Arguments {
  std::vector<Value> values;
  std::vector<std::pair<std::string, int64_t>> registers;

  int64_t Int(size_t k) const { return std::get<int64_t>(values[k]); }
  int32_t I32(size_t k) const { return static_cast<int32_t>(Int(k)); }
  int16_t I16(size_t k) const { return static_cast<int16_t>(Int(k)); }
  uint16_t U16(size_t k) const { return static_cast<uint16_t>(Int(k)); }
  uint8_t U8(size_t k) const { return static_cast<uint8_t>(Int(k)); }
  const std::string& Str(size_t k) const { return std::get<std::string>(values[k]); }
};

// Values laid out as the bytes of a body or a raw line: a number is one byte, a text
// its own bytes.
std::vector<uint8_t> LayOutBytes(const std::vector<Value>& values);

// A word that stands for a number in one argument position, such as "text" for 2.
struct Choice {
  std::string_view word;
  int64_t value;
};

struct Param {
  enum Kind { kInt, kString, kChoice, kBytes, kRegisters } kind;
  std::string_view what;             // for messages: "stream", "count", "mode"
  std::vector<Choice> choices = {};  // for kChoice; a number is taken as well
  bool optional = false;             // may be left out: 0 or the empty text
  int64_t most = 0;                  // the largest number, or the longest text, a literal may be; 0: no limit
};

struct RequestShape;
// Makes the request through the client; its reply as a record, nothing when none came.
using Call = std::optional<Record> (*)(corvanode::Client& client, const RequestShape& shape, const Arguments& arguments);

// What a request looks like in a script and in its reply, and how it is made.
struct RequestShape {
  std::string_view word;
  std::vector<Param> params;
  std::vector<Field> fields;  // besides "result", which every reply has
  Call call;
  const wire::RequestDescription* described = nullptr;  // nullptr for a word of the script's own
};

// The request table: a row for each request of wire/requests.h, made from its
// description, and the script's own words copy and request; also what docs/script.md
// lists.
const std::vector<RequestShape>& Requests();

// A value in a statement: a literal, or a field of a named result.
struct Operand {
  bool is_reference = false;
  Value literal{};
  std::string name;   // for a reference
  std::string field;  // the field; empty for the whole result (see Expect)
  Type type = Type::kInt;
};

enum class Compare { kNone, kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

struct Statement {
  enum class Kind {
    kRequest, kExpect, kPrint, kEcho, kFlag, kStall, kHangUp, kWait, kRaw, kBoot,
    // a recording's head: how the run was made
    kTorvane, kLink, kConfined, kCommands, kFound, kPeeked, kEnv,
    // a recording's body besides requests: what torvane read and took, and its end
    kInput, kSignal, kEnd,
  } kind;
  int line = 0;
  std::string source;  // the line as written, less its outer blanks
  // kRequest: the request, its arguments in parameter order (a left-out optional one
  // as its default literal), its registers (callinterrupt), and the name it binds.
  const RequestShape* request = nullptr;
  std::vector<Operand> args;  // also the operands of print and the bytes of raw
  std::vector<std::pair<std::string, Operand>> registers;
  std::string target;
  // kExpect: left alone (a whole named result: its result is 0), or left compare right.
  Operand left, right;
  Compare compare = Compare::kNone;
  // kEcho: 0 off, 1 on, 2 bytes; kFlag: 1 raise, 0 clear; kStall: bytes of credit
  // still granted; kWait: milliseconds; kBoot: the boot's length (kNoBoot for
  // "boot none"), and its check; kLink: 1 raw; kCommands: 1 allowed; kPeeked: bytes;
  // kSignal: the signal's number; kEnd: torvane's exit status.
  int64_t number = 0;
  uint32_t check = 0;
  // kTorvane: the command line; kFound: the file's name; kInput: the bytes; kEnd: why;
  // kEnv: the variable's name, and its value when number is 1 (0: it was not set).
  std::string text;
  std::string value;
};

inline constexpr int64_t kNoBoot = -1;

class ScriptError : public std::runtime_error {
 public:
  ScriptError(int line, const std::string& message)
      : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line), message_(message) {}
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  int line_;
  std::string message_;
};

// Parses a whole script; throws ScriptError at the first bad line.
std::vector<Statement> ParseScript(std::string_view text);

// A script, and whether it is a recording (it has a torvane line). A recording is cut
// when its last line has no line end (that line is left unparsed: a full disk may have
// cut it anywhere) or its last statement is not end; cut_after is then its last whole
// line.
struct Script {
  std::vector<Statement> statements;
  bool recording = false;
  std::optional<int> cut_after;
};
Script ReadScript(std::string_view text);

// The first statement of that kind, or nullptr.
const Statement* FindStatement(const std::vector<Statement>& statements, Statement::Kind kind);

// The field of a request's reply, or nullptr when it has none of that name; an empty
// name gives the main value ("result" for a request without fields).
const Field* FindField(const RequestShape& request, std::string_view name);

// A value as a script would write it: numbers in decimal, texts quoted with escapes.
std::string Quote(const Value& value);

}  // namespace sim
