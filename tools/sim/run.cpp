// The interpreter of request scripts: each request line becomes one typed call, its
// reply a record of named fields that later lines read.
#include "tools/sim/run.h"

#include <cstdio>
#include <map>
#include <thread>

#include "corvanode/client.h"
#include "wire/decode.h"
#include "wire/tags.h"

namespace sim {

namespace {

// A text as it is when a terminal shows it plainly, else quoted with escapes.
std::string Printable(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F) return Quote(text);
  return text;
}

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
        echo_(settings.echo) {
    client_.OnSlowReply(corvanode::Milliseconds(1000), [this](corvanode::Milliseconds limit) {
      Log("waiting up to " + std::to_string(limit.count() / 1000) + " s for torvane's reply");
    });
  }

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
                                                         : Printable(std::get<std::string>(value));
        }
        *settings_.out << text << std::endl;
        return Go::kOn;
      }
      case Statement::Kind::kEcho: echo_ = static_cast<int>(s.number); return Go::kOn;
      case Statement::Kind::kFlag:
        Inject(s);
        if (cable_.raw()) return Go::kOn;  // a raw link carries no error flag
        return (s.number ? cable_.RaiseErrorFlag() : cable_.ClearErrorFlag()) ? Go::kOn : LinkEnded();
      case Statement::Kind::kStall: Inject(s); client_.CapCredit(static_cast<uint32_t>(s.number)); return Go::kOn;
      case Statement::Kind::kBoot: return Go::kOn;  // taken before the script runs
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
        corvanode::Bytes bytes = LayOutBytes(Values(s.args));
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

  // reply_awaited: a request's reply did not come, rather than a send that failed.
  Go LinkEnded(bool reply_awaited = false) {
    if (injected_line_ != 0 && cable_.closed()) {
      Log("the server closed the link (after the failure injected at line " + std::to_string(injected_line_) + ")");
      return Go::kStopped;
    }
    if (cable_.closed()) Log("the server closed the link");
    else if (!reply_awaited) Log("no reply from the server");
    else Log("no reply from the server within " + std::to_string(settings_.reply_limit.count() / 1000) + " s (" +
             (cable_.inbox().empty() ? std::string("nothing of it came") : std::to_string(cable_.inbox().size()) + " bytes of it came") + ")");
    return Go::kFailed;
  }

  Value Resolve(const Operand& operand) const {
    if (!operand.is_reference) return operand.literal;
    const Record& record = results_.at(operand.name).second;
    const Field* field = FindField(*results_.at(operand.name).first, operand.field);
    return record.at(std::string(field->name));
  }
  int64_t Int(const Operand& operand) const { return std::get<int64_t>(Resolve(operand)); }
  std::vector<Value> Values(const std::vector<Operand>& operands) const {
    std::vector<Value> values;
    for (const Operand& operand : operands) values.push_back(Resolve(operand));
    return values;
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
    const bool first = !requested_;
    requested_ = true;
    if (!record) {
      const Go go = LinkEnded(true);
      // Only bytes that came and made no reply can be the rest of a boot file.
      const bool bytes_came = boot_leftover_ || cable_.data_messages() != data_messages_at_start_;
      if (first && settings_.after_boot && bytes_came)
        Log("if the boot file is longer than its boot code, its rest came where this reply should be");
      return go;
    }
    if (echo_) *settings_.out << "    -> " << InWords(client_.request_frame(), client_.reply_frame()) << "\n";
    *settings_.out << std::flush;
    if (!s.target.empty()) results_[s.target] = {s.request, std::move(*record)};
    return Go::kOn;
  }

  // The request and its reply in the words the server's log uses.
  static std::string InWords(const corvanode::Bytes& request_frame, const corvanode::Bytes& reply_frame) {
    static wire::Line line;
    line.Clear();
    auto body = [](const corvanode::Bytes& frame) { return frame.size() > 2 ? frame.data() + 2 : nullptr; };
    auto length = [](const corvanode::Bytes& frame) { return frame.size() > 2 ? static_cast<int>(frame.size()) - 2 : 0; };
    wire::DecodeRequest(line, body(request_frame), length(request_frame));
    line.Append(" = ");
    wire::DecodeReply(line, wire::DescriptionOf(body(request_frame), length(request_frame)), body(reply_frame),
                      length(reply_frame), nullptr);
    return std::string(line.view());
  }

  std::optional<Record> Call(const Statement& s) {
    Arguments arguments{Values(s.args), {}};
    for (const auto& [name, operand] : s.registers) arguments.registers.emplace_back(name, Int(operand));
    return s.request->call(client_, arguments);
  }

  corvanode::Cable& cable_;
  corvanode::Client client_;
  const RunSettings& settings_;
  int echo_;
  int line_ = 0;
  int injected_line_ = 0;
  bool requested_ = false;
  const bool boot_leftover_ = !cable_.inbox().empty();
  const size_t data_messages_at_start_ = cable_.data_messages();
  std::map<std::string, std::pair<const RequestShape*, Record>, std::less<>> results_;
};

}  // namespace

int RunScript(const std::vector<Statement>& statements, corvanode::Cable& cable, const RunSettings& settings) {
  return Interpreter(cable, settings).Run(statements);
}

}  // namespace sim
