// PLACEHOLDER until the framing and the serve loop land.
#include "protocol/serve.h"

int GetRequest() { return 0; }
void SendReply() {}
int16_t Serve() { return 4; }
void SpUnknown() {}
