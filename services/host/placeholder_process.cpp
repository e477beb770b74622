// PLACEHOLDER until process control and identity land.
#include "protocol/serve.h"
#include "services/host/host.h"

void SpSystem() { SpUnknown(); }
int16_t SpExit() { SpUnknown(); return 0; }
void SpCommand() { SpUnknown(); }
void SpCore() { SpUnknown(); }
void SpId() { SpUnknown(); }
