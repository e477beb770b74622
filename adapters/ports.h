// The port space of the PC: 64 Ki byte-wide ports. The card that OpenLink attached is
// mapped at its port base; every other port is an empty bus (reads 0xFF, writes are
// ignored). A stream link is not on the bus: the link driver moves its bytes itself.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

// The adapter's register block, as offsets from its port base.
inline constexpr uint16_t kInputData = 0x00;
inline constexpr uint16_t kOutputData = 0x01;
inline constexpr uint16_t kInputStatus = 0x02;
inline constexpr uint16_t kOutputStatus = 0x03;
inline constexpr uint16_t kResetError = 0x10;  // write: reset line; read: error flag
inline constexpr uint16_t kAnalyse = 0x11;
inline constexpr uint16_t kRegisterSpan = 0x12;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // offset < kRegisterSpan; offsets that name no register read 0xFF.
  virtual uint8_t Read(uint16_t offset) = 0;
  virtual void Write(uint16_t offset, uint8_t value) = 0;
  // Called while a status register reads not ready: sleep until it may have changed,
  // at most max_ms milliseconds. Never spins.
  virtual void Wait(int max_ms) = 0;
};

// Maps the adapter at base, replacing (and so releasing) any mapped before.
void MapAdapter(uint16_t base, std::unique_ptr<Adapter> adapter);
// Releases the mapped adapter: buffered output is flushed and the cable closed.
void UnmapAdapter();

uint8_t PortIn(uint16_t port);
void PortOut(uint16_t port, uint8_t value);

// The link driver's pause while the card is not ready: sleeps until the mapped card
// may be ready again or the next tick is due.
void PortIdle();

}  // namespace platform
