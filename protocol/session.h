// What the serve loop holds for the run's handlers, which reach it through their
// request: the buffers they copy names, data and commands into, and the peek.
#pragma once

#include <cstdint>

#include "wire/tags.h"

// As large as the largest packet body, so that whatever a request carries fits.
inline constexpr int kDataBufferSize = wire::kMaxBodyLength;
inline constexpr int kHostBufferSize = wire::kMaxBodyLength;

struct PeekedMemory;

// The text of SP.GETENV's name and SP.SYSTEM's command, NUL-terminated.
struct HostBufferRecord {
  char text[kHostBufferSize];
};

struct Session {
  // The scratch buffer of the file handlers: names, data and lines.
  uint8_t DataBuffer[kDataBufferSize];
  HostBufferRecord HostBuffer;
  const PeekedMemory* peek = nullptr;  // the run's, when it has peeked
};
