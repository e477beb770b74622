#include "adapters/ports.h"

#include "pc/ticks.h"

namespace platform {

namespace detail {
uint16_t mapped_base = 0;
Adapter* mapped_adapter = nullptr;
}  // namespace detail

namespace {
std::unique_ptr<Adapter> mapped;
}  // namespace

void MapAdapter(uint16_t base, std::unique_ptr<Adapter> adapter) {
  UnmapAdapter();
  mapped = std::move(adapter);
  detail::mapped_base = base;
  detail::mapped_adapter = mapped.get();
}

void UnmapAdapter() {
  detail::mapped_adapter = nullptr;
  mapped.reset();
}

void PortIdle() {
  if (detail::mapped_adapter) detail::mapped_adapter->Wait(MillisecondsToNextTick());
}

}  // namespace platform
