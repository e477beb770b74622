// PLACEHOLDER until the extension lands.
#include "protocol/serve.h"
#include "services/dos/dos.h"

void SpDos() { SpUnknown(); }
