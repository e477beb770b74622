// The run's log through the real binary: each request's line, the run's events, the
// summary, and a log that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <fstream>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::Bytes;
using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;

// Whether text is digits, a point and six digits: a time in seconds.
bool IsSeconds(std::string_view text) {
  size_t point = text.find('.');
  // The length test pins the point seven characters from the end, itself and six digits: in
  // "0.001234" the size is 8 and the point is at 1, so 8 - 1 = 7. A point at 0 has no digit before
  // it and fails.
  if (point == 0 || point == std::string_view::npos || text.size() - point != 7) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    // Just the first point is excused, so "1.2.345678" fails: its first point is not seven from
    // the end, and a second point is never taken for a digit.
    if (k != point && (text[k] < '0' || text[k] > '9')) return false;
  }
  return true;
}

// The log's lines without the times, which no run repeats: "0.001234 " in front and
// " <0.000012>" behind a request's line; and without the runs' head lines, which
// RunsHead looks at.
std::vector<std::string> Untimed(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos && IsSeconds(std::string_view(line).substr(0, blank))) line.erase(0, blank + 1);
    if (line.starts_with("--- run ")) continue;
    size_t took = line.rfind(" <");
    if (took != std::string::npos && line.ends_with(">") &&
        IsSeconds(std::string_view(line).substr(took + 2, line.size() - took - 3))) {
      line.erase(took);
    }
    lines.push_back(line);
  }
  return lines;
}

Body Exit(int32_t status) { return Body().Byte(wire::kTagExit).Int32(status); }

// A row of the summary by its request's name: its calls, refusals, bytes in and out.
std::vector<std::string> SummaryRow(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() == 8 && words[7] == name) return {words.begin() + 3, words.begin() + 7};
  }
  return {};
}

TEST(RequestLog, EachRequestAsItsLine) {
  struct Case {
    Body request;
    const char* line;
  };
  const std::string kLong = "0123456789abcdef0123456789abcdef+ and more";
  const std::vector<Case> cases = {
      {Body().Byte(wire::kTagOpen).Slice("in.txt").Byte(2).Byte(1),
       "SP.OPEN(\"in.txt\", text, \"r\") = ok stream 3 \"in.txt\""},
      {Body().Byte(wire::kTagRead).Int32(3).Int16(100),
       "SP.READ(3 \"in.txt\", 100) = ok 42 bytes \"0123456789abcdef0123456789abcdef\"..."},
      {Body().Byte(wire::kTagGets).Int32(3).Int16(80), "SP.GETS(3 \"in.txt\", 80) = refused"},
      {Body().Byte(wire::kTagEof).Int32(3), "SP.EOF(3 \"in.txt\") = ok"},
      {Body().Byte(wire::kTagSeek).Int32(3).Int32(-2).Int32(3), "SP.SEEK(3 \"in.txt\", -2, end) = ok"},
      {Body().Byte(wire::kTagTell).Int32(3), "SP.TELL(3 \"in.txt\") = ok position 40"},
      {Body().Byte(wire::kTagOpen).Slice("no/such").Byte(1).Byte(1),
       "SP.OPEN(\"no/such\", binary, \"r\") = refused (No such file or directory)"},
      // A refusal that was no host call's carries no reason, whatever came before it.
      {Body().Byte(wire::kTagClose).Int32(99), "SP.CLOSE(99) = refused"},
      {Body().Byte(wire::kTagWrite).Int32(2).Slice(std::string("q\"\\\n\t\0\x7f\xe9", 8)),
       "SP.WRITE(2 stderr, 8 bytes \"q\\\"\\\\\\n\\t\\0\\x7f\\xe9\") = ok count 8"},
      {Body().Byte(wire::kTagRename).Slice("in.txt").Slice("in.txt"),
       "SP.RENAME(\"in.txt\", \"in.txt\") = refused (File exists)"},
      {Body().Byte(wire::kTagGetEnv).Slice("LOG_TEST"), "SP.GETENV(\"LOG_TEST\") = ok value \"a b\""},
      {Body().Byte(wire::kTagCommand).Byte(0), "SP.COMMAND(doctored) = ok line \"\""},
      {Body().Byte(wire::kTagPollKey), "SP.POLLKEY() = no key"},
      {Body().Byte(wire::kTagId), "SP.ID() = ok version 14 host 1 os 1 board 1"},
      {Body().Byte(wire::kTagCore).Int32(0).Int16(4), "SP.CORE(0, 4) = refused"},
      {Body().Byte(wire::kTagDos).Byte(wire::kDosPortWrite).Int16(0x3F8).Byte(65), "DOS.PORTWRITE(1016, 65) = ok"},
      {Body().Byte(wire::kTagDos).Byte(wire::kDosReceiveBlock).Int16(0x6C).Int16(0x40).Int16(0),
       "DOS.RECEIVEBLOCK(0040:006c, 0) = ok 0 bytes \"\""},
      {Body().Byte(wire::kTagDos).Byte(99), "SP.DOS(sub-tag 99) = unknown request"},
      {Body().Byte(44), "UNKNOWN(tag 44) = unknown request"},
      {Exit(5), "SP.EXIT(5) = ok"},
  };
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", "run.log"}, {"LOG_TEST", "a b"}}, .accept = false});
  std::ofstream(torvane.Path("in.txt")) << kLong;
  ASSERT_TRUE(torvane.Accept());
  for (const Case& c : cases) ASSERT_TRUE(torvane.Request(c.request).has_value()) << c.line;
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 5);

  std::vector<std::string> lines = Untimed(support::Content(torvane.Path("run.log")));
  ASSERT_GE(lines.size(), cases.size() + 2);
  EXPECT_EQ(lines[0], "--- link opened \"" + torvane.link_name() + "\" (Unix socket, connected, cable)");
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(lines[1 + k], cases[k].line);
  EXPECT_EQ(lines[1 + cases.size()], "--- end, status 5 (SP.EXIT)");
  // Nothing of the log reaches the network program's standard output.
  EXPECT_EQ(outcome.out.find("SP."), std::string::npos);

  struct stat info {};
  ASSERT_EQ(stat(torvane.Path("run.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The network program sees the same replies with the log on and off: SP.ERROR reports
// the last host refusal of any request, and each refused request's line gives the reason
// of its own host call, none for a refusal that was no host call's.
TEST(RequestLog, ChangesNothingTheProgramSees) {
  const Body requests[] = {
      Body().Byte(wire::kTagOpen).Slice("in.txt").Byte(1).Byte(1),
      Body().Byte(wire::kTagWrite).Int32(3).Slice("x"),  // a read-only stream: its error is set
      Body().Byte(wire::kTagError).Int32(3),
      Body().Byte(wire::kTagOpen).Slice("no/such").Byte(1).Byte(1),
      Body().Byte(wire::kTagClose).Int32(99),
      Body().Byte(wire::kTagTell).Int32(3),
      Body().Byte(wire::kTagError).Int32(3),
      Body().Byte(wire::kTagRename).Slice("in.txt").Slice("in.txt"),
      Body().Byte(wire::kTagClose).Int32(99),
      Body().Byte(wire::kTagError).Int32(3),
  };
  auto replies = [&](RunOptions options, std::string* log) {
    Torvane torvane(options);
    std::ofstream(torvane.Path("in.txt")) << "abc";
    std::vector<Bytes> seen;
    for (const Body& request : requests) seen.push_back(torvane.Request(request).value_or(Bytes{}));
    EXPECT_TRUE(torvane.Request(Exit(0)).has_value());
    Outcome outcome = torvane.Wait();
    if (log != nullptr) *log = outcome.err;
    return seen;
  };
  std::string log;
  const std::vector<Bytes> logged = replies({.args = {"/ss"}, .env = {{"TORVANE_LOG", "-"}}}, &log);
  EXPECT_EQ(replies({.args = {"/ss"}}, nullptr), logged);
  auto error_reply = [](int error_number) {
    return Body().Byte(wire::kResultSuccess).Int32(error_number).Slice(std::strerror(error_number)).bytes();
  };
  ASSERT_EQ(logged.size(), std::size(requests));
  EXPECT_EQ(logged[2], error_reply(EBADF));
  EXPECT_EQ(logged[6], error_reply(ENOENT));
  EXPECT_EQ(logged[9], error_reply(EEXIST));

  const std::vector<std::string> lines = Untimed(log);
  ASSERT_GE(lines.size(), 1 + std::size(requests));
  EXPECT_EQ(lines[4], "SP.OPEN(\"no/such\", binary, \"r\") = refused (No such file or directory)");
  EXPECT_EQ(lines[5], "SP.CLOSE(99) = refused");
  EXPECT_EQ(lines[8], "SP.RENAME(\"in.txt\", \"in.txt\") = refused (File exists)");
  EXPECT_EQ(lines[9], "SP.CLOSE(99) = refused");
}

// Follows one run through reset, boot, a request and a signal, and expects the events among the
// request lines in the order they happened. With "-" as the log's name the lines arrive on
// standard error.
TEST(RequestLog, EventsOfARun) {
  e2e::BootFile boot(Bytes(100, 0x42));
  Torvane torvane(boot.Run({"/sr", "/sb", "boot.bin"}, {.env = {{"TORVANE_LOG", "-"}}, .terminal = false}));
  // The boot's 100 bytes come down the same cable as the replies, so they are taken off first;
  // left there, they would be read as the start of the SP.ID reply.
  ASSERT_TRUE(torvane.cable().Read(100, e2e::kLimit).has_value());
  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagId)).has_value());
  // The signal goes out once the SP.ID reply is in, which fixes the order of the two log lines.
  ASSERT_TRUE(torvane.Signal(SIGTERM));
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 2);
  std::vector<std::string> lines = Untimed(outcome.err);
  ASSERT_GE(lines.size(), 6u) << outcome.err;
  EXPECT_EQ(lines[1], "--- reset");
  const std::string kBooted = "--- booted 100 bytes of \"boot.bin\" in ";
  // This line also carries a time in its middle, which Untimed leaves alone, so its two fixed ends
  // are compared and the part between is checked for form alone.
  ASSERT_TRUE(lines[2].starts_with(kBooted) && lines[2].ends_with(" s")) << lines[2];
  // Taking off the prefix and the 2 characters of " s" leaves the number.
  EXPECT_TRUE(IsSeconds(lines[2].substr(kBooted.size(), lines[2].size() - kBooted.size() - 2))) << lines[2];
  EXPECT_EQ(lines[3], "SP.ID() = ok version 14 host 1 os 1 board 1");
  EXPECT_EQ(lines[4], "--- signal SIGTERM");
  EXPECT_EQ(lines[5], "--- end, status 2 (ended by SIGTERM)");
}

// Plays the corvanode side of a peek: 256 exchanges of 4 bytes each make the 1024 bytes that the
// log reports, and SP.CORE then serves from them.
TEST(RequestLog, AnalyseAndPeek) {
  Torvane torvane({.args = {"/sa", "/sp", "1", "/ss"}, .env = {{"TORVANE_LOG", "-"}}});
  for (int word = 0; word < 256; ++word) {
    // Each word is asked for with 5 bytes, which have to be consumed before the answer goes back,
    // or the next round would read what is left of this one. The word's number is printed if the
    // asking stops early.
    ASSERT_TRUE(torvane.cable().Read(5, e2e::kLimit).has_value()) << word;
    ASSERT_TRUE(torvane.cable().SendData(Bytes{1, 2, 3, 4}));
  }
  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagCore).Int32(0).Int16(4)).has_value());
  ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
  Outcome outcome = torvane.Wait();
  std::vector<std::string> lines = Untimed(outcome.err);
  ASSERT_GE(lines.size(), 6u) << outcome.err;
  EXPECT_EQ(lines[1], "--- analyse");
  EXPECT_EQ(lines[2], "--- peeked 1024 bytes");
  // Every word was answered with the same four bytes, so the first four of the peeked memory are
  // 1, 2, 3, 4, shown as hex escapes because none of them is printable.
  EXPECT_EQ(lines[3], "SP.CORE(0, 4) = ok 4 bytes \"\\x01\\x02\\x03\\x04\"");
}

// The network program is told what a host without a command interpreter says; the log
// and the summary say what happened.
TEST(RequestLog, HostCommandRefusedShowsAsRefused) {
  const std::pair<std::vector<std::pair<std::string, std::optional<std::string>>>, const char*> cases[] = {
      {{{"TORVANE_ROOT", "."}}, "confined mode"},
      {{{"TORVANE_SYSTEM", "deny"}}, "TORVANE_SYSTEM=deny"},
  };
  for (const auto& [env, why] : cases) {
    SCOPED_TRACE(why);
    RunOptions options{.args = {"/ss"}, .env = {{"TORVANE_LOG", "-"}}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    Torvane torvane(options);
    EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagSystem).Slice("ls")), (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
    std::vector<std::string> lines = Untimed(torvane.Wait().err);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], std::string("SP.SYSTEM(\"ls\") = refused (host commands are refused ") +
                            (why[0] == 'c' ? "in " : "by ") + why + ")");
    EXPECT_EQ(SummaryRow(lines, "SP.SYSTEM"), (std::vector<std::string>{"1", "1", "8", "7"}));
  }
}

// Whatever ends the run, the request in hand keeps its line, as far as its bytes came,
// with the report in place of its reply, and the end line follows it.
TEST(RequestLog, TheLastRequestIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Torvane&)> drive;
    const char* last;
    const char* end;
  };
  auto peek = [](Torvane& torvane) {
    for (int word = 0; word < 256; ++word) {
      ASSERT_TRUE(torvane.cable().Read(5, e2e::kLimit).has_value()) << word;
      ASSERT_TRUE(torvane.cable().SendData(Bytes{1, 2, 3, 4}));
    }
  };
  const Case cases[] = {
      {"a body cut short", {"/ss"},
       [](Torvane& torvane) { ASSERT_TRUE(torvane.cable().SendData(Bytes{8, 0, wire::kTagRead, 3, 0, 0, 0, 100})); },
       "SP.READ(3, ...) [6 of 8 bytes] = no reply: protocol error, timed out getting the request body",
       "--- end, status 4 (protocol error, timed out getting the request body)"},
      {"half a length word", {"/ss"}, [](Torvane& torvane) { ASSERT_TRUE(torvane.cable().SendData(Bytes{8})); },
       "[length word's first byte 8] = no reply: protocol error, timed out getting the request body",
       "--- end, status 4 (protocol error, timed out getting the request body)"},
      {"a length no request has", {"/ss"}, [](Torvane& torvane) { ASSERT_TRUE(torvane.cable().SendData(Bytes{2, 0})); },
       "[length word 2] = no reply: protocol error, packet size is too small (2)",
       "--- end, status 4 (protocol error, packet size is too small (2))"},
      {"an oversize reply", {"/sa", "/sp", "1", "/ss"},
       [&](Torvane& torvane) {
         peek(torvane);
         corvanode::Body core = Body().Byte(wire::kTagCore).Int32(0).Int16(1020);
         ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(core.bytes())));
       },
       "SP.CORE(0, 1020) = no reply: internal error, oversize packet write back",
       "--- end, status 4 (internal error, oversize packet write back)"},
      {"a signal while a key is awaited", {"/ss"},
       [](Torvane& torvane) {
         ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagGetKey).bytes())));
         ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
         ASSERT_TRUE(torvane.Signal(SIGTERM));
       },
       "<... SP.GETKEY resumed> = no reply: ended by SIGTERM", "--- end, status 2 (ended by SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = c.args, .env = {{"TORVANE_LOG", "-"}}, .input = "", .keep_input_open = true});
    c.drive(torvane);
    Outcome outcome = torvane.Wait();
    std::vector<std::string> lines = Untimed(outcome.err);
    // The request's line and the end, then the summary's head, its rows and its total.
    size_t end = 0;
    while (end < lines.size() && !lines[end].starts_with("--- end")) ++end;
    ASSERT_LT(end, lines.size()) << outcome.err;
    ASSERT_GE(end, 1u);
    EXPECT_EQ(lines[end - 1], c.last);
    EXPECT_EQ(lines[end], c.end);
  }
}

TEST(RequestLog, BreakAndItsAnswer) {
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", "run.log"}}, .terminal = true});
  ASSERT_TRUE(torvane.WriteInput("\x03"));
  // The answer is typed once the question is on the terminal, so the two keys cannot be taken
  // together.
  ASSERT_TRUE(torvane.WaitForOutput("(c)ontinue? "));
  ASSERT_TRUE(torvane.WriteInput("c"));
  // A served request after the answer shows that "c" let the session carry on.
  ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
  EXPECT_EQ(torvane.Wait().status, 0);
  std::vector<std::string> lines = Untimed(support::Content(torvane.Path("run.log")));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "--- break");
  // The answer is logged as its character code: 'c' is 99.
  EXPECT_EQ(lines[2], "--- break answered 99");
  EXPECT_EQ(lines[3], "SP.EXIT(0) = ok");
}

TEST(RequestLog, AppendsAndEndsWithAFatalReport) {
  // The log is there before torvane starts: torvane may open it, and log its link,
  // as soon as its connect goes through, before the side accepts.
  support::TempFolder folder;
  std::ofstream(folder.Path("run.log")) << "kept\n";
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", folder.Path("run.log")}}, .accept = false});
  ASSERT_TRUE(torvane.Accept());
  // A frame too short for a request.
  ASSERT_TRUE(torvane.cable().SendData(Bytes{2, 0, 0, 0}));
  EXPECT_EQ(torvane.Wait().status, 4);
  std::vector<std::string> lines = Untimed(support::Content(folder.Path("run.log")));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(lines[2], "[length word 2] = no reply: protocol error, packet size is too small (2)");
  EXPECT_EQ(lines[3], "--- end, status 4 (protocol error, packet size is too small (2))");
}

TEST(RequestLog, SummaryCountsTheSession) {
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_SUMMARY", "1"}, {"TORVANE_LOG", std::nullopt}}});
  for (const char* name : {"absent", "missing"}) {
    ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagOpen).Slice(name).Byte(1).Byte(1)).has_value());
  }
  // A folder opens for reading on this host.
  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagOpen).Slice(".").Byte(1).Byte(1)).has_value());
  ASSERT_TRUE(torvane.Request(Body().Byte(wire::kTagId)).has_value());
  ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 0);
  // The summary alone: no request lines, and nothing on standard output.
  std::vector<std::string> lines = Untimed(outcome.err);
  ASSERT_EQ(lines.size(), 7u) << outcome.err;
  EXPECT_EQ(lines[0], "% time     seconds  usecs/call     calls   refused   bytes in  bytes out request");
  EXPECT_EQ(lines[1], std::string(6, '-') + " " + std::string(11, '-') + " " + std::string(11, '-') + " " +
                          std::string(9, '-') + " " + std::string(9, '-') + " " + std::string(10, '-') + " " +
                          std::string(10, '-') + " " + std::string(16, '-'));
  EXPECT_EQ(lines[5], lines[1]);
  // calls, refused, bytes in, bytes out: whole frames, the length word and a body of at
  // least 6 bytes; the opens' bodies are 11, 12 and 6 bytes, their replies 1, 1 and 5.
  using W = std::vector<std::string>;
  EXPECT_EQ(SummaryRow(lines, "SP.OPEN"), (W{"3", "2", "35", "13"}));
  EXPECT_EQ(SummaryRow(lines, "SP.EXIT"), (W{"1", "0", "8", "3"}));
  EXPECT_EQ(SummaryRow(lines, "SP.ID"), (W{"1", "0", "8", "7"}));
  EXPECT_EQ(SummaryRow(lines, "total"), (W{"5", "2", "51", "23"}));
  // The most time first, each row's share of the total, and the total's 100 %.
  double previous = 1e9, shares = 0;
  for (size_t k = 2; k < 5; ++k) {
    std::istringstream row(lines[k]);
    double share = 0, seconds = 0;
    row >> share >> seconds;
    EXPECT_LE(seconds, previous) << lines[k];
    previous = seconds;
    shares += share;
  }
  EXPECT_NEAR(shares, 100, 0.03);
  EXPECT_TRUE(lines[6].starts_with("100.00 ")) << lines[6];
  EXPECT_EQ(outcome.out, "");
}

// On Linux /dev/full can be opened, but writing to it fails with "No space left on device", so the
// log breaks after a good start. The requests that follow still have to get their normal replies
// and the exit its status.
TEST(RequestLog, FullDiskIsSaidOnceAndServingGoesOn) {
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", "/dev/full"}}});
  for (int k = 0; k < 3; ++k) EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagId)), (Bytes{0, 14, 1, 1, 1}));
  ASSERT_TRUE(torvane.Request(Exit(3)).has_value());
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 3);
  // Comparing the whole of standard error is what proves the notice came once, although several
  // more lines were due to be logged.
  EXPECT_EQ(outcome.err, "torvane: logging stopped: write /dev/full: No space left on device\n");
}

TEST(RequestLog, ALogThatCannotBeOpenedEndsTheRunBeforeTheLink) {
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", "no/such/dir/run.log"}}, .accept = false});
  // Waiting without accepting works because the run ends by itself, before it needs the other
  // side.
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, "\nError - torvane - cannot open the log \"no/such/dir/run.log\" (No such file or directory).\n");
  // Torvane has ended by now, so a connection it had made would already be waiting to be accepted;
  // 200 ms without one shows that the link was never tried.
  EXPECT_FALSE(torvane.Accept(corvanode::Milliseconds{200}));
}

// What may stand at the log's name: a link is followed only to standard error or a FIFO
// or socket of the user's own, and another user's file is never written, as for the
// recording; a planted link would have the log appended to whatever it leads to.
TEST(RequestLog, WhatStandsAtItsNameIsTheUsersOwn) {
  struct Case {
    const char* setup;    // shell commands in torvane's folder
    const char* refused;  // why the run is refused; nullptr when it serves
    const char* victim;   // a file that must keep "victim\n", or be absent when setup made none
    bool needs_root = false;
  };
  constexpr const char* kLink =
      "it is a link, which the log follows only when it is your own and leads to a file of yours, to standard error, or to a FIFO or socket of yours";
  const Case cases[] = {
      {"echo victim > victim && ln -s victim run.log && chown -h 65534 run.log", kLink, "victim", true},
      {"echo victim > victim && chown 65534 victim && ln -s victim run.log", kLink, "victim", true},
      {"ln -s victim run.log", kLink, "victim"},
      {"echo victim > run.log && chmod 666 run.log && chown 65534 run.log",
       "it belongs to another user, who would read the log", "run.log", true},
      {"ln -s /dev/stderr run.log", nullptr, nullptr},
      {"echo victim > victim && ln victim run.log", nullptr, nullptr},
      {"echo mine > mine && ln -s mine run.log", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    if (c.needs_root && geteuid() != 0) continue;
    Torvane torvane({.args = {"-c", std::string(c.setup) + " && exec \"$0\" /ss", TORVANE_BINARY},
                     .env = {{"TORVANE_LOG", "run.log"}},
                     .accept = false,
                     .program = "/bin/sh"});
    if (c.refused != nullptr) {
      Outcome outcome = torvane.Wait();
      EXPECT_EQ(outcome.status, 4);
      EXPECT_EQ(outcome.out, std::string("\nError - torvane - cannot open the log \"run.log\" (") + c.refused + ").\n");
      EXPECT_FALSE(torvane.connected());
    } else {
      ASSERT_TRUE(torvane.Accept());
      ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
      Outcome outcome = torvane.Wait();
      EXPECT_EQ(outcome.status, 0);
      const std::string log = std::string(c.setup).find("stderr") != std::string::npos
                                  ? outcome.err : support::Content(torvane.Path("run.log"));
      // A link of the user's own to a file of the user's own is followed, not replaced.
      if (std::string(c.setup).find("ln -s mine") != std::string::npos) {
        EXPECT_EQ(std::filesystem::read_symlink(torvane.Path("run.log")), "mine");
      }
      EXPECT_NE(log.find("SP.EXIT(0) = ok"), std::string::npos) << log;
    }
    if (c.victim != nullptr && std::string(c.setup).starts_with("echo")) {
      EXPECT_EQ(support::Content(torvane.Path(c.victim)), "victim\n");
    } else if (c.victim != nullptr) {
      EXPECT_FALSE(std::ifstream(torvane.Path(c.victim)).good()) << "made through the link";
    }
  }
}

// The name is parsed once, after the log opens: one that does not parse ends the run in
// the log with its reason, and no link line comes before the end.
TEST(RequestLog, ALinkNameThatDoesNotParseEndsTheLoggedRun) {
  Torvane torvane({.args = {"/ss", "/sl", "tcp:"}, .env = {{"TORVANE_LOG", "-"}}, .accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  // The head line first (Untimed leaves it out), then the end.
  ASSERT_NE(outcome.err.find("--- run "), std::string::npos) << outcome.err;
  std::vector<std::string> lines = Untimed(outcome.err);
  ASSERT_GE(lines.size(), 1u) << outcome.err;
  EXPECT_EQ(lines[0], "--- end, status 4 (unable to access a corvanode because\\nCorvanode no longer available "
                      "(bad link name \"tcp:\": expected tcp:HOST:PORT))");
}

// Each stream by its name wherever it appears: the standard streams by theirs, an
// opened one by the name it was opened under until its close, the same number again
// by the next name, and one the log never saw opened by its number alone.
TEST(RequestLog, StreamsByTheirNames) {
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", "run.log"}}, .accept = false});
  std::ofstream(torvane.Path("a.txt")) << "a";
  std::ofstream(torvane.Path("b \"q\".txt")) << "b";
  ASSERT_TRUE(torvane.Accept());
  auto open = [](const char* name) { return Body().Byte(wire::kTagOpen).Slice(name).Byte(1).Byte(1); };
  const std::pair<Body, const char*> cases[] = {
      {Body().Byte(wire::kTagFlush).Int32(1), "SP.FLUSH(1 stdout) = ok"},
      {Body().Byte(wire::kTagEof).Int32(0), "SP.EOF(0 stdin) = not set"},
      {open("a.txt"), "SP.OPEN(\"a.txt\", binary, \"r\") = ok stream 3 \"a.txt\""},
      {open("b \"q\".txt"), "SP.OPEN(\"b \\\"q\\\".txt\", binary, \"r\") = ok stream 4 \"b \\\"q\\\".txt\""},
      {Body().Byte(wire::kTagRead).Int32(4).Int16(1), "SP.READ(4 \"b \\\"q\\\".txt\", 1) = ok 1 bytes \"b\""},
      {open("missing"), "SP.OPEN(\"missing\", binary, \"r\") = refused (No such file or directory)"},
      {Body().Byte(wire::kTagClose).Int32(3), "SP.CLOSE(3 \"a.txt\") = ok"},
      {Body().Byte(wire::kTagTell).Int32(3), "SP.TELL(3) = refused"},
      {Body().Byte(wire::kTagTell).Int32(7), "SP.TELL(7) = refused"},
      {open("b \"q\".txt"), "SP.OPEN(\"b \\\"q\\\".txt\", binary, \"r\") = ok stream 3 \"b \\\"q\\\".txt\""},
      {Body().Byte(wire::kTagClose).Int32(4), "SP.CLOSE(4 \"b \\\"q\\\".txt\") = ok"},
      {Body().Byte(wire::kTagTell).Int32(3), "SP.TELL(3 \"b \\\"q\\\".txt\") = ok position 0"},
  };
  for (const auto& [request, line] : cases) ASSERT_TRUE(torvane.Request(request).has_value()) << line;
  ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
  EXPECT_EQ(torvane.Wait().status, 0);
  std::vector<std::string> lines = Untimed(support::Content(torvane.Path("run.log")));
  ASSERT_GE(lines.size(), std::size(cases) + 1);
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(lines[1 + k], cases[k].second);
}

// What TORVANE_LOG_TRACE and TORVANE_LOG_DATA show: the requests of a class or by name,
// all but those after !, and the summary of those alone; the head and the end always.
TEST(RequestLog, TraceAndDataChooseWhatIsShown) {
  struct Case {
    const char* trace;
    const char* data;
    std::vector<std::string> lines;  // after the head, up to the end line
    std::vector<std::string> rows;   // the summary's requests
  };
  const std::string kOpen = "SP.OPEN(\"in.txt\", binary, \"r\") = ok stream 3 \"in.txt\"";
  const std::string kRead = "SP.READ(3 \"in.txt\", 40) = ok 26 bytes \"abcdefghijklmnopqrstuvwxyz\"";
  const std::string kRemove = "SP.REMOVE(\"none\") = refused (No such file or directory)";
  const std::string kId = "SP.ID() = ok version 14 host 1 os 1 board 1";
  const std::string kPort = "DOS.PORTREAD(1016) = ok value 255";
  const std::string kLink = "--- link opened";
  const Case cases[] = {
      {nullptr, nullptr, {kLink, kOpen, kRead, kRemove, kId, kPort, "SP.EXIT(0) = ok"}, {}},
      {"files", nullptr, {kOpen, kRemove}, {"SP.OPEN", "SP.REMOVE"}},
      {"streams", nullptr, {kOpen, kRead}, {"SP.OPEN", "SP.READ"}},
      {"host,dos", nullptr, {kId, kPort, "SP.EXIT(0) = ok"}, {"SP.ID", "DOS.PORTREAD", "SP.EXIT"}},
      {"read,SP.ID,events", nullptr, {kLink, kRead, kId}, {"SP.READ", "SP.ID"}},
      {"!streams,events,dos", nullptr, {kRemove, kId, "SP.EXIT(0) = ok"}, {"SP.REMOVE", "SP.ID", "SP.EXIT"}},
      {"sp.read", "4", {"SP.READ(3 \"in.txt\", 40) = ok 26 bytes \"abcd\"..."}, {"SP.READ"}},
      {"read", "0", {"SP.READ(3 \"in.txt\", 40) = ok 26 bytes \"\"..."}, {"SP.READ"}},
      // Data exactly as long as the amount shown is shown whole.
      {"read", "26", {kRead}, {"SP.READ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace ? c.trace : "everything");
    Torvane torvane({.args = {"/ss"},
                     .env = {{"TORVANE_LOG", "-"},
                             {"TORVANE_LOG_TRACE", c.trace ? std::optional<std::string>(c.trace) : std::nullopt},
                             {"TORVANE_LOG_DATA", c.data ? std::optional<std::string>(c.data) : std::nullopt}},
                     .accept = false});
    std::ofstream(torvane.Path("in.txt")) << "abcdefghijklmnopqrstuvwxyz";
    ASSERT_TRUE(torvane.Accept());
    for (const Body& request : {Body().Byte(wire::kTagOpen).Slice("in.txt").Byte(1).Byte(1),
                                Body().Byte(wire::kTagRead).Int32(3).Int16(40), Body().Byte(wire::kTagRemove).Slice("none"),
                                Body().Byte(wire::kTagId), Body().Byte(wire::kTagDos).Byte(wire::kDosPortRead).Int16(0x3F8)}) {
      ASSERT_TRUE(torvane.Request(request).has_value());
    }
    ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
    Outcome outcome = torvane.Wait();
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    ASSERT_TRUE(outcome.err.find(" --- run ") != std::string::npos) << outcome.err;
    std::vector<std::string> lines = Untimed(outcome.err);
    size_t end = 0;
    while (end < lines.size() && !lines[end].starts_with("--- end")) ++end;
    ASSERT_LT(end, lines.size()) << outcome.err;
    std::vector<std::string> shown(lines.begin(), lines.begin() + static_cast<long>(end));
    ASSERT_EQ(shown.size(), c.lines.size()) << outcome.err;
    for (size_t k = 0; k < shown.size(); ++k) {
      if (c.lines[k] == kLink) EXPECT_TRUE(shown[k].starts_with(kLink)) << shown[k];
      else EXPECT_EQ(shown[k], c.lines[k]);
    }
    if (c.rows.empty()) continue;
    // The summary: its head and rule, a row for each request traced, a rule and the total.
    ASSERT_EQ(lines.size(), end + 1 + 2 + c.rows.size() + 2) << outcome.err;
    for (const std::string& row : c.rows) EXPECT_EQ(SummaryRow(lines, row).size(), 4u) << row;
  }
}

// A value a variable does not take ends the run before the link opens, naming what it
// takes; so does a trace word that names nothing, with the list of words.
TEST(RequestLog, AValueAVariableDoesNotTakeIsRefused) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"TORVANE_SUMMARY", "yes"}, "TORVANE_SUMMARY is \"yes\", it can only be 1 or 0"},
      {{"TORVANE_SUMMARY", ""}, "TORVANE_SUMMARY is \"\", it can only be 1 or 0"},
      {{"TORVANE_LOG_TIME", "wall"}, "TORVANE_LOG_TIME is \"wall\", it can only be run, clock or epoch"},
      {{"TORVANE_LOG_DATA", "-1"}, "TORVANE_LOG_DATA is \"-1\", it can only be a count of bytes from 0 to 1022"},
      {{"TORVANE_LOG_DATA", "1023"}, "TORVANE_LOG_DATA is \"1023\", it can only be a count of bytes from 0 to 1022"},
      {{"TORVANE_LOG_DATA", "8k"}, "TORVANE_LOG_DATA is \"8k\", it can only be a count of bytes from 0 to 1022"},
      {{"TORVANE_LOG_TRACE", "files,fils"}, "TORVANE_LOG_TRACE has \"fils\", which names nothing it traces; it takes all, "
                                            "events, files, streams, host, dos, unknown, or a request's name (SP.OPEN, "},
      {{"TORVANE_LOG_TRACE", "read,"}, "TORVANE_LOG_TRACE has \"\", which names nothing it traces"},
      {{"TORVANE_GETENV", "/no/such/answers"}, "cannot read TORVANE_GETENV /no/such/answers: No such file or directory"},
  };
  for (const auto& [variable, report] : cases) {
    SCOPED_TRACE(std::string(variable.first) + "=" + variable.second);
    Torvane torvane({.args = {"/ss"}, .env = {{variable.first, variable.second}}, .accept = false});
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_TRUE(outcome.out.starts_with(std::string("\nError - torvane - ") + report)) << outcome.out;
    EXPECT_FALSE(torvane.Accept(corvanode::Milliseconds{100}));
  }
  // Every request's name is in the list of words.
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG_TRACE", "x"}}, .accept = false});
  const std::string out = torvane.Wait().out;
  for (const wire::RequestDescription& described : wire::kRequestDescriptions) {
    EXPECT_NE(out.find(described.name), std::string::npos) << described.name;
  }
}

// Each run's head: when it began with its zone, the process, the version and the
// command line; two runs appended to one log are told apart by it.
TEST(RequestLog, EachRunHasAHead) {
  support::TempFolder folder;
  int pids[2] = {};
  for (int& pid : pids) {
    Torvane torvane({.args = {"/ss", "a b"}, .env = {{"TORVANE_LOG", folder.Path("run.log")}}});
    pid = torvane.pid();
    ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
    EXPECT_EQ(torvane.Wait().status, 0);
  }
  std::istringstream in(support::Content(folder.Path("run.log")));
  int heads = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" --- run ") == std::string::npos) continue;
    ASSERT_LT(heads, 2) << line;
    // 0.000000 --- run 2027-01-01 17:47:34.123456 +0000, pid N, torvane V, command "..."
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, zone = 0, pid = 0;
    long micro = 0;
    char sign = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "0.000000 --- run %4d-%2d-%2d %2d:%2d:%2d.%6ld %c%4d, pid %d,", &year, &month,
                          &day, &hour, &minute, &second, &micro, &sign, &zone, &pid),
              10)
        << line;
    EXPECT_GE(year, 2024);
    EXPECT_TRUE(sign == '+' || sign == '-') << line;
    EXPECT_EQ(pid, pids[heads]);
    EXPECT_TRUE(line.ends_with(", torvane " TORVANE_VERSION ", command \"" TORVANE_BINARY " /ss \\\"a b\\\"\"")) << line;
    ++heads;
  }
  EXPECT_EQ(heads, 2);
}

// The head says the rules a run served under, so that its log shows them: confined, to
// which folder, and host commands refused or allowed; nothing for the default.
TEST(RequestLog, TheHeadSaysTheRulesOfTheRun) {
  support::TempFolder folder;
  const std::string root = folder.Path("root");
  std::filesystem::create_directory(root);
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string ending;
  };
  const Case cases[] = {
      {{}, "\""},
      {{{"TORVANE_ROOT", root}}, "\", confined to \"" + root + "\", host commands refused"},
      {{{"TORVANE_ROOT", root}, {"TORVANE_SYSTEM", "allow"}}, "\", confined to \"" + root + "\", host commands allowed"},
      {{{"TORVANE_SYSTEM", "deny"}}, "\", host commands refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    std::filesystem::remove(folder.Path("run.log"));
    RunOptions options{.args = {"/ss"}, .env = c.env};
    options.env.emplace_back("TORVANE_LOG", folder.Path("run.log"));
    Torvane torvane(options);
    ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
    EXPECT_EQ(torvane.Wait().status, 0);
    const std::string log = support::Content(folder.Path("run.log"));
    const std::string head = log.substr(0, log.find('\n'));
    EXPECT_TRUE(head.ends_with("command \"" TORVANE_BINARY " /ss" + c.ending)) << head;
  }
}

// The times of a run never go back: a request that an event comes in the middle of is
// begun as "<unfinished ...>" and ends as "<... NAME resumed>", as strace shows it; the
// wall-clock forms are the same clock as the time of day.
TEST(RequestLog, TimesReadInOrder) {
  const char* const forms[] = {"run", "clock", "epoch"};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const time_t before = std::time(nullptr);
    Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_LOG", "run.log"}, {"TORVANE_LOG_TIME", form}}, .terminal = true});
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagGetKey).bytes())));
    ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
    ASSERT_TRUE(torvane.WriteInput("\x03"));
    ASSERT_TRUE(torvane.WaitForOutput("(c)ontinue? "));
    ASSERT_TRUE(torvane.WriteInput("c"));
    // The key for SP.GETKEY once the prompt has gone and the wait for a key is back.
    for (int k = 0; k < 500 && support::Content(torvane.Path("run.log")).find("answered") == std::string::npos; ++k)
      usleep(10000);
    ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
    ASSERT_TRUE(torvane.WriteInput("x"));
    ASSERT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit), (Bytes{0, 120})) << support::Content(torvane.Path("run.log"));
    ASSERT_TRUE(torvane.Request(Exit(0)).has_value());
    EXPECT_EQ(torvane.Wait().status, 0);
    const time_t after = std::time(nullptr);
    std::istringstream in(support::Content(torvane.Path("run.log")));
    std::vector<std::string> untimed;
    double previous = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("% time") || line.starts_with("---")) break;
      const std::string stamp = line.substr(0, line.find(' '));
      double at = 0;
      if (std::string_view(form) == "clock") {
        int hour = 0, minute = 0;
        double second = 0;
        ASSERT_EQ(std::sscanf(stamp.c_str(), "%2d:%2d:%lf", &hour, &minute, &second), 3) << line;
        ASSERT_EQ(stamp.size(), 15u) << line;
        at = hour * 3600 + minute * 60 + second;
      } else {
        ASSERT_TRUE(IsSeconds(stamp)) << line;
        at = std::stod(stamp);
        if (std::string_view(form) == "epoch") {
          EXPECT_GE(at, static_cast<double>(before) - 1);
          EXPECT_LE(at, static_cast<double>(after) + 1);
        }
      }
      EXPECT_GE(at, previous) << line;
      previous = at;
      untimed.push_back(line.substr(line.find(' ') + 1));
    }
    ASSERT_EQ(untimed.size(), 8u);
    EXPECT_EQ(untimed[2], "SP.GETKEY() <unfinished ...>");
    EXPECT_EQ(untimed[3], "--- break");
    EXPECT_EQ(untimed[4], "--- break answered 99");
    EXPECT_TRUE(untimed[5].starts_with("<... SP.GETKEY resumed> = ok key 120 'x' <")) << untimed[5];
    EXPECT_TRUE(untimed[6].starts_with("SP.EXIT(0) = ok <")) << untimed[6];
  }
}

}  // namespace
