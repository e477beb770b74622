// The host buffer: the text of SP.GETENV's name and SP.SYSTEM's command. The host
// handlers are declared with the request table.
#pragma once

#include <cstdint>

#include "protocol/handlers.h"
#include "protocol/packet.h"
#include "protocol/session.h"

// Copies the slice's text into the session's HostBuffer; a slice outside the protocol
// leaves it empty.
void KeepInHostBuffer(Session& session, Slice text);
