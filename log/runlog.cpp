/*
 * Times, counts and writes out the requests a run serves. RequestReceived, RequestHandled and
 * ReplySent must run in that order for each request, because its bytes, start time and errno
 * values pass between them in one static State. ReplySent then updates the counters, hands the
 * exchange to the recorder and, if a log was asked for, writes its line. OpenFromEnvironment has
 * to come first, as it picks the output, and RunEnded finishes the recording before it writes the
 * end line and the summary.
 */
#include "log/runlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/record.h"
#include "wire/fd.h"
#include "wire/requests.h"

namespace runlog {

// A recording alone turns this on too, while state.fd is still -1 and state.lines false.
bool On = false;

namespace {

constexpr int kDescriptionCount = static_cast<int>(std::size(wire::kRequestDescriptions));
// The summary's row for requests that have no description.
constexpr int kUnknownRow = kDescriptionCount;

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
  wire::UniqueFd owned;  // the log file; standard error is borrowed
  int fd = -1;           // where lines go; -1 for no log
  const char* name = "";
  bool lines = false;    // the requests and events, not the summary alone
  bool summary = false;
  bool ended = false;
  double opened = 0;  // the monotonic clock when the link opened

  RunFacts facts{};
  // The request in hand, kept for its line: the buffer it came in takes its reply.
  uint8_t request[wire::kMaxBodyLength];
  int request_length = 0;
  const wire::RequestDescription* described = nullptr;
  double started = 0;
  // errno as it stood when the request arrived.
  int saved_errno = 0;
  // errno as the handler left it, taken before the older value is put back; zero means the log
  // line gives no reason.
  int handler_errno = 0;

  // Rows follow the order of kRequestDescriptions, with kUnknownRow as the extra one at the end.
  Counts counts[kDescriptionCount + 1];
  wire::Line line;
};

State state;

// A monotonic clock keeps durations right when the system time is changed. 3 s and 500000000 ns
// give 3.5.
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

// The row is the pointer's distance from the start of the table, so a non-null argument must point
// into kRequestDescriptions: its third entry gives 2.
int RowOf(const wire::RequestDescription* described) {
  return described != nullptr ? static_cast<int>(described - wire::kRequestDescriptions) : kUnknownRow;
}

void SummaryLine(const char* name, const Counts& counts) {
  state.line.Clear();
  // Four calls taking 0.002 s give 500.0. The test guards the total line of a run that served
  // nothing.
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

}  // namespace

bool OpenFromEnvironment(const RunFacts& facts, std::string& failure) {
  state.facts = facts;
  const char* file = std::getenv("TORVANE_LOG");
  const char* summary = std::getenv("TORVANE_SUMMARY");
  // Only the exact value "1" asks for the summary.
  state.summary = summary != nullptr && std::strcmp(summary, "1") == 0;
  if (file != nullptr && file[0] != '\0') {
    state.name = file;
    if (std::strcmp(file, "-") == 0) {
      state.fd = STDERR_FILENO;
    } else {
      // Appending keeps the lines of earlier runs in the same file.
      state.owned = wire::UniqueFd(open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
      if (!state.owned) {
        failure = std::string("cannot open the log \"") + file + "\" (" + std::strerror(errno) + ")";
        return false;
      }
      state.fd = state.owned.Get();
    }
    // A log always ends with its summary.
    state.lines = true;
    state.summary = true;
  } else if (state.summary) {
    state.name = "standard error";
    state.fd = STDERR_FILENO;
  }
  if (!OpenRecordFromEnvironment(failure)) return false;
  On = state.fd >= 0 || Recording();
  // A provisional start, so that events before the link opens have a time; LinkOpened sets it
  // again.
  state.opened = Monotonic();
  return true;
}

bool WriteWholeLine(int fd, wire::Line& line, const char* what, const char* file_name) {
  wire::ErrnoKeeper keep;
  line.Append("\n");
  std::string_view text = line.view();
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    // A signal came before any byte was taken, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as a failure as well, or the loop could go on without progress.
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
  RecordStart(state.facts);
  Event("link opened \"%s\" (%s)", link_name, kind);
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
  // vsnprintf returns the length the full text needed, not what it stored: 600 becomes 511 here,
  // the characters that fit before the terminator.
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  state.line.Clear();
  Stamp(state.line, Elapsed());
  state.line.Append("--- ");
  // A report of several lines stays one line of the log.
  state.line.Controls(reinterpret_cast<const uint8_t*>(text), length);
  WriteLine(state.line);
}

void RequestReceived(const uint8_t* request, int length) {
  state.request_length = std::min(length, static_cast<int>(sizeof state.request));
  std::memcpy(state.request, request, static_cast<size_t>(state.request_length));
  state.described = wire::DescriptionOf(state.request, state.request_length);
  state.started = Monotonic();
  // errno is cleared so that a refusal's reason is what this handler's host call
  // left; what the requests before it left is put back when the handler sets none,
  // and SP.ERROR, which reports that, finds it untouched.
  state.saved_errno = errno;
  if (state.described == nullptr || state.described->failure == wire::Failure::kRefused) errno = 0;
}

void RequestHandled() {
  // Taken before the next line restores errno. If errno was 2 earlier and the handler leaves 0, no
  // reason is logged and errno is 2 again.
  state.handler_errno = errno;
  if (errno == 0) errno = state.saved_errno;
}

void ReplySent(const uint8_t* reply, int reply_length) {
  // Measured first, so the recorder's and the log's own work is not counted.
  double took = Monotonic() - state.started;
  Counts& counts = state.counts[RowOf(state.described)];
  ++counts.calls;
  // The length is tested first, so an empty reply is never read.
  if (reply_length < 1 || reply[0] != wire::kResultSuccess) ++counts.refused;
  // The 2 is the frame's length word: a body of 6 bytes counts as 8.
  counts.bytes_in += 2 + state.request_length;
  counts.bytes_out += 2 + reply_length;
  counts.seconds += took;
  // Comes before the test of state.lines because a recording can be made without a log.
  RecordRequest(state.request, state.request_length, reply, reply_length);
  if (!state.lines) return;
  const char* reason = state.handler_errno != 0 ? std::strerror(state.handler_errno) : nullptr;
  state.line.Clear();
  FormatRequestLine(state.line, state.started - state.opened, state.request, state.request_length, reply,
                    reply_length, reason, took);
  WriteLine(state.line);
}

void RunEnded(int status, const char* why) {
  if (!On || state.ended) return;
  // Set before anything is written, so a later call adds no second ending and the first status
  // stands.
  state.ended = true;
  RecordEnd();
  Event("end, status %d (%s)", status, why);
  if (state.summary) WriteSummary();
}

// Works from its arguments alone and looks the description up again from the bytes, so it needs no
// request in hand.
void FormatRequestLine(wire::Line& line, double started, const uint8_t* request, int request_length,
                       const uint8_t* reply, int reply_length, const char* reason, double took) {
  Stamp(line, started);
  wire::DecodeRequest(line, request, request_length);
  line.Append(" = ");
  wire::DecodeReply(line, wire::DescriptionOf(request, request_length), reply, reply_length, reason);
  line.Format(" <%.6f>", took);
}

}  // namespace runlog
