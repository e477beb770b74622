#include "services/host/host.h"

HostBufferRecord HostBuffer;
