// Watching the root corvanode's error flag (/se): while watched, a raised flag ends the
// run with exit status 3. The serve loop watches it as its settings say until SP.EXIT,
// as a flag raised after the network program is done is no longer its failure.
#pragma once

#include <cstdint>

struct Session;

// The reports of a raised flag: found in a transfer or at the end of the run, and
// found as the next request was awaited.
inline constexpr const char* kErrorFlagRaised = "Error flag raised by corvanode";
inline constexpr const char* kErrorFlagSet = "Corvanode error flag set";

// Ends the run with the report when the flag is watched and found raised on the link.
void EndIfErrorFlagRaised(bool watched, int16_t link_handle, const char* report);
// The same while serving, watched as the session's WatchErrorFlag says.
void EndIfErrorFlagRaised(const Session& session, const char* report);
