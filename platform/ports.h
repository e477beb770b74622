// The port space of the PC: 64 Ki byte-wide ports. The adapter that OpenLink attached
// is mapped at its port base; every other port is an empty bus (reads 0xFF, writes
// are ignored).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fd.h"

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
  // True once the cable is gone and every byte received before it went was read.
  virtual bool Lost() const { return false; }
};

// Attaches the adapter a link name asks for: "unix:PATH" and "tcp:HOST:PORT" give a
// virtual adapter, anything else nullptr with reason left empty (not a virtual name).
// When the adapter cannot be had, nullptr and the reason ("connect unix:/x: ...").
std::unique_ptr<Adapter> OpenVirtualAdapter(const char* name, std::string& reason);
bool IsVirtualLinkName(const char* name);
// The cable's socket for a virtual link name, connected, close-on-exec and
// non-blocking; an empty owner and the reason when it cannot be had.
UniqueFd ConnectLinkSocket(const char* name, std::string& reason);
// A virtual adapter on a stream socket already connected to a corvanode side; it owns
// the socket from here on.
std::unique_ptr<Adapter> AdoptVirtualAdapter(int socket_fd);
// A real card at the port base, driven by Linux port I/O.
std::unique_ptr<Adapter> OpenCardAdapter(uint16_t base, std::string& reason);

// The adapter for a link name: a virtual one for a virtual name, else the card at
// base. nullptr and the reason when it cannot be had.
std::unique_ptr<Adapter> OpenAdapter(const char* name, uint16_t base, std::string& reason);
// Tests and fuzzers put their own adapters behind every link name; nullptr restores.
using AdapterFactory = std::unique_ptr<Adapter> (*)(const char* name, uint16_t base, std::string& reason);
void SetAdapterFactory(AdapterFactory factory);

// Maps the adapter at base, replacing (and so releasing) any mapped before.
void MapAdapter(uint16_t base, std::unique_ptr<Adapter> adapter);
// Releases the mapped adapter: buffered output is flushed and the cable closed.
void UnmapAdapter();

namespace detail {
extern uint16_t mapped_base;
extern Adapter* mapped_adapter;
}  // namespace detail

inline uint8_t PortIn(uint16_t port) {
  uint16_t offset = static_cast<uint16_t>(port - detail::mapped_base);
  if (detail::mapped_adapter && offset < kRegisterSpan) return detail::mapped_adapter->Read(offset);
  return 0xFF;
}

inline void PortOut(uint16_t port, uint8_t value) {
  uint16_t offset = static_cast<uint16_t>(port - detail::mapped_base);
  if (detail::mapped_adapter && offset < kRegisterSpan) detail::mapped_adapter->Write(offset, value);
}

// The link driver's pause while the adapter is not ready: sleeps until the mapped
// adapter may be ready again or the next tick is due.
void PortIdle();
// True when the mapped adapter's cable is lost and drained.
bool PortLost();

}  // namespace platform
