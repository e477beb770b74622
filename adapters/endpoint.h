// Reaching the corvanode side of an endpoint link name: connecting (retrying while
// wait= allows), or listening for one connection; and the serial line.
#pragma once

#include <memory>
#include <string>

#include "adapters/stream.h"
#include "wire/fd.h"
#include "wire/link_name.h"

namespace platform {

// The stream for a parsed endpoint name (unix:, tcp:, serial:, systemd: or exec:); nullptr
// and the reason when it cannot be had.
std::unique_ptr<LinkStream> OpenEndpointStream(const wire::LinkName& link, std::string& reason);

// The cable's socket for a unix:, tcp: or systemd: name, connected or taken from a
// listen as the name (or the passed socket) says, close-on-exec and non-blocking; an empty owner and the reason when
// it cannot be had. A listen's Unix socket file is gone again when this returns.
wire::UniqueFd OpenEndpointSocket(const wire::LinkName& link, std::string& reason);

// The socket a service manager passed for a systemd: name: LISTEN_FDS descriptors
// from 3, for this process by LISTEN_PID, the one passed or the one LISTEN_FDNAMES
// names as the link name does. A stream socket, connected or listening, non-blocking,
// and every passed descriptor close-on-exec; the LISTEN_ variables are gone from the
// environment when this returns, whatever it found. An empty owner and the reason
// when no such socket was passed.
struct ActivatedSocket {
  wire::UniqueFd socket;
  bool listening = false;  // a listening socket: one connection is accepted from it
  bool tcp = false;
  std::string where;       // its own address, "127.0.0.1:7001" or a path
};
ActivatedSocket TakeActivatedSocket(const wire::LinkName& link, std::string& reason);

// The command of an exec: name started on a socket pair, its standard input and output
// the far end: a raw stream, which ends the command when it goes. A command that
// cannot be started gives a stream lost at once, that says why.
std::unique_ptr<LinkStream> OpenProgramStream(const wire::LinkName& link, std::string& reason);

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
