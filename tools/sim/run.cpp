// The interpreter of request scripts: each request line becomes one typed call, its
// reply a record of named fields that later lines read.
#include "tools/sim/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "corvanode/client.h"
#include "tools/sim/words.h"
#include "wire/decode.h"
#include "wire/tags.h"

namespace sim {

namespace {

constexpr corvanode::Milliseconds kClosingLimit{5000};
// How long a request that torvane was in when a signal, a hang-up or the error flag
// ended the run is given to show that it gets no reply now either; with no credit for
// its reply, only for torvane to take it, well within its one second for the reply.
constexpr corvanode::Milliseconds kInHandLimit{1000};
constexpr corvanode::Milliseconds kStalledInHandLimit{300};
constexpr corvanode::Milliseconds kWaitSlice{50};  // how soon a wait sees the server end

// A text as it is when a terminal shows it plainly, else quoted with escapes.
std::string Printable(const std::string& text) {
  // The loop variable is unsigned, so bytes from 0x80 up meet the last test instead of turning
  // negative. Newline and tab pass as they are, but a carriage return or an escape byte gets the
  // whole text quoted.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F) return Quote(text);
  return text;
}

std::string Hex(const corvanode::Bytes& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    // A separator and two digits take three characters, which with the closing zero just fill the
    // buffer. The bytes 0x0a and 0xff come out as "0a ff".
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
    for (size_t k = 0; k < statements.size(); ++k) {
      const Statement& s = statements[k];
      line_ = s.line;
      last_request_ = recording() && InHand(statements, k);
      ended_by_next_ = last_request_ && statements[k + 1].kind != Statement::Kind::kEnd;
      if (Stopped()) {
        cable_.HangUp();
        return 1;
      }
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

  bool recording() const { return !settings_.recording.empty(); }

  // A recording's request that no request, expect or raw bytes follow before its end got
  // no reply: torvane ended in it, at the end or at what comes between (a signal, a
  // hang-up, the error flag).
  static bool InHand(const std::vector<Statement>& statements, size_t k) {
    if (statements[k].kind != Statement::Kind::kRequest) return false;
    for (size_t next = k + 1; next < statements.size(); ++next) {
      switch (statements[next].kind) {
        case Statement::Kind::kEnd: return true;
        case Statement::Kind::kRequest:
        case Statement::Kind::kExpect:
        case Statement::Kind::kRaw: return false;
        default: break;
      }
    }
    return false;
  }
  // Before a line number: a recording's file name, or "line".
  std::string Where() const { return (recording() ? settings_.recording + ":" : "line ") + std::to_string(line_); }
  void Log(const std::string& text) { *settings_.log << "corvanode-sim: " << Where() << ": " << text << "\n"; }
  Go Fail(const std::string& text) {
    Log(text);
    if (settings_.failure != nullptr && settings_.failure->empty()) *settings_.failure = Where() + ": " + text;
    return Go::kFailed;
  }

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
      case Statement::Kind::kStall:
        Inject(s);
        client_.CapCredit(static_cast<uint32_t>(s.number));
        stalled_ = s.number == 0;
        return Go::kOn;
      case Statement::Kind::kBoot:  // these are taken before the script runs
      case Statement::Kind::kPeeked:
      case Statement::Kind::kTorvane:
      case Statement::Kind::kLink:
      case Statement::Kind::kConfined:
      case Statement::Kind::kCommands:
      case Statement::Kind::kFound:
      case Statement::Kind::kEnv: return Go::kOn;
      case Statement::Kind::kInput:
        input_before_ = true;
        input_ = s.text;
        if (settings_.input && !settings_.input(s.text)) Log("cannot write torvane's standard input");
        return Go::kOn;
      case Statement::Kind::kSignal: return SendSignal(s);
      case Statement::Kind::kEnd:
        if (cable_.WaitClosed(settings_.reply_limit)) return Go::kStopped;
        return Fail("torvane still holds the link where the recording ends (status " + std::to_string(s.number) +
                    ", " + OneLine(s.text) + ")");
      case Statement::Kind::kHangUp:
        Log("hanging up");
        cable_.HangUp();
        return Go::kStopped;
      case Statement::Kind::kWait: return Wait(corvanode::Milliseconds(s.number));
      case Statement::Kind::kRaw: {
        Inject(s);
        corvanode::Bytes bytes = LayOutBytes(Values(s.args));
        if (echo_ == 2) *settings_.out << "    >> " << Hex(bytes) << "\n";
        return cable_.SendData(bytes) ? Go::kOn : LinkEnded();
      }
    }
    return Go::kOn;
  }

  // A wait in slices: the server that ends in it, or a stop, ends it there.
  Go Wait(corvanode::Milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    for (;;) {
      cable_.Pump(corvanode::Milliseconds(0));
      if (cable_.closed()) return LinkEnded();
      if (Stopped()) return Go::kFailed;
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Go::kOn;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kWaitSlice));
    }
  }
  bool Stopped() const { return settings_.stopped && settings_.stopped(); }

  Go SendSignal(const Statement& s) {
    const std::string name = std::string("SIG") + sigabbrev_np(static_cast<int>(s.number));
    if (settings_.signal) {
      if (!settings_.signal(static_cast<int>(s.number))) Log("torvane has ended before its " + name);
      return Go::kOn;
    }
    if (!said_signal_) Log("plain play cannot send torvane " + name + ": send it by hand, or replay with --replay");
    said_signal_ = true;
    return Go::kOn;
  }

  // Whether the request reads torvane's standard input.
  bool ReadsInput(const Statement& s) const {
    const wire::Input input = InputOf(s);
    if (input == wire::Input::kKey) return true;
    return (input == wire::Input::kBytes || input == wire::Input::kLine) && Int(s.args[0]) == corvanode::kStdin;
  }

  // What the request takes from torvane's standard input; copy reads as a read does.
  static wire::Input InputOf(const Statement& s) {
    if (s.request->described != nullptr) return s.request->described->input;
    return s.request->word == "copy" ? wire::Input::kBytes : wire::Input::kNone;
  }

  // Whether the input written for this read of stream 0 is all it got: a read shorter
  // than its count, or a line without its line end shorter than its limit, stopped at
  // the end of the input.
  bool InputEndsAfter(const Statement& s) const {
    const int64_t asked = s.args.size() > 1 ? Int(s.args[1]) : 0;
    const auto took = static_cast<int64_t>(input_.size());
    if (InputOf(s) == wire::Input::kLine) return !input_.ends_with('\n') && took < asked - 1;
    return InputOf(s) != wire::Input::kKey && took < asked;
  }

  // After an injected failure the server ending the link is the outcome asked for.
  void Inject(const Statement& s) {
    // Keeps the first injection only. Zero can mean "none yet" because ParseScript numbers lines
    // from 1.
    if (injected_line_ == 0) injected_line_ = s.line;
  }

  // reply_awaited: a request's reply did not come, rather than a send that failed.
  Go LinkEnded(bool reply_awaited = false) {
    if (injected_line_ != 0 && cable_.closed()) {
      Log("the server closed the link (after the failure injected at line " + std::to_string(injected_line_) + ")");
      return Go::kStopped;
    }
    if (cable_.closed()) return Fail("the server closed the link");
    if (!reply_awaited) return Fail("no reply from the server");
    return Fail("no reply from the server within " + std::to_string(settings_.reply_limit.count() / 1000) + " s (" +
                (cable_.inbox().empty() ? std::string("nothing of it came")
                                        : std::to_string(cable_.inbox().size()) + " bytes of it came") +
                ")");
  }

  Value Resolve(const Operand& operand) const {
    if (!operand.is_reference) return operand.literal;
    const Record& record = results_.at(operand.name).record;
    const Field* field = FindField(*results_.at(operand.name).request, operand.field);
    return record.at(std::string(field->name));
  }
  int64_t Int(const Operand& operand) const { return std::get<int64_t>(Resolve(operand)); }
  std::vector<Value> Values(const std::vector<Operand>& operands) const {
    std::vector<Value> values;
    for (const Operand& operand : operands) values.push_back(Resolve(operand));
    return values;
  }

  Go Expect(const Statement& s) {
    const Value left = s.compare == Compare::kNone ? Value(results_.at(s.left.name).record.at("result")) : Resolve(s.left);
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
    // A recording's expect is of a field and the value it had.
    if (recording() && s.compare == Compare::kEqual && s.left.is_reference && !s.right.is_reference)
      return Fail(Difference(s.left, left, right));
    if (s.compare == Compare::kNone) return Fail("expect failed: " + s.left.name + ".result is " + Quote(left) + ", not 0");
    return Fail("expect failed: " + OneLine(s.source.substr(s.source.find("expect") + 7)) + " (" + Quote(left) +
                " against " + Quote(right) + ")");
  }

  // The request in the log's words, the field, and its recorded value and its value now;
  // for a result, the reply now as the log has it (a refusal with the host's reason).
  std::string Difference(const Operand& operand, const Value& now, const Value& recorded) const {
    const Result& result = results_.at(operand.name);
    const std::string field(FindField(*result.request, operand.field)->name);
    const std::string& request = result.request_words;
    if (std::holds_alternative<std::string>(now))
      return request + ": " + TextDifference(field, std::get<std::string>(recorded), std::get<std::string>(now));
    std::string words = request + ": " + field + " recorded " + Quote(recorded) + ", now " + Quote(now);
    if (result.request->word == "system" && !settings_.commands_note.empty()) words += " (" + settings_.commands_note + ")";
    if (field != "result") return words;
    std::string reply;
    if (!settings_.torvane_log.empty()) reply = LoggedReply(settings_.torvane_log, request);
    if (reply.empty()) reply = ReplyWords(result.request_frame, result.reply_frame);
    return words + ": " + reply;
  }

  Go DoRequest(const Statement& s) {
    if (echo_) *settings_.out << "[" << s.line << "] " << s.source << "\n";
    // A request that read torvane's standard input and took nothing there met its end;
    // one that took less than it asked for met it after what it took. One that torvane
    // was still waiting in when the run ended found neither.
    if (settings_.end_input && ReadsInput(s) && !last_request_ && (!input_before_ || InputEndsAfter(s)))
      settings_.end_input();
    input_before_ = false;
    if (ended_by_next_) client_.SetReplyLimit(stalled_ ? kStalledInHandLimit : kInHandLimit);
    std::optional<Record> record = Call(s);
    if (ended_by_next_) client_.SetReplyLimit(settings_.reply_limit);
    if (echo_ == 2) {
      *settings_.out << "    >> " << Hex(client_.request_frame()) << "\n";
      if (record) *settings_.out << "    << " << Hex(client_.reply_frame()) << "\n";
    }
    const bool first = !requested_;
    requested_ = true;
    // A reply that cannot be one (a length word past a body's) may come just before
    // torvane ends: its closing the link is what tells the ends apart.
    if (!record && ended_by_next_) return Go::kOn;  // what ended it comes next
    if (!record && recording()) cable_.WaitClosed(kClosingLimit);
    if (!record && last_request_ && cable_.closed()) return Go::kStopped;  // as recorded
    if (!record && recording() && injected_line_ == 0) {
      return Fail(RequestWords(client_.request_frame(), streams_.get()) + ": recorded a reply, now none (" +
                  (cable_.closed() ? "torvane closed the link)" : "none came)"));
    }
    if (record && last_request_) {
      return Fail(RequestWords(client_.request_frame(), streams_.get()) + ": recorded no reply, now " +
                  ReplyWords(client_.request_frame(), client_.reply_frame()));
    }
    if (!record) {
      const Go go = LinkEnded(true);
      // Only bytes that came and made no reply can be the rest of a boot file.
      const bool bytes_came = boot_leftover_ || cable_.data_messages() != data_messages_at_start_;
      if (first && settings_.after_boot && bytes_came)
        Log("if the boot file is longer than its boot code, its rest came where this reply should be");
      return go;
    }
    std::string request_words = RequestWords(client_.request_frame(), streams_.get());
    LearnStreams(client_.request_frame(), client_.reply_frame());
    if (echo_) *settings_.out << "    -> " << request_words << " = "
                              << ReplyWords(client_.request_frame(), client_.reply_frame(), streams_.get()) << "\n";
    *settings_.out << std::flush;
    if (!s.target.empty()) {
      results_[s.target] = {s.request, std::move(*record), client_.request_frame(), client_.reply_frame(),
                            std::move(request_words)};
    }
    return Go::kOn;
  }

  static const uint8_t* BodyOf(const corvanode::Bytes& frame) { return frame.size() > 2 ? frame.data() + 2 : nullptr; }
  static int LengthOf(const corvanode::Bytes& frame) { return frame.size() > 2 ? static_cast<int>(frame.size()) - 2 : 0; }

  // The streams' names as the server's log learns them, from the same requests and replies.
  void LearnStreams(const corvanode::Bytes& request_frame, const corvanode::Bytes& reply_frame) {
    streams_->Learn(BodyOf(request_frame), LengthOf(request_frame), BodyOf(reply_frame), LengthOf(reply_frame));
  }

  std::optional<Record> Call(const Statement& s) {
    Arguments arguments{Values(s.args), {}};
    for (const auto& [name, operand] : s.registers) arguments.registers.emplace_back(name, Int(operand));
    return s.request->call(client_, *s.request, arguments);
  }

  corvanode::Cable& cable_;
  corvanode::Client client_;
  const RunSettings& settings_;
  int echo_;
  int line_ = 0;
  int injected_line_ = 0;
  bool requested_ = false;
  bool last_request_ = false;
  bool ended_by_next_ = false;  // and a signal, a hang-up or the flag ended it
  bool stalled_ = false;        // no more credit for replies
  bool input_before_ = false;  // an input line came since the last request
  std::string input_;          // what the last one gave
  bool said_signal_ = false;
  // Streams by the names they were opened under; large, so not on the stack.
  std::unique_ptr<wire::StreamNames> streams_ = std::make_unique<wire::StreamNames>();
  const bool boot_leftover_ = !cable_.inbox().empty();
  const size_t data_messages_at_start_ = cable_.data_messages();
  struct Result {
    const RequestShape* request;
    Record record;
    corvanode::Bytes request_frame, reply_frame;
    std::string request_words;  // as the log wrote the request, its streams named as they were then
  };
  std::map<std::string, Result, std::less<>> results_;
};

}  // namespace

int RunScript(const std::vector<Statement>& statements, corvanode::Cable& cable, const RunSettings& settings) {
  return Interpreter(cable, settings).Run(statements);
}

}  // namespace sim
