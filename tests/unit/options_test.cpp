/*
 * Checks how a command line is turned into option counters, a peek size, file and link names and a
 * doctored command line. Most tests put a whole line straight into a CommandLines and let
 * ParseOptions fill the OptionState beside it. The quoted-name tests start from an argument vector
 * instead, so BuildWholeCommandLine has to run first on the same CommandLines. Lines that must be
 * refused are run as death tests expecting exit code 4 and a message.
 */
#include "driver/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/run.h"
#include "tests/support/helpers.h"

namespace {

// A run's command lines and option state, parsed into as the run sequence does.
struct Parsed {
  CommandLines lines{};
  OptionState Options{};
};

// Takes the caller's state, so a test can parse twice into the same object and see whether
// anything survives from the first line.
void Parse(const std::string& whole_line, Parsed& parsed) {
  std::strcpy(parsed.lines.WholeCommandLine, whole_line.c_str());
  ParseOptions(parsed.lines, parsed.Options);
}

Parsed Parse(const std::string& whole_line) {
  Parsed parsed;
  Parse(whole_line, parsed);
  return parsed;
}

struct OptionCase {
  std::string line;  // the whole command line, argument 0 first
  std::string counters;  // analyse error verbose link reset serve load coco
  // In bytes, while /sp counts units of 1024: "/sp 16" gives 16384. Rows without /sp expect the
  // default, 8192.
  int32_t peek_size;
  std::string boot_file;
  std::string link_name;
  // Compared exactly, blanks and quotes included. Letters that are no option stay in the text, as
  // /sx and /d do.
  std::string doctored;
};

// Joins the eight counts without separators, so a position names its counter only while each count
// is a single digit. "00101210" reads as verbose 1, reset 1, serve 2, load 1.
std::string Counters(const OptionState& o) {
  return std::to_string(o.analyse) + std::to_string(o.error) + std::to_string(o.verbose) + std::to_string(o.link) +
         std::to_string(o.reset) + std::to_string(o.serve) + std::to_string(o.load) + std::to_string(o.coco);
}

TEST(ParseOptions, CommandLineTable) {
  // The longest names accepted, 256 for a file and 64 for a link; the death tests below go one
  // character past each.
  const std::string long_name(256, 'n');
  const std::string long_link(64, 'k');
  // Options add up: /sb alone gives 00101110, so "/sbfile/ss" raises serve to 2. Argument 0 is
  // skipped, or the /sr in "c:/sr/torvane.exe" would count as a reset. In plain text "abc/ssdef"
  // loses its /ss, but inside a name an option must not run on into more letters: "a/srb" stays
  // whole, while "dir/SS/x" ends at "dir", counts one serve and leaves "/x".
  const OptionCase cases[] = {
      {"torvane /sb boot.bin /se hello \"a b\"", "01101110", 8192, "boot.bin", "", "hello \"a b\""},
      {"torvane /SS /ss", "00000200", 8192, "", "", ""},
      {"torvane /sbfile/ss", "00101210", 8192, "file", "", ""},
      {"torvane /sp 16", "00000000", 16384, "", "", ""},
      {"torvane /sp16", "00000000", 16384, "", "", ""},
      {"torvane /sP 64", "00000000", 65536, "", "", ""},
      {"torvane /sp 8 prog arg /ss", "00000100", 8192, "", "", ""},
      {"torvane one /sx two /sr three", "00001000", 8192, "", "", "one /sx two  three"},
      {"torvane one /sr two", "00001000", 8192, "", "", "one two"},
      {"torvane trailing /s", "00000000", 8192, "", "", "trailing /s"},
      {"torvane /d -sb x", "00000000", 8192, "", "", "/d -sb x"},
      {"torvane abc/ssdef", "00000100", 8192, "", "", "abcdef"},
      {"torvane /sb \"my file\"", "00101110", 8192, "\"my", "", "file\""},
      {"c:/sr/torvane.exe /sa", "10000000", 8192, "", "", ""},
      {"torvane /SA/SE/SI/SL #2a0/SZ/sc x", "11110011", 8192, "x", "#2a0", ""},
      {"torvane /sl   spaced rest", "00010000", 8192, "", "spaced", "rest"},
      {"torvane /sb " + long_name, "00101110", 8192, long_name, "", ""},
      {"torvane /sl " + long_link, "00010000", 8192, "", long_link, ""},
      // Inside a name a '/' ends it only where an option begins.
      {"torvane /sb build/prog.bin", "00101110", 8192, "build/prog.bin", "", ""},
      {"torvane /sb /home/me/prog.bin hi", "00101110", 8192, "/home/me/prog.bin", "", "hi"},
      {"torvane /sb ../x/boot.bin", "00101110", 8192, "../x/boot.bin", "", ""},
      {"torvane /sb /srv/boot.bin", "00101110", 8192, "/srv/boot.bin", "", ""},
      {"torvane /sl unix:/run/corvanode/link0 /ss", "00010100", 8192, "", "unix:/run/corvanode/link0", ""},
      {"torvane /sc a/sx/b", "00000010", 8192, "a/sx/b", "", ""},
      {"torvane /sc a/s", "00000010", 8192, "a/s", "", ""},
      {"torvane /sc dir/SS/x", "00000110", 8192, "dir", "", "/x"},
      {"torvane /sc dir/sz", "00000011", 8192, "dir", "", ""},
      {"torvane /sc a/srb /sr", "00001010", 8192, "a/srb", "", ""},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.line);
    const Parsed parsed = Parse(c.line);
    EXPECT_EQ(Counters(parsed.Options), c.counters);
    EXPECT_EQ(parsed.Options.peek_size, c.peek_size);
    // The expected side is a std::string, so this compares characters; two plain char pointers
    // would be compared by address and need EXPECT_STREQ.
    EXPECT_EQ(parsed.Options.boot_file_name, c.boot_file);
    EXPECT_EQ(parsed.Options.link_name, c.link_name);
    EXPECT_EQ(parsed.lines.DoctoredCommandLine, c.doctored);
  }
}

// Both lines go through one Parsed, so the second passes only if ParseOptions itself puts back the
// counters, peek size and names that the first one set.
TEST(ParseOptions, StartsFromDefaultsEachTime) {
  Parsed parsed;
  Parse("torvane /sb x /sp 4 /sl y", parsed);
  Parse("torvane plain", parsed);
  EXPECT_EQ(Counters(parsed.Options), "00000000");
  EXPECT_EQ(parsed.Options.peek_size, 8192);
  EXPECT_STREQ(parsed.Options.boot_file_name, "");
  EXPECT_STREQ(parsed.Options.link_name, "");
}

TEST(ParseOptionsDeathTest, BadOptionsEndTheRun) {
  // In this style the child process runs the test again from its start up to the fatal statement,
  // instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The messages are regular expressions, hence the escaped full stops and brackets. For /sp,
  // 2097152 is the first size whose byte count, 2147483648, no longer fits an int32_t, and the
  // twenty-digit number is too large even for 64 bits.
  struct {
    std::string line;
    const char* message;
  } const cases[] = {
      {"torvane /sb " + std::string(257, 'n'), "boot filename is too long, maximum size is 256 characters\\."},
      {"torvane /SC " + std::string(257, 'n'), "copy filename is too long, maximum size is 256 characters\\."},
      {"torvane /sl " + std::string(65, 'k'), "link name is too long, maximum size is 64 characters \\(CORVANODE takes up to 255\\)\\."},
      {"torvane /SB", "expected a filename after /sb option\\."},
      {"torvane /sc /ss", "expected a filename after /sc option\\."},
      {"torvane /sl /ss", "expected a name after /sl option\\."},
      {"torvane /sp 0", "expected a positive number after /SP option\n\\."},
      {"torvane /sp -4", "expected a positive number after /SP option\n\\."},
      {"torvane /sp x", "expected a positive number after /SP option\n\\."},
      {"torvane /sp 2097152", "expected a positive number after /SP option\n\\."},
      {"torvane /sp 99999999999999999999", "expected a positive number after /SP option\n\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FATAL(Parse(c.line), 4, std::string("\nError - torvane - ") + c.message + "\n");
  }
}

// A link name that was one argument is taken whole from the joined line, blanks and
// quotes inside it too; a command may be as long as CORVANODE's names.
TEST(ParseOptions, QuotedLinkNameIsItsArgument) {
  // 233 characters long: well over the 64 allowed to other link names but under the 255 allowed to
  // a command, so it passes only if the exec: form gets the larger limit.
  const std::string command = "exec:q -append \"a b\" -kernel " + std::string(200, 'k') + ".elf";
  const std::vector<std::string> arguments = {"torvane", "/sl", command, "/ss", "x y", "z"};
  std::vector<char*> argv;
  // The pointers lead into the strings of arguments, which must therefore outlive the call and
  // stay unchanged.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  Parsed parsed;
  BuildWholeCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.lines);
  ParseOptions(parsed.lines, parsed.Options);
  EXPECT_EQ(parsed.Options.link_name, command);
  // The argument with a blank is quoted again when the line is joined, z is not. The doctored line
  // drops /ss, whereas the replay arguments keep it and leave out only the link option with its
  // name.
  EXPECT_STREQ(parsed.lines.DoctoredCommandLine, "\"x y\" z");
  EXPECT_STREQ(parsed.Options.replay_arguments, "/ss \"x y\" z");
}

TEST(ParseOptionsDeathTest, QuotedLinkNamesKeepTheirLimits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The names are 69 and 257 characters long, so each exceeds its own limit, 64 for a plain link
  // and 255 for a command.
  struct {
    std::string name;
    const char* message;
  } const cases[] = {
      {"unix:/a b" + std::string(60, 'k'), "link name is too long, maximum size is 64 characters \\(CORVANODE takes up to 255\\)\\."},
      {"exec:a " + std::string(250, 'k'), "command link name is too long, maximum size is 255 characters\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* argv[] = {const_cast<char*>("torvane"), const_cast<char*>("/sl"), const_cast<char*>(c.name.c_str())};
    Parsed parsed;
    BuildWholeCommandLine(3, argv, parsed.lines);
    EXPECT_FATAL(ParseOptions(parsed.lines, parsed.Options), 4, std::string("\nError - torvane - ") + c.message + "\n");
  }
}

TEST(ParseOptions, LargestPeekSizeThatFits) {
  // 2097151 * 1024 is 2147482624, just 1023 below the int32_t maximum, so this is the last whole
  // unit that fits.
  EXPECT_EQ(Parse("torvane /sp 2097151").Options.peek_size, 2097151 * 1024);
}

}  // namespace
