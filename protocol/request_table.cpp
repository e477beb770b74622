#include "protocol/request_table.h"

#include <array>

#include "protocol/handlers.h"
#include "protocol/serve.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace {

using namespace wire;

// The name comes from the request's description, so that the log and the table can
// never disagree. The first trace item is the name, except that SP.GETKEY tells in its
// own that it reads the server's keyboard, and the DOS extension has always announced
// itself so.
constexpr TagRow Row(uint8_t tag, Handler handler, Ending ending = nullptr, const char* trace = nullptr) {
  const char* name = RequestName(tag);
  return {tag, name, trace != nullptr ? trace : name, handler, ending};
}

constexpr TagRow kTagRows[] = {
    Row(kTagOpen, SpOpen),
    Row(kTagClose, SpClose),
    Row(kTagRead, SpRead),
    Row(kTagWrite, SpWrite),
    Row(kTagGets, SpGets),
    Row(kTagPuts, SpPuts),
    Row(kTagFlush, SpFlush),
    Row(kTagSeek, SpSeek),
    Row(kTagTell, SpTell),
    Row(kTagEof, SpEof),
    Row(kTagError, SpError),
    Row(kTagRemove, SpRemove),
    Row(kTagRename, SpRename),
    Row(kTagGetBlock, SpGetBlock),
    Row(kTagPutBlock, SpPutBlock),
    Row(kTagGetKey, SpGetKey, nullptr, "SP.GETKEY {non-net}"),
    Row(kTagPollKey, SpPollKey),
    Row(kTagGetEnv, SpGetEnv),
    Row(kTagTime, SpTime),
    Row(kTagSystem, SpSystem),
    Row(kTagExit, nullptr, SpExit),
    Row(kTagCommand, SpCommand),
    Row(kTagCore, SpCore),
    Row(kTagId, SpId),
    Row(kTagDos, SpDos, nullptr, "Oh no, not an msdos tag..."),
};

// A handler without a description would serve a request that nothing can name.
static_assert([] {
  for (const TagRow& row : kTagRows) {
    if (row.name[0] == '\0') return false;
  }
  return true;
}());

constexpr TagRow kUnknownRow = {0, nullptr, nullptr, SpUnknown, nullptr};

constexpr std::array<const TagRow*, 256> kRowsByTag = [] {
  std::array<const TagRow*, 256> rows{};
  for (const TagRow& row : kTagRows) rows[row.tag] = &row;
  return rows;
}();

}  // namespace

const TagRow& RowFor(uint8_t tag) { return kRowsByTag[tag] ? *kRowsByTag[tag] : kUnknownRow; }
