// Keyboard, environment and clock; process control and identity.
#pragma once

#include <cstdint>

inline constexpr int kHostBufferSize = 1022;

// The text of SP.GETENV's name and SP.SYSTEM's command, NUL-terminated.
struct HostBufferRecord {
  int16_t length;
  char text[kHostBufferSize];
};
extern HostBufferRecord HostBuffer;

void SpGetKey();
void SpPollKey();
void SpGetEnv();
void SpTime();

void SpSystem();
int16_t SpExit();
void SpCommand();
void SpCore();
void SpId();
