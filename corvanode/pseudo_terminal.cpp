// The corvanode end of a serial link, for tests and trials without a serial bridge: a
// pseudo-terminal's master, whose slave torvane opens as its serial line.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <system_error>

#include "corvanode/corvanode.h"

namespace corvanode {

PseudoTerminal OpenPseudoTerminal() {
  wire::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "unlockpt");
  }
  char path[256];
  if (int error = ::ptsname_r(master.Get(), path, sizeof path)) {
    throw std::system_error(error, std::generic_category(), "ptsname");
  }
  termios mode;
  if (::tcgetattr(master.Get(), &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(master.Get(), TCSANOW, &mode);
  }
  wire::UniqueFd slave(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!slave) throw std::system_error(errno, std::generic_category(), path);
  Cable cable(std::move(master), Wire::kRaw);
  cable.HoldLineUntilFirstBytes(std::move(slave));
  return PseudoTerminal{wire::SerialLinkName(path).endpoint, path, std::move(cable)};
}

}  // namespace corvanode
