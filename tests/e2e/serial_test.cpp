// torvane on a serial line, through the real binary: the slave of a pseudo-terminal
// pair whose master is the corvanode side.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvanode/client.h"
#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"

namespace {

using corvanode::Bytes;

termios ModeOf(int fd) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  return mode;
}

// A boot, requests both ways and SP.EXIT; the line is raw while torvane holds it and
// as it was found once torvane has ended. The test keeps the slave open so that the
// pair's mode outlives torvane's descriptor.
TEST(SerialLink, BootRequestsAndExitWithTheLineRestored) {
  corvanode::PseudoTerminal pty = corvanode::OpenPseudoTerminal();
  wire::UniqueFd slave(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY));
  termios cooked = ModeOf(slave.Get());
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_iflag |= ICRNL;
  ::cfsetspeed(&cooked, B9600);
  ASSERT_EQ(::tcsetattr(slave.Get(), TCSANOW, &cooked), 0);
  const termios found = ModeOf(slave.Get());

  // Bytes that a cooked line would change or echo.
  const Bytes boot = {'\n', '\r', 0x03, 0x11, 0x13, 0x7F, 0, 255};
  e2e::BootFile file(boot);
  e2e::Torvane torvane(file.Run({"/sb", "boot.bin"}, e2e::WithLink(pty.link_name + ",baud=57600")));

  corvanode::Cable& cable = pty.cable;
  EXPECT_EQ(cable.Read(boot.size(), e2e::kLimit), boot);
  const termios held = ModeOf(slave.Get());
  EXPECT_EQ(held.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(held.c_oflag & OPOST, 0u);
  EXPECT_EQ(::cfgetospeed(&held), static_cast<speed_t>(B57600));

  corvanode::Client client(cable, corvanode::CreditMode::kCallerGrants, e2e::kLimit);
  auto opened = client.Open("notes.txt", corvanode::kText, corvanode::kWrite);
  ASSERT_TRUE(opened && opened->ok());
  EXPECT_TRUE(client.Puts(opened->stream, "down\rthe line")->ok());
  EXPECT_TRUE(client.Close(opened->stream)->ok());
  EXPECT_TRUE(client.Exit(5)->ok());

  e2e::Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 5) << outcome.out;
  EXPECT_EQ(support::Content(torvane.Path("notes.txt")), "down\rthe line\n");

  const termios after = ModeOf(slave.Get());
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
}

// A pseudo-terminal has no modem lines: a name that asks for one is refused, and
// torvane ends with the row-1 report and the reason.
TEST(SerialLink, ModemLinesOnAPseudoTerminalAreRefused) {
  corvanode::PseudoTerminal pty = corvanode::OpenPseudoTerminal();
  e2e::Torvane torvane(e2e::WithLink(pty.link_name + ",reset=dtr", {.args = {"/sr"}}));
  e2e::Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_NE(outcome.out.find("the device has no modem lines, and reset=dtr asks for them"), std::string::npos)
      << outcome.out;
}

// A line that another program has locked is refused before a byte goes down it.
TEST(SerialLink, ALockedLineIsRefusedUntouched) {
  corvanode::PseudoTerminal pty = corvanode::OpenPseudoTerminal();
  wire::UniqueFd holder(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY));
  ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
  e2e::BootFile file({1, 2, 3});
  e2e::Torvane torvane(file.Run({"/sb", "boot.bin"}, e2e::WithLink(pty.link_name)));
  e2e::Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_NE(outcome.out.find("(open " + pty.link_name + ": in use by another program (the device is locked))"),
            std::string::npos)
      << outcome.out;
  EXPECT_FALSE(pty.cable.Read(1, corvanode::Milliseconds(200)));
}

// torvane's own terminal is never its link: the boot would land on the user's screen.
TEST(SerialLink, TorvanesOwnTerminalIsRefused) {
  struct Case {
    const char* device;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/tty", "it is torvane's controlling terminal"},
      {"/dev/stdin", "it is one of torvane's standard streams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    e2e::BootFile file({'B', 'O', 'O', 'T'});
    const std::string link_name = std::string("serial:") + c.device;
    e2e::Torvane torvane(file.Run({"/sb", "boot.bin"}, e2e::WithLink(link_name, {.terminal = true})));
    e2e::Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_NE(outcome.out.find(std::string("(open serial:") + c.device + ": " + c.reason + ")"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("BOOT"), std::string::npos) << outcome.out;
  }
}

}  // namespace
