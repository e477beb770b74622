// The host buffer: the text of SP.GETENV's name and SP.SYSTEM's command. The host
// handlers are declared with the request table.
#pragma once

#include <cstdint>

#include "protocol/handlers.h"
#include "protocol/packet.h"

// As large as the largest packet body, so that whatever a request carries fits.
inline constexpr int kHostBufferSize = kMaxBodyLength;

// The text of SP.GETENV's name and SP.SYSTEM's command, NUL-terminated.
struct HostBufferRecord {
  char text[kHostBufferSize];
};
extern HostBufferRecord HostBuffer;
// Copies the slice's text into HostBuffer; a slice outside the protocol leaves it
// empty.
void KeepInHostBuffer(Slice text);
