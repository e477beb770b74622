// A corvanode side that hangs up, stalls or raises its error flag at each place of a
// run: before and in the middle of the boot copy, of the peek, of a request's length
// word and of its body. Each run ends with its report and exit status, and whatever
// the network program had written to a host file is on disk.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::Bytes;
using e2e::BootFile;
using e2e::Outcome;
using e2e::Pattern;
using e2e::RunOptions;
using e2e::Torvane;

const std::string kLost = " because\nCorvanode no longer available.\n";
const std::string kFlagRaised = support::Report("Error flag raised by corvanode");

struct Case {
  const char* name;
  std::vector<std::string> args;
  uint32_t credit;
  std::function<void(Torvane&)> peer;
  int status;
  std::string report;   // the end of standard output
  bool report_is_prefix = false;  // for reports that name a byte count the link decides
};

void RunCases(const std::vector<Case>& cases, const BootFile* file) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options{.args = c.args, .credit = c.credit};
    Torvane torvane(file ? file->Run(c.args, options) : options);
    c.peer(torvane);
    Outcome outcome = torvane.Wait();
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status);
    if (c.report_is_prefix) {
      EXPECT_NE(outcome.out.find(c.report), std::string::npos) << outcome.out;
    } else {
      EXPECT_TRUE(outcome.out.ends_with(c.report)) << outcome.out;
    }
  }
}

// ---- boot copy and peek

TEST(PeerFaults, BootCopy) {
  BootFile file(Pattern(30000));
  auto take_then = [](std::function<void(corvanode::Cable&)> then) {
    return [then](Torvane& torvane) {
      ASSERT_EQ(torvane.cable().Read(20000, e2e::kLimit), Bytes(Pattern(20000)));
      then(torvane.cable());
    };
  };
  const std::vector<Case> cases = {
      {"hang-up before the boot", {"/sc", "boot.bin"}, 0, [](Torvane& t) { t.cable().HangUp(); }, 4,
       support::Report("unable to write byte 0 to the boot link")},
      {"hang-up in the copy", {"/sc", "boot.bin"}, 20000, take_then([](corvanode::Cable& c) { c.HangUp(); }), 4,
       "\nError - torvane - unable to write byte ", true},
      {"flag raised in the copy", {"/sc", "boot.bin", "/se"}, 20000,
       take_then([](corvanode::Cable& c) { c.RaiseErrorFlag(), c.GrantCredit(10000); }), 3, kFlagRaised},
      {"flag raised in the copy before serving", {"/sc", "boot.bin", "/ss", "/se"}, 20000,
       take_then([](corvanode::Cable& c) { c.RaiseErrorFlag(), c.GrantCredit(10000); }), 3,
       support::Report("Corvanode error flag set")},
  };
  RunCases(cases, &file);
}

// Answers `words` peek requests, then does what is left to do.
std::function<void(Torvane&)> AnswerThen(int words, std::function<void(corvanode::Cable&)> then) {
  return [words, then](Torvane& torvane) {
    for (int k = 0; k < words; ++k) {
      ASSERT_TRUE(torvane.cable().Read(5, e2e::kLimit).has_value()) << "word " << k;
      ASSERT_TRUE(torvane.cable().SendData(Bytes{1, 2, 3, 4}));
    }
    then(torvane.cable());
  };
}

TEST(PeerFaults, Peek) {
  auto nothing = [](corvanode::Cable&) {};
  const std::vector<Case> cases = {
      // Whether the request or its answer notices the hang-up first is the socket's affair.
      {"hang-up before the peek", {"/sa"}, 1 << 20, [](Torvane& t) { t.cable().HangUp(); }, 4,
       "\nError - torvane - timed out ", true},
      {"hang-up in a peek", {"/sa"}, 1 << 20,
       AnswerThen(10, [](corvanode::Cable& c) { c.Read(5, e2e::kLimit), c.HangUp(); }), 4,
       support::Report("timed out in peek of word 10")},
      {"peek request never taken", {"/sa"}, 50, AnswerThen(10, nothing), 4,
       support::Report("timed out peeking word 10")},
      {"flag raised in the peek", {"/sa", "/sp", "1", "/se"}, 1 << 20,
       AnswerThen(10, [](corvanode::Cable& c) {
         c.RaiseErrorFlag();
         for (int k = 10; k < 256; ++k) c.Read(5, e2e::kLimit), c.SendData(Bytes{1, 2, 3, 4});
       }),
       3, kFlagRaised},
  };
  RunCases(cases, nullptr);
}

// ---- serving, with a file the program wrote to and did not close

// Opens out.txt for writing and writes to it; the reply says the bytes were taken.
void WriteAFile(Torvane& torvane) {
  std::optional<Bytes> opened = torvane.Request(Body().Byte(wire::kTagOpen).Slice("out.txt").Byte(1).Byte(2));
  ASSERT_TRUE(opened && (*opened)[0] == 0);
  std::optional<Bytes> wrote = torvane.Request(Body().Byte(wire::kTagWrite).Int32((*opened)[1]).Slice("kept\n"));
  ASSERT_EQ(wrote, (Bytes{0, 5, 0}));
}

TEST(PeerFaults, ServingKeepsWhatWasWritten) {
  auto after_write = [](Bytes sent, bool hang_up, bool raise_flag) {
    return [=](Torvane& torvane) {
      WriteAFile(torvane);
      ASSERT_TRUE(torvane.cable().SendData(sent));
      if (raise_flag) {
        ASSERT_TRUE(torvane.cable().RaiseErrorFlag());
      }
      if (hang_up) torvane.cable().HangUp();
    };
  };
  const Bytes kHalfLength = {8};
  const Bytes kShortBody = {10, 0, 13, 3, 0};
  const Bytes kWholeRequest = corvanode::Frame(Body().Byte(wire::kTagId).bytes());
  const std::vector<Case> cases = {
      {"hang-up between requests", {"/ss"}, 1 << 20, after_write({}, true, false), 4,
       "\nError - torvane - Unable to get request from link" + kLost},
      {"hang-up in the length word", {"/ss"}, 1 << 20, after_write(kHalfLength, true, false), 4,
       "\nError - torvane - Unable to get request from link" + kLost},
      {"hang-up in the body", {"/ss"}, 1 << 20, after_write(kShortBody, true, false), 4,
       "\nError - torvane - Unable to get request body from link" + kLost},
      {"stall in the length word", {"/ss"}, 1 << 20, after_write(kHalfLength, false, false), 4,
       support::Report("protocol error, timed out getting the request body")},
      {"stall in the body", {"/ss"}, 1 << 20, after_write(kShortBody, false, false), 4,
       support::Report("protocol error, timed out getting the request body")},
      {"stall in a reply", {"/ss"}, 13, after_write(kWholeRequest, false, false), 4,
       support::Report("protocol error, timed out sending reply message")},
      {"flag raised in the length word", {"/ss", "/se"}, 1 << 20, after_write(kHalfLength, false, true), 3,
       kFlagRaised},
      {"flag raised in the body", {"/ss", "/se"}, 1 << 20, after_write(kShortBody, false, true), 3, kFlagRaised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = c.args, .credit = c.credit});
    c.peer(torvane);
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.out.ends_with(c.report)) << outcome.out;
    EXPECT_EQ(support::Content(torvane.Path("out.txt")), "kept\n");
  }
}

}  // namespace
