#include "adapters/ports.h"

#include "pc/ticks.h"

namespace platform {

namespace detail {
PortBus bus;
}  // namespace detail

void MapAdapter(uint16_t base, std::unique_ptr<Adapter> adapter) {
  UnmapAdapter();
  detail::bus.adapter = std::move(adapter);
  detail::bus.base = base;
}

void UnmapAdapter() { detail::bus.adapter.reset(); }

void PortIdle() {
  if (detail::bus.adapter) detail::bus.adapter->Wait(MillisecondsToNextTick());
}

}  // namespace platform
