// The request table: for each tag of the protocol, the handler that serves it and
// the request's name, taken from the one description of every request.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// SP.EXIT is the one request that ends serving, and the one whose handler gives a
// value: the exit status. Its row has an ending in place of a handler.
using Ending = int16_t (*)();

struct TagRow {
  uint8_t tag;
  const char* name;   // nullptr for a tag without a handler
  const char* trace;  // the request's first trace item; nullptr for a tag without a handler
  Handler handler;
  Ending ending;
};

// The row for a request tag; a tag without one gets a row whose handler is SpUnknown.
const TagRow& RowFor(uint8_t tag);
