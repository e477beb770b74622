// The serial line's stream on a pseudo-terminal pair, driven as the link driver
// drives it: the line's mode while it is held and after, bytes both ways, the modem
// lines.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/endpoint.h"
#include "adapters/stream.h"
#include "pc/ticks.h"
#include "corvanode/corvanode.h"

namespace {

using corvanode::Bytes;
using platform::kLineAnalyse;
using platform::kLineReset;

constexpr uint16_t kBase = 0x150;
constexpr corvanode::Milliseconds kLimit{5000};

wire::LinkName Parse(const std::string& name) {
  wire::LinkName link;
  std::string reason;
  EXPECT_TRUE(wire::ParseLinkName(name.c_str(), kBase, link, reason)) << reason;
  return link;
}

termios ModeOf(int fd) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  return mode;
}

// A line as a user might have left it: cooked, echoing, at 9600 (a pseudo-terminal
// keeps 8 bits without parity whatever it is told).
termios CookedMode(int fd) {
  termios mode;
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  mode.c_lflag |= ICANON | ECHO | ISIG;
  mode.c_iflag |= ICRNL | IXON;
  mode.c_oflag |= OPOST | ONLCR;
  mode.c_cflag = (mode.c_cflag & ~CSIZE) | CS7 | PARENB;
  ::cfsetispeed(&mode, B9600);
  ::cfsetospeed(&mode, B9600);
  EXPECT_EQ(::tcsetattr(fd, TCSANOW, &mode), 0);
  return ModeOf(fd);
}

class SerialLine : public testing::Test {
 protected:
  void TearDown() override { stream_.reset(); }

  static uint64_t Soon() { return platform::MonotonicNs() + 55'000'000; }

  // Puts every byte, waiting while there is no room.
  void Send(const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      at += stream_->Put(bytes.data() + at, bytes.size() - at);
      if (at < bytes.size()) stream_->AwaitRoom(Soon());
    }
    // Looking for the reply hands the output over, as in the link driver.
    stream_->Refresh();
  }

  Bytes Receive(size_t count) {
    Bytes bytes(count);
    size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (have < count && std::chrono::steady_clock::now() < deadline) {
      have += stream_->Take(bytes.data() + have, count - have);
      if (have < count) stream_->AwaitInput(Soon());
    }
    bytes.resize(have);
    return bytes;
  }

  std::unique_ptr<platform::LinkStream> stream_;

  corvanode::PseudoTerminal pty_ = corvanode::OpenPseudoTerminal();
  int slave_fd_ = ::open(pty_.slave_path.c_str(), O_RDWR | O_NOCTTY);  // only for the mode
  ~SerialLine() override { ::close(slave_fd_); }
};

// Bytes that a cooked line would echo, translate, hold back or turn into signals.
const Bytes kAwkward = {'\r', '\n', 0x03, 0x04, 0x11, 0x13, 0x1A, 0x7F, 0x00, 0xFF, 0x80, '\\'};

TEST_F(SerialLine, RawWhileHeldBytesPassBothWaysUnchangedAndTheModeGoesBack) {
  const termios found = CookedMode(slave_fd_);
  std::string reason;
  stream_ = platform::OpenSerialStream(Parse(pty_.link_name + ",baud=1000000"), reason);
  ASSERT_TRUE(stream_) << reason;

  const termios held = ModeOf(slave_fd_);
  EXPECT_EQ(held.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(held.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(held.c_oflag & OPOST, 0u);
  EXPECT_EQ(held.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(::cfgetospeed(&held), static_cast<speed_t>(B1000000));

  Send(kAwkward);
  EXPECT_EQ(pty_.cable.Read(kAwkward.size(), kLimit), kAwkward);
  ASSERT_TRUE(pty_.cable.SendData(kAwkward));
  EXPECT_EQ(Receive(kAwkward.size()), kAwkward);
  // A longer run than any one buffer, written just before the release, still all arrives.
  Bytes run(100000);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 7);
  std::optional<Bytes> arrived;
  std::thread reader([&] { arrived = pty_.cable.Read(run.size(), kLimit); });
  Send(run);
  stream_.reset();
  reader.join();
  EXPECT_EQ(arrived, run);

  const termios after = ModeOf(slave_fd_);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
}

TEST_F(SerialLine, RefusedWithTheReason) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {pty_.link_name + ",reset=dtr",
       "open " + pty_.link_name + ": the device has no modem lines, and reset=dtr asks for them ("},
      {pty_.link_name + ",analyse=rts,error=ri", "and analyse=rts, error=ri asks for them ("},
      {"serial:/dev/null", "open serial:/dev/null: not a serial line ("},
  };
  const termios found = ModeOf(slave_fd_);
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(platform::OpenSerialStream(Parse(c.name), reason)) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
  EXPECT_EQ(ModeOf(slave_fd_).c_lflag, found.c_lflag);  // a refused line is left alone
}

// ---- modem lines, through a fake

struct FakeModem final : platform::ModemLines {
  int* bits;
  explicit FakeModem(int* b) : bits(b) {}
  bool Get(int& out) override {
    out = *bits;
    return true;
  }
  bool Set(int which, bool asserted) override {
    *bits = asserted ? *bits | which : *bits & ~which;
    return true;
  }
};

TEST_F(SerialLine, LinesDriveAndReadTheMappedModemLines) {
  struct Case {
    const char* options;
    uint8_t pulsed;  // the line pulsed; the modem line it drives goes up and down with it
    int driven;
    int status;        // the input line asserted when the error register is read
    bool raised;
  };
  const std::vector<Case> cases = {
      {",reset=dtr", kLineReset, TIOCM_DTR, TIOCM_CTS, false},
      {",reset=rts", kLineReset, TIOCM_RTS, 0, false},
      {",analyse=dtr", kLineAnalyse, TIOCM_DTR, 0, false},
      {",reset=dtr,analyse=rts", kLineAnalyse, TIOCM_RTS, 0, false},
      {",analyse=rts", kLineReset, 0, 0, false},  // reset maps to none: no line moves
      {",error=cts", kLineAnalyse, 0, TIOCM_CTS, true},
      {",error=dsr", kLineAnalyse, 0, TIOCM_CTS, false},
      {",error=dsr", kLineAnalyse, 0, TIOCM_DSR, true},
      {",error=dcd", kLineAnalyse, 0, TIOCM_CAR, true},
      {",error=ri", kLineAnalyse, 0, TIOCM_RNG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int bits = TIOCM_DTR | TIOCM_RTS;  // as a tty's open leaves them
    std::string reason;
    stream_ = platform::MakeSerialStream(wire::UniqueFd(::open(pty_.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
                                               Parse(pty_.link_name + c.options), std::make_unique<FakeModem>(&bits), reason);
    ASSERT_TRUE(stream_) << reason;
    const int outputs = bits & (TIOCM_DTR | TIOCM_RTS);
    // The mapped outputs start low, the others as found.
    const int mapped = (std::string(c.options).find("dtr") != std::string::npos ? TIOCM_DTR : 0) |
                       (std::string(c.options).find("rts") != std::string::npos ? TIOCM_RTS : 0);
    EXPECT_EQ(outputs, (TIOCM_DTR | TIOCM_RTS) & ~mapped);
    stream_->SetLine(c.pulsed, true);
    EXPECT_EQ(bits & c.driven, c.driven);
    EXPECT_EQ(bits & ~c.driven & (TIOCM_DTR | TIOCM_RTS), outputs);
    stream_->SetLine(c.pulsed, false);
    EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS), outputs);

    EXPECT_FALSE(stream_->ErrorRaised());
    bits |= c.status;
    EXPECT_EQ(stream_->ErrorRaised(), c.raised);
    stream_.reset();
  }
}

}  // namespace
