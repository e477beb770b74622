// The handlers the request table dispatches to, one for each row of wire/requests.def:
// Sp<Name> for a request, Dos<Name> for one of the MS-DOS extension's. Each reads its
// request and builds its reply; the services implement them (services/files/,
// services/host/, services/dos/). SP.EXIT's gives the exit status the network program
// asked for: it ends serving.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

#define CN_HANDLER_Serves(handler) void handler(const Request& request, Reply& reply);
#define CN_HANDLER_Ends(handler) int16_t handler(const Request& request, Reply& reply);
#define CN_REQUEST(Name, tag, name, word, c_request, c_call, request, reply, failure, repeats, streams, input, pc, \
                   main, serving)                                                                                \
  CN_HANDLER_##serving(Sp##Name)
#define CN_DOS_REQUEST(Name, sub_tag, name, word, c_request, c_call, request, reply, failure, repeats, streams, \
                       input, pc, main, serving)                                                              \
  CN_HANDLER_##serving(Dos##Name)
#include "wire/requests.def"
#undef CN_HANDLER_Serves
#undef CN_HANDLER_Ends
