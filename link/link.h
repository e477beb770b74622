// The link interface: the link driver, the only code that moves the link's bytes, a card
// by its registers or a stream by its bytes. The DOS extension looks at an open stream's
// state (OpenStream) and moves none of them.
#pragma once

#include <cstdint>
#include <string>

#include "wire/link_name.h"

namespace platform {
class LinkStream;
}

// What a call on the link gives back: success, or the failure that LinkMessage puts
// in words.
enum class LinkResult : int16_t {
  kSuccess = 1,
  kStrange = 0,
  kNotAvailable = -1,  // also a wrong handle, a name that cannot be parsed, a lost cable
  kNoResponse = -2,    // also OpenLink while the link is open
  kCommsFailure = -3,
  kEmptyPacket = -4,
  kSynchronisationLost = -5,
  kInUse = -6,
  kNoHardware = -7,  // the adapter could not be had
  kBadSpecification = -8,
};

inline constexpr uint16_t kDefaultPortBase = 0x150;
inline constexpr uint16_t kLinkTimeout = 10;  // tenths of a second: every caller waits one second

// The board type this interface drives, as the banner names it (SP.ID reports it as 1).
inline constexpr const char* kBoardTypeName = "KP-1/KP-9";

// A link name parsed once: the parsed name opens the link and names it in the log. A
// name that does not parse keeps why, and OpenLink answers it with kNotAvailable.
struct ParsedLink {
  wire::LinkName name;
  bool parsed = false;
  bool named = false;  // a name was given, not the default card
  std::string reason;
};
ParsedLink ParseLink(const char* name);

// Opens the link and sets handle to it, -1 when it could not be opened. The handle is
// set before the adapter is waited for, so that a break or a termination in that wait
// frees the link through CloseLink as it does in an idle wait.
LinkResult OpenLink(const ParsedLink& parsed, int16_t& handle);
LinkResult CloseLink(int16_t handle);
LinkResult ResetLink(int16_t handle);
LinkResult AnalyseLink(int16_t handle);
// 1 while the root corvanode's error flag is raised, 0 while it is clear, -1 when the
// handle is not the open link's.
int16_t TestError(int16_t handle);

// Move up to count bytes; a short count is a time-out (a whole period without one
// byte moving), -1 a lost cable (LinkResult::kNotAvailable). The handle is not checked.
// A transfer is finished before a break or a stop is answered; a termination ends it
// at once, and the run ends as soon as it returned, never in its middle.
int16_t ReadLink(int16_t handle, uint8_t* buffer, uint16_t count, uint16_t timeout);
// ReadLink for the wait for a request, where the server is idle and the link carries
// nothing: until its first byte comes that wait is a console call, so a break noted
// before it or while it waits is answered at once, and the wait goes on after the
// prompt with its period intact; from the first byte on it is a transfer as above.
int16_t IdleReadLink(int16_t handle, uint8_t* buffer, uint16_t count, uint16_t timeout);
int16_t WriteLink(int16_t handle, const uint8_t* buffer, uint16_t count, uint16_t timeout);
// WriteLink that also tells how many bytes were taken, when the cable was lost too.
int16_t WriteLinkCounted(int16_t handle, const uint8_t* buffer, uint16_t count, uint16_t timeout,
                         uint16_t& accepted);

// The open link's stream, or nullptr while the link is a card or closed: the DOS
// extension answers the program's port requests to the link's own ports from it.
platform::LinkStream* OpenStream();

// The message for a failure, for the "because\n%s" reports; kSuccess and values
// outside the enumeration read as kStrange. kNoHardware carries, in parentheses, why
// the adapter could not be had, and kNotAvailable what was wrong with the name or
// the wire the lost cable's other side spoke, when that is known.
const char* LinkMessage(LinkResult result);
// Why the other side seems to speak another wire than the link name says (the cable's
// messages or plain link bytes), else ""; its silence counts only after a time-out.
const char* LinkMismatch(bool timed_out);
