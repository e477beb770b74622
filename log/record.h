// The recorder: TORVANE_RECORD=FILE writes, as the run goes, a corvanode-sim script
// that plays the run's requests again from the corvanode side and expects each reply
// as it was, so that a run on an emulator or a board can be replayed without them.
// The script says how the run was started (its head), what the processor took before
// serving, each request with its reply, and last how the run ended.
//
// The script goes into a new file of its own beside FILE, which replaces FILE when the
// run ends; a run that never opened its link leaves FILE as it was.
#pragma once

#include <cstdint>
#include <string>

#include "log/runlog.h"
#include "wire/decode.h"

namespace runlog {

// The request in hand when the run ended.
struct Pending {
  enum class Stage { kNone, kArriving, kReceived, kSending };
  Stage stage = Stage::kNone;
  const uint8_t* bytes = nullptr;  // kArriving: the frame, length word first; else the body
  int length = 0;
};

// Opens the script the environment names. False when it cannot be had: failure then
// says why. log_fd is the log's descriptor (-1 without one), which the recording must
// never be.
bool OpenRecordFromEnvironment(const RunFacts& facts, int log_fd, std::string& failure);
bool Recording();

// A request as the script gives it: its word and its arguments, a stream the run
// opened by the name of its open. False, with the line as it was, for a request that
// a script can only send byte for byte.
bool ScriptRequest(const uint8_t* request, int request_length, wire::Line& line);

// The head of the script: how it was made, how to replay it, and the run's settings.
void RecordStart();
void RecordResetOrAnalyse();
void RecordPeeked(long bytes);
void RecordBootBytes(const uint8_t* bytes, int length);
void RecordBootDone();
// A request's first bytes: whatever the processor took before, the boot is settled.
void RecordRequestArriving();
// A request read whole, before its handler runs.
void RecordRequestReceived(const uint8_t* request, int request_length);
// One request and its reply as script lines.
void RecordRequest(const uint8_t* request, int request_length, const uint8_t* reply, int reply_length);
void RecordErrorFlag();
void RecordLinkLost();
void RecordTermination(const char* signal_name);
void RecordBreak();
void RecordBreakAnswer(int key);
// The request in hand, how the run ended, the files it found, and the script put at
// FILE; when the link never opened, the script is given up and FILE left as it was.
void RecordEnd(const Pending& pending, int status, const char* why, bool link_opened);

}  // namespace runlog
