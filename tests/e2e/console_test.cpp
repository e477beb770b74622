// The console seen from outside: the break prompt on a terminal, the terminal as found
// after every way out, termination signals, and the keyboard, environment and clock
// requests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "corvanode/client.h"
#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/time_zone_cases.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::BodyReader;
using corvanode::Bytes;
using e2e::Outcome;
using e2e::Reply;
using e2e::Torvane;
using support::Content;
using support::Report;

const std::string kPrompt = "torvane: (x)exit, (s)hell or (c)ontinue? ";

// What the terminal shows of text written with line ends.
std::string Shown(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
  return text;
}

Bytes Result(uint8_t result) { return {result}; }
Bytes Key(uint8_t key) { return {0, key}; }

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// Waits until the terminal has shown text count times.
bool WaitForCount(Torvane& torvane, const std::string& text, size_t count) {
  return support::WaitUntil([&] { return Count(torvane.Output(), text) >= count; });
}

// A break while torvane waits for a request; true when the prompt (one more than the
// prompts shown before) came, which takes about a second at most.
bool Break(Torvane& torvane, size_t prompts_before = 0) {
  return torvane.WriteInput("\x03") && WaitForCount(torvane, kPrompt, prompts_before + 1);
}

// ---- The break prompt ----------------------------------------------------------------

// While the server waits for a request, the key's prompt comes at once, not when the
// wait's second is over; each answer lets the wait go on.
TEST(BreakPrompt, ComesAtOnceWhileARequestIsAwaited) {
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  for (size_t k = 0; k < 3; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Break(torvane, k));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::milliseconds(300)) << "break " << k;
    ASSERT_TRUE(torvane.WriteInput("c"));
    ASSERT_TRUE(WaitForCount(torvane, kPrompt + "c\r\n", k + 1));
  }
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
  EXPECT_EQ(e2e::Exit(torvane).status, 0);
}

TEST(BreakPrompt, ContinueLetsServingGoOn) {
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(Break(torvane));
  ASSERT_TRUE(torvane.WriteInput("c"));
  ASSERT_TRUE(torvane.WaitForOutput("\r\n" + kPrompt + "c\r\n"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "\r\n" + kPrompt + "c\r\n");  // nothing else, the break not echoed
}

// A break typed at the prompt waits for the prompt to be answered, and then asks again.
TEST(BreakPrompt, ASecondBreakAtThePromptAsksAgainAfterContinue) {
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(Break(torvane));
  ASSERT_TRUE(torvane.WriteInput("\x03"));
  ASSERT_TRUE(torvane.WriteInput("c"));
  ASSERT_TRUE(WaitForCount(torvane, kPrompt, 2));
  ASSERT_TRUE(torvane.WriteInput("c"));
  ASSERT_TRUE(WaitForCount(torvane, kPrompt + "c\r\n", 2));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Count(outcome.out, kPrompt), 2u) << outcome.out;
}

// The process of the process group that runs program (its name in /proc); -1 when
// there is none.
pid_t ProcessOfGroup(pid_t group, const std::string& program) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = Content("/proc/" + pid + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    pid_t parent, process_group;
    if (stat.substr(open + 1, close - open - 1) == program && rest >> state >> parent >> process_group &&
        process_group == group) {
      return std::stoi(pid);
    }
  }
  return -1;
}

// During a host command Ctrl-C is the command's: it ends it, the program gets its
// status, and no prompt comes. The key is typed once the sleep sleeps: the shell
// catches the interrupt while it runs, and a child it has forked but not yet turned
// into the sleep takes it in the shell's handler, which the exec then forgets.
TEST(BreakPrompt, ABreakDuringAHostCommandGoesToTheCommand) {
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  const std::string command = "echo > '" + torvane.Path("started") + "'; sleep 10";
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagSystem).Slice(command).bytes())));
  pid_t sleeper = -1;
  ASSERT_TRUE(support::WaitUntil([&] { return (sleeper = ProcessOfGroup(torvane.pid(), "sleep")) != -1; }));
  ASSERT_TRUE(support::WaitUntilBlockedIn(sleeper, SYS_clock_nanosleep));
  ASSERT_TRUE(torvane.WriteInput("\x03"));
  std::optional<Bytes> reply = corvanode::ReadReply(torvane.cable(), e2e::kLimit);
  ASSERT_TRUE(reply);
  BodyReader reader(*reply);
  EXPECT_EQ(reader.Byte(), wire::kResultSuccess);
  EXPECT_EQ(reader.Int32(), 128 + SIGINT);
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out.find(kPrompt), std::string::npos) << outcome.out;
}

TEST(BreakPrompt, ExitKeysCloseTheLinkAndEndWithTwo) {
  struct Case {
    const char* name;
    std::string keys;
    std::string echo;
  };
  const Case cases[] = {
      {"Enter", "\r", "\r"},
      {"cursor key", "\x1b[A", std::string("\0\r\n", 3)},
      {"x", "x", "x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = {"/ss", "/sz"}, .terminal = true});
    ASSERT_TRUE(torvane.connected());
    ASSERT_TRUE(Break(torvane));
    ASSERT_TRUE(torvane.WriteInput(c.keys));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 2);
    std::string tail = kPrompt + c.echo + "(break exit) " + Shown(Report("aborted by user"));
    ASSERT_GE(outcome.out.size(), tail.size()) << outcome.out;
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail);
    EXPECT_TRUE(torvane.cable().WaitClosed(e2e::kLimit));
  }
}

TEST(BreakPrompt, TogglesShowInTheNextTrace) {
  // coco given twice is 2: z turns it off, a later z on again.
  Torvane torvane({.args = {"/ss", "/sz", "/sz"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(Break(torvane));
  ASSERT_TRUE(torvane.WriteInput("Z"));  // not a toggle: asked again
  ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "Z\r\n" + kPrompt));
  ASSERT_TRUE(torvane.WriteInput("z"));
  ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "z\r\n"));
  std::string quiet = torvane.Output();
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
  EXPECT_EQ(torvane.Output(), quiet);  // no trace while coco is off

  ASSERT_TRUE(Break(torvane, 2));
  ASSERT_TRUE(torvane.WriteInput("z"));
  // A break flushes keys not yet read: wait for the echo before the next one.
  ASSERT_TRUE(WaitForCount(torvane, kPrompt + "z\r\n", 2));
  ASSERT_TRUE(Break(torvane, 3));
  ASSERT_TRUE(torvane.WriteInput("I"));
  ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "I\r\n" + kPrompt));
  ASSERT_TRUE(torvane.WriteInput("i"));
  ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "i\r\n"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
  // coco is on again, and verbose now ends each trace item with a line end.
  EXPECT_TRUE(torvane.WaitForOutput("(SP.TIME)\r\n(9:0)\r\n")) << torvane.Output();
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
}

// Writes an executable script into torvane's folder.
void WriteScript(Torvane& torvane, const std::string& name, const std::string& text) {
  FILE* file = std::fopen(torvane.Path(name).c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(text.c_str(), file);
  std::fclose(file);
  chmod(torvane.Path(name).c_str(), 0755);
}

TEST(BreakPrompt, ShellRunsComspecElseShellThenServingGoesOn) {
  using Env = std::optional<std::string>;
  struct Case {
    const char* name;
    Env comspec, shell;
  };
  const Case cases[] = {
      {"COMSPEC names a script", "./shell.sh", "./other.sh"},
      {"COMSPEC unset, SHELL names a script", std::nullopt, "./shell.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // torvane runs in its folder, where the scripts are written before the break.
    Torvane torvane({.args = {"/ss"}, .env = {{"COMSPEC", c.comspec}, {"SHELL", c.shell}}, .terminal = true});
    ASSERT_TRUE(torvane.connected());
    WriteScript(torvane, "shell.sh", "#!/bin/sh\nstty -a > mark\necho left a mark\n");
    WriteScript(torvane, "other.sh", "#!/bin/sh\necho wrong shell\n");

    ASSERT_TRUE(Break(torvane));
    ASSERT_TRUE(torvane.WriteInput("s"));
    ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "s\r\nleft a mark\r\n\r\n"));
    EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
    EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
    std::string settings = Content(torvane.Path("mark"));
    // The shell had the terminal as found, with its line editing and echo.
    EXPECT_NE(settings.find(" icanon"), std::string::npos) << settings;
    EXPECT_NE(settings.find(" echo "), std::string::npos) << settings;
  }
}

TEST(BreakPrompt, ShellWithNeitherComspecNorShellIsBinSh) {
  Torvane torvane({.args = {"/ss"}, .env = {{"COMSPEC", std::nullopt}, {"SHELL", std::nullopt}}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(Break(torvane));
  ASSERT_TRUE(torvane.WriteInput("s"));
  ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "s\r\n"));
  // An interactive shell on the terminal, which reads the user's lines.
  ASSERT_TRUE(torvane.WriteInput("echo $0 > mark; exit\r"));
  ASSERT_TRUE(torvane.WaitForOutput("exit\r\n"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  EXPECT_EQ(Content(torvane.Path("mark")), "/bin/sh\n");
}

// ---- When a break is answered ----------------------------------------------------

using std::chrono::milliseconds;

// A transfer on the link in progress (a boot copy whose credit comes in steps, a peek
// whose word is late, a request that arrives a few bytes at a time) is finished before
// a break is answered: no prompt while it stalls, and it completes with no key typed.
// The prompt comes at the next wait for a request, and continue lets serving go on.
TEST(BreakPrompt, ATransferFinishesFirstAndThePromptComesAtTheNextWaitForARequest) {
  const Bytes boot = e2e::Pattern(20000);
  const e2e::BootFile boot_file(boot);
  const Bytes time_request = corvanode::Frame(Body().Byte(wire::kTagTime).bytes());
  auto answer_peeks = [](Torvane& t, int words) {
    for (int k = 0; k < words; ++k) {
      ASSERT_TRUE(t.cable().Read(5, e2e::kLimit));
      ASSERT_TRUE(t.cable().SendData(Bytes{1, 2, 3, 4}));
    }
  };
  struct Case {
    const char* name;
    e2e::RunOptions options;
    std::function<void(Torvane&)> stall;   // starts the transfer and leaves it waiting
    std::function<void(Torvane&)> finish;  // lets it complete
  };
  const Case cases[] = {
      {"boot copy with credit granted in steps", boot_file.Run({"/sb", "boot.bin"}, {.credit = 0, .terminal = true}),
       [](Torvane& t) {
         ASSERT_TRUE(t.cable().GrantCredit(1000));
         ASSERT_TRUE(t.cable().WaitForBytes(1000, e2e::kLimit));
       },
       [&boot](Torvane& t) {
         ASSERT_TRUE(t.cable().GrantCredit(1 << 20));
         EXPECT_EQ(t.cable().Read(boot.size(), e2e::kLimit), boot);
       }},
      {"peek with a late word", {.args = {"/sa", "/sp", "1", "/ss"}, .terminal = true},
       [&](Torvane& t) {
         answer_peeks(t, 10);
         ASSERT_TRUE(t.cable().Read(5, e2e::kLimit));  // the eleventh word is asked for
       },
       [&](Torvane& t) {
         ASSERT_TRUE(t.cable().SendData(Bytes{1, 2, 3, 4}));
         answer_peeks(t, 256 - 11);
       }},
      {"request arriving a few bytes at a time", {.args = {"/ss"}, .terminal = true},
       [&](Torvane& t) {
         ASSERT_TRUE(t.cable().SendData(std::span(time_request).first(3)));
         std::this_thread::sleep_for(milliseconds(100));
       },
       [&](Torvane& t) {
         ASSERT_TRUE(t.cable().SendData(std::span(time_request).subspan(3, 2)));
         std::this_thread::sleep_for(milliseconds(100));
         ASSERT_TRUE(t.cable().SendData(std::span(time_request).subspan(5)));
         EXPECT_EQ(corvanode::ReadReply(t.cable(), milliseconds(2000)).value_or(Bytes{}).size(), 9u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane(c.options);
    ASSERT_TRUE(torvane.connected());
    c.stall(torvane);
    ASSERT_TRUE(torvane.WriteInput("\x03"));
    // Well under the transfer's one-second period, and far longer than a prompt takes.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(Count(torvane.Output(), kPrompt), 0u) << "a prompt in the middle of the transfer";
    c.finish(torvane);
    ASSERT_TRUE(WaitForCount(torvane, kPrompt, 1));
    ASSERT_TRUE(torvane.WriteInput("c"));
    ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "c\r\n"));
    EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
    EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  }
}

// A wait on a host file is a console call: the prompt comes at once, continue lets
// the wait go on, and when the other end comes the request completes as it would have.
TEST(BreakPrompt, ComesAtOnceWhileAHostFileWaitsAndTheWaitGoesOn) {
  struct Case {
    const char* name;
    std::function<void(Torvane&)> wait;                   // sends the request that waits
    std::function<wire::UniqueFd(Torvane&)> other_end;  // comes, and is held till the end
    Bytes reply;
  };
  const Case cases[] = {
      {"SP.READ of a FIFO nobody writes",
       [](Torvane& t) {
         Bytes opened = Reply(t, Body().Byte(wire::kTagOpen).Slice(t.Path("fifo")).Byte(1).Byte(wire::kRead));
         ASSERT_EQ(opened.size(), 5u);
         ASSERT_EQ(opened[0], 0);
         const int32_t handle = opened[1] | opened[2] << 8;
         ASSERT_TRUE(t.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagRead).Int32(handle).Int16(10).bytes())));
       },
       [](Torvane& t) {
         wire::UniqueFd writer(::open(t.Path("fifo").c_str(), O_WRONLY | O_CLOEXEC));
         EXPECT_EQ(::write(writer.Get(), "late", 4), 4);
         return wire::UniqueFd();  // closed: the read ends with what came
       },
       Body().Byte(0).Slice("late").bytes()},
      {"SP.OPEN of a FIFO nobody reads",
       [](Torvane& t) {
         ASSERT_TRUE(t.cable().SendData(
             corvanode::Frame(Body().Byte(wire::kTagOpen).Slice(t.Path("fifo")).Byte(1).Byte(wire::kWrite).bytes())));
       },
       [](Torvane& t) { return wire::UniqueFd(::open(t.Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); },
       Bytes{0, 3, 0, 0, 0}},  // the first stream opened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = {"/ss"}, .terminal = true});
    ASSERT_TRUE(torvane.connected());
    ASSERT_EQ(::mkfifo(torvane.Path("fifo").c_str(), 0600), 0);
    c.wait(torvane);
    ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Break(torvane));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, milliseconds(300));
    ASSERT_TRUE(torvane.WriteInput("c"));
    ASSERT_TRUE(torvane.WaitForOutput(kPrompt + "c\r\n"));
    EXPECT_FALSE(corvanode::ReadReply(torvane.cable(), milliseconds(200))) << "the wait ended at the break";
    wire::UniqueFd held = c.other_end(torvane);
    EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit).value_or(Bytes{}), c.reply);
    EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  }
}

// ---- The terminal on every way out -------------------------------------------------

termios FreshTerminalSettings() {
  int master, slave;
  winsize size{24, 80, 0, 0};
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios settings{};
  tcgetattr(slave, &settings);
  close(slave);
  close(master);
  return settings;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(Terminal, LeftAsFoundOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(Torvane&)> end;
    int status;
    int signal = 0;  // what ended it instead of an exit
  };
  const Case cases[] = {
      {"SP.EXIT", [](Torvane& t) { e2e::Exit(t, 7); }, 7},
      {"SIGQUIT", [](Torvane& t) { t.Signal(SIGQUIT); }, -1, SIGQUIT},
      {"fatal report", [](Torvane& t) { t.cable().HangUp(); }, 4},
      {"break exit", [](Torvane& t) { Break(t) && t.WriteInput("x"); }, 2},
      {"SIGTERM", [](Torvane& t) { t.Signal(SIGTERM); }, 2},
      {"SIGHUP", [](Torvane& t) { t.Signal(SIGHUP); }, 2},
      {"SIGTERM in SP.GETKEY", [](Torvane& t) {
         t.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagGetKey).bytes()));
         t.WaitForOutput("(SP.GETKEY {non-net})");  // the trace comes just before the wait for a key
         t.Signal(SIGTERM);
       }, 2},
  };
  const termios found = FreshTerminalSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = {"/ss", "/sz"}, .terminal = true});
    ASSERT_TRUE(torvane.connected());
    // Serving: the keys are the server's, no echo and no line editing.
    std::optional<termios> serving = torvane.TerminalSettings();
    ASSERT_TRUE(serving.has_value());
    EXPECT_EQ(serving->c_lflag & (ICANON | ECHO), 0u);
    c.end(torvane);
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.exited, c.signal == 0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.signal, c.signal);
    std::optional<termios> after = torvane.TerminalSettings();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(SameSettings(*after, found));
  }
}

// Waits until the terminal's line editing and echo are both on (want_on) or both off.
bool WaitForEditing(Torvane& torvane, bool want_on) {
  const tcflag_t editing = ICANON | ECHO;
  return support::WaitUntil([&] {
    std::optional<termios> settings = torvane.TerminalSettings();
    return settings.has_value() && (settings->c_lflag & editing) == (want_on ? editing : 0);
  });
}

// Torvane puts the terminal back to its own line editing and echo when a read of
// stream 0 starts to wait, and takes it for keys again after.
bool WaitForLineMode(Torvane& torvane) { return WaitForEditing(torvane, true); }
bool WaitForKeyMode(Torvane& torvane) { return WaitForEditing(torvane, false); }

TEST(Terminal, LineInputOnStreamZeroKeepsEditingAndEcho) {
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagGets).Int32(0).Int16(80).bytes())));
  ASSERT_TRUE(WaitForLineMode(torvane));
  ASSERT_TRUE(torvane.WriteInput("ab\x7f" "c\r"));  // the terminal's erase key, then Enter
  EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit).value_or(Bytes{}), Body().Byte(0).Slice("ac").bytes());
  ASSERT_TRUE(torvane.WaitForOutput("ab\b \bc\r\n"));
  // Back to serving: a key typed now is not echoed.
  ASSERT_TRUE(torvane.WriteInput("k"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('k'));
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "ab\b \bc\r\n");
}

// Waits until torvane is stopped ('T' in /proc/PID/stat), or no longer stopped.
bool WaitForState(Torvane& torvane, bool stopped) {
  return support::WaitUntil([&] { return (support::ProcessState(torvane.pid()) == 'T') == stopped; });
}

TEST(Terminal, StopPutsTheTerminalBackAndContinueTakesTheKeysAgain) {
  const termios found = FreshTerminalSettings();
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(WaitForKeyMode(torvane));

  // Sent from outside while serving.
  ASSERT_TRUE(torvane.Signal(SIGTSTP));
  ASSERT_TRUE(WaitForState(torvane, true));
  std::optional<termios> stopped = torvane.TerminalSettings();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(SameSettings(*stopped, found));
  ASSERT_TRUE(torvane.Signal(SIGCONT));
  ASSERT_TRUE(WaitForState(torvane, false));
  ASSERT_TRUE(WaitForKeyMode(torvane));
  ASSERT_TRUE(torvane.WriteInput("\x1a"));  // in key mode a key, not a suspend
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key(0x1A));

  // The terminal's own suspend key while a line of stream 0 is read.
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagGets).Int32(0).Int16(80).bytes())));
  ASSERT_TRUE(WaitForLineMode(torvane));
  ASSERT_TRUE(torvane.WriteInput("\x1a"));
  ASSERT_TRUE(WaitForState(torvane, true));
  ASSERT_TRUE(torvane.Signal(SIGCONT));
  ASSERT_TRUE(WaitForState(torvane, false));
  ASSERT_TRUE(WaitForLineMode(torvane));  // still reading the line
  ASSERT_TRUE(torvane.WriteInput("go on\r"));
  EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit).value_or(Bytes{}), Body().Byte(0).Slice("go on").bytes());

  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  std::optional<termios> after = torvane.TerminalSettings();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(SameSettings(*after, found));
}

TEST(Terminal, ClosingStreamZeroEndsTheKeysAndStillRestores) {
  const termios found = FreshTerminalSettings();
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagClose).Int32(0)), Result(0));
  // Descriptor 0 is /dev/null now: no key can come any more.
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Result(129));
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  std::optional<termios> after = torvane.TerminalSettings();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(SameSettings(*after, found));
}

// ---- Termination signals -----------------------------------------------------------

// Opens a file and writes to it what stays in the server's buffer until the run ends.
void WriteUnflushed(Torvane& torvane, const std::string& text) {
  Bytes opened = Reply(torvane, Body().Byte(wire::kTagOpen).Slice(torvane.Path("log")).Byte(1).Byte(2));
  ASSERT_EQ(opened.size(), 5u);
  ASSERT_EQ(opened[0], 0);
  int32_t handle = opened[1] | opened[2] << 8;
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagWrite).Int32(handle).Slice(text)),
            Body().Byte(0).Int16(static_cast<int16_t>(text.size())).bytes());
}

TEST(Termination, DataWrittenToAnOpenFileIsKept) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Torvane torvane({.args = {"/ss"}});
    ASSERT_TRUE(torvane.connected());
    const std::string file = torvane.Path("log");
    WriteUnflushed(torvane, "not flushed yet");
    EXPECT_EQ(Content(file), "");  // still in the server's buffer
    ASSERT_TRUE(torvane.Signal(signal_number));
    EXPECT_EQ(torvane.Wait().status, 2);
    EXPECT_EQ(Content(file), "not flushed yet");
  }
}

TEST(Termination, EndsAsABreakExitDoes) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Torvane torvane({.args = {"/ss", "/sz"}});
    ASSERT_TRUE(torvane.connected());
    EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagTime)).size(), 9u);
    ASSERT_TRUE(torvane.Signal(signal_number));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 2);
    const std::string tail = "(break exit) " + Report(signal_number == SIGTERM ? "ended by SIGTERM" : "ended by SIGHUP");
    ASSERT_GE(outcome.out.size(), tail.size());
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail);
    EXPECT_EQ(outcome.err, "");  // no prompt
    EXPECT_TRUE(torvane.cable().WaitClosed(e2e::kLimit));
  }
}

// A host command is not cut short: the run ends as soon as it has.
TEST(Termination, WaitsForAHostCommandToEnd) {
  Torvane torvane({.args = {"/ss"}});
  ASSERT_TRUE(torvane.connected());
  WriteUnflushed(torvane, "not flushed yet");
  const std::string started = torvane.Path("started"), mark = torvane.Path("mark");
  const std::string command = "echo > '" + started + "'; sleep 1; echo ran > '" + mark + "'";
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagSystem).Slice(command).bytes())));
  ASSERT_TRUE(support::WaitUntil([&] { return Content(started) == "\n"; }));  // the command is running
  ASSERT_TRUE(torvane.Signal(SIGTERM));
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, Report("ended by SIGTERM"));
  EXPECT_EQ(Content(mark), "ran\n");
  EXPECT_EQ(Content(torvane.Path("log")), "not flushed yet");
}

// ---- Keys --------------------------------------------------------------------------

TEST(Keys, PipedKeysComeByteByByteAndTheEndIsAFailure) {
  Torvane torvane({.args = {"/ss", "/sz"}, .input = std::string("a\0H\x1b[", 5)});
  ASSERT_TRUE(torvane.connected());
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('a'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key(0));  // a two-byte key takes two requests
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('H'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Key(0x1B));  // not decoded from a pipe
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('['));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Result(129));  // no key can come any more
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Result(129));
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("(SP.GETKEY {non-net}) (key was a) (2:0)"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("(SP.GETKEY {non-net}) (1:129)"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("(SP.POLLKEY) (2:0)"), std::string::npos) << outcome.out;
}

TEST(Keys, PipedKeysAndReadsOfStreamZeroTakeTurns) {
  // Neither side reads ahead what the other is to have; the pipe stays open, so a key
  // held in a buffer would not show as waiting.
  Torvane torvane({.args = {"/ss"}, .input = "", .keep_input_open = true});
  ASSERT_TRUE(torvane.connected());
  ASSERT_TRUE(torvane.WriteInput("kline one\nqrest\n"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('k'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGets).Int32(0).Int16(80)), Body().Byte(0).Slice("line one").bytes());
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Key('q'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagRead).Int32(0).Int16(5)), Body().Byte(0).Slice("rest\n").bytes());
  torvane.CloseInput();
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Result(129));
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
}

TEST(Keys, PollLeavesALaterKeyForGetKey) {
  Torvane torvane({.args = {"/ss", "/sz"}, .input = "", .keep_input_open = true});
  ASSERT_TRUE(torvane.connected());
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Result(129));
  ASSERT_TRUE(torvane.WriteInput("kq"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('k'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Key('q'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Result(129));
  // A key that comes while SP.GETKEY waits ends the wait.
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagGetKey).bytes())));
  ASSERT_TRUE(WaitForCount(torvane, "(SP.GETKEY {non-net})", 2));  // traced just before the wait
  ASSERT_TRUE(torvane.WriteInput("w"));
  EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit).value_or(Bytes{}), Key('w'));
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
}

TEST(Keys, EveryControlByteTypedOnATerminalIsAKey) {
  struct Case {
    const char* name;
    uint8_t byte;
  };
  // Each of these the terminal would otherwise take for itself.
  const Case cases[] = {
      {"Ctrl-S, stop output", 0x13}, {"Ctrl-Q, start output", 0x11}, {"Ctrl-Z, suspend", 0x1A},
      {"Ctrl-\\, quit", 0x1C},       {"Ctrl-V, next literal", 0x16}, {"Ctrl-O, discard", 0x0F},
      {"Ctrl-R, reprint", 0x12},      {"Ctrl-W, erase word", 0x17},  {"Ctrl-U, kill line", 0x15},
      {"Ctrl-D, end of file", 0x04},  {"erase", 0x7F},               {"eighth bit set", 0xFF},
  };
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(torvane.WriteInput(std::string(1, static_cast<char>(c.byte))));
    EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key(c.byte));
  }
  // Ctrl-S stopped nothing: what the program writes still shows.
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagWrite).Int32(1).Slice("still shown")), Body().Byte(0).Int16(11).bytes());
  EXPECT_TRUE(torvane.WaitForOutput("still shown"));
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
}

TEST(Keys, TerminalKeysAreNotEchoedAndExtendedKeysComeAsTwo) {
  Torvane torvane({.args = {"/ss"}, .terminal = true});
  ASSERT_TRUE(torvane.connected());
  // One write, as a terminal sends a sequence: the decoder waits for the rest of one.
  ASSERT_TRUE(torvane.WriteInput("g\x1b[B\x1b[24~"));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key('g'));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key(0));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagGetKey)), Key(80));  // cursor down
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Key(0));
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Key(134));  // F12
  EXPECT_EQ(Reply(torvane, Body().Byte(wire::kTagPollKey)), Result(129));
  Outcome outcome = e2e::Exit(torvane, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");  // the keys were typed while torvane served: no echo
}

// ---- Environment and clock -----------------------------------------------------------

TEST(Environment, GetEnvAnswersFromTheServersEnvironment) {
  const std::string path = "/usr/local/bin:/usr/bin:/bin";
  Torvane torvane({.args = {"/ss"},
                   .env = {{"PATH", path}, {"TORVANE_EMPTY", ""}, {"TORVANE_LONGEST", std::string(1019, 'v')},
                           {"TORVANE_TOO_LONG", std::string(1020, 'w')}}});
  ASSERT_TRUE(torvane.connected());
  auto get_env = [&](const std::string& name) { return Reply(torvane, Body().Byte(wire::kTagGetEnv).Slice(name)); };
  Bytes reply = get_env("PATH");
  BodyReader reader(reply);
  EXPECT_EQ(reader.Byte(), 0);
  EXPECT_EQ(reader.Slice(), path);
  EXPECT_EQ(get_env("path"), Result(129));  // case counts
  EXPECT_EQ(get_env(""), Result(129));
  EXPECT_EQ(get_env("TORVANE_EMPTY"), Bytes({0, 0, 0}));
  EXPECT_EQ(get_env("TORVANE_LONGEST").size(), 1022u);
  // One more character does not fit a reply: as if it were not set, and the run goes on.
  EXPECT_EQ(get_env("TORVANE_TOO_LONG"), Result(129));
  EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
}

TEST(Clock, LocalTimeKeepsTheStandardOffsetAllYear) {
  for (const TimeZoneCase& c : kTimeZoneCases) {
    SCOPED_TRACE(c.zone);
    Torvane torvane({.args = {"/ss"}, .env = {{"TZ", c.zone}}});
    ASSERT_TRUE(torvane.connected());
    int32_t before = static_cast<int32_t>(std::time(nullptr));
    Bytes reply = Reply(torvane, Body().Byte(wire::kTagTime));
    int32_t after = static_cast<int32_t>(std::time(nullptr));
    BodyReader reader(reply);
    EXPECT_EQ(reader.Byte(), 0);
    int32_t local = reader.Int32();
    int32_t utc = reader.Int32();
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.left(), 0u);
    EXPECT_GE(utc, before);
    EXPECT_LE(utc, after);
    EXPECT_EQ(local - utc, c.local_minus_utc);
    EXPECT_EQ(e2e::Exit(torvane, 0).status, 0);
  }
}

}  // namespace
