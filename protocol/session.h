// What a run serves with, held by the run sequence and reached by the handlers through
// their request: the frame buffer and the request in it, the link, the buffers they
// copy names, data and commands into, the error flag's watch, and what the run
// sequence made before serving (the switches, the command lines, a replay's SP.GETENV
// answers, the peek).
#pragma once

#include <cstdint>

#include "protocol/packet.h"
#include "report/trace.h"
#include "wire/tags.h"

// As large as the largest packet body, so that whatever a request carries fits.
inline constexpr int kDataBufferSize = wire::kMaxBodyLength;
inline constexpr int kHostBufferSize = wire::kMaxBodyLength;

struct PeekedMemory;
struct CommandLines;
struct GetEnvAnswers;

// The text of SP.GETENV's name and SP.SYSTEM's command, NUL-terminated.
struct HostBufferRecord {
  char text[kHostBufferSize];
};

struct Session {
  // The frame GetRequest reads a request into and the handler builds its reply over.
  uint8_t PacketBuffer[kPacketBufferSize];
  // The body length of the request GetRequest last read.
  int RequestLength = 0;
  // The handle of the open link, -1 while none is open.
  int16_t LinkHandle = -1;
  // Whether the serve loop watches the error flag now.
  bool WatchErrorFlag = false;
  // The scratch buffer of the file handlers: names, data and lines.
  uint8_t DataBuffer[kDataBufferSize];
  HostBufferRecord HostBuffer;
  const ReportSwitches* reports = &kQuiet;     // the run's, which the break prompt flips
  const CommandLines* command_lines = nullptr;  // what SP.COMMAND gives
  const GetEnvAnswers* getenv_answers = nullptr;  // what a replay gave SP.GETENV to answer
  const PeekedMemory* peek = nullptr;           // the run's, when it has peeked
};
