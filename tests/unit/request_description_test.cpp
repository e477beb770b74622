// One description of every request (wire/requests.h), read by corvanode-sim's script
// language and the corvanode library, by the log's decoding and by the recorder. Each
// row of the table below is a script line with the log's words for the body the
// simulator sends, a reply with the log's words and the fields the script reads from
// it: a row of the description changed without the readers, a reader that keeps a
// word, an offset or a field of its own, or a request added with no line here, fails.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvanode/client.h"
#include "corvanode/corvanode.h"
#include "log/record.h"
#include "tools/sim/script.h"
#include "wire/decode.h"
#include "wire/fd.h"
#include "wire/requests.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// What the simulator sent for a script line, and what it read from the reply given.
struct Exchanged {
  Bytes body;                   // the request's body, as it went over the link
  std::optional<sim::Record> record;
  const sim::RequestShape* shape = nullptr;
};

// Makes a request through a client over a raw link whose far end has the reply
// waiting; the body of the request that went.
Bytes Sent(const Bytes& reply, const std::function<void(corvanode::Client&)>& call) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  wire::UniqueFd far(ends[1]);
  const Bytes reply_frame = {static_cast<uint8_t>(reply.size()), static_cast<uint8_t>(reply.size() >> 8)};
  EXPECT_EQ(::send(far.Get(), reply_frame.data(), 2, 0), 2);
  EXPECT_EQ(::send(far.Get(), reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  corvanode::Cable cable(wire::UniqueFd(ends[0]), corvanode::Wire::kRaw);
  corvanode::Client client(cable, corvanode::CreditMode::kPerReply, corvanode::Milliseconds(2000));
  call(client);
  uint8_t frame[wire::kMaxBodyLength + 2];
  const ssize_t got = ::recv(far.Get(), frame, sizeof frame, MSG_DONTWAIT);
  EXPECT_GE(got, 2);
  return got >= 2 ? Bytes(frame + 2, frame + got) : Bytes();
}

// Runs the script line's one request.
Exchanged Exchange(const std::string& line, const Bytes& reply) {
  const std::vector<sim::Statement> statements = sim::ParseScript("r = " + line + "\n");
  EXPECT_EQ(statements.size(), 1u);
  const sim::Statement& statement = statements.at(0);
  EXPECT_EQ(statement.kind, sim::Statement::Kind::kRequest);
  sim::Arguments arguments;
  for (const sim::Operand& operand : statement.args) arguments.values.push_back(operand.literal);
  for (const auto& [name, operand] : statement.registers)
    arguments.registers.emplace_back(name, std::get<int64_t>(operand.literal));
  Exchanged exchanged;
  exchanged.shape = statement.request;
  exchanged.body = Sent(reply, [&](corvanode::Client& client) {
    exchanged.record = statement.request->call(client, *statement.request, arguments);
  });
  return exchanged;
}

std::string RequestWords(const Bytes& body) {
  static wire::Line line;
  line.Clear();
  wire::DecodeRequest(line, body.data(), static_cast<int>(body.size()));
  return std::string(line.view());
}

std::string ReplyWords(const Bytes& body, const Bytes& reply) {
  static wire::Line line;
  line.Clear();
  wire::DecodeReply(line, wire::DescriptionOf(body.data(), static_cast<int>(body.size())), reply.data(),
                    static_cast<int>(reply.size()), nullptr);
  return std::string(line.view());
}

// The request as a recording writes it, which a replay gives the simulator again.
std::string RecordedLine(const Bytes& body) {
  static wire::Line line;
  line.Clear();
  if (!runlog::ScriptRequest(body.data(), static_cast<int>(body.size()), line)) return "(byte for byte)";
  return std::string(line.view());
}

// The script's fields of the reply, the main one first: "utc=2 local=1".
std::string ScriptFields(const Exchanged& exchanged) {
  std::string fields;
  for (const sim::Field& field : exchanged.shape->fields) {
    const auto value = exchanged.record->find(field.name);
    fields += (fields.empty() ? "" : " ") + std::string(field.name) + "=" +
              (value == exchanged.record->end() ? "(none)" : sim::Quote(value->second));
  }
  return fields;
}

Bytes Le32(Bytes bytes, int32_t value) {
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * k)));
  return bytes;
}

struct Row {
  const char* line;           // as a script and a recording write it
  const char* request_words;  // as the log writes the body the simulator sent
  Bytes reply;
  const char* reply_words;
  const char* fields;  // the script's fields of the reply, the main one first
};

const Bytes kOk = {0};
const Bytes kFailed = {129};

const Row kRows[] = {
    {"open \"in.txt\" text r+", "SP.OPEN(\"in.txt\", text, \"r+\")", {0, 7, 0, 0, 0}, "ok stream 7", "stream=7"},
    {"close 7", "SP.CLOSE(7)", kOk, "ok", ""},
    {"read 7 300", "SP.READ(7, 300)", {0, 2, 0, 'h', 'i'}, "ok 2 bytes \"hi\"", "data=\"hi\" count=2"},
    {"write 7 \"abc\"", "SP.WRITE(7, 3 bytes \"abc\")", {0, 3, 0}, "ok count 3", "count=3"},
    {"gets 0 80", "SP.GETS(0, 80)", {0, 2, 0, 'o', 'k'}, "ok line \"ok\"", "line=\"ok\""},
    {"puts 1 \"hello\"", "SP.PUTS(1, \"hello\")", kOk, "ok", ""},
    {"flush 2", "SP.FLUSH(2)", kFailed, "refused", ""},
    {"seek 7 -5 end", "SP.SEEK(7, -5, end)", kOk, "ok", ""},
    {"tell 7", "SP.TELL(7)", {0, 16, 0, 0, 0}, "ok position 16", "position=16"},
    {"eof 7", "SP.EOF(7)", kFailed, "not set", ""},
    {"error 7", "SP.ERROR(7)", {0, 2, 0, 0, 0, 4, 0, 'o', 'o', 'p', 's'}, "ok errno 2 message \"oops\"",
     "errno=2 message=\"oops\""},
    {"remove \"old.txt\"", "SP.REMOVE(\"old.txt\")", kOk, "ok", ""},
    {"rename \"a\" \"b\"", "SP.RENAME(\"a\", \"b\")", kOk, "ok", ""},
    {"getblock 7 1019", "SP.GETBLOCK(7, 1019)", {0, 0, 0}, "ok 0 bytes \"\"", "data=\"\" count=0"},
    {"putblock 7 \"xy\"", "SP.PUTBLOCK(7, 2 bytes \"xy\")", {0, 2, 0}, "ok count 2", "count=2"},
    {"getkey", "SP.GETKEY()", {0, 'k'}, "ok key 107 'k'", "key=107"},
    {"pollkey", "SP.POLLKEY()", kFailed, "no key", "key=0"},
    {"getenv \"HOME\"", "SP.GETENV(\"HOME\")", {0, 2, 0, '/', 'h'}, "ok value \"/h\"", "value=\"/h\""},
    {"time", "SP.TIME()", {0, 1, 0, 0, 0, 2, 0, 0, 0}, "ok local 1 utc 2", "utc=2 local=1"},
    {"system \"ls\"", "SP.SYSTEM(\"ls\")", {0, 3, 0, 0, 0}, "ok status 3", "status=3"},
    {"exit 7", "SP.EXIT(7)", kOk, "ok", ""},
    {"command whole", "SP.COMMAND(whole)", {0, 1, 0, 'x'}, "ok line \"x\"", "line=\"x\""},
    {"core 4 8", "SP.CORE(4, 8)", {0, 1, 0, 'c'}, "ok 1 bytes \"c\"", "data=\"c\" count=1"},
    {"id", "SP.ID()", {0, 1, 2, 3, 4}, "ok version 1 host 2 os 3 board 4", "version=1 host=2 os=3 board=4"},
    {"sendblock 47104 16 \"hi\"", "DOS.SENDBLOCK(b800:0010, 2, 2 bytes \"hi\")", {0, 2, 0}, "ok count 2", "count=2"},
    {"receiveblock 64 108 4", "DOS.RECEIVEBLOCK(0040:006c, 4)", {0, 2, 0, 1, 2}, "ok 2 bytes \"\\x01\\x02\"",
     "data=\"\\x01\\x02\" count=2"},
    {"callinterrupt 33 ax=19456 bx=1 cx=2 dx=3 di=4 si=5 cs=6 ds=7 es=8 ss=9",
     "DOS.CALLINTERRUPT(33, ax=0x4c00, bx=0x0001, cx=0x0002, dx=0x0003, di=0x0004, si=0x0005, cs=0x0006, "
     "ds=0x0007, es=0x0008, ss=0x0009)",
     Le32(Le32(Le32(Le32(Le32(Le32(Le32(Le32(Le32(Le32({0, 1}, 10), 11), 12), 13), 14), 15), 16), 17), 18), 19),
     "ok carry 1 ax 0x000a bx 0x000b cx 0x000c dx 0x000d di 0x000e si 0x000f cs 0x0010 ds 0x0011 es 0x0012 ss 0x0013",
     "carry=1 ax=10 bx=11 cx=12 dx=13 di=14 si=15 cs=16 ds=17 es=18 ss=19"},
    {"readregisters", "DOS.READREGISTERS()", Le32(Le32(Le32(Le32({0}, 1), 2), 3), 4),
     "ok cs 0x0001 ds 0x0002 es 0x0003 ss 0x0004", "cs=1 ds=2 es=3 ss=4"},
    {"portwrite 888 65", "DOS.PORTWRITE(888, 65)", kOk, "ok", ""},
    {"portread 889", "DOS.PORTREAD(889)", {0, 127}, "ok value 127", "value=127"},
};

TEST(RequestDescription, TheSimulatorTheLogAndTheRecorderReadEachRowAlike) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.line);
    const Exchanged exchanged = Exchange(row.line, row.reply);
    ASSERT_TRUE(exchanged.record.has_value());
    EXPECT_EQ(RequestWords(exchanged.body), row.request_words);
    EXPECT_EQ(RecordedLine(exchanged.body), row.line);
    EXPECT_EQ(ReplyWords(exchanged.body, row.reply), row.reply_words);
    EXPECT_EQ(ScriptFields(exchanged), row.fields);
    EXPECT_EQ(exchanged.record->at("result"), sim::Value(int64_t{row.reply[0]}));
  }
}

// The library's typed calls, each made as its row's line makes it, with the reply's
// fields as the row names them.
using corvanode::Client;
std::string N(const char* name, long long value) { return std::string(name) + "=" + std::to_string(value); }
std::string T(const char* name, const std::string& text) { return std::string(name) + "=" + sim::Quote(text); }

template <typename Reply, typename Show>
std::string Shown(const std::optional<Reply>& reply, Show show) {
  return reply ? show(*reply) : "(no reply)";
}
std::string None(const corvanode::Reply&) { return ""; }
std::string Stream(const corvanode::OpenReply& r) { return N("stream", r.stream); }
std::string Count(const corvanode::CountReply& r) { return N("count", r.count); }
std::string Data(const corvanode::DataReply& r) { return T("data", r.data) + " " + N("count", std::ssize(r.data)); }
std::string Line(const corvanode::DataReply& r) { return T("line", r.data); }
std::string Value(const corvanode::DataReply& r) { return T("value", r.data); }
std::string Key(const corvanode::KeyReply& r) { return N("key", r.key); }
std::string Position(const corvanode::TellReply& r) { return N("position", r.position); }
std::string Error(const corvanode::ErrorReply& r) { return N("errno", r.number) + " " + T("message", r.message); }
std::string Time(const corvanode::TimeReply& r) { return N("utc", r.utc) + " " + N("local", r.local); }
std::string Status(const corvanode::SystemReply& r) { return N("status", r.status); }
std::string Port(const corvanode::PortReply& r) { return N("value", r.value); }
std::string Identity(const corvanode::IdReply& r) {
  return N("version", r.version) + " " + N("host", r.host) + " " + N("os", r.os) + " " + N("board", r.board);
}
std::string Segments(const corvanode::SegmentReply& r) {
  return N("cs", r.cs) + " " + N("ds", r.ds) + " " + N("es", r.es) + " " + N("ss", r.ss);
}
std::string Interrupt(const corvanode::InterruptReply& r) {
  const corvanode::Registers& o = r.registers;
  return N("carry", r.carry) + " " + N("ax", o.ax) + " " + N("bx", o.bx) + " " + N("cx", o.cx) + " " + N("dx", o.dx) +
         " " + N("di", o.di) + " " + N("si", o.si) + " " + N("cs", o.cs) + " " + N("ds", o.ds) + " " + N("es", o.es) +
         " " + N("ss", o.ss);
}

const std::map<std::string, std::function<std::string(Client&)>> kTypedCalls = {
    {"open", [](Client& c) { return Shown(c.Open("in.txt", wire::kText, wire::kReadUpdate), Stream); }},
    {"close", [](Client& c) { return Shown(c.Close(7), None); }},
    {"read", [](Client& c) { return Shown(c.Read(7, 300), Data); }},
    {"write", [](Client& c) { return Shown(c.Write(7, "abc"), Count); }},
    {"gets", [](Client& c) { return Shown(c.Gets(0, 80), Line); }},
    {"puts", [](Client& c) { return Shown(c.Puts(1, "hello"), None); }},
    {"flush", [](Client& c) { return Shown(c.Flush(2), None); }},
    {"seek", [](Client& c) { return Shown(c.Seek(7, -5, wire::kFromEnd), None); }},
    {"tell", [](Client& c) { return Shown(c.Tell(7), Position); }},
    {"eof", [](Client& c) { return Shown(c.Eof(7), None); }},
    {"error", [](Client& c) { return Shown(c.Error(7), Error); }},
    {"remove", [](Client& c) { return Shown(c.Remove("old.txt"), None); }},
    {"rename", [](Client& c) { return Shown(c.Rename("a", "b"), None); }},
    {"getblock", [](Client& c) { return Shown(c.GetBlock(7, 1019), Data); }},
    {"putblock", [](Client& c) { return Shown(c.PutBlock(7, "xy"), Count); }},
    {"getkey", [](Client& c) { return Shown(c.GetKey(), Key); }},
    {"pollkey", [](Client& c) { return Shown(c.PollKey(), Key); }},
    {"getenv", [](Client& c) { return Shown(c.GetEnv("HOME"), Value); }},
    {"time", [](Client& c) { return Shown(c.Time(), Time); }},
    {"system", [](Client& c) { return Shown(c.System("ls"), Status); }},
    {"exit", [](Client& c) { return Shown(c.Exit(7), None); }},
    {"command", [](Client& c) { return Shown(c.Command(1), Line); }},
    {"core", [](Client& c) { return Shown(c.Core(4, 8), Data); }},
    {"id", [](Client& c) { return Shown(c.Id(), Identity); }},
    {"sendblock", [](Client& c) { return Shown(c.SendBlock(0xB800, 16, "hi"), Count); }},
    {"receiveblock", [](Client& c) { return Shown(c.ReceiveBlock(64, 108, 4), Data); }},
    {"callinterrupt",
     [](Client& c) { return Shown(c.CallInterrupt(33, {19456, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Interrupt); }},
    {"readregisters", [](Client& c) { return Shown(c.ReadRegisters(), Segments); }},
    {"portwrite", [](Client& c) { return Shown(c.PortWrite(888, 65), None); }},
    {"portread", [](Client& c) { return Shown(c.PortRead(889), Port); }},
};

TEST(RequestDescription, TheLibrarysTypedCallsSendAndReadWhatTheSimulatorDoes) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.line);
    const std::string word = std::string(row.line).substr(0, std::string(row.line).find(' '));
    auto typed = kTypedCalls.find(word);
    ASSERT_NE(typed, kTypedCalls.end()) << "no typed call for " << word;
    std::string fields;
    const Bytes body = Sent(row.reply, [&](Client& client) { fields = typed->second(client); });
    EXPECT_EQ(body, Exchange(row.line, row.reply).body);
    EXPECT_EQ(fields, row.fields);
  }
}

TEST(RequestDescription, EveryRequestHasItsLineAndEveryWordItsRequest) {
  std::set<std::string> lined;
  for (const Row& row : kRows) lined.insert(std::string(row.line).substr(0, std::string(row.line).find(' ')));
  for (const wire::RequestDescription& described : wire::kRequestDescriptions) {
    EXPECT_TRUE(lined.contains(described.word)) << described.name << " has no line in this table";
  }
  // Besides the described requests the script has copy and request alone.
  std::set<std::string> own;
  for (const sim::RequestShape& shape : sim::Requests())
    if (shape.described == nullptr) own.insert(std::string(shape.word));
  EXPECT_EQ(own, (std::set<std::string>{"copy", "request"}));
}

// A choice's every word: the simulator takes it, the log shows it and the recorder
// gives it back, in the place of the request where the table puts it.
TEST(RequestDescription, EveryChoiceWordGoesThroughTheSimulatorTheLogAndTheRecorder) {
  struct Place {
    std::string line;     // WORD where the word goes
    std::string request;  // the log's words, WORD where the word goes
  };
  auto check = [](const Place& place, const std::string& word, const std::string& shown) {
    auto with = [](std::string text, const std::string& word) { return text.replace(text.find("WORD"), 4, word); };
    SCOPED_TRACE(with(place.line, word));
    const Exchanged exchanged = Exchange(with(place.line, word), kOk);
    EXPECT_EQ(RequestWords(exchanged.body), with(place.request, shown));
    EXPECT_EQ(RecordedLine(exchanged.body), with(place.line, word));
  };
  for (const wire::OpenTypeWord& type : wire::kFileTypes)
    check({"open \"f\" WORD w", "SP.OPEN(\"f\", WORD, \"w\")"}, type.word, type.word);
  for (const wire::OpenModeWord& mode : wire::kOpenModes)
    check({"open \"f\" binary WORD", "SP.OPEN(\"f\", binary, WORD)"}, mode.word, "\"" + std::string(mode.word) + "\"");
  for (const wire::Choice& origin : wire::kOrigins)
    check({"seek 3 9 WORD", "SP.SEEK(3, 9, WORD)"}, origin.word, origin.word);
  for (const wire::Choice& selector : wire::kSelectors)
    check({"command WORD", "SP.COMMAND(WORD)"}, selector.word, selector.word);
  // A value with no word goes as its number, and comes back as one.
  check({"open \"f\" WORD 9", "SP.OPEN(\"f\", WORD, 9)"}, "7", "7");
}

// docs/script.md's table of requests is kept by hand: each word there with its request
// and its fields as the simulator has them.
TEST(RequestDescription, TheScriptDocumentListsEveryRequestWithItsFields) {
  std::ifstream document(fs::path(__FILE__).parent_path() / ".." / ".." / "docs" / "script.md");
  ASSERT_TRUE(document.good());
  std::map<std::string, std::string> rows;  // the line's word: the whole row, of the section "Requests"
  bool in_section = false;
  for (std::string line; std::getline(document, line);) {
    if (line.starts_with("## ")) in_section = line == "## Requests";
    if (in_section && line.starts_with("| `")) rows[line.substr(3, line.find_first_of(" `", 3) - 3)] = line;
  }
  for (const sim::RequestShape& shape : sim::Requests()) {
    SCOPED_TRACE(shape.word);
    auto row = rows.find(std::string(shape.word));
    ASSERT_NE(row, rows.end()) << "docs/script.md has no row for " << shape.word;
    std::vector<std::string> columns;
    // Cells end at a '|' that is not written "\\|".
    std::string cell;
    for (size_t k = 0; k < row->second.size(); ++k) {
      if (row->second[k] == '\\' && k + 1 < row->second.size() && row->second[k + 1] == '|') {
        cell += row->second[++k];
      } else if (row->second[k] == '|') {
        columns.push_back(cell);
        cell.clear();
      } else {
        cell += row->second[k];
      }
    }
    ASSERT_GE(columns.size(), 4u);
    if (shape.described != nullptr) {
      EXPECT_THAT(columns[2], ::testing::StartsWith(std::string(" ") + shape.described->name));
    }
    // The fields are the words in backquotes of the last column.
    std::string documented, fields;
    const std::string& listed = columns[3];
    for (size_t open = listed.find('`'); open != std::string::npos;) {
      const size_t close = listed.find('`', open + 1);
      if (close == std::string::npos) break;
      documented += (documented.empty() ? "" : " ") + listed.substr(open + 1, close - open - 1);
      open = listed.find('`', close + 1);
    }
    for (const sim::Field& field : shape.fields) fields += (fields.empty() ? "" : " ") + std::string(field.name);
    for (const sim::Param& param : shape.params) {
      for (const sim::Choice& choice : param.choices)
        EXPECT_THAT(row->second, ::testing::HasSubstr("`" + std::string(choice.word) + "`")) << param.what;
    }
    // callinterrupt's registers are written ax ... ss.
    if (shape.word == "callinterrupt") fields = "carry ax ss";
    EXPECT_EQ(documented, fields);
  }
}

}  // namespace
