#include "log/settings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "wire/tags.h"

namespace runlog {

namespace {

// The classes of requests a trace list may name, by the rows they hold.
enum class Class { kFiles, kStreams, kHost, kDos };

// files: the requests that name a host file; streams: those on a stream, and the open
// that makes one; dos: the PC extension's; host: the rest (keys, environment, clock,
// commands, exit, the command line, the peeked memory, the identity).
bool InClass(Class kind, const wire::RequestDescription& described) {
  const uint8_t tag = described.tag;
  switch (kind) {
    case Class::kFiles:
      for (const wire::FieldDescription& field : described.request)
        if (wire::NamesHostFile(field.role)) return true;
      return false;
    case Class::kStreams:
      return described.streams == wire::Streams::kBinds ||
             (!described.request.empty() && described.request[0].type == wire::FieldType::kStream);
    case Class::kDos: return tag == wire::kTagDos;
    case Class::kHost: return !InClass(Class::kFiles, described) && !InClass(Class::kStreams, described) &&
                              !InClass(Class::kDos, described);
  }
  return false;
}

struct ClassWord {
  const char* word;
  Class kind;
};
constexpr ClassWord kClassWords[] = {
    {"files", Class::kFiles}, {"streams", Class::kStreams}, {"host", Class::kHost}, {"dos", Class::kDos}};

std::string TraceWords() {
  std::string words = "all, events, files, streams, host, dos, unknown, or a request's name (";
  for (int row = 0; row < kDescriptionCount; ++row) {
    if (row > 0) words += ", ";
    words += wire::kRequestDescriptions[row].name;
  }
  return words + ", in either case, with or without its SP. or DOS.), separated by commas, the list after ! for all but those";
}

// One word of the list; false when it names nothing.
bool TakeTraceWord(std::string_view word, Settings& settings) {
  auto is = [&](const char* name) { return word.size() == std::strlen(name) && strncasecmp(word.data(), name, word.size()) == 0; };
  if (is("all")) {
    for (bool& traced : settings.traced) traced = true;
    settings.events = true;
    return true;
  }
  if (is("events")) return settings.events = true;
  if (is("unknown")) return settings.traced[kUnknownRow] = true;
  for (const ClassWord& class_word : kClassWords) {
    if (!is(class_word.word)) continue;
    for (int row = 0; row < kDescriptionCount; ++row)
      if (InClass(class_word.kind, wire::kRequestDescriptions[row])) settings.traced[row] = true;
    return true;
  }
  for (int row = 0; row < kDescriptionCount; ++row) {
    const char* name = wire::kRequestDescriptions[row].name;
    const char* bare = std::strchr(name, '.') + 1;
    if (is(name) || is(bare)) return settings.traced[row] = true;
  }
  return false;
}

bool ReadTrace(const char* value, Settings& settings, std::string& failure) {
  std::string_view list = value;
  const bool negated = !list.empty() && list[0] == '!';
  if (negated) list.remove_prefix(1);
  for (bool& traced : settings.traced) traced = false;
  settings.events = false;
  for (size_t comma = 0; comma != std::string_view::npos; list.remove_prefix(comma + 1)) {
    comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    if (!TakeTraceWord(word, settings)) {
      failure = "TORVANE_LOG_TRACE has \"" + std::string(word) + "\", which names nothing it traces; it takes " +
                TraceWords();
      return false;
    }
    if (comma == std::string_view::npos) break;
  }
  if (negated) {
    for (bool& traced : settings.traced) traced = !traced;
    settings.events = !settings.events;
  }
  return true;
}

// A count of decimal digits alone, up to the largest body.
bool ReadDataShown(const char* value, Settings& settings) {
  if (value[0] == '\0' || std::strlen(value) > 4) return false;
  int count = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    count = count * 10 + (*p - '0');
  }
  if (count > wire::kMaxBodyLength) return false;
  settings.data_shown = count;
  return true;
}

// The value as one of words; -1 when it is none of them.
template <int N>
int OneOf(const char* value, const char* const (&words)[N]) {
  for (int k = 0; k < N; ++k)
    if (std::strcmp(value, words[k]) == 0) return k;
  return -1;
}

}  // namespace

bool ReadSettings(Settings& settings, std::string& failure) {
  for (bool& traced : settings.traced) traced = true;
  if (const char* trace = std::getenv("TORVANE_LOG_TRACE"); trace != nullptr && !ReadTrace(trace, settings, failure))
    return false;
  if (const char* data = std::getenv("TORVANE_LOG_DATA"); data != nullptr && !ReadDataShown(data, settings)) {
    failure = "TORVANE_LOG_DATA is \"" + std::string(data) + "\", it can only be a count of bytes from 0 to " +
              std::to_string(wire::kMaxBodyLength);
    return false;
  }
  if (const char* time = std::getenv("TORVANE_LOG_TIME")) {
    static constexpr const char* kTimeWords[] = {"run", "clock", "epoch"};
    const int form = OneOf(time, kTimeWords);
    if (form < 0) {
      failure = "TORVANE_LOG_TIME is \"" + std::string(time) + "\", it can only be run, clock or epoch";
      return false;
    }
    settings.time = static_cast<TimeForm>(form);
  }
  if (const char* summary = std::getenv("TORVANE_SUMMARY")) {
    static constexpr const char* kSummaryWords[] = {"0", "1"};
    const int on = OneOf(summary, kSummaryWords);
    if (on < 0) {
      failure = "TORVANE_SUMMARY is \"" + std::string(summary) + "\", it can only be 1 or 0";
      return false;
    }
    settings.summary = on == 1;
  }
  return true;
}

}  // namespace runlog
