#include "adapters/ports.h"

#include "pc/ticks.h"

namespace platform {

namespace {
// The port space is the process's, as a PC's is its machine's: one bus, with the
// adapter mapped on it owned here, and its base.
struct PortBus {
  uint16_t base = 0;
  std::unique_ptr<Adapter> adapter;
};
PortBus bus;
}  // namespace

void MapAdapter(uint16_t base, std::unique_ptr<Adapter> adapter) {
  UnmapAdapter();
  bus.adapter = std::move(adapter);
  bus.base = base;
}

void UnmapAdapter() { bus.adapter.reset(); }

uint8_t PortIn(uint16_t port) {
  const uint16_t offset = static_cast<uint16_t>(port - bus.base);
  if (bus.adapter && offset < kRegisterSpan) return bus.adapter->Read(offset);
  return 0xFF;
}

void PortOut(uint16_t port, uint8_t value) {
  const uint16_t offset = static_cast<uint16_t>(port - bus.base);
  if (bus.adapter && offset < kRegisterSpan) bus.adapter->Write(offset, value);
}

void PortIdle() {
  if (bus.adapter) bus.adapter->Wait(MillisecondsToNextTick());
}

}  // namespace platform
