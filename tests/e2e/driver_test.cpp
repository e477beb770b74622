// The run sequence seen from outside: the usage text, the option trace, the order of
// the phases and every fatal report of the command line, with the exact bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "corvanode/client.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "wire/tags.h"

namespace {

using e2e::LinkKind;
using e2e::Outcome;
using e2e::Torvane;

// The path is also argument 0 of the runs, so its length counts in the line limit tests and its
// text shows in the trace.
const std::string kBinary = TORVANE_BINARY;

using support::Report;

// Both this text and the usage are compared byte for byte, including the leading newline.
const std::string kVersion =
    "\ntorvane : ORVEL host file server\n"
    "IBM-PC/MS-DOS&KP-1/KP-9 version 1.42h of 9th November 1990.\n";
// Built from kVersion at start-up, so it must stay below it: strings in one source file are
// constructed in the order they are defined.
const std::string kUsage = kVersion +
                           "Serves the files, console and clock of this host to a corvanode network.\n\n"
                           "Usage:  torvane {/option}\n\n"
                           "Options: \n"
                           "        SB filename   boot the named file (same as /SR/SS/SI/SC filename)\n"
                           "        SI            verbose mode\n"
                           "        SE            test the error flag\n"
                           "        SL linkname   use the named link\n"
                           "        SR            reset the root corvanode\n"
                           "        SA            analyse and peek the root corvanode\n"
                           "        SC filename   copy the named file to the link\n"
                           "        SP n          set peek size to n Kbytes.\n"
                           "        SS            serve the link\n\n";

// A link name in the environment does not count as an argument: the run still prints the usage and
// ends with 4, where --help prints the same text and ends with 0.
TEST(Usage, WithoutArgumentsPrintsTheBannerAndEndsWithFour) {
  Torvane torvane({.env = {{"CORVANODE", "unix:/nowhere"}}, .link = LinkKind::kNone, .accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, kUsage);
  EXPECT_EQ(outcome.err, "");
}

TEST(Usage, VersionGivesThisBuildsVersionThenTheBanner) {
  Torvane torvane({.args = {"--version"}, .link = LinkKind::kNone, .accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 0);
  // The macro is joined to its neighbours as adjacent literals, so it has to expand to a quoted
  // string.
  EXPECT_EQ(outcome.out, "torvane " TORVANE_VERSION "\n" + kVersion);
}

// The man page names the same version as the program.
TEST(Usage, ManPageNamesTheProgramsVersion) {
  std::ifstream page(std::string(TORVANE_SOURCE_DIR) + "/docs/torvane.1");
  std::string title;
  // Only the first line is read. If the page cannot be opened, title stays empty and the search
  // below fails.
  std::getline(page, title);
  EXPECT_NE(title.find("\"torvane " TORVANE_VERSION "\""), std::string::npos) << title;
}

// The usage first, then what a Linux user needs: slash options, link names with an
// example each, the environment, the exit statuses and the man page.
TEST(Usage, HelpGivesTheUsageAndTheLinuxPage) {
  for (const char* argument : {"--help", "-h"}) {
    SCOPED_TRACE(argument);
    Torvane torvane({.args = {argument}, .link = LinkKind::kNone, .accept = false});
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 0);
    // This has to be an ASSERT: with output shorter than the usage, the substr below would start
    // past the end and throw.
    ASSERT_EQ(outcome.out.substr(0, kUsage.size()), kUsage);
    const std::string page = outcome.out.substr(kUsage.size());
    // The blanks and newlines in these texts matter: a trailing blank pins the end of a link name,
    // so that a longer form with a suffix does not match, and a leading newline pins an entry to
    // the start of its line.
    for (const char* text : {"/sb FILE", "/sl NAME", "/sz", "/se", "/sp N", "150, #2a0, 0x2a0", "unix:/tmp/link.sock ",
                             "tcp:127.0.0.1:7000 ", ",wait=10", ",listen ", ",listen,raw", "serial:/dev/ttyUSB0",
                             "\n  CORVANODE=", "\n  TORVANE_ROOT=", "\n  TORVANE_SYSTEM=", "Exit status:",
                             "2 break exit, SIGTERM or SIGHUP; 3 error flag raised under /se;\n4 any other failure",
                             "See torvane(1)"}) {
      EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    }
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(Usage, HelpOrVersionBesideOtherArgumentsGoToTheProgram) {
  // Each pair holds the arguments and what is left of them once the known options are taken out.
  // The blank before a removed option stays, so "--help /sz" leaves "--help " with a blank at its
  // end.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help", "/sz"}, "--help "},
      {{"/sz", "-h"}, "-h"},
      {{"--version", "/sz", "--help"}, "--version --help"},
  };
  for (const auto& [args, doctored] : cases) {
    SCOPED_TRACE(doctored);
    Torvane torvane({.args = args});
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);  // a run that did not serve
    EXPECT_NE(outcome.out.find("(doctored line is \"" + doctored + "\")"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Usage:"), std::string::npos) << outcome.out;
  }
}

// Failures before the link is opened: the peer never sees a connection.
TEST(RunSequence, CommandLineFailuresEndBeforeTheLink) {
  const std::string long_link(65, 'k');
  // Argument 0 and its blank count towards the 512 characters of the line.
  const std::string fits(512 - kBinary.size() - 1, 'a');
  // With a path of 20 characters, fits has 491 and the line is 20 + 1 + 491 = 512, just allowed;
  // too_long has 492 and makes 513. The path may have at most 511 characters, or the unsigned
  // subtraction wraps round.
  const std::string too_long(513 - kBinary.size() - 1, 'a');
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string out;
  };
  // The lengths sit one past each limit: 65 for /sl, 256 for the environment. An option is not
  // taken as the missing link name in "/Sl /ss". In the last case fits fills the line, so even an
  // empty argument is too much because of its blank.
  const Case cases[] = {
      {{"/sb"}, {}, Report("expected a filename after /sb option")},
      {{"/Sl", "/ss"}, {}, Report("expected a name after /sl option")},
      {{"/sp", "0"}, {}, Report("expected a positive number after /SP option\n")},
      {{"/sl", long_link}, {}, Report("link name is too long, maximum size is 64 characters (CORVANODE takes up to 255)")},
      {{"/ss"}, {{"CORVANODE", std::string(256, 'k')}}, Report("link name is too long, maximum size is 255 characters")},
      {{too_long}, {}, Report("Command line too long (at \"" + too_long + "\")")},
      {{fits, ""}, {}, Report("Command line too long (at \"\")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Torvane torvane({.args = c.args, .env = c.env, .accept = false});
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, c.out);
    // The program has already ended here, so a connection it had made would be waiting and a short
    // limit is enough.
    EXPECT_FALSE(torvane.Accept(corvanode::Milliseconds(50)));
  }
}

TEST(RunSequence, CoreDumpIsAllocatedBeforeTheLinkIsOpened) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  // The shell caps the address space at 200000 Kbytes, then /sp asks for 1000000 Kbytes, so the
  // allocation must fail. The exec puts the program in the shell's place, which makes the status
  // its own.
  Torvane torvane({.args = {"-c", "ulimit -v 200000; exec " + kBinary + " /sp 1000000 /ss"},
                   .accept = false,
                   .program = "/bin/sh"});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, Report("failed to allocate CoreDump buffer\n"));
  EXPECT_FALSE(torvane.Accept(corvanode::Milliseconds(50)));
}

TEST(RunSequence, ResetAndAnalyseAreRefusedAfterTheLinkIsOpened) {
  Torvane torvane({.args = {"/sr", "/sa"}});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, Report("reset and analyse are incompatible"));
  EXPECT_TRUE(torvane.cable().lines().empty());  // neither was carried out
}

TEST(RunSequence, RunsThatDoNotServeEndWithFour) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // How many line changes the peer's cable must have recorded; a reset makes four.
    size_t lines;
  };
  const Case cases[] = {
      {{"hello"}, "", 0},
      {{"/si", "hello"}, "(no action taken)\n", 0},
      {{"/si", "/se"}, "", 0},
      {{"/sr"}, "", 4},
      {{"/sr", "/si"}, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Torvane torvane({.args = c.args});
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, c.out);
    // The wait comes before the count, so that no further line change can arrive after it is read.
    EXPECT_TRUE(torvane.cable().WaitClosed(e2e::kLimit));  // the link was opened and closed
    EXPECT_EQ(torvane.cable().lines().size(), c.lines);
  }
}

TEST(RunSequence, TraceShowsTheLinesTheSummaryAndTheSettings) {
  Torvane torvane({.args = {"/sz", "/sz", "one", "/sx", "two words", "/sp", "4", "/sr"}});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  // Two /sz give coco=2, and "/sp 4" gives 4 * 1024 = 4096 bytes. The unknown /sx stays in the
  // doctored line, and the argument with a blank is put back in quotes. link=0 because the name
  // did not come from /sl.
  EXPECT_EQ(outcome.out, "(original line is \"" + kBinary + " /sz /sz one /sx \"two words\" /sp 4 /sr\") "
                         "(doctored line is \"one /sx \"two words\" \") "
                         "(analyse=0 error=0 verbose=0 link=0 reset=1 serve=0 load=0 coco=2)\n"
                         "(peek size = 4096 bytes\n) "
                         "(using \"\" as the boot file) "
                         "(and \"" + torvane.link_name() + "\" as the link name) "
                         "(reset root) ");
}

TEST(RunSequence, LinkOptionWinsOverTheEnvironment) {
  // The name lacks a host and port on purpose: the report quotes the name that was tried, which
  // shows that the option's name was used.
  Torvane torvane({.args = {"/sz", "/si", "/sl", "tcp:"}, .accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_NE(outcome.out.find("(and \"tcp:\" as the link name)\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\nError - torvane - unable to access a corvanode because\nCorvanode no longer "
                             "available (bad link name \"tcp:\": expected tcp:HOST:PORT)"),
            std::string::npos)
      << outcome.out;
}

}  // namespace

namespace {

// A reader of standard output that goes away costs the network program a failed
// write, not the server.
TEST(RunSequence, ServerOutlivesTheReaderOfItsOutput) {
  // The reader, true, ends at once and leaves the pipe without a reader. A pipeline returns the
  // status of its last command, so the server's own status is saved in a file.
  Torvane torvane({.args = {"-c", "{ " + kBinary + " /ss; echo $? > status; } | true"}, .program = "/bin/sh"});
  std::optional<corvanode::Bytes> reply;
  for (int i = 0; i < 3; ++i) {  // the first write may still fit the pipe
    reply = torvane.Request(corvanode::Body().Byte(wire::kTagWrite).Int32(1).Slice("hello"));
    ASSERT_TRUE(reply);
    // Only the first byte is checked, so it does not matter whether this particular write reached
    // the pipe or failed.
    EXPECT_EQ((*reply)[0], 0);
  }
  reply = torvane.Request(corvanode::Body().Byte(wire::kTagExit).Int32(7));
  ASSERT_TRUE(reply);
  // This 0 comes from true, not from the server, whose 7 is read from the file below.
  EXPECT_EQ(torvane.Wait().status, 0);
  std::FILE* status = std::fopen(torvane.Path("status").c_str(), "r");
  ASSERT_TRUE(status);
  int code = -1;
  EXPECT_EQ(std::fscanf(status, "%d", &code), 1);
  std::fclose(status);
  EXPECT_EQ(code, 7);
}

// The server ignores the broken-pipe signal for itself only.
TEST(RunSequence, CommandsGetTheBrokenPipeSignalBack) {
  Torvane torvane({.args = {"/ss"}});
  // The shell signals itself. An ignored signal stays ignored across exec, so without the default
  // put back the shell would survive and return 0 instead of 128 plus the signal number.
  std::optional<corvanode::Bytes> reply = torvane.Request(corvanode::Body().Byte(wire::kTagSystem).Slice("kill -PIPE $$"));
  ASSERT_TRUE(reply);
  corvanode::BodyReader fields(*reply);
  EXPECT_EQ(fields.Byte(), 0);
  EXPECT_EQ(fields.Int32(), 128 + SIGPIPE);
  torvane.Request(corvanode::Body().Byte(wire::kTagExit).Int32(0));
  EXPECT_EQ(torvane.Wait().status, 0);
}

}  // namespace
