// The run's log: one line per request served, with its arguments and its reply in
// words, one per event of the run (link, reset, peek, boot, break, signal, end), and
// a summary of the requests at the end. TORVANE_LOG=FILE writes it to FILE ("-" for
// standard error), each run beginning with a head line; TORVANE_SUMMARY=1 asks for the
// summary alone, on standard error when there is no log. What the log shows is chosen
// by the variables of log/settings.h.
//
// Whatever ends the run, the request in hand when it ended keeps its line: decoded as
// far as its bytes came, with "no reply: " and the report in place of the reply.
#pragma once

#include <cstdint>
#include <string>

#include "wire/decode.h"

namespace runlog {

// On when the environment asked for a log, a summary or a recording. The serve loop
// tests it before each hook, so a run without them pays one test a request.
bool On();

// What the log and the recorder are told of the run: they sit below the run sequence
// and read nothing of its state themselves.
struct RunFacts {
  const char* program;             // the name its reports on standard error begin with
  const char* version;             // torvane's, for the log's head line
  const char* whole_command_line;  // as it was run, the program first
  const char* replay_arguments;    // the arguments after the program, less the link option
  bool raw_link;                   // the link carries plain bytes, no cable messages
  const char* confined_root;       // the root's absolute name; nullptr when not confined
  bool commands_allowed;
  // True from the moment a termination signal comes to the run's end. A log or a
  // recording that is not a regular file waits for room, and for a reader of a FIFO,
  // only until then: a file that takes nothing once it says so is given up. It is
  // asked about the run it is given with.
  bool (*termination_came)(const void* run);
  const void* run;
};

// Opens the log, the summary and the recording the environment asks for. False when
// one cannot be had (it cannot be opened, the log and the recording are one file, one
// of them lies inside the confined root): failure then says which and why, and the run
// is to end before the link is opened.
bool OpenFromEnvironment(const RunFacts& facts, std::string& failure);

void LinkOpened(const char* link_name, const char* kind);
// An event's line; none when the trace leaves events out. One that comes while a
// request is in hand first writes that request's line as far as "<unfinished ...>", and
// the request's own line, when its reply was taken by the link, is "<... NAME resumed> = ...".
void Event(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Seconds since the run's head line, on the clock every line of the log is stamped by.
double Elapsed();

// The run's steps before serving, each an event of the log and, for the recorder, what
// the replay's processor takes before the first request.
void ResetDone();
void AnalyseDone();
void PeekDone(long bytes);
// Bytes of the boot file as the link took them, and the end of the copy.
void BootSent(const uint8_t* bytes, int length);
void BootDone(long bytes, const char* file_name, double seconds);

// Hooks of the serve loop, in the order a request goes through them: bytes of its
// frame have come (the length word first: frame is the whole frame buffer, bytes how
// much of it is there); its body was read whole; its handler has run; its reply is
// about to go on the link; its reply (the body, result first) was taken by the link,
// which may still hold it in its buffer: it leaves at the latest when the link next
// waits, for the next request. host_error is
// the host's error of the request's own host call (0 when the host did not refuse):
// a refusal's reason.
void RequestArriving(const uint8_t* frame, int bytes);
void RequestReceived(const uint8_t* request, int length);
void RequestHandled(int host_error);
void ReplySending();
void ReplySent(const uint8_t* reply, int length);
// A handler that refused without telling the network program so (a host command in
// confined mode gets the status of a host without a command interpreter): its line
// says refused and why, and the summary counts it.
void RequestRefused(const char* reason);

// The root corvanode's error flag was found raised; the run ends with that report.
void ErrorFlagSeen();
// The far side closed the link while serving; the run ends with that report.
void LinkLost();
// A termination signal ("SIGTERM"); the run ends with its report.
void SignalTaken(const char* name);
// A break, and the key its prompt was answered with.
void BreakTaken();
void BreakAnswered(int key);

// The end line and the summary, once, from wherever the run ends.
void RunEnded(int status, const char* why);

// How writes to a descriptor wait for room: a regular file never waits; a non-blocking
// one (the log's and the recording's own) waits in poll when a write finds no room;
// any other (standard error on a pipe or a terminal) in poll before each write.
enum class Waits { kNever, kAfterWrite, kBeforeWrite };
Waits WaitsOf(int fd);

// Writes the line and a line end with one write call (more only when the system takes
// part of it). A wait for room ends when a termination came and no room does. False
// when it cannot be written: then "<what> stopped" and why has been said on standard
// error, and the caller gives the file up.
bool WriteWholeLine(int fd, Waits waits, wire::Line& line, const char* what, const char* file_name);

}  // namespace runlog
