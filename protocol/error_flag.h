// Watching the root corvanode's error flag (/se): while watched, a raised flag ends the
// run with exit status 3. The driver sets the watch from the options; SP.EXIT ends it,
// as a flag raised after the network program is done is no longer its failure.
#pragma once

extern bool WatchErrorFlag;

// The reports of a raised flag: found in a transfer or at the end of the run, and
// found as the next request was awaited.
inline constexpr const char* kErrorFlagRaised = "Error flag raised by corvanode";
inline constexpr const char* kErrorFlagSet = "Corvanode error flag set";

// Ends the run with the report when the flag is watched and found raised.
void EndIfErrorFlagRaised(const char* report);
