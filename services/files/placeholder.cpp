// PLACEHOLDER until the file services land: every file request is an unknown tag.
#include "protocol/serve.h"
#include "services/files/files.h"

void SpOpen() { SpUnknown(); }
void SpClose() { SpUnknown(); }
void SpRead() { SpUnknown(); }
void SpWrite() { SpUnknown(); }
void SpGetBlock() { SpUnknown(); }
void SpPutBlock() { SpUnknown(); }
void SpGets() { SpUnknown(); }
void SpPuts() { SpUnknown(); }
void SpFlush() { SpUnknown(); }
void SpSeek() { SpUnknown(); }
void SpTell() { SpUnknown(); }
void SpEof() { SpUnknown(); }
void SpError() { SpUnknown(); }
void SpRemove() { SpUnknown(); }
void SpRename() { SpUnknown(); }
