// The log's line writer on arbitrary requests and replies. The input is a request
// body and a reply body, the first byte giving the request's length (4 N + 1, so that
// a short input can still hold a long request); whatever they
// hold, the line must stay within its capacity and be one line of printable text,
// since every byte from the link is escaped.
#include <cstdint>
#include <cstdlib>

#include "log/runlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kBody = 1022;
  size_t request_length = data[0] * 4 + 1;
  if (request_length > size - 1) request_length = size - 1;
  if (request_length > kBody) request_length = kBody;
  const uint8_t* request = data + 1;
  const uint8_t* reply = request + request_length;
  size_t reply_length = size - 1 - request_length;
  if (reply_length > kBody) reply_length = kBody;
  static wire::Line line;
  line.Clear();
  runlog::FormatRequestLine(line, 1.5, request, static_cast<int>(request_length), reply,
                            static_cast<int>(reply_length), size % 2 ? "No such file or directory" : nullptr, 0.25);
  std::string_view text = line.view();
  if (text.size() > static_cast<size_t>(wire::kLineCapacity)) std::abort();
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
  return 0;
}
