#include "protocol/request_table.h"

#include <array>
#include <cstdio>
#include <iterator>

#include "protocol/handlers.h"
#include "report/report.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace {

using namespace wire;

constexpr const char* kDosExtension = "Oh no, not an msdos tag...";

// The first trace item is the request's name from its description, so that the log
// and the table can never disagree; SP.GETKEY tells in its own that it reads the
// server's keyboard. The DOS extension has always announced itself before its request.
constexpr const char* Trace(uint8_t tag) { return tag == kTagGetKey ? "SP.GETKEY {non-net}" : RequestName(tag); }

constexpr RequestRow Row(uint8_t tag, Handler handler) { return {tag, kNoSubTag, nullptr, Trace(tag), handler, nullptr}; }

constexpr RequestRow Row(uint8_t tag, Ending ending) { return {tag, kNoSubTag, nullptr, Trace(tag), nullptr, ending}; }

constexpr RequestRow DosRow(uint8_t sub_tag, Handler handler) {
  // A sub-tag without a description fails to compile here: the index is -1.
  const char* name = kRequestDescriptions[DescriptionIndex(kTagDos, sub_tag)].name;
  return {kTagDos, sub_tag, kDosExtension, name, handler, nullptr};
}

// In the order of the description's rows, one for each: a row of wire/requests.def
// whose handler is not declared, or not defined, stops the build.
constexpr RequestRow kRows[] = {
#define CN_REQUEST(Name, ...) Row(kTag##Name, Sp##Name),
#define CN_DOS_REQUEST(Name, ...) DosRow(kDos##Name, Dos##Name),
#include "wire/requests.def"
};

// A request described and not served, or served and not described, stops the build.
static_assert(std::size(kRows) == std::size(kRequestDescriptions));
static_assert([] {
  for (size_t k = 0; k < std::size(kRows); ++k) {
    const RequestDescription& described = kRequestDescriptions[k];
    if (kRows[k].tag != described.tag || kRows[k].sub_tag != described.sub_tag) return false;
  }
  return true;
}());

void SpUnknown(const Request& request, Reply& reply) {
  if (request.Reports().Verbose) std::printf("[Encountered unknown primary tag (%d)]\n", request.Byte(0));
  std::fflush(stdout);
  reply.Result(kResultUnknown);
}

void DosUnknown(const Request& request, Reply& reply) {
  if (request.Reports().Verbose) std::printf("[Encountered unknown msdos command tag (%d)]\n", request.Byte(1));
  std::fflush(stdout);
  reply.Result(kResultUnknown);
}

constexpr RequestRow kUnknownRow = {0, kNoSubTag, nullptr, nullptr, SpUnknown, nullptr};
constexpr RequestRow kUnknownDosRow = {kTagDos, kNoSubTag, kDosExtension, nullptr, DosUnknown, nullptr};

// The row index of every byte value as index_of gives it; -1 for none.
template <typename IndexOf>
constexpr std::array<int8_t, 256> IndexTable(IndexOf index_of) {
  static_assert(std::size(kRows) <= 127);
  std::array<int8_t, 256> index{};
  for (int value = 0; value < 256; ++value) index[value] = static_cast<int8_t>(index_of(static_cast<uint8_t>(value)));
  return index;
}
constexpr std::array<int8_t, 256> kIndexByTag =
    IndexTable([](uint8_t tag) { return tag == kTagDos ? -1 : DescriptionIndex(tag, kNoSubTag); });
constexpr std::array<int8_t, 256> kIndexByDosSubTag =
    IndexTable([](uint8_t sub_tag) { return DescriptionIndex(kTagDos, sub_tag); });

}  // namespace

const RequestRow& RowFor(uint8_t tag, uint8_t sub_tag) {
  if (tag == kTagDos) return kIndexByDosSubTag[sub_tag] >= 0 ? kRows[kIndexByDosSubTag[sub_tag]] : kUnknownDosRow;
  return kIndexByTag[tag] >= 0 ? kRows[kIndexByTag[tag]] : kUnknownRow;
}
