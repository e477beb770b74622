// The host's environment and clock: SP.GETENV and SP.TIME.
#include "services/host/environment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/packet.h"
#include "report/report.h"
#include "services/host/host_buffer.h"
#include "wire/fields.h"

namespace {

// The answer given for name: true and its value (nullptr: not set), or false when
// none was given and the environment answers.
bool GivenAnswer(const std::string& entries, const char* name, const char*& value) {
  const size_t length = std::strlen(name);
  for (size_t at = 0; at < entries.size(); at = entries.find('\0', at) + 1) {
    const char* entry = entries.c_str() + at;
    if (std::strncmp(entry, name, length) != 0 || (entry[length] != '=' && entry[length] != '\0')) continue;
    value = entry[length] == '=' ? entry + length + 1 : nullptr;
    return true;
  }
  return false;
}

}  // namespace

bool TakeGetEnvAnswers(GetEnvAnswers& answers, std::string& failure) {
  std::string& entries = answers.entries;
  entries.clear();
  const char* path = std::getenv("TORVANE_GETENV");
  if (path == nullptr || path[0] == '\0') return true;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    failure = "cannot read TORVANE_GETENV " + std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0 &&
         entries.size() <= static_cast<size_t>(kGetEnvAnswersMax))
    entries.append(block, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || entries.size() > static_cast<size_t>(kGetEnvAnswersMax)) {
    failure = "cannot read TORVANE_GETENV " + std::string(path) +
              (failed ? ": read failed" : ": larger than " + std::to_string(kGetEnvAnswersMax) + " bytes");
    entries.clear();
    return false;
  }
  // The last entry ends in a NUL too, so that every search for the next one finds it.
  if (!entries.empty() && entries.back() != '\0') entries += '\0';
  return true;
}

void SpGetEnv(const Request& request, Reply& reply) {
  // A length below 0 or past the request is outside the protocol: an empty name.
  Session& session = request.Session();
  KeepInHostBuffer(session, wire::FieldsOf<wire::kTagGetEnv>(request).Get<"name">());
  const char* name = session.HostBuffer.text;
  request.Trace("\"%s\"", name);
  // No variable's name holds '='; getenv would match "A=B" against the entry "A=B=C".
  const bool can_be_a_name = name[0] != '\0' && std::strchr(name, '=') == nullptr;
  const char* value = nullptr;
  const bool given = can_be_a_name && session.getenv_answers != nullptr &&
                     GivenAnswer(session.getenv_answers->entries, name, value);
  if (can_be_a_name && !given) value = std::getenv(session.HostBuffer.text);
  if (value == nullptr) return reply.Result(kResultFailure);
  // A value too long for one reply (a long LS_COLORS is ordinary) is a variable the
  // program cannot have, not the end of the run.
  auto reply_fields = wire::ReplyFieldsOf<wire::kTagGetEnv>(reply);
  const size_t value_length = std::strlen(value);
  if (value_length > static_cast<size_t>(reply_fields.Room<"value">())) return reply.Result(kResultFailure);
  request.Trace("\"%s\"", value);
  reply.Result(kResultSuccess);
  reply_fields.Put<"value">(value, static_cast<int>(value_length));
}

void SpTime(const Request&, Reply& reply) {
  tzset();
  int32_t utc = static_cast<int32_t>(std::time(nullptr));
  // Standard time all year: timezone is the zone's standard offset west of UTC, and no
  // daylight-saving hour is added.
  int32_t local = static_cast<int32_t>(utc - timezone);
  reply.Result(kResultSuccess);
  auto reply_fields = wire::ReplyFieldsOf<wire::kTagTime>(reply);
  reply_fields.Put<"local">(local);
  reply_fields.Put<"utc">(utc);
}
