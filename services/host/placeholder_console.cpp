// PLACEHOLDER until the keyboard, environment and clock requests land.
#include "protocol/serve.h"
#include "services/host/host.h"

void SpGetKey() { SpUnknown(); }
void SpPollKey() { SpUnknown(); }
void SpGetEnv() { SpUnknown(); }
void SpTime() { SpUnknown(); }
