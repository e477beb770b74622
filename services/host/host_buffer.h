// Keyboard, environment and clock; process control and identity.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

inline constexpr int kHostBufferSize = 1022;

// The text of SP.GETENV's name and SP.SYSTEM's command, NUL-terminated.
struct HostBufferRecord {
  int16_t length;
  char text[kHostBufferSize];
};
extern HostBufferRecord HostBuffer;
// Copies the slice's text into HostBuffer; a slice outside the protocol leaves it
// empty.
void KeepInHostBuffer(Slice text);

void SpGetKey();
void SpPollKey();
void SpGetEnv();
void SpTime();

void SpSystem();
int16_t SpExit();
void SpCommand();
void SpCore();
void SpId();
