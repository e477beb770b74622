// Reading requests, writing replies, and the serve loop with its request table.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/packet.h"

// Waits for the next request on the session's link and reads it into its PacketBuffer;
// returns its body length. slow_notice, when set, is said once on standard error if the
// request's first byte takes longer than kSlowRequestNs; the wait goes on.
int GetRequest(Session& session, const char* slow_notice = nullptr);
inline constexpr int64_t kSlowRequestNs = 5000000000;
// Sends the reply the handler left in the session's PacketBuffer.
void SendReply(Session& session);
// One request received: its first trace items, then its handler building the reply.
// Gives the exit status for SP.EXIT, nothing for any other request.
std::optional<int16_t> HandleRequest(const Request& request, Reply& reply);
struct PeekedMemory;
struct ServeSettings {
  bool watch_error_flag = false;  // a raised flag ends the run (/se) until SP.EXIT
  const PeekedMemory* peek = nullptr;  // what SP.CORE serves
  // Said once when the first request is slow to come (after a boot), else nullptr.
  const char* first_wait_notice = nullptr;
};
// Serves the session's link until SP.EXIT; returns the exit status it asked for.
int16_t Serve(Session& session, const ServeSettings& settings);
