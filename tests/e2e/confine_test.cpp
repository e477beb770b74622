// The confined mode through the real torvane: the root from the environment, its
// report when it cannot be had, the opening line, names and host commands.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "corvanode/client.h"
#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using corvanode::Body;
using corvanode::Bytes;
using e2e::Reply;
using e2e::Torvane;
using support::Content;

// The whole body of a reply that carries just a result. Tests compare complete replies with these,
// so extra bytes fail as well as a wrong result.
const Bytes kOk = {0};
const Bytes kFail = {129};

Bytes System(Torvane& torvane, const std::string& command) {
  return Reply(torvane, Body().Byte(corvanode::kTagSystem).Slice(command));
}
// The reply expected from System: a result byte, then the status as four bytes, low byte first.
// Status(0, 3) is {0, 3, 0, 0, 0}, and a status of -1 gives four 0xFF bytes.
Bytes Status(uint8_t result, int32_t status) { return Body().Byte(result).Int32(status).bytes(); }

TEST(ConfinedSettings, ABadRootEndsTheRunBeforeTheLinkOpens) {
  const struct {
    const char* name;
    // A relative root is taken from there because torvane runs in that folder. The link's socket
    // serves as a name that exists but is no directory.
    std::string root;  // in the fixture's folder
    std::string report;
  } cases[] = {
      {"missing", "absent", "cannot confine to TORVANE_ROOT \"absent\": No such file or directory"},
      {"a file", "link.sock", "cannot confine to TORVANE_ROOT \"link.sock\": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_ROOT", c.root}}, .accept = false});
    e2e::Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, support::Report(c.report));
    // The process has ended by now, so no later connection can come and a short limit is enough.
    EXPECT_FALSE(torvane.Accept(corvanode::Milliseconds{200}));  // it never connected
  }
  // A misspelt setting has to end the run too: with no root set, host commands run by default, so
  // ignoring the typo would leave them on.
  Torvane typo({.args = {"/ss"}, .env = {{"TORVANE_SYSTEM", "alow"}}, .accept = false});
  EXPECT_EQ(typo.Wait().status, 4);
  EXPECT_FALSE(typo.Accept(corvanode::Milliseconds{200}));
}

// A root made before torvane starts, with a secret beside it and a link to it inside.
class ConfinedRun : public testing::Test {
 protected:
  // The text "inside" differs from what the host's own /etc/passwd holds, so a read tells which
  // file was opened. Each stream is a temporary, closed at the end of its statement, so the files
  // are complete before a test starts torvane.
  void SetUp() override {
    top_ = folder_.path();
    fs::create_directories(top_ / "root/etc");
    fs::create_directories(top_ / "outside");
    std::ofstream(top_ / "outside/secret") << "secret";
    std::ofstream(top_ / "root/etc/passwd") << "inside";
    fs::create_symlink(top_ / "outside/secret", top_ / "root/link_out");
  }
  std::string Root() const { return (top_ / "root").string(); }

  support::TempFolder folder_{"torvane-confined"};
  fs::path top_;
};

TEST_F(ConfinedRun, NamesStayInsideTheRootAndTheOpeningLineSaysWhere) {
  Torvane torvane({.args = {"/ss", "/si"}, .env = {{"TORVANE_ROOT", Root()}}});
  EXPECT_TRUE(torvane.WaitForOutput("(confined to \"" + Root() + "\", host commands refused)\n"));
  auto open = [&](const std::string& name, int mode) {
    return Reply(torvane, Body().Byte(corvanode::kTagOpen).Slice(name).Byte(1).Byte(static_cast<uint8_t>(mode)));
  };
  // Taken from the root, "/etc/passwd" and "../../etc/passwd" are the root's own.
  for (const char* name : {"/etc/passwd", "../../etc/passwd"}) {
    Bytes reply = open(name, 1);
    ASSERT_EQ(reply.size(), 5u) << name;
    // The handle follows the result byte, low byte first: {0, 0x34, 0x12, 0, 0} gives 0x1234. The
    // upper two bytes are taken to be zero.
    Bytes read = Reply(torvane, Body().Byte(corvanode::kTagRead).Int32(reply[1] | reply[2] << 8).Int16(100));
    EXPECT_EQ(read, Body().Byte(0).Slice("inside").bytes()) << name;
  }
  EXPECT_EQ(open("link_out", 1), kFail);
  EXPECT_EQ(open("link_out", 2), kFail);
  // The ".." stops at the root, so this means root/outside/secret, and the root has no folder
  // "outside".
  EXPECT_EQ(open("../outside/secret", 4), kFail);
  EXPECT_EQ(Reply(torvane, Body().Byte(corvanode::kTagRemove).Slice("../outside/secret")), kFail);
  EXPECT_EQ(Reply(torvane, Body().Byte(corvanode::kTagRename).Slice("../outside/secret").Slice("taken")), kFail);
  // This must follow the reads above, since it moves the file they open. It succeeds because
  // "../../moved" also stops at the root and becomes root/moved.
  EXPECT_EQ(Reply(torvane, Body().Byte(corvanode::kTagRename).Slice("etc/passwd").Slice("../../moved")), kOk);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
  EXPECT_EQ(Content(top_ / "outside/secret"), "secret");
  EXPECT_TRUE(fs::exists(top_ / "root/moved"));
  EXPECT_FALSE(fs::exists(top_ / "moved"));
  EXPECT_FALSE(fs::exists(top_ / "taken"));
}

// A nullopt leaves the variable unset in torvane's environment, which is how the default cases are
// made.
TEST_F(ConfinedRun, HostCommandsAreRefusedUnlessAllowed) {
  const struct {
    const char* name;
    std::optional<std::string> root, system;
    bool runs;
  } cases[] = {
      {"confined", Root(), std::nullopt, false},
      {"confined, allowed", Root(), "allow", true},
      {"denied without a root", std::nullopt, "deny", false},
      {"the default", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path made = top_ / "made";
    // Clears the mark of the case before, so that its presence later speaks for this run alone.
    fs::remove(made);
    Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_ROOT", c.root}, {"TORVANE_SYSTEM", c.system}}});
    if (c.runs) {
      EXPECT_EQ(System(torvane, ""), Status(0, 1));
      // The mark lies beside the root, not in it: a host command that is allowed is not itself
      // confined.
      EXPECT_EQ(System(torvane, "touch " + made.string() + "; exit 3"), Status(0, 3));
    } else {
      EXPECT_EQ(System(torvane, ""), Status(129, 0));
      // A refused command still has result 0 and shows the refusal as status -1, while the empty
      // command above gets result 129. The missing mark proves that nothing ran.
      EXPECT_EQ(System(torvane, "touch " + made.string() + "; exit 3"), Status(0, -1));
    }
    EXPECT_EQ(e2e::Exit(torvane).status, 0);
    EXPECT_EQ(fs::exists(made), c.runs);
  }
}

// The boot file is the user's choice and is read by its host name, outside the root.
TEST_F(ConfinedRun, TheBootFileComesFromOutsideTheRoot) {
  // The zero and 0xFF bytes would show up any handling of the file as text.
  const Bytes code = {'b', 'o', 'o', 't', 0, 0xFF};
  e2e::BootFile file(code);
  Torvane torvane({.args = {"/sb", file.path(), "/ss"}, .env = {{"TORVANE_ROOT", Root()}}});
  ASSERT_TRUE(torvane.connected());
  // The boot bytes come without a length word and ahead of any reply, so they must be read off
  // before Exit makes its request.
  EXPECT_EQ(torvane.cable().Read(code.size(), e2e::kLimit), code);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

// With lnk -> sub/deeper, "lnk\.." is where the kernel goes: sub, not the root; and
// the names after it start there.
TEST_F(ConfinedRun, ChdirThroughALinkLandsWhereTheLinkLed) {
  // The link's target is relative to the root, where the link lies. Folding "lnk\.." as text would
  // give the root itself; following the link first gives root/sub.
  fs::create_directories(top_ / "root/sub/deeper");
  fs::create_directory_symlink("sub/deeper", top_ / "root/lnk");
  Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_ROOT", Root()}}});
  corvanode::Client client(torvane.cable(), corvanode::CreditMode::kCallerGrants, e2e::kLimit);
  constexpr uint16_t kSegment = 0x6000;
  // The explicit length 7 keeps the closing zero byte, which DOS needs to find the end of the
  // path; without it the string would stop after "..".
  ASSERT_TRUE(client.SendBlock(kSegment, 0, std::string("lnk\\..\0", 7)));
  // DOS function 0x3B changes the directory to the path at DS:DX, here the block just sent to
  // kSegment:0. A clear carry flag means success.
  auto chdir = client.CallInterrupt(0x21, {.ax = 0x3B00, .dx = 0, .ds = kSegment});
  ASSERT_TRUE(chdir);
  EXPECT_FALSE(chdir->carry);
  auto opened = client.Open("here.txt", corvanode::kText, corvanode::kWrite);
  ASSERT_TRUE(opened && opened->ok());
  EXPECT_TRUE(client.Close(opened->stream)->ok());
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
  EXPECT_TRUE(fs::exists(top_ / "root/sub/here.txt"));
  EXPECT_FALSE(fs::exists(top_ / "root/here.txt"));
}

// A mount inside the root is not entered: a bind mount of a folder outside, and a
// procfs. The mounts are made in a mount namespace of torvane's own, which needs the
// right to make one.
TEST_F(ConfinedRun, AMountInsideTheRootLeadsNowhere) {
  // Tries the first steps of the real run in a namespace that goes away with the command, so the
  // host's mounts stay as they are.
  if (::geteuid() != 0 || std::system("unshare -m mount --make-rprivate / 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (needs root and unshare)";
  }
  fs::create_directories(top_ / "root/mnt");
  fs::create_directories(top_ / "root/proc");
  // After "-c" and the script, sh takes the next arguments as $0, $1 and $2: torvane, the outside
  // folder and the root. The "&&" chain matters: were a mount to fail and torvane still start, the
  // names below would be missing and the test would pass without testing anything. With exec,
  // torvane takes the shell's place, so its exit status is the one seen.
  const std::string mount_and_run =
      "mount --make-rprivate / && mount --bind \"$1\" \"$2/mnt\" && mount -t proc proc \"$2/proc\" && "
      "exec \"$0\" /ss";
  Torvane torvane({.args = {"-m", "/bin/sh", "-c", mount_and_run, TORVANE_BINARY, (top_ / "outside").string(), Root()},
                   .env = {{"TORVANE_ROOT", Root()}},
                   .program = "/usr/bin/unshare"});
  ASSERT_TRUE(torvane.connected());
  auto open = [&](const std::string& name) {
    return Reply(torvane, Body().Byte(corvanode::kTagOpen).Slice(name).Byte(1).Byte(1));
  };
  // These names hold no ".." and "mnt/secret" passes through no link, so its refusal has to come
  // from the mount.
  for (const char* name : {"mnt/secret", "/mnt/secret", "proc/self/environ", "proc/1/status"}) {
    EXPECT_EQ(open(name), kFail) << name;
  }
  EXPECT_EQ(Reply(torvane, Body().Byte(corvanode::kTagRemove).Slice("mnt/secret")), kFail);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
  // Through the bind mount, a remove that got past the check would have deleted this very file.
  EXPECT_EQ(Content(top_ / "outside/secret"), "secret");
}

}  // namespace
