// Opening the adapter that a parsed link name names: the card at its port base, or
// the adapter on an endpoint (a socket's cable or a serial line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "adapters/link_name.h"
#include "adapters/ports.h"

namespace platform {

// The adapter for a link name; nullptr and the reason when it cannot be had.
std::unique_ptr<Adapter> OpenAdapter(const LinkName& link, std::string& reason);
// Tests and benchmarks put their own adapters behind every link name; nullptr restores.
using AdapterFactory = std::unique_ptr<Adapter> (*)(const LinkName& link, std::string& reason);
void SetAdapterFactory(AdapterFactory factory);

// A real card at the port base, driven by Linux port I/O.
std::unique_ptr<Adapter> OpenCardAdapter(uint16_t base, std::string& reason);

}  // namespace platform
