// The serial line stream: a tty in raw mode, 8N1, no flow control, at the name's
// baud rate, restored as found at release; reset and analyse on the modem outputs the
// name maps, the error flag on the modem input it maps. The link bytes themselves go
// raw on the tty.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapters/endpoint.h"

namespace platform {

namespace {

using wire::ErrnoKeeper;
using wire::UniqueFd;

class TtyModemLines final : public ModemLines {
 public:
  explicit TtyModemLines(int fd) : fd_(fd) {}
  bool Get(int& bits) override { return ::ioctl(fd_, TIOCMGET, &bits) == 0; }
  bool Set(int bits, bool asserted) override { return ::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0; }

 private:
  int fd_;
};

// Holds its own descriptor of the tty, so that the settings go back even when the
// stream has closed its one on a lost line.
class SerialLine final : public LineDriver {
 public:
  SerialLine(UniqueFd tty, const termios& found, const wire::LinkName& link, std::unique_ptr<ModemLines> modem)
      : tty_(std::move(tty)), found_(found), reset_(wire::RowOf(link.reset).bit),
        analyse_(wire::RowOf(link.analyse).bit), error_(wire::RowOf(link.error).bit), modem_(std::move(modem)) {}

  ~SerialLine() override {
    ErrnoKeeper keep;
    ::tcsetattr(tty_.Get(), TCSADRAIN, &found_);
    ::ioctl(tty_.Get(), TIOCNXCL);
  }

  void Drive(bool reset, bool analyse) override {
    ErrnoKeeper keep;
    if (reset_ != 0) modem_->Set(reset_, reset);
    if (analyse_ != 0) modem_->Set(analyse_, analyse);
  }

  bool ErrorRaised() override {
    ErrnoKeeper keep;
    int bits = 0;
    return error_ != 0 && modem_->Get(bits) && (bits & error_) != 0;
  }

 private:
  UniqueFd tty_;
  termios found_;
  int reset_, analyse_, error_;
  std::unique_ptr<ModemLines> modem_;
};

// Raw, 8 data bits, no parity, one stop bit, no flow control of either kind, the
// modem status lines ignored for open and hang-up. No minimum and a time that is not
// 0: the line's reads never block (its waits are the server's one wait), and a time
// makes a read with nothing there EAGAIN rather than 0, which would read as the end
// of the line.
termios RawMode(termios mode, speed_t speed) {
  ::cfmakeraw(&mode);
  mode.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  mode.c_cflag |= CS8 | CREAD | CLOCAL;
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 1;
  ::cfsetispeed(&mode, speed);
  ::cfsetospeed(&mode, speed);
  return mode;
}

// Why a line is not one torvane may take as its link, or nullptr: the user's own
// terminal would get the boot image and raw mode.
const char* WhyNotTheLink(int tty) {
  struct stat line;
  if (!::isatty(tty) || ::fstat(tty, &line) != 0) return nullptr;
  for (int stream = 0; stream <= 2; ++stream) {
    struct stat standard;
    if (::fstat(stream, &standard) == 0 && S_ISCHR(standard.st_mode) && standard.st_rdev == line.st_rdev) {
      return "it is one of torvane's standard streams";
    }
  }
  // The session of a terminal is known only to the processes it controls.
  pid_t session;
  if (::ioctl(tty, TIOCGSID, &session) == 0) return "it is torvane's controlling terminal";
  return nullptr;
}

// Serial tools on Linux agree on an exclusive flock of the device; TIOCEXCL then
// keeps out programs that open it without asking, except the superuser's.
bool TakeForTheRun(int tty, const wire::LinkName& link, std::string& reason) {
  if (const char* why = WhyNotTheLink(tty)) {
    reason = "open " + link.endpoint + ": " + why;
    return false;
  }
  if (::flock(tty, LOCK_EX | LOCK_NB) != 0) {
    reason = "open " + link.endpoint + ": " +
             (errno == EWOULDBLOCK ? std::string("in use by another program (the device is locked)") : std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<LinkStream> MakeSerialStream(UniqueFd tty, const wire::LinkName& link, std::unique_ptr<ModemLines> modem,
                                             std::string& reason) {
  ErrnoKeeper keep;
  const wire::BaudRate* rate = wire::FindBaudRate(link.baud);
  if (!rate) {
    reason = "open " + link.endpoint + ": no such rate " + std::to_string(link.baud);
    return nullptr;
  }
  termios found;
  if (::tcgetattr(tty.Get(), &found) != 0) {
    reason = "open " + link.endpoint + ": not a serial line (" + std::strerror(errno) + ")";
    return nullptr;
  }
  UniqueFd own(::fcntl(tty.Get(), F_DUPFD_CLOEXEC, 0));
  if (!own) {
    reason = "open " + link.endpoint + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!modem) modem = std::make_unique<TtyModemLines>(own.Get());
  int bits = 0;
  const std::string asked = wire::ModemLineOptions(link, ", ");
  if (!asked.empty() && !modem->Get(bits)) {
    reason = "open " + link.endpoint + ": the device has no modem lines, and " + asked + " asks for them (" +
             std::strerror(errno) + ")";
    return nullptr;
  }
  const termios raw = RawMode(found, rate->speed);
  ::ioctl(tty.Get(), TIOCEXCL);
  if (::tcsetattr(tty.Get(), TCSANOW, &raw) != 0) {
    const int error = errno;
    ::ioctl(tty.Get(), TIOCNXCL);
    reason = "open " + link.endpoint + ": cannot set the line to raw mode at " + std::to_string(link.baud) + " baud (" +
             std::strerror(error) + ")";
    return nullptr;
  }
  auto line = std::make_unique<SerialLine>(std::move(own), found, link, std::move(modem));
  // Opening a tty raises its control lines; the registers start with both low.
  line->Drive(false, false);
  return std::make_unique<LinkStream>(MakeLineTransport(std::move(tty), std::move(line)),
                                      MakeRawFraming(false));
}

std::unique_ptr<LinkStream> OpenSerialStream(const wire::LinkName& link, std::string& reason) {
  ErrnoKeeper keep;
  UniqueFd tty(::open(link.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!tty) {
    const bool held = errno == EBUSY;  // another program's TIOCEXCL
    reason = "open " + link.endpoint + ": " + (held ? std::string("in use by another program") : std::strerror(errno));
    return nullptr;
  }
  if (!TakeForTheRun(tty.Get(), link, reason)) return nullptr;
  return MakeSerialStream(std::move(tty), link, nullptr, reason);
}

}  // namespace platform
