// Opening what a parsed link name names: the card at its port base, driven register
// by register, or a stream on an endpoint (a socket's cable or raw bytes, a serial line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "adapters/ports.h"
#include "adapters/stream.h"
#include "wire/link_name.h"

namespace platform {

// One of the two, or neither when the link cannot be had.
struct OpenedLink {
  std::unique_ptr<Adapter> card;
  std::unique_ptr<LinkStream> stream;
};

// The link for a name; neither and the reason when it cannot be had.
OpenedLink OpenAdapter(const wire::LinkName& link, std::string& reason);
// Tests and benchmarks put their own adapters, driven as a card, or their own streams
// behind every link name; nullptr restores.
using AdapterFactory = std::unique_ptr<Adapter> (*)(const wire::LinkName& link, std::string& reason);
void SetAdapterFactory(AdapterFactory factory);
using StreamFactory = std::unique_ptr<LinkStream> (*)(const wire::LinkName& link, std::string& reason);
void SetStreamFactory(StreamFactory factory);

// A real card at the port base, driven by Linux port I/O.
std::unique_ptr<Adapter> OpenCardAdapter(uint16_t base, std::string& reason);

}  // namespace platform
