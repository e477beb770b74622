// A replay's differences in the words of torvane's log: the request as the log writes
// it (a stream by its number and the name it was opened under), a reply, the reason the log gave for it, and
// where two texts part.
#pragma once

#include <string>
#include <string_view>

#include "corvanode/corvanode.h"
#include "wire/decode.h"

namespace sim {

// A request frame as the log writes it, its streams by the names of their opens when
// names is given: SP.READ(7 "data/table.csv", 1019).
std::string RequestWords(const corvanode::Bytes& request_frame, const wire::StreamNames* names = nullptr);
// A reply frame to that request as the log writes it: ok count 34, refused.
std::string ReplyWords(const corvanode::Bytes& request_frame, const corvanode::Bytes& reply_frame,
                       const wire::StreamNames* names = nullptr);
// A text in the log's quotes: "a\tb".
std::string QuotedWords(std::string_view text);
// A text on one line that a terminal shows as it is: its line ends written \n and
// every other byte that is not printable ASCII escaped as the log's quotes escape it
// (\x1b), so that a recording's words cannot move the cursor or retitle the window.
std::string OneLine(std::string_view text);

// What the log at path says of the latest request written as request_words, after its
// " = " (refused (No such file or directory)); waits a little for the line, which
// torvane writes once the reply has gone. Empty when there is none.
std::string LoggedReply(const std::string& path, const std::string& request_words);

// "FIELD recorded "abc", now "abd"" for short texts; for longer ones the offset of the
// first byte that differs and a few bytes of each around it.
std::string TextDifference(const std::string& field, const std::string& recorded, const std::string& now);

}  // namespace sim
