// Reading requests, writing replies, and the serve loop with its tag table.
#pragma once

#include <cstdint>

// Waits for the next request and reads it into PacketBuffer; returns its body length.
int GetRequest();
// Sends the reply the handler left in PacketBuffer.
void SendReply();
// Serves the link until SP.EXIT; returns the exit status it asked for.
int16_t Serve();
// The handler of every tag without one of its own.
void SpUnknown();
