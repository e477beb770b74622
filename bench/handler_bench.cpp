// The handlers on their own: a request laid into the packet buffer and served by its
// row of the request table, with no link and no host call (the streams named are not
// open, the names are empty, the interrupt has no service), so that what is measured
// is reading the request's fields and laying out the reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "protocol/packet.h"
#include "protocol/request_table.h"
#include "protocol/session.h"
#include "wire/tags.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
  const char* name;
  Bytes body;
};

// Stream 0x7777 is never open; a DOS interrupt 0xEE has no service.
const Case kCases[] = {
    {"SP.ID", {wire::kTagId, 0, 0, 0, 0, 0}},
    {"SP.TELL/not open", {wire::kTagTell, 0x77, 0x77, 0, 0, 0}},
    {"SP.SEEK/not open", {wire::kTagSeek, 0x77, 0x77, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
    {"SP.OPEN/empty name", {wire::kTagOpen, 0, 0, wire::kBinary, wire::kRead, 0}},
    {"SP.RENAME/empty new name", {wire::kTagRename, 1, 0, 'a', 0, 0}},
    {"DOS.CALLINTERRUPT/no service",
     Bytes{wire::kTagDos, wire::kDosCallInterrupt, 0xEE, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,
           5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0}},
    {"DOS.READREGISTERS", {wire::kTagDos, wire::kDosReadRegisters, 0, 0, 0, 0}},
};

void BM_Handler(benchmark::State& state, const Case& served) {
  const int length = static_cast<int>(served.body.size());
  const RequestRow& row = RowFor(served.body[0], served.body[1]);
  Session session{};
  for (auto _ : state) {
    // The reply is built over the request: it is laid again for every call.
    std::memcpy(session.PacketBuffer + 2, served.body.data(), served.body.size());
    session.RequestLength = length;
    const Request request(session, 0);
    Reply reply(session);
    row.handler(request, reply);
    benchmark::ClobberMemory();
  }
}

const bool kRegistered = [] {
  for (const Case& served : kCases) benchmark::RegisterBenchmark(served.name, BM_Handler, served);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
