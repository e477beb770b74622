// The handlers the request table dispatches to, one for each request: each reads its
// request and builds its reply. The services implement them.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// Streams and the file system (services/files/).
void SpOpen(const Request& request, Reply& reply);
void SpClose(const Request& request, Reply& reply);
void SpRead(const Request& request, Reply& reply);
void SpWrite(const Request& request, Reply& reply);
void SpGetBlock(const Request& request, Reply& reply);
void SpPutBlock(const Request& request, Reply& reply);
void SpGets(const Request& request, Reply& reply);
void SpPuts(const Request& request, Reply& reply);
void SpFlush(const Request& request, Reply& reply);
void SpSeek(const Request& request, Reply& reply);
void SpTell(const Request& request, Reply& reply);
void SpEof(const Request& request, Reply& reply);
void SpError(const Request& request, Reply& reply);
void SpRemove(const Request& request, Reply& reply);
void SpRename(const Request& request, Reply& reply);

// Keys, environment, clock, process control and identity (services/host/).
void SpGetKey(const Request& request, Reply& reply);
void SpPollKey(const Request& request, Reply& reply);
void SpGetEnv(const Request& request, Reply& reply);
void SpTime(const Request& request, Reply& reply);
void SpSystem(const Request& request, Reply& reply);
// Gives the exit status the network program asked for: SP.EXIT ends serving.
int16_t SpExit(const Request& request, Reply& reply);
void SpCommand(const Request& request, Reply& reply);
void SpCore(const Request& request, Reply& reply);
void SpId(const Request& request, Reply& reply);

// The MS-DOS extension's requests, each on its sub-tag (services/dos/).
void DosSendBlock(const Request& request, Reply& reply);
void DosReceiveBlock(const Request& request, Reply& reply);
void DosCallInterrupt(const Request& request, Reply& reply);
void DosReadRegisters(const Request& request, Reply& reply);
void DosPortWrite(const Request& request, Reply& reply);
void DosPortRead(const Request& request, Reply& reply);
