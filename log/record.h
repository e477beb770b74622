// The recorder: TORVANE_RECORD=FILE writes, as the run goes, a corvanode-sim script
// that plays the run's requests again from the corvanode side and expects each reply
// as it was, so that a run on an emulator or a board can be replayed without them.
#pragma once

#include <cstdint>

namespace runlog {

// Opens the script the environment names; one that cannot be opened ends the run
// with a report, before the link is opened. False when no recording was asked for.
bool OpenRecordFromEnvironment();
// The head of the script: how it was made and how to replay it.
void RecordStart(const char* whole_command_line, bool booted);
// One request and its reply as script lines.
void RecordRequest(const uint8_t* request, int request_length, const uint8_t* reply, int reply_length);
// The host files the run opened, after the last request.
void RecordEnd();

}  // namespace runlog
