// Reaching the corvanode side of an endpoint link name: connecting (retrying while
// wait= allows), or listening for one connection; and the serial line.
#pragma once

#include <memory>
#include <string>

#include "platform/link_name.h"
#include "platform/ports.h"
#include "wire/fd.h"

namespace platform {

// The adapter for a parsed endpoint name (unix:, tcp: or serial:); nullptr and the
// reason when it cannot be had.
std::unique_ptr<Adapter> OpenEndpointAdapter(const LinkName& link, std::string& reason);

// The cable's socket for a unix: or tcp: name, connected or taken from a listen as
// the name says, close-on-exec and non-blocking; an empty owner and the reason when
// it cannot be had. A listen's Unix socket file is gone again when this returns.
wire::UniqueFd OpenEndpointSocket(const LinkName& link, std::string& reason);

// A virtual adapter on a connected stream socket; tcp sockets linger for the peer's
// close at release, raw ones carry link bytes without cable messages.
std::unique_ptr<Adapter> MakeVirtualAdapter(wire::UniqueFd socket, bool tcp, bool raw);

// A serial line (always raw) with its modem lines as the name maps them.
std::unique_ptr<Adapter> OpenSerialAdapter(const LinkName& link, std::string& reason);

// Where the lines "waiting for a corvanode side at ..." and "... connected" go; the
// run's trace sets it. Nothing is said while it is unset.
using LinkNotice = void (*)(const char* text);
void SetLinkNotice(LinkNotice notice);

}  // namespace platform
