// Reaching the corvanode side of an endpoint link name: connecting (retrying while
// wait= allows), or listening for one connection; and the serial line.
#pragma once

#include <memory>
#include <string>

#include "adapters/stream.h"
#include "wire/fd.h"
#include "wire/link_name.h"

namespace platform {

// The stream for a parsed endpoint name (unix:, tcp: or serial:); nullptr and the
// reason when it cannot be had.
std::unique_ptr<LinkStream> OpenEndpointStream(const wire::LinkName& link, std::string& reason);

// The cable's socket for a unix: or tcp: name, connected or taken from a listen as
// the name says, close-on-exec and non-blocking; an empty owner and the reason when
// it cannot be had. A listen's Unix socket file is gone again when this returns.
wire::UniqueFd OpenEndpointSocket(const wire::LinkName& link, std::string& reason);

// A serial line (always raw) with its modem lines as the name maps them.
std::unique_ptr<LinkStream> OpenSerialStream(const wire::LinkName& link, std::string& reason);

// A tty's modem lines as TIOCM_ bits: the tty's own ioctls, or a test's fake. Each
// call gives false, errno set, on a device that has none (a pseudo-terminal).
class ModemLines {
 public:
  virtual ~ModemLines() = default;
  virtual bool Get(int& bits) = 0;
  virtual bool Set(int bits, bool asserted) = 0;
};

// The serial stream on an open, non-blocking tty: puts it in raw mode at the name's
// rate and maps its lines through modem (nullptr: the tty's own). nullptr and the
// reason when the device is no terminal, or lacks the lines the name asks for.
std::unique_ptr<LinkStream> MakeSerialStream(wire::UniqueFd tty, const wire::LinkName& link,
                                             std::unique_ptr<ModemLines> modem, std::string& reason);

// Where the lines "waiting for a corvanode side at ..." and "... connected" go; the
// run's trace sets it. waiting marks the start of a wait that may be long, which a
// run tells even when it is not verbose. Nothing is said while it is unset. run is
// handed to the function as it was given.
using LinkNotice = void (*)(const void* run, const char* text, bool waiting);
void SetLinkNotice(LinkNotice notice, const void* run = nullptr);

}  // namespace platform
