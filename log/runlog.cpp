#include "log/runlog.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/own_file.h"
#include "log/record.h"
#include "log/settings.h"
#include "os/journal.h"
#include "os/waits.h"
#include "wire/fd.h"
#include "wire/requests.h"

namespace runlog {

namespace {

struct Counts {
  long calls = 0;
  // An empty reply counts as refused too.
  long refused = 0;
  long bytes_in = 0;   // request frames, length words included
  long bytes_out = 0;  // reply frames
  // From the request's arrival to the end of its reply's sending, so the handler's work is
  // included.
  double seconds = 0;
};

struct State {
  bool on = false;       // a log, a summary or a recording was asked for
  wire::UniqueFd owned;  // the log file; standard error is borrowed
  int fd = -1;           // where lines go; -1 for no log
  Waits waits = Waits::kNever;
  const char* name = "";
  bool lines = false;    // the requests and events, not the summary alone
  Settings settings{};
  bool ended = false;
  bool link_opened = false;
  // One clock for every line: the monotonic one, read in order. Its reading at the
  // run's head is time 0, and the wall clock read beside it makes it a time of day.
  int64_t origin = 0;
  int64_t wall_origin_us = 0;
  wire::StreamNames names;

  RunFacts facts{};
  // The request in hand, kept for its line: the buffer it came in takes its reply.
  // While its frame arrives, the frame buffer itself is looked at.
  Pending::Stage stage = Pending::Stage::kNone;
  const uint8_t* frame = nullptr;
  int frame_bytes = 0;
  uint8_t request[wire::kMaxBodyLength];
  int request_length = 0;
  const wire::RequestDescription* described = nullptr;
  int64_t started = 0;
  bool unfinished = false;  // its line was begun, "<unfinished ...>", before an event
  int host_error = 0;  // the host's error of the request's own host call; 0 for none
  const char* refusal = nullptr;  // why a handler refused without saying so in its reply

  // Rows follow the order of kRequestDescriptions, with kUnknownRow as the extra one at the end.
  Counts counts[kDescriptionCount + 1];
  wire::Line line;
};

State state;

int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t Now() { return Nanoseconds(CLOCK_MONOTONIC); }

double Seconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

wire::DecodeOptions Shown() { return {state.settings.data_shown, &state.names}; }

bool Traced(const wire::RequestDescription* described);

// A log that cannot be written is given up, said once, and serving goes on.
void WriteLine(wire::Line& line) {
  if (state.fd >= 0 && !WriteWholeLine(state.fd, state.waits, line, "logging", state.name)) state.fd = -1;
}

// Once a termination came, a wait for room or for a reader lasts this long at most; one
// that comes during the wait ends it at once.
constexpr int64_t kWaitSliceNs = 100000000;
// How often the log's open looks for a FIFO's reader again.
constexpr int64_t kReaderSliceNs = 100000000;

bool TerminationCame() {
  return state.facts.termination_came != nullptr && state.facts.termination_came(state.facts.run);
}

const char* Program() { return state.facts.program ? state.facts.program : "torvane"; }

// Waits until the descriptor takes bytes (or fails, which the write says); false when a
// termination came and it takes none.
bool RoomComes(int fd) {
  const int64_t deadline = TerminationCame() ? Now() + kWaitSliceNs : platform::kNoDeadline;
  return platform::WaitFd(fd, POLLOUT, deadline, platform::Ends::kTermination) != 0;
}

// Why a file is given up, on standard error, which a full pipe must not hold: the
// report waits a second at most for room, once a termination came only a slice, and
// is then given up as well.
void SayStopped(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SayStopped(const char* format, ...) {
  wire::ErrnoKeeper keep;
  char text[1024];
  const int prefix = std::snprintf(text, sizeof text, "%s", platform::JournalPrefix(platform::Priority::kWarning));
  va_list args;
  va_start(args, format);
  const int length = prefix + std::vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, args);
  va_end(args);
  std::string_view rest(text, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1)));
  std::fflush(stderr);
  const int64_t deadline = Now() + (TerminationCame() ? kWaitSliceNs : 1000000000);
  while (!rest.empty()) {
    if (platform::WaitFd(STDERR_FILENO, POLLOUT, deadline, platform::Ends::kTermination) == 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t written = write(STDERR_FILENO, rest.data(), std::min(rest.size(), size_t{PIPE_BUF}));
    if (written < 0 && (errno == EINTR || errno == EAGAIN) && Now() < deadline) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

// Whether the name is a link of the user's own to a file of the user's own: no other
// user can have made it, so it leads where the user chose.
bool OwnLinkToOwnFile(const AtName& at) {
  return at.IsLink() && at.here.st_uid == geteuid() && at.leads_somewhere && S_ISREG(at.there.st_mode) &&
         at.there.st_uid == geteuid();
}

// Why the log may not be written into what stands at its name; nullptr when it may. As
// for the recording, a link is followed only to what takes lines as it is (and to
// standard error), or when the user made it to a file of the user's own; another
// user's file, pipe or socket is not written: they would read the log.
const char* LogRefusal(const AtName& at) {
  if (!at.exists || TakesLinesAsItIs(at) || IsStandardError(at) || OwnLinkToOwnFile(at)) return nullptr;
  if (at.IsLink()) return "it is a link, which the log follows only when it is your own and leads to a file of yours, to standard error, or to a FIFO or socket of yours";
  const mode_t type = at.here.st_mode;
  const bool written = S_ISREG(type) || S_ISFIFO(type) || S_ISSOCK(type);
  return written && at.here.st_uid != geteuid() ? "it belongs to another user, who would read the log" : nullptr;
}

// The log's file, opened without waiting for the reader of a FIFO: tried again until one
// comes, or a termination ends the wait (empty, errno ENXIO). Non-blocking, it stays so:
// every write to a file that waits waits in the server's one wait. A new file is made exclusively, and
// no link is followed but one that was looked at.
wire::UniqueFd OpenLogFile(int folder, const std::string& base, const AtName& at) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!at.exists) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  if (at.exists && !at.IsLink()) flags |= O_NOFOLLOW;
  for (;;) {
    wire::UniqueFd fd(openat(folder, base.c_str(), flags, 0600));
    if (fd || errno != ENXIO || TerminationCame()) return fd;
    platform::WaitUntil(Now() + kReaderSliceNs, platform::Ends::kTermination);
  }
}

// The time a line starts with, in the form TORVANE_LOG_TIME chose.
void Stamp(wire::Line& line, int64_t at) {
  const int64_t since = (at - state.origin) / 1000;
  const int64_t wall = state.wall_origin_us + since;
  if (state.settings.time != TimeForm::kClock) {
    line.Microseconds(state.settings.time == TimeForm::kRun ? since : wall);
    line.Append(" ");
    return;
  }
  const time_t seconds = static_cast<time_t>(wall / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  line.Format("%02d:%02d:%02d.%06" PRId64 " ", local.tm_hour, local.tm_min, local.tm_sec, wall % 1000000);
}

// The row is the pointer's distance from the start of the table, so a non-null argument must point
// into kRequestDescriptions: its third entry gives 2.
int RowOf(const wire::RequestDescription* described) {
  return described != nullptr ? static_cast<int>(described - wire::kRequestDescriptions) : kUnknownRow;
}

bool Traced(const wire::RequestDescription* described) { return state.settings.traced[RowOf(described)]; }

void SummaryLine(const char* name, const Counts& counts, double total_seconds) {
  state.line.Clear();
  const double share = total_seconds > 0 ? 100 * counts.seconds / total_seconds : 0;
  const double mean_us = counts.calls > 0 ? counts.seconds * 1e6 / static_cast<double>(counts.calls) : 0;
  state.line.Format("%6.2f %11.6f %11.0f %9ld %9ld %10ld %10ld %s", share, counts.seconds, mean_us, counts.calls,
                    counts.refused, counts.bytes_in, counts.bytes_out, name);
  WriteLine(state.line);
}

void SummaryRule() {
  state.line.Clear();
  state.line.Append("------ ----------- ----------- --------- --------- ---------- ---------- ----------------");
  WriteLine(state.line);
}

// As strace -c: the requests traced, the most time first, each with its share of the
// total; requests of equal time in the table's order.
void WriteSummary() {
  int rows[kDescriptionCount + 1];
  int count = 0;
  Counts total;
  for (int row = 0; row <= kDescriptionCount; ++row) {
    const Counts& counts = state.counts[row];
    if (counts.calls == 0 || !state.settings.traced[row]) continue;
    rows[count++] = row;
    total.calls += counts.calls;
    total.refused += counts.refused;
    total.bytes_in += counts.bytes_in;
    total.bytes_out += counts.bytes_out;
    total.seconds += counts.seconds;
  }
  std::stable_sort(rows, rows + count, [](int a, int b) { return state.counts[a].seconds > state.counts[b].seconds; });
  state.line.Clear();
  state.line.Format("%6s %11s %11s %9s %9s %10s %10s %s", "% time", "seconds", "usecs/call", "calls", "refused",
                    "bytes in", "bytes out", "request");
  WriteLine(state.line);
  SummaryRule();
  for (int k = 0; k < count; ++k) {
    const int row = rows[k];
    SummaryLine(row == kUnknownRow ? "UNKNOWN" : wire::kRequestDescriptions[row].name, state.counts[row], total.seconds);
  }
  SummaryRule();
  SummaryLine("total", total, total.seconds);
}

// The time and the request in hand, or, when its line was begun before an event, the
// time now and "<... NAME resumed>"; then " = ".
void RequestLineStart(wire::Line& line, const uint8_t* request, int request_length) {
  if (state.unfinished) {
    Stamp(line, Now());
    line.Format("<... %s resumed>", state.described != nullptr ? state.described->name : "UNKNOWN");
  } else {
    Stamp(line, state.started);
    wire::DecodeRequest(line, request, request_length, true, Shown());
  }
  line.Append(" = ");
}

// The request in hand when the run ended, as far as it came, and the report in place
// of its reply. It counts as a call, and its bytes as bytes in.
void NoReplyLine(const Pending& pending, const char* why) {
  const bool arriving = pending.stage == Pending::Stage::kArriving;
  const int body_bytes = arriving ? std::max(pending.length - 2, 0) : pending.length;
  Counts& counts = state.counts[RowOf(arriving ? wire::DescriptionOf(pending.bytes + 2, body_bytes) : state.described)];
  ++counts.calls;
  counts.bytes_in += arriving ? pending.length : 2 + pending.length;
  if (!state.lines || !Traced(arriving ? wire::DescriptionOf(pending.bytes + 2, body_bytes) : state.described)) return;
  state.line.Clear();
  if (!arriving) {
    RequestLineStart(state.line, pending.bytes, pending.length);
  } else {
    Stamp(state.line, Now());
    int length = pending.length >= 2 ? pending.bytes[0] | pending.bytes[1] << 8 : 0;
    if (pending.length < 2) {
      state.line.Format("[length word's first byte %d]", pending.bytes[0]);
    } else if (body_bytes == 0) {
      state.line.Format("[length word %d]", length);
    } else {
      wire::DecodeRequest(state.line, pending.bytes + 2, body_bytes, false, Shown());
      state.line.Format(" [%d of %d bytes]", body_bytes, length);
    }
    state.line.Append(" = ");
  }
  state.line.Append("no reply: ");
  state.line.Controls(reinterpret_cast<const uint8_t*>(why), static_cast<int>(std::strlen(why)));
  WriteLine(state.line);
}

// An event's line; one that comes while a request is in hand (a break, a signal) first
// begins that request's line, as strace does, so that the times read in order.
void EventLine(const char* format, va_list args) {
  char text[512];
  int length = std::vsnprintf(text, sizeof text, format, args);
  if (length < 0) length = 0;
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  const bool in_hand = state.stage == Pending::Stage::kReceived || state.stage == Pending::Stage::kSending;
  if (in_hand && !state.unfinished && Traced(state.described)) {
    state.line.Clear();
    Stamp(state.line, state.started);
    wire::DecodeRequest(state.line, state.request, state.request_length, true, Shown());
    state.line.Append(" <unfinished ...>");
    WriteLine(state.line);
    state.unfinished = true;
  }
  state.line.Clear();
  Stamp(state.line, Now());
  state.line.Append("--- ");
  // A report of several lines stays one line of the log.
  state.line.Controls(reinterpret_cast<const uint8_t*>(text), length);
  WriteLine(state.line);
}

// Every event but the run's end, which is always there.
void EndEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
void EndEvent(const char* format, ...) {
  if (!state.lines) return;
  va_list args;
  va_start(args, format);
  EventLine(format, args);
  va_end(args);
}

// The run's head: when it began, with its zone, who it is and how it was started.
void HeadLine() {
  const time_t seconds = static_cast<time_t>(state.wall_origin_us / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char date[32], zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  state.line.Clear();
  Stamp(state.line, state.origin);
  state.line.Format("--- run %s.%06" PRId64 " %s, pid %ld, torvane %s, command ", date,
                    state.wall_origin_us % 1000000, zone, static_cast<long>(getpid()),
                    state.facts.version != nullptr ? state.facts.version : "");
  const char* command = state.facts.whole_command_line != nullptr ? state.facts.whole_command_line : "";
  state.line.Quoted(reinterpret_cast<const uint8_t*>(command), static_cast<int>(std::strlen(command)));
  // The rules the run serves under, when they are not the default of doing all the user may.
  if (const char* root = state.facts.confined_root) {
    state.line.Append(", confined to ");
    state.line.Quoted(reinterpret_cast<const uint8_t*>(root), static_cast<int>(std::strlen(root)));
  }
  if (state.facts.confined_root != nullptr || !state.facts.commands_allowed) {
    state.line.Append(state.facts.commands_allowed ? ", host commands allowed" : ", host commands refused");
  }
  WriteLine(state.line);
}

std::string CannotOpen(const char* file, const char* why) {
  const std::string report = std::string("cannot open the log \"") + file + "\" (" + why + ")";
  return report;
}

std::string WithinRoot(const char* file) {
  return CannotOpen(file, "it lies inside TORVANE_ROOT, where the network program could read and change it");
}

// The log's file at state.fd, by the rules of what may stand at its name; false, with
// failure, when it cannot be had. No reader of a FIFO before a termination is said, and
// the run goes on to end as the termination ends it, without the log.
bool OpenLog(const char* file, int root, std::string& failure) {
  std::string base;
  const wire::UniqueFd folder = OpenFolderOf(file, base);
  if (!folder) {
    failure = CannotOpen(file, std::strerror(errno));
    return false;
  }
  if (root >= 0 && FolderWithin(folder.Get(), root)) {
    failure = WithinRoot(file);
    return false;
  }
  if (base.empty() || base == "." || base == "..") {
    failure = CannotOpen(file, std::strerror(EISDIR));
    return false;
  }
  const AtName at = LookAt(folder.Get(), base);
  if (const char* refusal = LogRefusal(at)) {
    failure = CannotOpen(file, refusal);
    return false;
  }
  state.owned = OpenLogFile(folder.Get(), base, at);
  if (!state.owned && errno == ENXIO && TerminationCame()) {
    SayStopped("%s: logging stopped: open %s: no reader came before the termination signal\n", Program(), file);
    return true;
  }
  if (!state.owned) {
    failure = CannotOpen(file, std::strerror(errno));
    return false;
  }
  if (!StillWhatWasLookedAt(state.owned.Get(), at)) {
    failure = CannotOpen(file, kChangedMeanwhile);
    return false;
  }
  state.fd = state.owned.Get();
  return true;
}

}  // namespace

bool On() { return state.on; }

bool OpenFromEnvironment(const RunFacts& facts, std::string& failure) {
  state.facts = facts;
  if (!ReadSettings(state.settings, failure)) return false;
  const char* file = std::getenv("TORVANE_LOG");
  if (file != nullptr && file[0] != '\0') {
    state.name = file;
    // A log inside the confined root would let the network program read and change the
    // record of what it did: its folder is looked at before the file is opened, and the
    // file itself after, wherever a link led.
    const wire::UniqueFd root = OpenRoot(facts.confined_root);
    if (std::strcmp(file, "-") == 0) {
      state.fd = STDERR_FILENO;
    } else if (!OpenLog(file, root.Get(), failure)) {
      return false;
    }
    if (state.fd >= 0) state.waits = WaitsOf(state.fd);
    if (root && state.fd >= 0 && FileWithin(state.fd, root.Get())) {
      failure = WithinRoot(file);
      return false;
    }
    // A log always ends with its summary.
    state.lines = state.fd >= 0;
    state.settings.summary = true;
  } else if (state.settings.summary) {
    state.name = "standard error";
    state.fd = STDERR_FILENO;
    state.waits = WaitsOf(state.fd);
  }
  if (!OpenRecordFromEnvironment(facts, state.fd, failure)) return false;
  state.on = state.fd >= 0 || Recording();
  state.origin = Now();
  state.wall_origin_us = Nanoseconds(CLOCK_REALTIME) / 1000;
  if (state.lines) HeadLine();
  return true;
}

Waits WaitsOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return Waits::kNever;
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0 ? Waits::kAfterWrite : Waits::kBeforeWrite;
}

bool WriteWholeLine(int fd, Waits waits, wire::Line& line, const char* what, const char* file_name) {
  line.Append("\n");
  // A log on standard error in the journal: each line is a notice of its own.
  char marked[wire::kLineCapacity + 8];
  std::string_view text = line.view();
  if (fd == STDERR_FILENO && platform::StandardErrorIsJournal()) {
    const int length = std::snprintf(marked, sizeof marked, "%s%.*s", platform::JournalPrefix(platform::Priority::kInfo),
                                     static_cast<int>(text.size()), text.data());
    text = std::string_view(marked, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof marked) - 1)));
  }
  bool wait_first = waits == Waits::kBeforeWrite;
  while (!text.empty()) {
    if (wait_first && !RoomComes(fd)) {
      SayStopped("%s: %s stopped: write %s: nobody reads it, and a termination signal came\n", Program(), what,
                 file_name);
      return false;
    }
    // Room in a pipe holds at least PIPE_BUF bytes: a write of no more never blocks there.
    const size_t size = waits == Waits::kBeforeWrite ? std::min(text.size(), size_t{PIPE_BUF}) : text.size();
    ssize_t written = write(fd, text.data(), size);
    if (written < 0 && errno == EAGAIN && waits != Waits::kNever) {
      wait_first = true;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      SayStopped("%s: %s stopped: write %s: %s\n", Program(), what, file_name,
                 written < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
    wait_first = waits == Waits::kBeforeWrite;
  }
  return true;
}

double Elapsed() { return Seconds(Now() - state.origin); }

void LinkOpened(const char* link_name, const char* kind) {
  state.link_opened = true;
  RecordStart();
  Event("link opened \"%s\" (%s)", link_name, kind);
}

void ResetDone() {
  RecordResetOrAnalyse();
  Event("reset");
}

void AnalyseDone() {
  RecordResetOrAnalyse();
  Event("analyse");
}

void PeekDone(long bytes) {
  RecordPeeked(bytes);
  Event("peeked %ld bytes", bytes);
}

void BootSent(const uint8_t* bytes, int length) {
  if (state.on) RecordBootBytes(bytes, length);
}

void BootDone(long bytes, const char* file_name, double seconds) {
  RecordBootDone();
  Event("booted %ld bytes of \"%s\" in %.6f s", bytes, file_name, seconds);
}

void Event(const char* format, ...) {
  if (!state.lines || !state.settings.events) return;
  va_list args;
  va_start(args, format);
  EventLine(format, args);
  va_end(args);
}

void RequestArriving(const uint8_t* frame, int bytes) {
  if (state.stage == Pending::Stage::kNone) RecordRequestArriving();
  state.stage = Pending::Stage::kArriving;
  state.frame = frame;
  state.frame_bytes = bytes;
}

void RequestReceived(const uint8_t* request, int length) {
  state.stage = Pending::Stage::kReceived;
  state.request_length = std::min(length, static_cast<int>(sizeof state.request));
  std::memcpy(state.request, request, static_cast<size_t>(state.request_length));
  state.described = wire::DescriptionOf(state.request, state.request_length);
  RecordRequestReceived(state.request, state.request_length);
  state.started = Now();
  state.unfinished = false;
  state.refusal = nullptr;
  state.host_error = 0;
}

void RequestHandled(int host_error) { state.host_error = host_error; }

void RequestRefused(const char* reason) {
  if (state.on) state.refusal = reason;
}

void ReplySending() { state.stage = Pending::Stage::kSending; }

void ReplySent(const uint8_t* reply, int reply_length) {
  state.stage = Pending::Stage::kNone;
  const int64_t took = Now() - state.started;
  Counts& counts = state.counts[RowOf(state.described)];
  ++counts.calls;
  if (reply_length < 1 || reply[0] != wire::kResultSuccess || state.refusal != nullptr) ++counts.refused;
  counts.bytes_in += 2 + state.request_length;
  counts.bytes_out += 2 + reply_length;
  counts.seconds += Seconds(took);
  RecordRequest(state.request, state.request_length, reply, reply_length);
  if (!state.lines) return;
  if (!Traced(state.described)) {
    state.names.Learn(state.request, state.request_length, reply, reply_length);
    return;
  }
  state.line.Clear();
  RequestLineStart(state.line, state.request, state.request_length);
  // What the reply shows of a stream is what the request made of it: an open names it.
  state.names.Learn(state.request, state.request_length, reply, reply_length);
  if (state.refusal != nullptr) {
    state.line.Format("refused (%s)", state.refusal);
  } else {
    const char* reason = state.host_error != 0 ? std::strerror(state.host_error) : nullptr;
    wire::DecodeReply(state.line, state.described, reply, reply_length, reason, Shown());
  }
  state.line.Append(" <");
  state.line.Microseconds(took / 1000);
  state.line.Append(">");
  WriteLine(state.line);
}

void ErrorFlagSeen() { RecordErrorFlag(); }
void LinkLost() { RecordLinkLost(); }

void SignalTaken(const char* name) {
  RecordTermination(name);
  Event("signal %s", name);
}

void BreakTaken() {
  RecordBreak();
  Event("break");
}

void BreakAnswered(int key) {
  RecordBreakAnswer(key);
  Event("break answered %d", key);
}

void RunEnded(int status, const char* why) {
  if (!state.on || state.ended) return;
  state.ended = true;
  Pending pending;
  pending.stage = state.stage;
  if (state.stage == Pending::Stage::kArriving) {
    pending.bytes = state.frame;
    pending.length = state.frame_bytes;
  } else {
    pending.bytes = state.request;
    pending.length = state.request_length;
  }
  if (pending.stage != Pending::Stage::kNone) NoReplyLine(pending, why);
  state.stage = Pending::Stage::kNone;  // its line is written: the end line begins none
  RecordEnd(pending, status, why, state.link_opened);
  EndEvent("end, status %d (%s)", status, why);
  if (state.settings.summary) WriteSummary();
}

}  // namespace runlog
