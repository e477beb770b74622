#include "log/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/own_file.h"
#include "log/record.h"
#include "wire/fd.h"
#include "wire/requests.h"

namespace runlog {

bool On = false;

namespace {

constexpr int kDescriptionCount = static_cast<int>(std::size(wire::kRequestDescriptions));
// The summary's row for requests that have no description.
constexpr int kUnknownRow = kDescriptionCount;

struct Counts {
  long calls = 0;
  long refused = 0;
  long bytes_in = 0;   // request frames, length words included
  long bytes_out = 0;  // reply frames
  double seconds = 0;
};

struct State {
  wire::UniqueFd owned;  // the log file; standard error is borrowed
  int fd = -1;           // where lines go; -1 for no log
  const char* name = "";
  bool lines = false;    // the requests and events, not the summary alone
  bool summary = false;
  bool ended = false;
  bool link_opened = false;
  double opened = 0;  // the monotonic clock when the link opened

  RunFacts facts{};
  // The request in hand, kept for its line: the buffer it came in takes its reply.
  // While its frame arrives, the frame buffer itself is looked at.
  Pending::Stage stage = Pending::Stage::kNone;
  const uint8_t* frame = nullptr;
  int frame_bytes = 0;
  uint8_t request[wire::kMaxBodyLength];
  int request_length = 0;
  const wire::RequestDescription* described = nullptr;
  double started = 0;
  int saved_errno = 0;
  int handler_errno = 0;
  const char* refusal = nullptr;  // why a handler refused without saying so in its reply

  Counts counts[kDescriptionCount + 1];
  wire::Line line;
};

State state;

double Monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A log that cannot be written is given up, said once, and serving goes on.
void WriteLine(wire::Line& line) {
  if (state.fd >= 0 && !WriteWholeLine(state.fd, line, "logging", state.name)) state.fd = -1;
}

void Stamp(wire::Line& line, double at) { line.Format("%.6f ", at); }

int RowOf(const wire::RequestDescription* described) {
  return described != nullptr ? static_cast<int>(described - wire::kRequestDescriptions) : kUnknownRow;
}

void SummaryLine(const char* name, const Counts& counts) {
  state.line.Clear();
  double mean_us = counts.calls > 0 ? counts.seconds * 1e6 / static_cast<double>(counts.calls) : 0;
  state.line.Format("%-18s %8ld %8ld %10ld %10ld %11.6f %10.1f", name, counts.calls, counts.refused,
                    counts.bytes_in, counts.bytes_out, counts.seconds, mean_us);
  WriteLine(state.line);
}

void WriteSummary() {
  state.line.Clear();
  state.line.Format("%-18s %8s %8s %10s %10s %11s %10s", "request", "calls", "refused", "bytes in", "bytes out",
                    "seconds", "usecs/call");
  WriteLine(state.line);
  Counts total;
  for (int row = 0; row <= kDescriptionCount; ++row) {
    const Counts& counts = state.counts[row];
    if (counts.calls == 0) continue;
    SummaryLine(row == kUnknownRow ? "UNKNOWN" : wire::kRequestDescriptions[row].name, counts);
    total.calls += counts.calls;
    total.refused += counts.refused;
    total.bytes_in += counts.bytes_in;
    total.bytes_out += counts.bytes_out;
    total.seconds += counts.seconds;
  }
  SummaryLine("total", total);
}

// The time, the request and " = ".
void RequestLineStart(wire::Line& line, double started, const uint8_t* request, int request_length) {
  Stamp(line, started);
  wire::DecodeRequest(line, request, request_length);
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
  if (!state.lines) return;
  state.line.Clear();
  if (!arriving) {
    RequestLineStart(state.line, state.started - state.opened, pending.bytes, pending.length);
  } else {
    Stamp(state.line, Elapsed());
    int length = pending.length >= 2 ? pending.bytes[0] | pending.bytes[1] << 8 : 0;
    if (pending.length < 2) {
      state.line.Format("[length word's first byte %d]", pending.bytes[0]);
    } else if (body_bytes == 0) {
      state.line.Format("[length word %d]", length);
    } else {
      wire::DecodeRequest(state.line, pending.bytes + 2, body_bytes, {}, false);
      state.line.Format(" [%d of %d bytes]", body_bytes, length);
    }
    state.line.Append(" = ");
  }
  state.line.Append("no reply: ");
  state.line.Controls(reinterpret_cast<const uint8_t*>(why), static_cast<int>(std::strlen(why)));
  WriteLine(state.line);
}

}  // namespace

// A log inside the confined root would let the network program read and change the
// record of what it did: its folder is looked at before the file is opened, and the
// file itself after, wherever a link led.
bool LogWithinRoot(const char* file, const char* root_name, int fd) {
  struct stat root {};
  if (root_name == nullptr || stat(root_name, &root) != 0) return false;
  if (fd >= 0) return FileWithin(fd, root);
  std::string base;
  wire::UniqueFd folder = OpenFolderOf(file, base);
  return folder && FolderWithin(folder.Get(), root);
}

bool OpenFromEnvironment(const RunFacts& facts, std::string& failure) {
  state.facts = facts;
  const char* file = std::getenv("TORVANE_LOG");
  const char* summary = std::getenv("TORVANE_SUMMARY");
  state.summary = summary != nullptr && std::strcmp(summary, "1") == 0;
  const std::string within_root = std::string("cannot open the log \"") + (file ? file : "") +
                                  "\" (it lies inside TORVANE_ROOT, where the network program could read and change it)";
  if (file != nullptr && file[0] != '\0') {
    state.name = file;
    if (std::strcmp(file, "-") == 0) {
      state.fd = STDERR_FILENO;
    } else {
      if (LogWithinRoot(file, facts.confined_root, -1)) {
        failure = within_root;
        return false;
      }
      state.owned = wire::UniqueFd(open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
      if (!state.owned) {
        failure = std::string("cannot open the log \"") + file + "\" (" + std::strerror(errno) + ")";
        return false;
      }
      state.fd = state.owned.Get();
    }
    if (LogWithinRoot(file, facts.confined_root, state.fd)) {
      failure = within_root;
      return false;
    }
    // A log always ends with its summary.
    state.lines = true;
    state.summary = true;
  } else if (state.summary) {
    state.name = "standard error";
    state.fd = STDERR_FILENO;
  }
  if (!OpenRecordFromEnvironment(facts, state.fd, failure)) return false;
  On = state.fd >= 0 || Recording();
  state.opened = Monotonic();
  return true;
}

bool WriteWholeLine(int fd, wire::Line& line, const char* what, const char* file_name) {
  wire::ErrnoKeeper keep;
  line.Append("\n");
  std::string_view text = line.view();
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      std::fprintf(stderr, "%s: %s stopped: write %s: %s\n", state.facts.program ? state.facts.program : "torvane", what, file_name,
                   written < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

double Elapsed() { return Monotonic() - state.opened; }

void LinkOpened(const char* link_name, const char* kind) {
  state.opened = Monotonic();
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
  if (On) RecordBootBytes(bytes, length);
}

void BootDone(long bytes, const char* file_name, double seconds) {
  RecordBootDone();
  Event("booted %ld bytes of \"%s\" in %.6f s", bytes, file_name, seconds);
}

void Event(const char* format, ...) {
  if (!state.lines) return;
  wire::ErrnoKeeper keep;
  char text[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) length = 0;
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  state.line.Clear();
  Stamp(state.line, Elapsed());
  state.line.Append("--- ");
  // A report of several lines stays one line of the log.
  state.line.Controls(reinterpret_cast<const uint8_t*>(text), length);
  WriteLine(state.line);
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
  state.started = Monotonic();
  state.refusal = nullptr;
  // errno is cleared so that a refusal's reason is what this handler's host call
  // left; what the requests before it left is put back when the handler sets none,
  // and SP.ERROR, which reports that, finds it untouched.
  state.saved_errno = errno;
  if (state.described == nullptr || state.described->failure == wire::Failure::kRefused) errno = 0;
}

void RequestHandled() {
  state.handler_errno = errno;
  if (errno == 0) errno = state.saved_errno;
}

void RequestRefused(const char* reason) {
  if (On) state.refusal = reason;
}

void ReplySending() { state.stage = Pending::Stage::kSending; }

void ReplySent(const uint8_t* reply, int reply_length) {
  state.stage = Pending::Stage::kNone;
  double took = Monotonic() - state.started;
  Counts& counts = state.counts[RowOf(state.described)];
  ++counts.calls;
  if (reply_length < 1 || reply[0] != wire::kResultSuccess || state.refusal != nullptr) ++counts.refused;
  counts.bytes_in += 2 + state.request_length;
  counts.bytes_out += 2 + reply_length;
  counts.seconds += took;
  RecordRequest(state.request, state.request_length, reply, reply_length);
  if (!state.lines) return;
  state.line.Clear();
  if (state.refusal != nullptr) {
    RequestLineStart(state.line, state.started - state.opened, state.request, state.request_length);
    state.line.Format("refused (%s) <%.6f>", state.refusal, took);
  } else {
    const char* reason = state.handler_errno != 0 ? std::strerror(state.handler_errno) : nullptr;
    FormatRequestLine(state.line, state.started - state.opened, state.request, state.request_length, reply,
                      reply_length, reason, took);
  }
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
  if (!On || state.ended) return;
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
  RecordEnd(pending, status, why, state.link_opened);
  Event("end, status %d (%s)", status, why);
  if (state.summary) WriteSummary();
}

void FormatRequestLine(wire::Line& line, double started, const uint8_t* request, int request_length,
                       const uint8_t* reply, int reply_length, const char* reason, double took) {
  RequestLineStart(line, started, request, request_length);
  wire::DecodeReply(line, wire::DescriptionOf(request, request_length), reply, reply_length, reason);
  line.Format(" <%.6f>", took);
}

}  // namespace runlog
