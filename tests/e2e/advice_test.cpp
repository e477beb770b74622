// The mistakes of a first run, through the real binary: each report says what went
// wrong and what to do next.
#include <sys/io.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace {

using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;
using e2e::WithLink;

const std::string kCannotAccess = "\nError - torvane - unable to access a corvanode because\n";
const std::string kNotCable =
    "(the other side does not speak the cable: if it takes plain link bytes, add ,raw to the link name)";

TEST(Advice, NoLinkNamedSaysHowToNameOne) {
#if defined(__x86_64__) || defined(__i386__)
  if (::ioperm(0x150, 8, 1) == 0) {
    ::ioperm(0x150, 8, 0);
    GTEST_SKIP() << "this host grants port I/O, so the default card opens";
  }
#endif
  Torvane torvane({.args = {"/ss"}, .env = {{"CORVANODE", std::nullopt}}, .link = e2e::LinkKind::kNone,
                   .accept = false});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out.rfind(kCannotAccess + "No link interface hardware (", 0), 0u) << outcome.out;
  EXPECT_NE(outcome.out.find("; no link named: set CORVANODE or use /sl, see torvane(1)).\n"), std::string::npos)
      << outcome.out;
}

// A socket file whose program has gone: connecting is refused.
TEST(Advice, NothingListeningSaysToStartTheOtherSideOrWait) {
  support::TempFolder folder{"torvane-advice"};
  const std::string path = folder.Path("link.sock");
  wire::UniqueFd bound = support::BoundUnixSocket(path);
  ASSERT_TRUE(bound);

  Torvane torvane(WithLink("unix:" + path, {.args = {"/ss"}}));
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, kCannotAccess + "No link interface hardware (connect unix:" + path +
                             ": Connection refused; nothing listens at " + path +
                             ": start the corvanode side first (corvanode-sim --unix " + path +
                             " SCRIPT) or add ,wait=SECONDS to the link name).\n");
}

// A raw side waiting for its boot sends nothing, not even the credit a cable side
// grants first: the boot copy times out and says why.
TEST(Advice, CableLinkToASilentSideSuggestsRaw) {
  e2e::BootFile file(corvanode::Bytes(100, 7));
  Torvane torvane(file.Run({"/sc", "boot.bin"}, {.credit = 0}));
  Outcome outcome = torvane.Wait(std::chrono::seconds(10));
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, "\nError - torvane - unable to write byte 0 to the boot link " + kNotCable + ".\n");
}

// What a side of the other kind sends first: raw bytes to a cable link, a CREDIT
// message to a raw one.
TEST(Advice, FirstBytesOfTheOtherWireSayWhichOptionToChange) {
  struct Case {
    const char* name;
    const char* options;
    corvanode::Wire peer;
    std::string report;
  };
  const Case cases[] = {
      {"raw bytes to a cable link", "", corvanode::Wire::kRaw,
       "Unable to get request from link because\nCorvanode no longer available " + kNotCable},
      // The credit's first bytes read as a length word.
      {"credit to a raw link", ",raw", corvanode::Wire::kCable,
       "protocol error, packet size is too large (1028) "
       "(the other side speaks the cable: remove ,raw from the link name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempFolder folder{"torvane-advice"};
    corvanode::Listener listener = corvanode::Listener::Unix(folder.Path("link.sock"));
    Torvane torvane(WithLink(listener.link_name() + c.options, {.args = {"/ss"}}));
    std::optional<corvanode::Cable> cable = listener.Accept(e2e::kLimit, c.peer);
    ASSERT_TRUE(cable);
    if (c.peer == corvanode::Wire::kCable) cable->GrantCredit(1000);
    else cable->SendData(corvanode::Bytes{0x09, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20});
    cable->HangUp();
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, "\nError - torvane - " + c.report + ".\n");
  }
}

}  // namespace
