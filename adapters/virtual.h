// The virtual adapter put together from its parts: the register model with its byte
// windows over a transport and a framing.
#pragma once

#include <memory>

#include "adapters/framing.h"
#include "adapters/ports.h"
#include "adapters/transport.h"

namespace platform {

std::unique_ptr<Adapter> MakeVirtualAdapter(std::unique_ptr<Transport> transport, std::unique_ptr<Framing> framing);

}  // namespace platform
