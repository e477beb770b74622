// The request table: a row for each row of the one description of every request, in
// its order, with the handler that serves the request and its first trace items.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// SP.EXIT is the one request that ends serving, and the one whose handler gives a
// value: the exit status. Its row has an ending in place of a handler.
using Ending = int16_t (*)(const Request&, Reply&);

struct RequestRow {
  uint8_t tag;
  uint8_t sub_tag;         // wire::kNoSubTag except for the DOS extension's requests
  const char* extension;   // the DOS extension's own trace item, before the request's; or nullptr
  const char* trace;       // the request's first trace item; nullptr for a request without a row
  Handler handler;
  Ending ending;
};

// The row of a request by its tag and, for the DOS extension, its sub-tag. A tag (or
// sub-tag) without one gets a row whose handler answers "unknown".
const RequestRow& RowFor(uint8_t tag, uint8_t sub_tag);
inline const RequestRow& RowFor(const Request& request) { return RowFor(request.Byte(0), request.Byte(1)); }
