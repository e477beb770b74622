// The run's log: one line per request served, with its arguments and its reply in
// words, one per event of the run (link, reset, peek, boot, break, signal, end), and
// a summary of the requests at the end. TORVANE_LOG=FILE writes it to FILE ("-" for
// standard error); TORVANE_SUMMARY=1 asks for the summary alone, on standard error
// when there is no log.
#pragma once

#include <cstdint>
#include <string>

#include "wire/decode.h"

namespace runlog {

// On when the environment asked for a log or a summary. The serve loop tests it
// before each hook, so a run without them pays one test a request.
extern bool On;

// What the log and the recorder are told of the run: they sit below the run sequence
// and read nothing of its state themselves.
struct RunFacts {
  const char* program;             // the name its reports on standard error begin with
  const char* whole_command_line;  // the replay's command line
  const char* boot_file_name;      // the boot a recording states and checks
  bool booted;
};

// Opens the log, the summary and the recording the environment asks for. False when
// a file cannot be opened: failure then says which and why, and the run is to end
// before the link is opened.
bool OpenFromEnvironment(const RunFacts& facts, std::string& failure);

// The clock of every line starts here.
void LinkOpened(const char* link_name, const char* kind);
void Event(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Seconds since the link opened.
double Elapsed();

// Hooks of the serve loop: a request body was read; its handler has run; its reply
// (the body, result first) has gone.
void RequestReceived(const uint8_t* request, int length);
void RequestHandled();
void ReplySent(const uint8_t* reply, int length);

// The end line and the summary, once, from wherever the run ends.
void RunEnded(int status, const char* why);

// Writes the line and a line end with one write call (more only when the system takes
// part of it). False when it cannot be written: then "<what> stopped" and why has been
// said on standard error, and the caller gives the file up.
bool WriteWholeLine(int fd, wire::Line& line, const char* what, const char* file_name);

// One request's line, as the log writes it, without its line end: the time since the
// link opened, the request, " = " and the reply, the time it took.
void FormatRequestLine(wire::Line& line, double started, const uint8_t* request, int request_length,
                       const uint8_t* reply, int reply_length, const char* reason, double took);

}  // namespace runlog
