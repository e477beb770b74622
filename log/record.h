// The recorder: TORVANE_RECORD=FILE writes, as the run goes, a corvanode-sim script
// that plays the run's requests again from the corvanode side and expects each reply
// as it was, so that a run on an emulator or a board can be replayed without them.
#pragma once

#include <cstdint>
#include <string>

#include "log/runlog.h"

namespace runlog {

// Opens the script the environment names. False when it cannot be opened: failure
// then says why.
bool OpenRecordFromEnvironment(std::string& failure);
bool Recording();
// The head of the script: how it was made and how to replay it.
void RecordStart(const RunFacts& facts);
// One request and its reply as script lines.
void RecordRequest(const uint8_t* request, int request_length, const uint8_t* reply, int reply_length);
// The host files the run opened, after the last request.
void RecordEnd();

}  // namespace runlog
