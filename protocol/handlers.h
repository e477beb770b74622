// The handlers the request table dispatches to, one for each request. Each reads its
// request from PacketBuffer and leaves its reply there; the services implement them.
#pragma once

#include <cstdint>

// Streams and the file system (services/files/).
void SpOpen();
void SpClose();
void SpRead();
void SpWrite();
void SpGetBlock();
void SpPutBlock();
void SpGets();
void SpPuts();
void SpFlush();
void SpSeek();
void SpTell();
void SpEof();
void SpError();
void SpRemove();
void SpRename();

// Keys, environment, clock, process control and identity (services/host/).
void SpGetKey();
void SpPollKey();
void SpGetEnv();
void SpTime();
void SpSystem();
// Gives the exit status the network program asked for: SP.EXIT ends serving.
int16_t SpExit();
void SpCommand();
void SpCore();
void SpId();

// The MS-DOS extension, dispatched on its sub-tag (services/dos/).
void SpDos();
