/*
 * Finds a tag's handler by indexing a 256-entry table built at compile time from a short list of
 * pairs. A uint8_t cannot pass its end, so the lookup needs no range check.
 */
#include "protocol/tags.h"

#include <array>

#include "protocol/serve.h"
#include "services/dos/dos.h"
#include "services/files/files.h"
#include "services/host/host.h"

namespace {

struct TagRow {
  uint8_t tag;
  Handler handler;
};

// kTagExit (35) has no row, so looking it up gives SpUnknown.
constexpr TagRow kTagRows[] = {
    {10, SpOpen},     {11, SpClose},    {12, SpRead},    {13, SpWrite},    {14, SpGets},
    {15, SpPuts},     {16, SpFlush},    {17, SpSeek},    {18, SpTell},     {19, SpEof},
    {20, SpError},    {21, SpRemove},   {22, SpRename},  {23, SpGetBlock}, {24, SpPutBlock},
    {30, SpGetKey},   {31, SpPollKey},  {32, SpGetEnv},  {33, SpTime},     {34, SpSystem},
    {40, SpCommand},  {41, SpCore},     {42, SpId},      {50, SpDos},
};

constexpr std::array<Handler, 256> kHandlers = [] {
  // The empty braces leave unlisted tags null, which HandlerFor relies on.
  std::array<Handler, 256> handlers{};
  for (const TagRow& row : kTagRows) handlers[row.tag] = row.handler;
  return handlers;
}();

}  // namespace

Handler HandlerFor(uint8_t tag) { return kHandlers[tag] ? kHandlers[tag] : SpUnknown; }
