// The link interface: the only code that touches the link adapter's registers.
#pragma once

#include <cstdint>

// 1 is success; 0 and -1 to -8 are failures named by the message table row of the
// negated value.
using LinkResult = int16_t;

inline constexpr uint16_t kDefaultPortBase = 0x150;
inline constexpr uint16_t kLinkTimeout = 10;  // tenths of a second: every caller waits one second

// The handle of the link in use; -1 until the run sequence opens it, then whatever
// OpenLink returned, also a failure.
extern int16_t LinkHandle;

// Twelve rows; row 1 names the adapter this interface drives.
extern const char* const kBoardTypeNames[12];

LinkResult OpenLink(const char* name);
LinkResult CloseLink(int16_t handle);
LinkResult ResetLink(int16_t handle);
LinkResult AnalyseLink(int16_t handle);
LinkResult TestError(int16_t handle);
LinkResult TestRead(int16_t handle);
LinkResult TestWrite(int16_t handle);

// Move up to count bytes; a short count is a time-out (a whole period without one
// byte moving), -1 a lost cable. The handle is not checked.
int16_t ReadLink(int16_t handle, uint8_t* buffer, uint16_t count, uint16_t timeout);
int16_t WriteLink(int16_t handle, const uint8_t* buffer, uint16_t count, uint16_t timeout);
// WriteLink that also tells how many bytes were taken, when the cable was lost too.
int16_t WriteLinkCounted(int16_t handle, const uint8_t* buffer, uint16_t count, uint16_t timeout,
                         uint16_t& accepted);

// The message table row for a failure result, for the "because\n%s" reports. For -7
// it carries, in parentheses, why the adapter could not be had.
const char* LinkMessage(LinkResult result);
// Why the other side seems to speak another wire than the link name says (the cable's
// messages or plain link bytes), else ""; its silence counts only after a time-out.
const char* LinkMismatch(bool timed_out);
