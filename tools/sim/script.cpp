// Reading a request script: tokens, the request table (each row with the call that
// makes its request), and the checks that let a bad script be refused before it runs.
#include "tools/sim/script.h"

#include <signal.h>

#include <cctype>
#include <map>
#include <optional>

#include "corvanode/client.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace sim {

namespace {

using P = Param;
constexpr Type kI = Type::kInt;
constexpr Type kS = Type::kString;

// ---- the requests of the description: parameters, reply fields and the call

// A choice field's words, as the description's table has them.
std::vector<Choice> ChoicesOf(wire::FieldType type) {
  std::vector<Choice> choices;
  if (type == wire::FieldType::kFileType)
    for (const wire::OpenTypeWord& word : wire::kFileTypes) choices.push_back({word.word, word.value});
  if (type == wire::FieldType::kOpenMode)
    for (const wire::OpenModeWord& word : wire::kOpenModes) choices.push_back({word.word, word.value});
  if (type == wire::FieldType::kOrigin)
    for (const wire::Choice& word : wire::kOrigins) choices.push_back({word.word, word.value});
  if (type == wire::FieldType::kSelector)
    for (const wire::Choice& word : wire::kSelectors) choices.push_back({word.word, word.value});
  return choices;
}

// A script gives each field in order, an address as its segment and its offset, the
// registers by name in any order, and a length that goes with its data not at all.
std::vector<Param> ParamsOf(const wire::RequestDescription& described) {
  std::vector<Param> params;
  bool registers = false;
  for (const wire::FieldDescription& field : described.request) {
    if (field.role == wire::Role::kLengthOf) continue;
    switch (field.type) {
      case wire::FieldType::kFileType:
      case wire::FieldType::kOpenMode:
      case wire::FieldType::kOrigin:
      case wire::FieldType::kSelector:
        params.push_back({P::kChoice, field.name, ChoicesOf(field.type), field.may_omit, field.most});
        break;
      case wire::FieldType::kText:
      case wire::FieldType::kData:
      case wire::FieldType::kRest: params.push_back({P::kString, field.name, {}, field.may_omit, field.most}); break;
      case wire::FieldType::kAddress:
        params.push_back({P::kInt, "segment"});
        params.push_back({P::kInt, "offset"});
        break;
      case wire::FieldType::kRegister:
        if (!registers) params.push_back({P::kRegisters, "registers"});
        registers = true;
        break;
      default: params.push_back({P::kInt, field.name, {}, field.may_omit, field.most}); break;
    }
  }
  return params;
}

// The reply's fields, its main one first; data comes with its count.
std::vector<Field> FieldsOf(const wire::RequestDescription& described) {
  std::vector<Field> fields;
  for (size_t k = 0; k < described.reply.size(); ++k) {
    const wire::FieldDescription& field = described.reply[k];
    auto at = k == described.main ? fields.begin() : fields.end();
    at = fields.insert(at, {field.name, wire::IsBytes(field.type) ? kS : kI});
    if (field.type == wire::FieldType::kData) fields.insert(at + 1, {"count", kI});
  }
  return fields;
}

using corvanode::Client;
using A = Arguments;

// The request's field values from its arguments, as ParamsOf takes them.
corvanode::FieldValues FieldValuesOf(const wire::RequestDescription& described, const A& a) {
  corvanode::FieldValues values;
  size_t k = 0;
  for (const wire::FieldDescription& field : described.request) {
    if (field.role == wire::Role::kLengthOf) {
      values.emplace_back(int64_t{0});
    } else if (field.type == wire::FieldType::kAddress) {
      values.emplace_back(int64_t{static_cast<int32_t>(static_cast<uint32_t>(a.U16(k)) << 16 | a.U16(k + 1))});
      k += 2;
    } else if (field.type == wire::FieldType::kRegister) {
      int64_t value = 0;
      for (const auto& [name, given] : a.registers)
        if (name == field.name) value = given;
      values.emplace_back(value);
    } else {
      values.push_back(a.values.at(k++));
    }
  }
  return values;
}

// Makes a described request; its reply as the fields FieldsOf names.
std::optional<Record> CallDescribed(Client& client, const RequestShape& shape, const A& a) {
  std::optional<corvanode::DescribedReply> reply = client.Request(*shape.described, FieldValuesOf(*shape.described, a));
  if (!reply) return std::nullopt;
  Record record{{"result", int64_t{reply->result}}};
  for (size_t k = 0; k < shape.described->reply.size(); ++k) {
    const wire::FieldDescription& field = shape.described->reply[k];
    record[field.name] = reply->fields[k];
    if (field.type == wire::FieldType::kData) record["count"] = int64_t(std::get<std::string>(reply->fields[k]).size());
  }
  return record;
}

// Reads the first stream to its end and writes what it reads to the second, a block
// at a time; count is the bytes written. The result is the first one that was not 0,
// and 129 for a write that took less than it was given.
std::optional<Record> Copy(Client& client, const RequestShape&, const A& a) {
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
  // For a number, text keeps the spelling from the script, which the parser's messages quote.
  enum Kind { kWord, kNumber, kString, kOperator } kind;
  std::string text;  // the word, the operator, or the string's bytes
  int64_t number = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower needs a value in the range of unsigned char, hence the inner cast; a plain negative
  // char would be undefined behaviour.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<int64_t> ParseNumber(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  // Needs more than two characters, so a bare "0x" stays decimal and is refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    // HexDigit also accepts letters, so the comparison with the base is what keeps "1a" from
    // passing as decimal, where a would count as 10.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    // Tested after each digit, so value is at most 32 bits wide before the next multiplication and
    // a long row of digits can't overflow. The limit is on the size without its sign, so the range
    // runs from -0xFFFFFFFF to 0xFFFFFFFF. As an example, 0x1F goes 1, then 1 * 16 + 15 = 31.
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  return negative ? -value : value;
}

bool WordChar(char c) {
  // The dot, plus and minus belong to words so that f.count, r+ and -5 each stay one token. The
  // equals sign does not, so ax=0x4c00 splits into three tokens without blanks.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
}

// Splits a single line. It holds only a view of the text, which must outlive it, while the tokens
// own their strings.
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
    // A # ends the line only between tokens. Inside quotes it is plain text, because String()
    // reads on to the closing quote by itself. Skipping '\r' above lets lines with CRLF endings
    // through.
    return at_ < text_.size() && text_[at_] != '#';
  }

  Token Next() {
    const char c = text_[at_];
    if (c == '"') return String();
    // Two-character operators come before those they begin with; otherwise "<=" would be read as
    // "<" and then "=".
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">", "="}) {
      if (text_.substr(at_).starts_with(op)) {
        at_ += op.size();
        return {Token::kOperator, std::string(op)};
      }
    }
    // Past this check the word has at least one character, which the loop's progress and the use
    // of word[0] below depend on.
    if (!WordChar(c)) throw ScriptError(line_, std::string("unexpected character '") + c + "'");
    size_t start = at_;
    while (at_ < text_.size() && WordChar(text_[at_])) ++at_;
    std::string word(text_.substr(start, at_ - start));
    // Whatever begins with a digit, or with a minus and something after it, must be a number, so
    // "3x" is refused here instead of becoming a name. A lone "-" and "+5" are words.
    if (std::isdigit(static_cast<unsigned char>(word[0])) || (word[0] == '-' && word.size() > 1)) {
      std::optional<int64_t> number = ParseNumber(word);
      if (!number) throw ScriptError(line_, "bad number " + word);
      return {Token::kNumber, word, *number};
    }
    return {Token::kWord, word};
  }

  Token String() {
    std::string bytes;
    // The first step passes the opening quote. Leaving the loop in whatever way means that no
    // closing quote was found, and the throw below it reports that.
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
      // Steps from the backslash to the escape character. A backslash that ends the line leaves
      // the loop, not the switch, and so is reported as a missing closing quote.
      if (++at_ == text_.size()) break;
      switch (text_[at_]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case '0': bytes += '\0'; break;
        case '\\': bytes += '\\'; break;
        case '"': bytes += '"'; break;
        case 'x': {
          // at_ stands on the x, so both digits must lie within the text before they are read. A
          // bad first digit makes low -1 as well, and one test then serves for both. For \x41 this
          // gives 4 and 1, hence 4 * 16 + 1 = 65, the letter A.
          int high = at_ + 2 < text_.size() ? HexDigit(text_[at_ + 1]) : -1;
          int low = high >= 0 ? HexDigit(text_[at_ + 2]) : -1;
          if (low < 0) throw ScriptError(line_, "\\x wants two hexadecimal digits");
          bytes += static_cast<char>(high * 16 + low);
          // Stops on the second digit; the loop's own step moves past it.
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
  // The map of names belongs to ParseScript and is shared by the parsers of all lines. Each named
  // request adds to it, so lines must be parsed in script order.
  LineParser(std::vector<Token> tokens, int line, std::map<std::string, const RequestShape*>& names)
      : tokens_(std::move(tokens)), line_(line), names_(names) {}

  Statement Parse() {
    Statement s;
    s.line = line_;
    // The second token decides whether the line names its result. The checks on tokens_[at_] need
    // at least one token, which ParseScript ensures by skipping empty lines.
    if (tokens_.size() >= 2 && tokens_[1].kind == Token::kOperator && tokens_[1].text == "=") {
      // A dot is refused in the name because TakeOperand splits a reference at its first dot.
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
      // Bound only after the arguments are parsed, so a line can't refer to its own result. In "r
      // = read r.stream 10" the r on the right is still the earlier one, with the fields of that
      // earlier request.
      if (!s.target.empty()) names_[s.target] = request;
      return s;
    }
    if (!s.target.empty()) Fail("only a request's result can be named; " + word + " is no request");
    ParseStatement(s, word);
    return s;
  }

 private:
  // Being noreturn matters to the callers: in TakeOperand the operator case has no break and would
  // otherwise run on into the next one.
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
      for (const wire::FieldDescription& field : s.request->described->request)
        known = known || (field.type == wire::FieldType::kRegister && field.name == name);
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
    if (word == "env") {
      // What the run was told of a variable it read: its value, or that it was not set.
      const char* usage = "env wants the variable's name in quotes, and its value in quotes when it was set";
      s.kind = Statement::Kind::kEnv;
      s.text = TakeText(usage);
      if (s.text.empty() || s.text.find('=') != std::string::npos || s.text.find('\0') != std::string::npos)
        Fail("env wants a variable's name: not empty, without = or a NUL");
      s.number = AtEnd() ? 0 : 1;
      if (!AtEnd()) s.value = TakeText(usage);
      if (s.value.find('\0') != std::string::npos) Fail("env wants a value without a NUL");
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
  static const std::vector<RequestShape> kRequests = [] {
    std::vector<RequestShape> requests;
    for (const wire::RequestDescription& described : wire::kRequestDescriptions)
      requests.push_back({described.word, ParamsOf(described), FieldsOf(described), CallDescribed, &described});
    // Words of the script's own: a loop of reads and writes, and any body byte by byte.
    requests.push_back({"copy", {{P::kInt, "stream to read"}, {P::kInt, "stream to write"}}, {{"count", kI}}, Copy});
    requests.push_back({"request", {{P::kBytes, "body"}}, {{"data", kS}},
                        [](Client& c, const RequestShape&, const A& a) -> std::optional<Record> {
                          std::optional<corvanode::RawReply> reply = c.Request(LayOutBytes(a.values));
                          if (!reply) return std::nullopt;
                          return Record{{"data", std::string(reply->body.begin(), reply->body.end())},
                                        {"result", int64_t{reply->result}}};
                        }});
    return requests;
  }();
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
  std::map<std::string, int> env_lines;         // by the variable they name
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
    if (statement.kind == K::kEnv) {
      if (auto [earlier, first] = env_lines.emplace(statement.text, line); !first)
        throw ScriptError(line, "a second env line for " + Quote(statement.text) + " (the first is line " +
                                    std::to_string(earlier->second) + ")");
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
