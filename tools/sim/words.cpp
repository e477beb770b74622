/*
 * Puts frames and texts into the wording of the log, finds a logged reply again, and tells where
 * two texts part. The frame and quoting functions write through wire::Line into one shared scratch
 * line and return a copy of its text. The next use clears that line, so a view of it must not be
 * kept, and two threads must not be in here at once.
 */
#include "tools/sim/words.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "wire/decode.h"

namespace sim {

namespace {

constexpr size_t kShownWhole = 32;  // as the log shows data
constexpr size_t kAround = 8;       // bytes shown each side of the first that differs

struct Body {
  const uint8_t* bytes;
  int length;
};
// The body starts after the frame's first two bytes; a frame with nothing beyond them gives a null
// pointer and length 0, which the decoder reads as zeros.
Body BodyOf(const corvanode::Bytes& frame) {
  return frame.size() > 2 ? Body{frame.data() + 2, static_cast<int>(frame.size()) - 2} : Body{nullptr, 0};
}

// A line of the log's size is too large for the stack of every caller.
wire::Line& Scratch() {
  static const std::unique_ptr<wire::Line> line = std::make_unique<wire::Line>();
  line->Clear();
  return *line;
}

// The bytes around at, quoted, with "..." where the text goes on.
std::string Around(const std::string& text, size_t at) {
  // With at 20 in a text of 100 bytes this shows bytes 12 to 27, with dots on both sides.
  const size_t from = at > kAround ? at - kAround : 0;
  const size_t to = std::min(text.size(), at + kAround);
  return (from > 0 ? "..." : "") + QuotedWords(std::string_view(text).substr(from, to - from)) +
         (to < text.size() ? "..." : "");
}

}  // namespace

std::string RequestWords(const corvanode::Bytes& request_frame, const wire::StreamNames* names) {
  const Body body = BodyOf(request_frame);
  wire::Line& line = Scratch();
  wire::DecodeRequest(line, body.bytes, body.length, true, {.names = names});
  return std::string(line.view());
}

std::string ReplyWords(const corvanode::Bytes& request_frame, const corvanode::Bytes& reply_frame,
                       const wire::StreamNames* names) {
  const Body request = BodyOf(request_frame);
  const Body reply = BodyOf(reply_frame);
  wire::Line& line = Scratch();
  // A reply is decoded by its request's description, so both frames are needed. No reason is
  // passed, so a refusal reads just "refused"; LoggedReply can supply the log's reason.
  wire::DecodeReply(line, wire::DescriptionOf(request.bytes, request.length), reply.bytes, reply.length, nullptr,
                    {.names = names});
  return std::string(line.view());
}

std::string QuotedWords(std::string_view text) {
  wire::Line& line = Scratch();
  line.Quoted(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  return std::string(line.view());
}

std::string OneLine(std::string_view report) {
  std::string line;
  for (char c : report) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      line += c;
      continue;
    }
    const std::string quoted = QuotedWords(std::string_view(&c, 1));
    // Drops the quotes around the escape: a line end comes back as four characters and leaves two,
    // \n.
    line += quoted.substr(1, quoted.size() - 2);
  }
  return line;
}

std::string LoggedReply(const std::string& path, const std::string& request_words) {
  const std::string wanted = " " + request_words + " = ";
  // Twenty looks 50 ms apart wait about a second in all; each reopens the log and reads it from
  // the start.
  for (int look = 0; look < 20; ++look) {
    std::ifstream log(path, std::ios::binary);
    std::string found;
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find(wanted);
      // TIME REQUEST = REPLY <SECONDS>: the request follows the time, the first blank.
      if (at == std::string::npos || at != line.find(' ')) continue;
      const size_t reply = at + wanted.size();
      const size_t seconds = line.rfind(" <");
      // Later matches overwrite earlier ones, so the latest wins. The cut is at the last " <",
      // since the reply's own text may hold one; without one after the reply's start, the rest of
      // the line is taken.
      found = line.substr(reply, seconds != std::string::npos && seconds > reply ? seconds - reply : std::string::npos);
    }
    if (!found.empty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::string TextDifference(const std::string& field, const std::string& recorded, const std::string& now) {
  if (recorded.size() <= kShownWhole && now.size() <= kShownWhole)
    return field + " recorded " + QuotedWords(recorded) + ", now " + QuotedWords(now);
  // When one text begins the other, this stops at the shorter one's length: 40 bytes against the
  // same 40 and 10 more differ from byte 40.
  size_t at = 0;
  while (at < recorded.size() && at < now.size() && recorded[at] == now[at]) ++at;
  return field + " differs from byte " + std::to_string(at) + ": recorded " + Around(recorded, at) + " (" +
         std::to_string(recorded.size()) + " bytes), now " + Around(now, at) + " (" + std::to_string(now.size()) +
         " bytes)";
}

}  // namespace sim
