// The interpreter of request scripts: each request line becomes one typed call, its
// reply a record of named fields that later lines read.
#include "tools/sim/run.h"

#include <cstdio>
#include <map>
#include <thread>

#include "corvanode/client.h"
#include "wire/tags.h"

namespace sim {

namespace {

using corvanode::Client;
using Record = std::map<std::string, Value, std::less<>>;

std::string Hex(const corvanode::Bytes& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", b);
    text += byte;
  }
  return text;
}

class Interpreter {
 public:
  Interpreter(corvanode::Cable& cable, const RunSettings& settings)
      : cable_(cable), client_(cable, corvanode::CreditMode::kPerReply, settings.reply_limit), settings_(settings),
        echo_(settings.echo) {}

  int Run(const std::vector<Statement>& statements) {
    for (const Statement& s : statements) {
      line_ = s.line;
      switch (Step(s)) {
        case Go::kOn: continue;
        case Go::kStopped: return 0;
        case Go::kFailed: cable_.HangUp(); return 1;
      }
    }
    if (!cable_.WaitClosed(settings_.linger)) {
      Log("the script has ended and the server still holds the link; hanging up");
      cable_.HangUp();
    }
    return 0;
  }

 private:
  enum class Go { kOn, kStopped, kFailed };

  void Log(const std::string& text) { *settings_.log << "corvanode-sim: line " << line_ << ": " << text << "\n"; }

  Go Step(const Statement& s) {
    switch (s.kind) {
      case Statement::Kind::kRequest: return DoRequest(s);
      case Statement::Kind::kExpect: return Expect(s);
      case Statement::Kind::kPrint: {
        std::string text;
        for (const Operand& operand : s.args) {
          const Value value = Resolve(operand);
          if (!text.empty()) text += ' ';
          text += std::holds_alternative<int64_t>(value) ? std::to_string(std::get<int64_t>(value))
                                                         : std::get<std::string>(value);
        }
        *settings_.out << text << std::endl;
        return Go::kOn;
      }
      case Statement::Kind::kEcho: echo_ = static_cast<int>(s.number); return Go::kOn;
      case Statement::Kind::kFlag:
        Inject(s);
        return (s.number ? cable_.RaiseErrorFlag() : cable_.ClearErrorFlag()) ? Go::kOn : LinkEnded();
      case Statement::Kind::kStall: Inject(s); client_.CapCredit(static_cast<uint32_t>(s.number)); return Go::kOn;
      case Statement::Kind::kHangUp:
        Log("hanging up");
        cable_.HangUp();
        return Go::kStopped;
      case Statement::Kind::kWait:
        std::this_thread::sleep_for(corvanode::Milliseconds(s.number));
        cable_.Pump(corvanode::Milliseconds(0));
        return cable_.closed() ? LinkEnded() : Go::kOn;
      case Statement::Kind::kRaw: {
        Inject(s);
        corvanode::Bytes bytes = Bytes(s.args);
        if (echo_ == 2) *settings_.out << "    >> " << Hex(bytes) << "\n";
        return cable_.SendData(bytes) ? Go::kOn : LinkEnded();
      }
    }
    return Go::kOn;
  }

  // After an injected failure the server ending the link is the outcome asked for.
  void Inject(const Statement& s) {
    if (injected_line_ == 0) injected_line_ = s.line;
  }

  Go LinkEnded() {
    if (injected_line_ != 0 && cable_.closed()) {
      Log("the server closed the link (after the failure injected at line " + std::to_string(injected_line_) + ")");
      return Go::kStopped;
    }
    Log(cable_.closed() ? "the server closed the link" : "no reply from the server");
    return Go::kFailed;
  }

  Value Resolve(const Operand& operand) const {
    if (!operand.is_reference) return operand.literal;
    const Record& record = results_.at(operand.name).second;
    const Field* field = FindField(*results_.at(operand.name).first, operand.field);
    return record.at(std::string(field->name));
  }
  int64_t Int(const Operand& operand) const { return std::get<int64_t>(Resolve(operand)); }
  std::string Str(const Operand& operand) const { return std::get<std::string>(Resolve(operand)); }

  corvanode::Bytes Bytes(const std::vector<Operand>& operands) const {
    corvanode::Bytes bytes;
    for (const Operand& operand : operands) {
      Value value = Resolve(operand);
      if (const int64_t* number = std::get_if<int64_t>(&value)) bytes.push_back(static_cast<uint8_t>(*number));
      else for (char c : std::get<std::string>(value)) bytes.push_back(static_cast<uint8_t>(c));
    }
    return bytes;
  }

  Go Expect(const Statement& s) {
    const Value left = s.compare == Compare::kNone ? Value(results_.at(s.left.name).second.at("result")) : Resolve(s.left);
    const Value right = s.compare == Compare::kNone ? Value(int64_t{wire::kResultSuccess}) : Resolve(s.right);
    bool holds = false;
    switch (s.compare) {
      case Compare::kNone:
      case Compare::kEqual: holds = left == right; break;
      case Compare::kNotEqual: holds = left != right; break;
      case Compare::kLess: holds = left < right; break;
      case Compare::kLessEqual: holds = left <= right; break;
      case Compare::kGreater: holds = left > right; break;
      case Compare::kGreaterEqual: holds = left >= right; break;
    }
    if (holds) return Go::kOn;
    if (s.compare == Compare::kNone) Log("expect failed: " + s.left.name + ".result is " + Quote(left) + ", not 0");
    else Log("expect failed: " + s.source.substr(s.source.find("expect") + 7) + " (" + Quote(left) + " against " + Quote(right) + ")");
    return Go::kFailed;
  }

  Go DoRequest(const Statement& s) {
    if (echo_) *settings_.out << "[" << s.line << "] " << s.source << "\n";
    std::optional<Record> record = Call(s);
    if (echo_ == 2) {
      *settings_.out << "    >> " << Hex(client_.request_frame()) << "\n";
      if (record) *settings_.out << "    << " << Hex(client_.reply_frame()) << "\n";
    }
    if (!record) return LinkEnded();
    if (echo_) {
      std::string text;
      for (const auto& [name, value] : *record) text += (text.empty() ? "" : " ") + name + "=" + Quote(value);
      *settings_.out << "    -> " << text << "\n";
    }
    *settings_.out << std::flush;
    if (!s.target.empty()) results_[s.target] = {s.request, std::move(*record)};
    return Go::kOn;
  }

  template <typename T>
  static std::optional<Record> Fields(const std::optional<T>& reply, Record fields = {}) {
    if (!reply) return std::nullopt;
    fields["result"] = int64_t{reply->result};
    return fields;
  }

  std::optional<Record> Call(const Statement& s) {
    const std::vector<Operand>& a = s.args;
    auto i16 = [&](size_t k) { return static_cast<int16_t>(Int(a[k])); };
    auto i32 = [&](size_t k) { return static_cast<int32_t>(Int(a[k])); };
    auto u16 = [&](size_t k) { return static_cast<uint16_t>(Int(a[k])); };
    auto u8 = [&](size_t k) { return static_cast<uint8_t>(Int(a[k])); };
    auto data = [](const auto& r) { return r ? Record{{"data", r->data}, {"count", int64_t(r->data.size())}} : Record{}; };
    auto count = [](const auto& r) { return r ? Record{{"count", int64_t{r->count}}} : Record{}; };
    auto just = [](const auto& r) { return Fields(r); };
    using R = RequestId;
    switch (s.request->id) {
      case R::kOpen: {
        auto r = client_.Open(Str(a[0]), u8(1), u8(2));
        return Fields(r, r ? Record{{"stream", int64_t{r->stream}}} : Record{});
      }
      case R::kClose: return just(client_.Close(i32(0)));
      case R::kRead: { auto r = client_.Read(i32(0), i16(1)); return Fields(r, data(r)); }
      case R::kGetBlock: { auto r = client_.GetBlock(i32(0), i16(1)); return Fields(r, data(r)); }
      case R::kWrite: { auto r = client_.Write(i32(0), Str(a[1])); return Fields(r, count(r)); }
      case R::kPutBlock: { auto r = client_.PutBlock(i32(0), Str(a[1])); return Fields(r, count(r)); }
      case R::kGets: { auto r = client_.Gets(i32(0), i16(1)); return Fields(r, r ? Record{{"line", r->data}} : Record{}); }
      case R::kPuts: return just(client_.Puts(i32(0), Str(a[1])));
      case R::kFlush: return just(client_.Flush(i32(0)));
      case R::kSeek: return just(client_.Seek(i32(0), i32(1), i32(2)));
      case R::kTell: { auto r = client_.Tell(i32(0)); return Fields(r, r ? Record{{"position", int64_t{r->position}}} : Record{}); }
      case R::kEof: return just(client_.Eof(i32(0)));
      case R::kError: {
        auto r = client_.Error(i32(0));
        return Fields(r, r ? Record{{"errno", int64_t{r->number}}, {"message", r->message}} : Record{});
      }
      case R::kRemove: return just(client_.Remove(Str(a[0])));
      case R::kRename: return just(client_.Rename(Str(a[0]), Str(a[1])));
      case R::kGetKey: { auto r = client_.GetKey(); return Fields(r, r ? Record{{"key", int64_t{r->key}}} : Record{}); }
      case R::kPollKey: { auto r = client_.PollKey(); return Fields(r, r ? Record{{"key", int64_t{r->key}}} : Record{}); }
      case R::kGetEnv: { auto r = client_.GetEnv(Str(a[0])); return Fields(r, r ? Record{{"value", r->data}} : Record{}); }
      case R::kTime: {
        auto r = client_.Time();
        return Fields(r, r ? Record{{"utc", int64_t{r->utc}}, {"local", int64_t{r->local}}} : Record{});
      }
      case R::kSystem: { auto r = client_.System(Str(a[0])); return Fields(r, r ? Record{{"status", int64_t{r->status}}} : Record{}); }
      case R::kExit: return just(client_.Exit(i32(0)));
      case R::kCommand: { auto r = client_.Command(u8(0)); return Fields(r, r ? Record{{"line", r->data}} : Record{}); }
      case R::kCore: { auto r = client_.Core(i32(0), i16(1)); return Fields(r, data(r)); }
      case R::kId: {
        auto r = client_.Id();
        return Fields(r, r ? Record{{"version", int64_t{r->version}}, {"host", int64_t{r->host}}, {"os", int64_t{r->os}},
                                    {"board", int64_t{r->board}}}
                           : Record{});
      }
      case R::kSendBlock: { auto r = client_.SendBlock(u16(0), u16(1), Str(a[2])); return Fields(r, count(r)); }
      case R::kReceiveBlock: { auto r = client_.ReceiveBlock(u16(0), u16(1), u16(2)); return Fields(r, data(r)); }
      case R::kCallInterrupt: return CallInterrupt(s);
      case R::kReadRegisters: {
        auto r = client_.ReadRegisters();
        return Fields(r, r ? Record{{"cs", int64_t{r->cs}}, {"ds", int64_t{r->ds}}, {"es", int64_t{r->es}}, {"ss", int64_t{r->ss}}}
                           : Record{});
      }
      case R::kPortWrite: return just(client_.PortWrite(u16(0), u8(1)));
      case R::kPortRead: { auto r = client_.PortRead(u16(0)); return Fields(r, r ? Record{{"value", int64_t{r->value}}} : Record{}); }
      case R::kRequest: {
        auto r = client_.Request(Bytes(a));
        return Fields(r, r ? Record{{"data", std::string(r->body.begin(), r->body.end())}} : Record{});
      }
    }
    return std::nullopt;
  }

  std::optional<Record> CallInterrupt(const Statement& s) {
    corvanode::Registers in;
    std::map<std::string, int32_t*, std::less<>> slots = {
        {"ax", &in.ax}, {"bx", &in.bx}, {"cx", &in.cx}, {"dx", &in.dx}, {"di", &in.di},
        {"si", &in.si}, {"cs", &in.cs}, {"ds", &in.ds}, {"es", &in.es}, {"ss", &in.ss}};
    for (const auto& [name, operand] : s.registers) *slots.at(name) = static_cast<int32_t>(Int(operand));
    auto r = client_.CallInterrupt(static_cast<uint16_t>(Int(s.args[0])), in);
    if (!r) return std::nullopt;
    const corvanode::Registers& out = r->registers;
    return Fields(r, Record{{"carry", int64_t{r->carry}}, {"ax", int64_t{out.ax}}, {"bx", int64_t{out.bx}},
                            {"cx", int64_t{out.cx}}, {"dx", int64_t{out.dx}}, {"di", int64_t{out.di}},
                            {"si", int64_t{out.si}}, {"cs", int64_t{out.cs}}, {"ds", int64_t{out.ds}},
                            {"es", int64_t{out.es}}, {"ss", int64_t{out.ss}}});
  }

  corvanode::Cable& cable_;
  Client client_;
  const RunSettings& settings_;
  int echo_;
  int line_ = 0;
  int injected_line_ = 0;
  std::map<std::string, std::pair<const RequestSpec*, Record>, std::less<>> results_;
};

}  // namespace

int RunScript(const std::vector<Statement>& statements, corvanode::Cable& cable, const RunSettings& settings) {
  return Interpreter(cable, settings).Run(statements);
}

}  // namespace sim
