// The confined mode: names from the network program, through the file requests and
// the DOS functions, never reach outside the root, with either resolver.
#include "os/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pc/interrupts.h"
#include "pc/realmode.h"
#include "protocol/packet.h"
#include "services/files/files.h"
#include "tests/support/helpers.h"
#include "tests/support/packet_buffer.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using platform::RegisterSet;
using platform::Resolver;
using wire::kTagClose;
using wire::kTagOpen;
using wire::kTagRemove;
using wire::kTagRename;

// ---- requests

// Runs a handler on the body and returns the reply's result byte.
uint8_t Call(Handler handler, const corvanode::Body& body) {
  support::LayPaddedRequest(body);
  support::Run(handler);
  return support::Packet()[2];
}

corvanode::Body Names(uint8_t tag, const std::vector<std::string>& names) {
  corvanode::Body body;
  body.Byte(tag);
  for (const std::string& name : names) body.Slice(name);
  return body;
}

// The stream SP.OPEN gave, or nullptr when it refused.
FILE* Open(const std::string& name, uint8_t mode) {
  if (Call(SpOpen, Names(kTagOpen, {name}).Byte(1).Byte(mode)) != kResultSuccess) return nullptr;
  return ResolveStream(static_cast<uint16_t>(support::Packet()[3] | support::Packet()[4] << 8));
}

void Close(FILE* stream) {
  for (int handle = 3; handle < 65536; ++handle) {
    if (ResolveStream(static_cast<uint16_t>(handle)) != stream) continue;
    Call(SpClose, corvanode::Body().Byte(kTagClose).Int32(handle));
    return;
  }
}

std::string ReadAll(FILE* stream) {
  std::string text;
  for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
  return text;
}

void PutText(uint16_t segment, const std::string& text) {
  for (size_t i = 0; i <= text.size(); ++i) {
    platform::PokeByte(platform::PhysicalAddress(segment, static_cast<uint16_t>(i)),
                       i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  }
}

// INT 21h with AX, the name at DS:DX and a second one at ES:DI.
RegisterSet Dos(uint16_t ax, const std::string& name, const std::string& second = "", uint16_t cx = 0) {
  PutText(0x6000, name);
  PutText(0x6100, second);
  RegisterSet registers{ax, 0, cx, 0, 0, 0, 0x6000, 0x6100, false};
  platform::Int86x(0x21, registers);
  return registers;
}

std::string CurrentDirectory() {
  RegisterSet registers{0x4700, 0, 0, 0, 0, 0, 0x6200, 0, false};
  platform::Int86x(0x21, registers);
  if (registers.carry) return "(failed)";
  std::string text;
  for (uint16_t i = 0; uint8_t c = platform::PeekByte(platform::PhysicalAddress(0x6200, i)); ++i) text += static_cast<char>(c);
  return text;
}

// ---- what lies outside

// Every name under a folder (and /etc/passwd) with its type, size, mode, times, contents and link
// target: two equal snapshots mean nothing there was created, changed or removed.
std::map<std::string, std::string> Snapshot(const fs::path& folder, const fs::path& except) {
  std::map<std::string, std::string> entries;
  auto note = [&](const fs::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    std::ostringstream line;
    line << info.st_mode << " " << info.st_size << " " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " "
         << info.st_ctim.tv_sec << "." << info.st_ctim.tv_nsec;
    if (S_ISREG(info.st_mode) && path.string().starts_with(folder.string())) line << " " << std::ifstream(path).rdbuf();
    if (S_ISLNK(info.st_mode)) line << " -> " << fs::read_symlink(path);
    entries[path.string()] = line.str();
  };
  note("/etc/passwd");
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    note(it->path());
  }
  return entries;
}

// ---- the fixture: TOP/root is the root, TOP/outside what must stay untouched

class Confinement : public testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    top_ = folder_.path();
    root_ = top_ / "root";
    fs::create_directories(top_ / "outside/dir");
    Write(top_ / "outside/secret", "secret");
    Write(top_ / "outside/dir/secret", "secret");
    Build();
    outside_ = Snapshot(top_, root_);
  }
  void TearDown() override {
    platform::ConfineTo(nullptr);
    platform::UseResolver(Resolver::kKernel);
  }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // A fresh root: decoys where each escape lands when it is taken from the root, and
  // links that point out.
  void Build() {
    fs::remove_all(root_);
    fs::path mirror = root_ / top_.relative_path();  // TOP as seen from the root
    for (const fs::path& dir : {root_ / "etc", root_ / "outside", mirror / "outside", root_ / "a/b", root_ / "sub"})
      fs::create_directories(dir);
    for (const fs::path& decoy : {root_ / "x", root_ / "etc/passwd", root_ / "outside/secret", mirror / "outside/secret"})
      Write(decoy, "inside");
    Write(root_ / "victim", "victim");
    fs::create_symlink(top_ / "outside/secret", root_ / "link_out");
    fs::create_symlink("../outside/secret", root_ / "link_up");
    fs::create_symlink("chain2", root_ / "chain1");
    fs::create_symlink(top_ / "outside/secret", root_ / "chain2");
    fs::create_symlink(top_ / "outside", root_ / "dirlink");
    fs::create_symlink("/proc/self/root", root_ / "proclink");
    platform::UseResolver(GetParam());
    ASSERT_TRUE(platform::ConfineTo(root_.c_str()));
  }

  void ExpectOutsideUntouched(const std::string& what) {
    EXPECT_EQ(Snapshot(top_, root_), outside_) << what;
    EXPECT_EQ(platform::CurrentResolver(), GetParam());
  }

  support::TempFolder folder_{"torvane-confine"};
  fs::path top_, root_;
  std::map<std::string, std::string> outside_;
};

std::string Repeat(const std::string& part, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += part;
  return text;
}

// Names that would lead out if they were taken from the host's root or current
// directory. DOS names stop at 127 bytes, so the long ones come in two sizes.
const std::vector<std::string> kEscapes = {
    "../x",
    "../../etc/passwd",
    "/etc/passwd",
    "../outside/secret",
    "a/b/../../../outside/secret",
    "link_out",
    "link_up",
    "chain1",
    "dirlink/../outside/secret",
    "dirlink/secret",
    "/proc/self/root/etc/passwd",
    "proclink/etc/passwd",
    Repeat("../", 37) + "outside/secret",
    Repeat("../", 330) + "outside/secret",
    std::string("x\0/../../outside/secret", 23),
};

struct Operation {
  const char* name;
  std::function<void(const std::string&)> run;
};

TEST_P(Confinement, EscapesReadOnlyWhatIsInsideAndChangeNothingOutside) {
  const Operation reads[] = {
      {"SP.OPEN read", [](const std::string& name) {
         if (FILE* stream = Open(name, 1)) {
           EXPECT_EQ(ReadAll(stream), "inside") << name;
           Close(stream);
         }
       }},
      {"SP.OPEN read and update", [](const std::string& name) {
         if (FILE* stream = Open(name, 4)) {
           EXPECT_EQ(ReadAll(stream), "inside") << name;
           Close(stream);
         }
       }},
      {"DOS 43h get", [](const std::string& name) { Dos(0x4300, name); }},
      {"DOS 3Bh then 47h", [](const std::string& name) {
         Dos(0x3B00, name);
         std::string seen = CurrentDirectory();
         EXPECT_EQ(seen.find(".."), std::string::npos) << seen;
       }},
  };
  // Reads first: a resolver that lets one out is caught before anything is written.
  for (const Operation& operation : reads) {
    for (const std::string& name : kEscapes) {
      Build();
      operation.run(name);
      ExpectOutsideUntouched(std::string(operation.name) + " " + name);
    }
  }
  ASSERT_FALSE(HasFailure()) << "no writes through a resolver that reads outside";

  const Operation writes[] = {
      {"SP.OPEN write", [](const std::string& name) {
         if (FILE* stream = Open(name, 2)) {
           std::fputs("changed", stream);
           Close(stream);
         }
       }},
      {"SP.OPEN append", [](const std::string& name) {
         if (FILE* stream = Open(name, 3)) {
           std::fputs("changed", stream);
           Close(stream);
         }
       }},
      {"SP.REMOVE", [](const std::string& name) { Call(SpRemove, Names(kTagRemove, {name})); }},
      {"SP.RENAME old", [](const std::string& name) { Call(SpRename, Names(kTagRename, {name, "fresh"})); }},
      {"SP.RENAME new", [](const std::string& name) { Call(SpRename, Names(kTagRename, {"victim", name})); }},
      {"DOS 39h", [](const std::string& name) { Dos(0x3900, name + "/made"); }},
      {"DOS 3Ah", [](const std::string& name) { Dos(0x3A00, name); }},
      {"DOS 41h", [](const std::string& name) { Dos(0x4100, name); }},
      {"DOS 43h set", [](const std::string& name) { Dos(0x4301, name, "", 1); }},
      {"DOS 56h old", [](const std::string& name) { Dos(0x5600, name, "fresh"); }},
      {"DOS 56h new", [](const std::string& name) { Dos(0x5600, "victim", name); }},
  };
  for (const Operation& operation : writes) {
    for (const std::string& name : kEscapes) {
      Build();
      operation.run(name);
      ExpectOutsideUntouched(std::string(operation.name) + " " + name);
    }
  }
}

TEST_P(Confinement, NamesInsideWorkFromTheRoot) {
  // The current directory is the root, an absolute name starts there, ".." stops there.
  EXPECT_EQ(CurrentDirectory(), "");
  EXPECT_FALSE(Dos(0x3B00, "..").carry);
  EXPECT_EQ(CurrentDirectory(), "");
  EXPECT_FALSE(Dos(0x3B00, "C:\\a\\b").carry);
  EXPECT_EQ(CurrentDirectory(), "a\\b");

  // Relative names now start in a/b, yet ".." still cannot pass the root.
  FILE* made = Open("made.txt", 2);
  ASSERT_NE(made, nullptr);
  std::fputs("made", made);
  Close(made);
  EXPECT_TRUE(fs::exists(root_ / "a/b/made.txt"));
  FILE* up = Open("../../../../x", 1);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(ReadAll(up), "inside");
  Close(up);
  EXPECT_FALSE(Dos(0x3B00, "..\\..\\..").carry);
  EXPECT_EQ(CurrentDirectory(), "");

  EXPECT_EQ(Call(SpRename, Names(kTagRename, {"/a/b/made.txt", "sub/moved.txt"})), kResultSuccess);
  EXPECT_EQ(Call(SpRename, Names(kTagRename, {"sub/moved.txt", "victim"})), kResultFailure);  // never replaces
  EXPECT_FALSE(Dos(0x3900, "sub\\new").carry);
  EXPECT_FALSE(Dos(0x4301, "sub\\moved.txt", "", 1).carry);
  EXPECT_EQ(fs::status(root_ / "sub/moved.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(Dos(0x5600, "sub\\new", "sub\\newer").carry);
  EXPECT_FALSE(Dos(0x3A00, "sub\\newer").carry);
  EXPECT_EQ(Call(SpRemove, Names(kTagRemove, {"sub/moved.txt"})), kResultSuccess);
  EXPECT_FALSE(Dos(0x4100, "victim").carry);
  EXPECT_TRUE(fs::is_empty(root_ / "sub"));
  EXPECT_FALSE(fs::exists(root_ / "victim"));

  // A link inside the root that stays inside is followed; one to the root's parent is not.
  // The current directory is where the link led, as the host's own getcwd tells it.
  EXPECT_FALSE(Dos(0x3B00, "dirlink").carry);
  std::string led_to = (top_.relative_path() / "outside").string();
  std::replace(led_to.begin(), led_to.end(), '/', '\\');
  EXPECT_EQ(CurrentDirectory(), led_to);
  FILE* through = Open("secret", 1);
  ASSERT_NE(through, nullptr);
  EXPECT_EQ(ReadAll(through), "inside");
  Close(through);
  ExpectOutsideUntouched("names inside");
}

TEST_P(Confinement, NamesThatWouldLeadOutFailAsMissingNames) {
  EXPECT_EQ(Open("link_out/more", 1), nullptr);
  const struct {
    uint16_t ax;
    std::string name;
    uint16_t code;
  } cases[] = {
      {0x4100, "../../outside/secret/x", 0x03},
      {0x4100, "/etc/shadow", 0x02},
      {0x3B00, "../outside/dir", 0x03},
      {0x4300, "proclink/etc/passwd", 0x02},
      {0x4300, "link_out/x", 0x03},
  };
  for (const auto& c : cases) {
    RegisterSet after = Dos(c.ax, c.name);
    EXPECT_TRUE(after.carry) << c.name;
    EXPECT_EQ(after.ax, c.code) << c.name;
  }
}

// A second process renames directories inside the root and swaps one with a link
// that points out, while names through them are resolved: nothing lands outside.
TEST_P(Confinement, RenamesRacingTheResolutionStayInside) {
  fs::create_directories(root_ / "decoy");
  fs::create_symlink(top_ / "outside/dir", root_ / "swap");
  std::atomic<bool> done = false;
  std::thread racer([&] {
    std::string a = (root_ / "a").string(), c = (root_ / "c").string();
    std::string sub = (root_ / "sub").string(), swap = (root_ / "swap").string();
    while (!done) {
      rename(a.c_str(), c.c_str());
      rename(c.c_str(), a.c_str());
      renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    for (const char* name : {"sub/secret", "a/b/../../../outside/dir/secret", "sub/../../outside/dir/secret"}) {
      if (FILE* stream = Open(name, 2)) Close(stream);
      Call(SpRemove, Names(kTagRemove, {name}));
    }
  }
  done = true;
  racer.join();
  ExpectOutsideUntouched("racing renames");
}

TEST_P(Confinement, ChdirThroughALinkLandsWhereTheLinkLed) {
  fs::create_directories(root_ / "sub/deeper");
  fs::create_directory_symlink("sub/deeper", root_ / "lnk");
  EXPECT_FALSE(Dos(0x3B00, "lnk\\..").carry);
  EXPECT_EQ(CurrentDirectory(), "sub");
  FILE* made = Open("here.txt", 2);
  ASSERT_NE(made, nullptr);
  Close(made);
  EXPECT_TRUE(fs::exists(root_ / "sub/here.txt"));

  // The directory itself is current, whatever its name becomes; once it is gone, so
  // is the current directory.
  fs::rename(root_ / "sub", root_ / "moved");
  EXPECT_EQ(CurrentDirectory(), "moved");
  fs::remove_all(root_ / "moved");
  EXPECT_EQ(CurrentDirectory(), "(failed)");
  EXPECT_EQ(Open("again.txt", 2), nullptr);
}

// A folder outside bound over the root's decoy "outside", and a procfs: neither is
// entered. The mounts live in a mount namespace of this test process's own.
TEST_P(Confinement, AMountInsideTheRootIsNotEntered) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own here (needs root): " << std::strerror(errno);
  }
  fs::create_directory(root_ / "proc");
  ASSERT_EQ(::mount((top_ / "outside").c_str(), (root_ / "outside").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount("proc", (root_ / "proc").c_str(), "proc", 0, nullptr), 0);
  // The root opened before the namespace was made is the old namespace's.
  ASSERT_TRUE(platform::ConfineTo(root_.c_str()));
  for (const char* name : {"outside/secret", "/outside/dir/secret", "proc/self/environ", "proc/1/status"}) {
    EXPECT_EQ(Open(name, 1), nullptr) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
  EXPECT_TRUE(Dos(0x3B00, "outside\\dir").carry);
  ::umount2((root_ / "proc").c_str(), MNT_DETACH);
  ::umount2((root_ / "outside").c_str(), MNT_DETACH);
  ExpectOutsideUntouched("mounts");
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, Confinement, testing::Values(Resolver::kKernel, Resolver::kStepwise),
                         [](const testing::TestParamInfo<Resolver>& info) {
                           return info.param == Resolver::kKernel ? "Kernel" : "Stepwise";
                         });

// ---- settled from the environment

TEST(ConfinementSettings, FromTheEnvironment) {
  support::TempFolder folder("torvane-confine-env");
  std::string dir = folder.path().string(), file = folder.Path("file");
  std::ofstream(file) << "x";
  const struct {
    const char* root;
    const char* system;
    bool ok, confined, allowed;
  } cases[] = {
      {nullptr, nullptr, true, false, true},  {nullptr, "deny", true, false, false},
      {nullptr, "allow", true, false, true},  {dir.c_str(), nullptr, true, true, false},
      {dir.c_str(), "allow", true, true, true},   {dir.c_str(), "deny", true, true, false},
      {dir.c_str(), "yes", false, false, true},   {file.c_str(), nullptr, false, false, true},
      {"/no/such/dir", nullptr, false, false, true}, {"", nullptr, false, false, true},
  };
  support::RestoredVariable root("TORVANE_ROOT"), system("TORVANE_SYSTEM");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.root ? c.root : "(unset)") << " " << (c.system ? c.system : "(unset)"));
    platform::ConfineTo(nullptr);
    platform::AllowCommands(true);
    c.root ? setenv("TORVANE_ROOT", c.root, 1) : unsetenv("TORVANE_ROOT");
    c.system ? setenv("TORVANE_SYSTEM", c.system, 1) : unsetenv("TORVANE_SYSTEM");
    std::string report;
    EXPECT_EQ(platform::ConfineFromEnvironment(report), c.ok);
    EXPECT_EQ(report.empty(), c.ok) << report;
    EXPECT_EQ(platform::Confined(), c.confined);
    EXPECT_EQ(platform::CommandsAllowed(), c.allowed);
    if (c.confined) {
      EXPECT_EQ(platform::ConfinedRoot(), fs::canonical(dir).string());
    }
    if (!c.allowed) {
      EXPECT_EQ(platform::SystemForNetwork(nullptr), 0);
      EXPECT_EQ(platform::SystemForNetwork("exit 3"), -1);
    }
  }
  platform::ConfineTo(nullptr);
  platform::AllowCommands(true);
}

}  // namespace
