// The log's line writer on arbitrary requests and replies. The input is a request
// body and a reply body, the first byte giving the request's length (4 N + 1, so that
// a short input can still hold a long request); whatever they hold, the line must stay
// within its capacity and be one line of printable text, since every byte from the
// link is escaped. The streams' names are learnt from the same pairs, as the log learns
// them, and data is shown whole, the longest the log can be asked for.
#include <cstdint>
#include <cstdlib>

#include "wire/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kBody = wire::kMaxBodyLength;
  size_t request_length = data[0] * 4 + 1;
  if (request_length > size - 1) request_length = size - 1;
  if (request_length > kBody) request_length = kBody;
  const uint8_t* request = data + 1;
  const uint8_t* reply = request + request_length;
  size_t reply_length = size - 1 - request_length;
  if (reply_length > kBody) reply_length = kBody;
  static wire::Line line;
  static wire::StreamNames names;
  const wire::DecodeOptions options{wire::kMaxBodyLength, &names};
  line.Clear();
  wire::DecodeRequest(line, request, static_cast<int>(request_length), true, options);
  line.Append(" = ");
  names.Learn(request, static_cast<int>(request_length), reply, static_cast<int>(reply_length));
  wire::DecodeReply(line, wire::DescriptionOf(request, static_cast<int>(request_length)), reply,
                    static_cast<int>(reply_length), size % 2 ? "No such file or directory" : nullptr, options);
  std::string_view text = line.view();
  if (text.size() > static_cast<size_t>(wire::kLineCapacity)) std::abort();
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
  return 0;
}
