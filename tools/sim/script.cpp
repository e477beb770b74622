// Reading a request script: tokens, the request table (each row with the call that
// makes its request), and the checks that let a bad script be refused before it runs.
#include "tools/sim/script.h"

#include <signal.h>

#include <cctype>
#include <map>
#include <optional>

#include "corvanode/client.h"
#include "wire/tags.h"

namespace sim {

namespace {

using P = Param;
constexpr Type kI = Type::kInt;
constexpr Type kS = Type::kString;

const std::vector<Choice> kTypes = {{"binary", wire::kBinary}, {"text", wire::kText}};
const std::vector<Choice> kModes = {{"r", wire::kRead},         {"w", wire::kWrite},        {"a", wire::kAppend},
                                    {"r+", wire::kReadUpdate}, {"w+", wire::kWriteUpdate}, {"a+", wire::kAppendUpdate}};
const std::vector<Choice> kOrigins = {
    {"start", wire::kFromStart}, {"current", wire::kFromCurrent}, {"end", wire::kFromEnd}};
const std::vector<Choice> kSelectors = {{"doctored", 0}, {"whole", 1}};

const P kStream{P::kInt, "stream"};
// The most a reply can carry, and the most a request can: a body's length less its
// other fields. Past these the server refuses the request; core's length is left
// free, as a way to make the server fail.
const P kReplyCount{P::kInt, "count", {}, false, wire::kMaxReadCount};
const P kSentText{P::kString, "data", {}, false, wire::kMaxWriteCount};

// The registers of callinterrupt, by their names in a script and in its reply.
struct RegisterName {
  std::string_view name;
  int32_t corvanode::Registers::*slot;
};
using Reg = corvanode::Registers;
constexpr RegisterName kRegisterNames[] = {
    {"ax", &Reg::ax}, {"bx", &Reg::bx}, {"cx", &Reg::cx}, {"dx", &Reg::dx}, {"di", &Reg::di},
    {"si", &Reg::si}, {"cs", &Reg::cs}, {"ds", &Reg::ds}, {"es", &Reg::es}, {"ss", &Reg::ss},
};

std::vector<Field> RegisterFields() {
  std::vector<Field> fields{{"carry", kI}};
  for (const RegisterName& r : kRegisterNames) fields.push_back({r.name, kI});
  return fields;
}

// ---- calls: a request through the client, and its reply as the fields the table names

using corvanode::Client;
using A = Arguments;

template <typename T, typename Take>
std::optional<Record> Fields(const std::optional<T>& reply, Take take) {
  if (!reply) return std::nullopt;
  Record fields = take(*reply);
  fields["result"] = int64_t{reply->result};
  return fields;
}

Record NoFields(const corvanode::Reply&) { return {}; }
Record DataFields(const corvanode::DataReply& r) { return {{"data", r.data}, {"count", int64_t(r.data.size())}}; }
Record CountFields(const corvanode::CountReply& r) { return {{"count", int64_t{r.count}}}; }
Record LineField(const corvanode::DataReply& r) { return {{"line", r.data}}; }
Record KeyField(const corvanode::KeyReply& r) { return {{"key", int64_t{r.key}}}; }

std::optional<Record> CallInterrupt(Client& client, const A& a) {
  corvanode::Registers in;
  for (const auto& [name, value] : a.registers) {
    for (const RegisterName& r : kRegisterNames)
      if (r.name == name) in.*r.slot = static_cast<int32_t>(value);
  }
  return Fields(client.CallInterrupt(a.U16(0), in), [](const corvanode::InterruptReply& r) {
    Record fields{{"carry", int64_t{r.carry}}};
    for (const RegisterName& name : kRegisterNames) fields[std::string(name.name)] = int64_t{r.registers.*name.slot};
    return fields;
  });
}

// Reads the first stream to its end and writes what it reads to the second, a block
// at a time; count is the bytes written. The result is the first one that was not 0,
// and 129 for a write that took less than it was given.
std::optional<Record> Copy(Client& client, const A& a) {
  int64_t total = 0;
  for (;;) {
    std::optional<corvanode::DataReply> read = client.Read(a.I32(0), corvanode::kMaxWriteCount);
    if (!read) return std::nullopt;
    if (read->result != wire::kResultSuccess || read->data.empty())
      return Record{{"count", total}, {"result", int64_t{read->result}}};
    std::optional<corvanode::CountReply> written = client.Write(a.I32(1), read->data);
    if (!written) return std::nullopt;
    total += written->count;
    if (written->result != wire::kResultSuccess || written->count != static_cast<int16_t>(read->data.size())) {
      const int64_t result = written->result != wire::kResultSuccess ? written->result : wire::kResultFailure;
      return Record{{"count", total}, {"result", result}};
    }
  }
}

// ---- tokens

struct Token {
  enum Kind { kWord, kNumber, kString, kOperator } kind;
  std::string text;  // the word, the operator, or the string's bytes
  int64_t number = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<int64_t> ParseNumber(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  return negative ? -value : value;
}

bool WordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
}

class Lexer {
 public:
  Lexer(std::string_view text, int line) : text_(text), line_(line) {}

  std::vector<Token> Tokens() {
    std::vector<Token> tokens;
    while (SkipBlanks()) tokens.push_back(Next());
    return tokens;
  }

 private:
  bool SkipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
    return at_ < text_.size() && text_[at_] != '#';
  }

  Token Next() {
    const char c = text_[at_];
    if (c == '"') return String();
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">", "="}) {
      if (text_.substr(at_).starts_with(op)) {
        at_ += op.size();
        return {Token::kOperator, std::string(op)};
      }
    }
    if (!WordChar(c)) throw ScriptError(line_, std::string("unexpected character '") + c + "'");
    size_t start = at_;
    while (at_ < text_.size() && WordChar(text_[at_])) ++at_;
    std::string word(text_.substr(start, at_ - start));
    if (std::isdigit(static_cast<unsigned char>(word[0])) || (word[0] == '-' && word.size() > 1)) {
      std::optional<int64_t> number = ParseNumber(word);
      if (!number) throw ScriptError(line_, "bad number " + word);
      return {Token::kNumber, word, *number};
    }
    return {Token::kWord, word};
  }

  Token String() {
    std::string bytes;
    for (++at_; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (c == '"') {
        ++at_;
        return {Token::kString, bytes};
      }
      if (c != '\\') {
        bytes += c;
        continue;
      }
      if (++at_ == text_.size()) break;
      switch (text_[at_]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case '0': bytes += '\0'; break;
        case '\\': bytes += '\\'; break;
        case '"': bytes += '"'; break;
        case 'x': {
          int high = at_ + 2 < text_.size() ? HexDigit(text_[at_ + 1]) : -1;
          int low = high >= 0 ? HexDigit(text_[at_ + 2]) : -1;
          if (low < 0) throw ScriptError(line_, "\\x wants two hexadecimal digits");
          bytes += static_cast<char>(high * 16 + low);
          at_ += 2;
          break;
        }
        default:
          throw ScriptError(line_, std::string("unknown escape \\") + text_[at_]);
      }
    }
    throw ScriptError(line_, "text without its closing quote");
  }

  std::string_view text_;
  int line_;
  size_t at_ = 0;
};

// ---- statements

class LineParser {
 public:
  LineParser(std::vector<Token> tokens, int line, std::map<std::string, const RequestShape*>& names)
      : tokens_(std::move(tokens)), line_(line), names_(names) {}

  Statement Parse() {
    Statement s;
    s.line = line_;
    if (tokens_.size() >= 2 && tokens_[1].kind == Token::kOperator && tokens_[1].text == "=") {
      if (tokens_[0].kind != Token::kWord || tokens_[0].text.find('.') != std::string::npos)
        Fail("a result's name is a plain word, not " + tokens_[0].text);
      s.target = tokens_[0].text;
      at_ = 2;
      if (AtEnd()) Fail("a request after '" + s.target + " ='");
    }
    const Token& first = tokens_[at_];
    if (first.kind != Token::kWord) Fail("a line begins with a request or a statement, not " + first.text);
    const std::string word = first.text;
    ++at_;
    if (const RequestShape* request = FindRequest(word)) {
      ParseRequest(s, *request);
      if (!s.target.empty()) names_[s.target] = request;
      return s;
    }
    if (!s.target.empty()) Fail("only a request's result can be named; " + word + " is no request");
    ParseStatement(s, word);
    return s;
  }

 private:
  [[noreturn]] void Fail(const std::string& message) { throw ScriptError(line_, message); }
  bool AtEnd() const { return at_ == tokens_.size(); }
  void ExpectEnd() {
    if (!AtEnd()) Fail("unexpected " + tokens_[at_].text + " at the end of the line");
  }

  static const RequestShape* FindRequest(std::string_view word) {
    for (const RequestShape& shape : Requests())
      if (shape.word == word) return &shape;
    return nullptr;
  }

  std::string TakeWord(std::string_view what) {
    if (AtEnd() || tokens_[at_].kind != Token::kWord) Fail("expected " + std::string(what));
    return tokens_[at_++].text;
  }

  int64_t TakeNumber(int64_t low, int64_t high, const std::string& usage) {
    if (AtEnd() || tokens_[at_].kind != Token::kNumber || tokens_[at_].number < low || tokens_[at_].number > high)
      Fail(usage);
    return tokens_[at_++].number;
  }

  std::string TakeText(const std::string& usage) {
    if (AtEnd() || tokens_[at_].kind != Token::kString) Fail(usage);
    return tokens_[at_++].text;
  }

  // boot LENGTH CHECK, or boot none; a length of 0 is a reset with no boot bytes.
  void ParseBoot(Statement& s) {
    s.kind = Statement::Kind::kBoot;
    if (!AtEnd() && tokens_[at_].kind == Token::kWord && tokens_[at_].text == "none") {
      ++at_;
      s.number = kNoBoot;
      return ExpectEnd();
    }
    const char* usage = "boot wants the boot's length and its check, as boot 36 0x0a0b05ef, or none";
    s.number = TakeNumber(0, 0xFFFFFFFF, usage);
    s.check = static_cast<uint32_t>(TakeNumber(0, 0xFFFFFFFF, usage));
    ExpectEnd();
  }

  // A literal, or NAME or NAME.FIELD of an earlier named result.
  Operand TakeOperand(std::string_view what) {
    if (AtEnd()) Fail("missing " + std::string(what));
    const Token& token = tokens_[at_++];
    Operand operand;
    switch (token.kind) {
      case Token::kNumber: operand.literal = token.number; return operand;
      case Token::kString: operand.literal = token.text; operand.type = kS; return operand;
      case Token::kOperator: Fail("expected " + std::string(what) + ", not " + token.text);
      case Token::kWord: break;
    }
    const size_t dot = token.text.find('.');
    operand.is_reference = true;
    operand.name = token.text.substr(0, dot);
    operand.field = dot == std::string::npos ? "" : token.text.substr(dot + 1);
    auto named = names_.find(operand.name);
    if (named == names_.end()) Fail("no result named " + operand.name + " before this line");
    if (operand.field == "result") return operand;
    const Field* field = FindField(*named->second, operand.field);
    if (!field) Fail(std::string(named->second->word) + " gives no field " + operand.field);
    operand.type = field->type;
    return operand;
  }

  Operand TakeTyped(const Param& param, Type type) {
    Operand operand = TakeOperand(param.what);
    if (operand.type != type)
      Fail(std::string(param.what) + " must be " + (type == kI ? "a number" : "a text"));
    if (param.most > 0 && !operand.is_reference) CheckLimit(param, operand.literal);
    return operand;
  }

  void CheckLimit(const Param& param, const Value& literal) {
    const std::string most = std::to_string(param.most);
    if (const int64_t* number = std::get_if<int64_t>(&literal); number && *number > param.most)
      Fail("a " + std::string(param.what) + " is at most " + most + ", not " + std::to_string(*number));
    if (const std::string* text = std::get_if<std::string>(&literal); text && std::ssize(*text) > param.most)
      Fail("the " + std::string(param.what) + " is at most " + most + " bytes, not " + std::to_string(text->size()));
  }

  Operand TakeByte() {
    Operand operand = TakeOperand("a byte or a text");
    if (!operand.is_reference && operand.type == kI) {
      int64_t n = std::get<int64_t>(operand.literal);
      if (n < 0 || n > 255) Fail("a byte is 0 to 255, not " + std::to_string(n));
    }
    return operand;
  }

  void ParseRequest(Statement& s, const RequestShape& shape) {
    s.kind = Statement::Kind::kRequest;
    s.request = &shape;
    for (const Param& param : shape.params) {
      if (AtEnd() && param.optional) {
        Operand fallback;
        if (param.kind == P::kString) fallback.literal = std::string(), fallback.type = kS;
        else fallback.literal = int64_t{0};
        s.args.push_back(fallback);
        continue;
      }
      switch (param.kind) {
        case P::kInt: s.args.push_back(TakeTyped(param, kI)); break;
        case P::kString: s.args.push_back(TakeTyped(param, kS)); break;
        case P::kChoice: s.args.push_back(TakeChoice(param)); break;
        case P::kBytes: while (!AtEnd()) s.args.push_back(TakeByte()); break;
        case P::kRegisters: ParseRegisters(s); break;
      }
    }
    ExpectEnd();
  }

  Operand TakeChoice(const Param& param) {
    if (!AtEnd() && tokens_[at_].kind == Token::kWord) {
      for (const Choice& choice : param.choices) {
        if (tokens_[at_].text == choice.word) {
          ++at_;
          Operand operand;
          operand.literal = choice.value;
          return operand;
        }
      }
      if (!names_.contains(tokens_[at_].text.substr(0, tokens_[at_].text.find('.')))) {
        std::string words;
        for (const Choice& choice : param.choices) words += std::string(words.empty() ? "" : ", ") + std::string(choice.word);
        Fail(std::string(param.what) + " is one of " + words + " or a number, not " + tokens_[at_].text);
      }
    }
    return TakeTyped(param, kI);
  }

  void ParseRegisters(Statement& s) {
    while (!AtEnd()) {
      std::string name = TakeWord("a register, as ax=0x4c00");
      bool known = false;
      for (const RegisterName& r : kRegisterNames) known = known || r.name == name;
      if (!known) Fail("no register " + name);
      if (AtEnd() || tokens_[at_].text != "=") Fail("expected = after " + name);
      ++at_;
      s.registers.emplace_back(name, TakeTyped(Param{P::kInt, "a register's value"}, kI));
    }
  }

  void ParseStatement(Statement& s, const std::string& word) {
    if (word == "expect") return ParseExpect(s);
    if (word == "print") {
      s.kind = Statement::Kind::kPrint;
      while (!AtEnd()) s.args.push_back(TakeOperand("a value"));
      return;
    }
    if (word == "raw") {
      s.kind = Statement::Kind::kRaw;
      while (!AtEnd()) s.args.push_back(TakeByte());
      if (s.args.empty()) Fail("raw wants the bytes to send");
      return;
    }
    if (word == "echo") return ParseWordChoice(s, Statement::Kind::kEcho, {{"off", 0}, {"on", 1}, {"bytes", 2}});
    if (word == "flag") return ParseWordChoice(s, Statement::Kind::kFlag, {{"clear", 0}, {"raise", 1}});
    if (word == "boot") return ParseBoot(s);
    if (word == "torvane" || word == "found" || word == "input") {
      s.kind = word == "torvane" ? Statement::Kind::kTorvane : word == "found" ? Statement::Kind::kFound : Statement::Kind::kInput;
      s.text = TakeText(word + " wants a text in quotes");
      return ExpectEnd();
    }
    if (word == "link") return ParseWordChoice(s, Statement::Kind::kLink, {{"cable", 0}, {"raw", 1}});
    if (word == "commands") return ParseWordChoice(s, Statement::Kind::kCommands, {{"refused", 0}, {"allowed", 1}});
    if (word == "signal")
      return ParseWordChoice(s, Statement::Kind::kSignal, {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}});
    if (word == "confined") {
      // The root as the run named it, when the recording gives it.
      s.kind = Statement::Kind::kConfined;
      if (!AtEnd()) s.text = TakeText("confined wants the root in quotes, as confined \"root\"");
      return ExpectEnd();
    }
    if (word == "peeked") {
      s.kind = Statement::Kind::kPeeked;
      s.number = TakeNumber(0, 0x7FFFFFFF, "peeked wants the bytes peeked, a multiple of 4, as peeked 8192");
      if (s.number % 4 != 0) Fail("peeked wants the bytes peeked, a multiple of 4, as peeked 8192");
      return ExpectEnd();
    }
    if (word == "end") {
      s.kind = Statement::Kind::kEnd;
      const char* usage = "end wants torvane's exit status and why it ended, as end 7 \"SP.EXIT\"";
      s.number = TakeNumber(-0x80000000LL, 0x7FFFFFFF, usage);
      s.text = TakeText(usage);
      return ExpectEnd();
    }
    if (word == "hangup") {
      s.kind = Statement::Kind::kHangUp;
      return ExpectEnd();
    }
    if (word == "stall" || word == "wait") {
      s.kind = word == "stall" ? Statement::Kind::kStall : Statement::Kind::kWait;
      if (word == "wait" || !AtEnd()) {
        if (AtEnd() || tokens_[at_].kind != Token::kNumber || tokens_[at_].number < 0)
          Fail(word + " wants a count that is 0 or more");
        s.number = tokens_[at_++].number;
      }
      return ExpectEnd();
    }
    Fail("unknown request or statement " + word);
  }

  void ParseWordChoice(Statement& s, Statement::Kind kind, const std::vector<Choice>& choices) {
    s.kind = kind;
    std::string words;
    for (const Choice& choice : choices) words += std::string(words.empty() ? "" : " or ") + std::string(choice.word);
    std::string word = AtEnd() ? "" : tokens_[at_].text;
    for (const Choice& choice : choices) {
      if (word == choice.word) {
        ++at_;
        s.number = choice.value;
        return ExpectEnd();
      }
    }
    Fail("expected " + words);
  }

  void ParseExpect(Statement& s) {
    s.kind = Statement::Kind::kExpect;
    s.left = TakeOperand("what to check");
    if (AtEnd()) {
      if (!s.left.is_reference || !s.left.field.empty()) Fail("expect NAME, or expect A == B (or != < <= > >=)");
      return;
    }
    static const std::map<std::string, Compare> kCompares = {
        {"==", Compare::kEqual}, {"!=", Compare::kNotEqual}, {"<", Compare::kLess},
        {"<=", Compare::kLessEqual}, {">", Compare::kGreater}, {">=", Compare::kGreaterEqual}};
    auto compare = kCompares.find(tokens_[at_].text);
    if (tokens_[at_].kind != Token::kOperator || compare == kCompares.end())
      Fail("expected == != < <= > or >=, not " + tokens_[at_].text);
    ++at_;
    s.compare = compare->second;
    s.right = TakeOperand("the value to compare with");
    ExpectEnd();
    if (s.left.type != s.right.type) Fail("compares a number with a text");
    if (s.left.type == kS && s.compare != Compare::kEqual && s.compare != Compare::kNotEqual)
      Fail("texts compare only with == and !=");
  }

  std::vector<Token> tokens_;
  int line_;
  std::map<std::string, const RequestShape*>& names_;
  size_t at_ = 0;
};

}  // namespace

const std::vector<RequestShape>& Requests() {
  static const std::vector<RequestShape> kRequests = {
      {"open", {{P::kString, "name"}, {P::kChoice, "type", kTypes}, {P::kChoice, "mode", kModes}}, {{"stream", kI}},
       [](Client& c, const A& a) {
         return Fields(c.Open(a.Str(0), a.U8(1), a.U8(2)),
                       [](const corvanode::OpenReply& r) { return Record{{"stream", int64_t{r.stream}}}; });
       }},
      {"close", {kStream}, {}, [](Client& c, const A& a) { return Fields(c.Close(a.I32(0)), NoFields); }},
      {"read", {kStream, kReplyCount}, {{"data", kS}, {"count", kI}},
       [](Client& c, const A& a) { return Fields(c.Read(a.I32(0), a.I16(1)), DataFields); }},
      {"getblock", {kStream, kReplyCount}, {{"data", kS}, {"count", kI}},
       [](Client& c, const A& a) { return Fields(c.GetBlock(a.I32(0), a.I16(1)), DataFields); }},
      {"write", {kStream, kSentText}, {{"count", kI}},
       [](Client& c, const A& a) { return Fields(c.Write(a.I32(0), a.Str(1)), CountFields); }},
      {"copy", {{P::kInt, "stream to read"}, {P::kInt, "stream to write"}}, {{"count", kI}}, Copy},
      {"putblock", {kStream, kSentText}, {{"count", kI}},
       [](Client& c, const A& a) { return Fields(c.PutBlock(a.I32(0), a.Str(1)), CountFields); }},
      {"gets", {kStream, {P::kInt, "limit", {}, false, wire::kMaxReadCount + 1}}, {{"line", kS}},
       [](Client& c, const A& a) { return Fields(c.Gets(a.I32(0), a.I16(1)), LineField); }},
      {"puts", {kStream, {P::kString, "text", {}, false, wire::kMaxWriteCount}}, {},
       [](Client& c, const A& a) { return Fields(c.Puts(a.I32(0), a.Str(1)), NoFields); }},
      {"flush", {kStream}, {}, [](Client& c, const A& a) { return Fields(c.Flush(a.I32(0)), NoFields); }},
      {"seek", {kStream, {P::kInt, "offset"}, {P::kChoice, "origin", kOrigins}}, {},
       [](Client& c, const A& a) { return Fields(c.Seek(a.I32(0), a.I32(1), a.I32(2)), NoFields); }},
      {"tell", {kStream}, {{"position", kI}},
       [](Client& c, const A& a) {
         return Fields(c.Tell(a.I32(0)),
                       [](const corvanode::TellReply& r) { return Record{{"position", int64_t{r.position}}}; });
       }},
      {"eof", {kStream}, {}, [](Client& c, const A& a) { return Fields(c.Eof(a.I32(0)), NoFields); }},
      {"error", {kStream}, {{"errno", kI}, {"message", kS}},
       [](Client& c, const A& a) {
         return Fields(c.Error(a.I32(0)), [](const corvanode::ErrorReply& r) {
           return Record{{"errno", int64_t{r.number}}, {"message", r.message}};
         });
       }},
      {"remove", {{P::kString, "name"}}, {}, [](Client& c, const A& a) { return Fields(c.Remove(a.Str(0)), NoFields); }},
      {"rename", {{P::kString, "old name"}, {P::kString, "new name"}}, {},
       [](Client& c, const A& a) { return Fields(c.Rename(a.Str(0), a.Str(1)), NoFields); }},
      {"getkey", {}, {{"key", kI}}, [](Client& c, const A&) { return Fields(c.GetKey(), KeyField); }},
      {"pollkey", {}, {{"key", kI}}, [](Client& c, const A&) { return Fields(c.PollKey(), KeyField); }},
      {"getenv", {{P::kString, "name"}}, {{"value", kS}},
       [](Client& c, const A& a) {
         return Fields(c.GetEnv(a.Str(0)), [](const corvanode::DataReply& r) { return Record{{"value", r.data}}; });
       }},
      {"time", {}, {{"utc", kI}, {"local", kI}},
       [](Client& c, const A&) {
         return Fields(c.Time(), [](const corvanode::TimeReply& r) {
           return Record{{"utc", int64_t{r.utc}}, {"local", int64_t{r.local}}};
         });
       }},
      {"system", {{P::kString, "command", {}, true}}, {{"status", kI}},
       [](Client& c, const A& a) {
         return Fields(c.System(a.Str(0)),
                       [](const corvanode::SystemReply& r) { return Record{{"status", int64_t{r.status}}}; });
       }},
      {"exit", {{P::kInt, "status"}}, {}, [](Client& c, const A& a) { return Fields(c.Exit(a.I32(0)), NoFields); }},
      {"command", {{P::kChoice, "selector", kSelectors, true}}, {{"line", kS}},
       [](Client& c, const A& a) { return Fields(c.Command(a.U8(0)), LineField); }},
      {"core", {{P::kInt, "offset"}, {P::kInt, "length"}}, {{"data", kS}},
       [](Client& c, const A& a) { return Fields(c.Core(a.I32(0), a.I16(1)), DataFields); }},
      {"id", {}, {{"version", kI}, {"host", kI}, {"os", kI}, {"board", kI}},
       [](Client& c, const A&) {
         return Fields(c.Id(), [](const corvanode::IdReply& r) {
           return Record{{"version", int64_t{r.version}}, {"host", int64_t{r.host}}, {"os", int64_t{r.os}},
                         {"board", int64_t{r.board}}};
         });
       }},
      {"sendblock", {{P::kInt, "segment"}, {P::kInt, "offset"}, {P::kString, "data"}}, {{"count", kI}},
       [](Client& c, const A& a) { return Fields(c.SendBlock(a.U16(0), a.U16(1), a.Str(2)), CountFields); }},
      {"receiveblock", {{P::kInt, "segment"}, {P::kInt, "offset"}, {P::kInt, "length"}}, {{"data", kS}},
       [](Client& c, const A& a) { return Fields(c.ReceiveBlock(a.U16(0), a.U16(1), a.U16(2)), DataFields); }},
      {"callinterrupt", {{P::kInt, "interrupt"}, {P::kRegisters, "registers"}}, RegisterFields(), CallInterrupt},
      {"readregisters", {}, {{"cs", kI}, {"ds", kI}, {"es", kI}, {"ss", kI}},
       [](Client& c, const A&) {
         return Fields(c.ReadRegisters(), [](const corvanode::SegmentReply& r) {
           return Record{{"cs", int64_t{r.cs}}, {"ds", int64_t{r.ds}}, {"es", int64_t{r.es}}, {"ss", int64_t{r.ss}}};
         });
       }},
      {"portwrite", {{P::kInt, "port"}, {P::kInt, "value"}}, {},
       [](Client& c, const A& a) { return Fields(c.PortWrite(a.U16(0), a.U8(1)), NoFields); }},
      {"portread", {{P::kInt, "port"}}, {{"value", kI}},
       [](Client& c, const A& a) {
         return Fields(c.PortRead(a.U16(0)),
                       [](const corvanode::PortReply& r) { return Record{{"value", int64_t{r.value}}}; });
       }},
      {"request", {{P::kBytes, "body"}}, {{"data", kS}},
       [](Client& c, const A& a) {
         return Fields(c.Request(LayOutBytes(a.values)), [](const corvanode::RawReply& r) {
           return Record{{"data", std::string(r.body.begin(), r.body.end())}};
         });
       }},
  };
  return kRequests;
}

std::vector<uint8_t> LayOutBytes(const std::vector<Value>& values) {
  std::vector<uint8_t> bytes;
  for (const Value& value : values) {
    if (const int64_t* number = std::get_if<int64_t>(&value)) bytes.push_back(static_cast<uint8_t>(*number));
    else for (char c : std::get<std::string>(value)) bytes.push_back(static_cast<uint8_t>(c));
  }
  return bytes;
}

const Field* FindField(const RequestShape& request, std::string_view name) {
  static const Field kResult{"result", kI};
  if (name == "result" || (name.empty() && request.fields.empty())) return &kResult;
  if (name.empty()) return &request.fields.front();
  for (const Field& field : request.fields)
    if (field.name == name) return &field;
  return nullptr;
}

Script ReadScript(std::string_view text) {
  Script script;
  std::map<std::string, const RequestShape*> names;
  int line = 0;
  int end_line = 0;
  std::map<Statement::Kind, int> first_lines;  // of the statements a script has once
  while (!text.empty()) {
    ++line;
    const size_t end = text.find('\n');
    std::string_view source = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A recording's line without its line end is where a write failed: never played.
    if (end == std::string_view::npos && script.recording) {
      script.cut_after = line - 1;
      return script;
    }
    std::vector<Token> tokens = Lexer(source, line).Tokens();
    if (tokens.empty()) continue;
    if (end_line != 0) throw ScriptError(line, "nothing may follow end (line " + std::to_string(end_line) + ")");
    Statement statement = LineParser(std::move(tokens), line, names).Parse();
    const size_t first = source.find_first_not_of(" \t");
    statement.source = std::string(source.substr(first, source.find_last_not_of(" \t\r") + 1 - first));
    using K = Statement::Kind;
    for (K once : {K::kTorvane, K::kLink, K::kCommands, K::kBoot, K::kConfined, K::kPeeked}) {
      if (statement.kind != once) continue;
      if (auto [earlier, first] = first_lines.emplace(once, line); !first)
        throw ScriptError(line, "a second " + statement.source.substr(0, statement.source.find(' ')) +
                                    " line (the first is line " + std::to_string(earlier->second) + ")");
    }
    if (statement.kind == K::kTorvane) script.recording = true;
    if (statement.kind == K::kEnd) end_line = line;
    script.statements.push_back(std::move(statement));
  }
  if (script.recording && end_line == 0) script.cut_after = line;
  return script;
}

std::vector<Statement> ParseScript(std::string_view text) { return ReadScript(text).statements; }

const Statement* FindStatement(const std::vector<Statement>& statements, Statement::Kind kind) {
  for (const Statement& statement : statements)
    if (statement.kind == kind) return &statement;
  return nullptr;
}

std::string Quote(const Value& value) {
  if (const int64_t* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  static const char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (unsigned char c : std::get<std::string>(value)) {
    switch (c) {
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) quoted += static_cast<char>(c);
        else quoted += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return quoted + "\"";
}

}  // namespace sim
