#pragma once

#include <cstdint>

#include "protocol/packet.h"

// SP.EXIT is the one request that ends serving; Serve calls SpExit for it directly,
// since it alone returns a value.
inline constexpr uint8_t kTagExit = 35;

// The handler for a request tag; SpUnknown for every tag without one.
Handler HandlerFor(uint8_t tag);
