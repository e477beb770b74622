#include "protocol/request_table.h"

#include <array>

#include "protocol/handlers.h"
#include "protocol/serve.h"
#include "wire/tags.h"

namespace {

using namespace wire;

// The name is the request's first trace item; SP.GETKEY's says that it reads the
// server's keyboard, not one on the network, and the DOS extension's is the fixed text
// that traces of it are matched by.
constexpr TagRow kTagRows[] = {
    {kTagOpen, "SP.OPEN", SpOpen, nullptr},
    {kTagClose, "SP.CLOSE", SpClose, nullptr},
    {kTagRead, "SP.READ", SpRead, nullptr},
    {kTagWrite, "SP.WRITE", SpWrite, nullptr},
    {kTagGets, "SP.GETS", SpGets, nullptr},
    {kTagPuts, "SP.PUTS", SpPuts, nullptr},
    {kTagFlush, "SP.FLUSH", SpFlush, nullptr},
    {kTagSeek, "SP.SEEK", SpSeek, nullptr},
    {kTagTell, "SP.TELL", SpTell, nullptr},
    {kTagEof, "SP.EOF", SpEof, nullptr},
    {kTagError, "SP.ERROR", SpError, nullptr},
    {kTagRemove, "SP.REMOVE", SpRemove, nullptr},
    {kTagRename, "SP.RENAME", SpRename, nullptr},
    {kTagGetBlock, "SP.GETBLOCK", SpGetBlock, nullptr},
    {kTagPutBlock, "SP.PUTBLOCK", SpPutBlock, nullptr},
    {kTagGetKey, "SP.GETKEY {non-net}", SpGetKey, nullptr},
    {kTagPollKey, "SP.POLLKEY", SpPollKey, nullptr},
    {kTagGetEnv, "SP.GETENV", SpGetEnv, nullptr},
    {kTagTime, "SP.TIME", SpTime, nullptr},
    {kTagSystem, "SP.SYSTEM", SpSystem, nullptr},
    {kTagExit, "SP.EXIT", nullptr, SpExit},
    {kTagCommand, "SP.COMMAND", SpCommand, nullptr},
    {kTagCore, "SP.CORE", SpCore, nullptr},
    {kTagId, "SP.ID", SpId, nullptr},
    {kTagDos, "Oh no, not an msdos tag...", SpDos, nullptr},
};

constexpr TagRow kUnknownRow = {0, nullptr, SpUnknown, nullptr};

constexpr std::array<const TagRow*, 256> kRowsByTag = [] {
  std::array<const TagRow*, 256> rows{};
  for (const TagRow& row : kTagRows) rows[row.tag] = &row;
  return rows;
}();

}  // namespace

const TagRow& RowFor(uint8_t tag) { return kRowsByTag[tag] ? *kRowsByTag[tag] : kUnknownRow; }
