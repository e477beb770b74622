// The simulator's script language: what a good script parses into, and the line and
// message a bad one is refused with.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/sim/script.h"

namespace {

using sim::Statement;
using ::testing::HasSubstr;

// Feeds whole scripts to the simulator's parser and checks what comes back. ParseScript gives the
// list of statements, ReadScript also says whether the text is a recording and after which line it
// was cut, and a bad line throws ScriptError with its number and message. Number and Text take an
// operand's literal through std::get, which throws when the other kind is held, so an operand of
// the wrong type fails its test instead of passing as a stray value.
int64_t Number(const sim::Operand& operand) { return std::get<int64_t>(operand.literal); }
std::string Text(const sim::Operand& operand) { return std::get<std::string>(operand.literal); }

TEST(Script, ParsesRequestsNamesAndStatements) {
  const std::vector<Statement> s = sim::ParseScript(
      "# a comment line\n"
      "f = open \"a\\x00b\\n\" text a+   # trailing comment\n"
      "\n"
      "seek f 0x10 end\n"
      "g = gets f.stream 80\n"
      "expect g.line != \"x\"\n"
      "expect f\n"
      "c = command\n"
      "r = callinterrupt 0x21 ax=0x4c00 ds=-1\n"
      "raw 5 0 \"ab\"\n"
      "stall\n"
      "echo bytes\n");
  // An assertion and not an expectation, because the indexing below would run past the end of a
  // shorter vector.
  ASSERT_EQ(s.size(), 10u);

  EXPECT_EQ(s[0].kind, Statement::Kind::kRequest);
  EXPECT_EQ(s[0].line, 2);
  EXPECT_EQ(s[0].target, "f");
  // The source is the line as written, trailing comment included, without its line end.
  EXPECT_EQ(s[0].source, "f = open \"a\\x00b\\n\" text a+   # trailing comment");
  // The script's \x takes exactly two hex digits, so \x00b is a NUL and then the letter b. The
  // expected string needs its explicit length of 4, or it would end at that NUL.
  EXPECT_EQ(Text(s[0].args[0]), std::string("a\0b\n", 4));
  // Words for an argument are turned into numbers while parsing, so the operand holds an integer
  // just as if a number had been written.
  EXPECT_EQ(Number(s[0].args[1]), 2);  // text
  EXPECT_EQ(Number(s[0].args[2]), 6);  // a+

  EXPECT_EQ(Number(s[1].args[1]), 16);
  EXPECT_EQ(Number(s[1].args[2]), 3);  // end
  // An argument can point at an earlier result instead of holding a literal. The bare name f
  // leaves field empty, while f.stream in the next statement fills it.
  EXPECT_TRUE(s[1].args[0].is_reference);
  EXPECT_EQ(s[1].args[0].name, "f");
  EXPECT_EQ(s[1].args[0].field, "");

  EXPECT_EQ(s[2].args[0].field, "stream");
  EXPECT_EQ(s[3].kind, Statement::Kind::kExpect);
  EXPECT_EQ(s[3].compare, sim::Compare::kNotEqual);
  // The left side has the type of the field it names, here the text in g.line, which lets a
  // comparison with the wrong type be refused at parse time.
  EXPECT_EQ(s[3].left.type, sim::Type::kString);
  // An expect with a name alone has no operator and no right side to read.
  EXPECT_EQ(s[4].compare, sim::Compare::kNone);

  EXPECT_EQ(Number(s[5].args[0]), 0);  // a left-out selector: the doctored line
  // Registers keep the order in which they were written, and -1 stays -1 rather than being wrapped
  // to 16 bits.
  ASSERT_EQ(s[6].registers.size(), 2u);
  EXPECT_EQ(s[6].registers[0].first, "ax");
  EXPECT_EQ(Number(s[6].registers[0].second), 0x4c00);
  EXPECT_EQ(Number(s[6].registers[1].second), -1);

  EXPECT_EQ(s[7].kind, Statement::Kind::kRaw);
  EXPECT_EQ(s[7].args.size(), 3u);
  EXPECT_EQ(s[8].kind, Statement::Kind::kStall);
  // A stall without a count is stored as 0.
  EXPECT_EQ(s[8].number, 0);
  EXPECT_EQ(s[9].number, 2);
}

TEST(Script, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* script;
    int line;
    const char* message;
  } cases[] = {
      {"id\nfrobnicate 1\n", 2, "unknown request or statement frobnicate"},
      {"close h\n", 1, "no result named h before this line"},
      {"i = id\nprint i.colour\n", 2, "id gives no field colour"},
      {"read 1 \"ten\"\n", 1, "count must be a number"},
      {"write 1\n", 1, "missing data"},
      {"open \"f\" text q\n", 1, "mode is one of r, w, a, r+, w+, a+ or a number, not q"},
      {"puts 1 \"no end\n", 1, "text without its closing quote"},
      {"puts 1 \"\\q\"\n", 1, "unknown escape \\q"},
      {"read 1 12x\n", 1, "bad number 12x"},
      {"raw 256\n", 1, "a byte is 0 to 255, not 256"},
      {"t = time\nexpect t.utc == \"now\"\n", 2, "compares a number with a text"},
      {"e = getenv \"A\"\nexpect e < \"b\"\n", 2, "texts compare only with == and !="},
      {"echo loud\n", 1, "expected off or on or bytes"},
      {"x = print 1\n", 1, "only a request's result can be named; print is no request"},
      {"id 1\n", 1, "unexpected 1 at the end of the line"},
      {"callinterrupt 0x21 zz=1\n", 1, "no register zz"},
      {"wait\n", 1, "wait wants a count that is 0 or more"},
      {"id ; exit 0\n", 1, "unexpected character ';'"},
      {"boot 36\n", 1, "boot wants the boot's length and its check, as boot 36 0x0a0b05ef, or none"},
      {"boot -1 0x1\n", 1, "boot wants the boot's length and its check, as boot 36 0x0a0b05ef, or none"},
      {"boot 0 1\nboot none\n", 2, "a second boot line (the first is line 1)"},
      {"torvane 1\n", 1, "torvane wants a text in quotes"},
      {"link serial\n", 1, "expected cable or raw"},
      {"commands maybe\n", 1, "expected refused or allowed"},
      {"peeked 6\n", 1, "peeked wants the bytes peeked, a multiple of 4, as peeked 8192"},
      {"signal SIGKILL\n", 1, "expected SIGTERM or SIGHUP or SIGINT"},
      {"input 65\n", 1, "input wants a text in quotes"},
      {"end 7\n", 1, "end wants torvane's exit status and why it ended, as end 7 \"SP.EXIT\""},
      {"end 7 \"SP.EXIT\"\nid\n", 2, "nothing may follow end (line 1)"},
      {"env HOME\n", 1, "env wants the variable's name in quotes, and its value in quotes when it was set"},
      {"env \"A=B\" \"c\"\n", 1, "env wants a variable's name: not empty, without = or a NUL"},
      {"env \"\"\n", 1, "env wants a variable's name: not empty, without = or a NUL"},
      {"env \"A\" \"b\\x00c\"\n", 1, "env wants a value without a NUL"},
      {"env \"A\"\nenv \"B\"\nenv \"A\" \"x\"\n", 3, "a second env line for \"A\" (the first is line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    try {
      sim::ParseScript(c.script);
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScriptError& error) {
      EXPECT_EQ(error.line(), c.line);
      // The message is compared whole and carries no line number; what() is the text that adds the
      // "line N: " prefix.
      EXPECT_EQ(error.message(), c.message);
      EXPECT_THAT(error.what(), HasSubstr("line " + std::to_string(c.line) + ": "));
    }
  }
}

TEST(Script, ParsesARecordingsStatements) {
  const sim::Script script = sim::ReadScript(
      "found \"data/in.txt\"\n"
      "torvane \"/sa /sp 1 /ss \\\"a b\\\"\"\n"
      "link raw\n"
      "confined\n"
      "commands refused\n"
      "peeked 1024\n"
      "boot 0 0x811c9dc5\n"
      "input \"x\\n\"\n"
      "signal SIGINT\n"
      "env \"WC_LABEL\" \"a \\\"b\\\"\"\n"
      "env \"WC_UNSET\"\n"
      "end 2 \"aborted by user\"\n");
  EXPECT_TRUE(script.recording);
  EXPECT_FALSE(script.cut_after);
  const std::vector<Statement>& s = script.statements;
  // Each of the twelve lines gives one statement, so an index below is the line number less one.
  ASSERT_EQ(s.size(), 12u);
  using K = Statement::Kind;
  EXPECT_EQ(s[0].kind, K::kFound);
  EXPECT_EQ(s[0].text, "data/in.txt");
  // The escaped quotes are resolved in the stored text, which holds plain quotes around a b.
  EXPECT_EQ(s[1].text, "/sa /sp 1 /ss \"a b\"");
  EXPECT_EQ(s[2].number, 1);
  EXPECT_EQ(s[3].kind, K::kConfined);
  EXPECT_EQ(s[4].number, 0);
  EXPECT_EQ(s[5].number, 1024);
  EXPECT_EQ(s[6].number, 0);
  EXPECT_EQ(s[6].check, 0x811c9dc5u);
  EXPECT_EQ(s[7].text, "x\n");
  // The name is stored as the host's own signal number, not as text.
  EXPECT_EQ(s[8].number, SIGINT);
  EXPECT_EQ(s[9].kind, K::kEnv);
  EXPECT_EQ(s[9].text, "WC_LABEL");
  // For env the number says whether a value was given: 1 here, 0 for WC_UNSET below. That keeps a
  // variable that was unset apart from one set to an empty text.
  EXPECT_EQ(s[9].number, 1);
  EXPECT_EQ(s[9].value, "a \"b\"");
  EXPECT_EQ(s[10].text, "WC_UNSET");
  EXPECT_EQ(s[10].number, 0);
  EXPECT_EQ(s[11].number, 2);
  EXPECT_EQ(s[11].text, "aborted by user");
  EXPECT_EQ(sim::ParseScript("boot none\n")[0].number, sim::kNoBoot);
}

// A recording that lacks its end line, or whose last line lacks its line end, is cut
// after its last whole line, and that last part is never parsed; a hand-written script
// keeps its rules.
TEST(Script, CutRecordingsAreFoundAndTheirPartLineIsNotParsed) {
  const std::string head = "torvane \"/ss\"\nlink cable\ncommands allowed\nboot none\n";
  struct Case {
    std::string text;
    std::optional<int> cut_after;
    size_t statements;
  } cases[] = {
      {head + "r1 = id\nexpect r1.result == 0\nend 0 \"SP.EXIT\"\n", std::nullopt, 7},
      {head + "r1 = id\nexpect r1.result == 0\nend 0 \"SP.EXIT\"", 6, 6},
      {head + "r1 = id\nexpect r1.result == 0\n", 6, 6},
      {head + "r1 = read 1 3\nexpect r1.data == \"ab", 5, 5},  // the text would not parse
      {head + "r1 = read s1.str", 4, 4},                       // nor would the name
      {"i = id\nexit 0", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const sim::Script script = sim::ReadScript(c.text);
    // Both sides are optionals, so an uncut script must give an empty one; a line number of 0
    // would not match.
    EXPECT_EQ(script.cut_after, c.cut_after);
    EXPECT_EQ(script.statements.size(), c.statements);
  }
}

// A name holds the result of its latest request, so its fields follow that request.
TEST(Script, RenamedResultTakesTheFieldsOfItsNewRequest) {
  // The two scripts hold the same requests in opposite order. The second is refused during
  // parsing, since x then stands for a time result, which has no value field.
  EXPECT_NO_THROW(sim::ParseScript("x = time\nx = getenv \"HOME\"\nexpect x.value == \"/\"\n"));
  EXPECT_THROW(sim::ParseScript("x = getenv \"HOME\"\nx = time\nprint x.value\n"), sim::ScriptError);
}

// The bytes include a quote, a backslash, a tab, a NUL, a high byte and a line end. Quote has to
// escape the line end in particular, as a script is read line by line.
TEST(Script, QuotedValuesReadBackAsTheSameBytes) {
  const char raw[] = "tab\there \"q\" back\\ nul\0 high\xff\n";
  // Taking the size from the array keeps the NUL in the middle; the 1 subtracted is the literal's
  // own terminator.
  const std::string bytes(raw, sizeof raw - 1);
  const std::vector<Statement> s = sim::ParseScript("puts 1 " + sim::Quote(bytes) + "\n");
  EXPECT_EQ(Text(s[0].args[1]), bytes);
  EXPECT_EQ(sim::Quote(int64_t{-42}), "-42");
}

}  // namespace
