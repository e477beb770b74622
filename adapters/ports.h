// The port space of the PC: 64 Ki byte-wide ports. The adapter that OpenLink attached
// is mapped at its port base; every other port is an empty bus (reads 0xFF, writes
// are ignored).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace platform {

// The adapter's register block, as offsets from its port base.
inline constexpr uint16_t kInputData = 0x00;
inline constexpr uint16_t kOutputData = 0x01;
inline constexpr uint16_t kInputStatus = 0x02;
inline constexpr uint16_t kOutputStatus = 0x03;
inline constexpr uint16_t kResetError = 0x10;  // write: reset line; read: error flag
inline constexpr uint16_t kAnalyse = 0x11;
inline constexpr uint16_t kRegisterSpan = 0x12;

// Windows onto the buffers of an adapter that keeps the link's bytes in memory. While
// a window is open, the registers it covers are served inline by PortIn and PortOut
// without a call: the input status reads ready and the input data register gives the
// next byte while input is open; the output status reads ready while output is open,
// and the output data register stores into it, except into its last place, which is
// left to the adapter's Write so that a full buffer is acted on there. Every call into
// the adapter first takes back what moved through the windows. Adapters open them only
// where the register would do nothing but move that byte, so the registers read and
// act the same either way.
struct ByteWindows {
  const uint8_t* input = nullptr;  // the next received byte
  const uint8_t* input_end = nullptr;
  uint8_t* output = nullptr;  // the next free place in the output buffer
  uint8_t* output_end = nullptr;
};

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
  // Why the other side seems to speak another wire than this adapter (the cable's
  // messages or plain link bytes), or nullptr. Silence from the other side only counts
  // after a transfer timed out.
  virtual const char* Mismatch(bool timed_out) const {
    (void)timed_out;
    return nullptr;
  }
  // True once the cable is gone, whatever it still holds to be read: no byte written
  // now can reach the corvanode side.
  virtual bool OutputLost() const { return Lost(); }
  // MapAdapter hands the mapped adapter the port space's windows, and nullptr before
  // it releases the adapter. An adapter that opens none ignores them.
  virtual void UseWindows(ByteWindows*) {}
};

// Maps the adapter at base, replacing (and so releasing) any mapped before.
void MapAdapter(uint16_t base, std::unique_ptr<Adapter> adapter);
// Releases the mapped adapter: buffered output is flushed and the cable closed.
void UnmapAdapter();

namespace detail {
extern uint16_t mapped_base;
extern Adapter* mapped_adapter;
extern ByteWindows windows;
}  // namespace detail

inline uint8_t PortIn(uint16_t port) {
  uint16_t offset = static_cast<uint16_t>(port - detail::mapped_base);
  ByteWindows& windows = detail::windows;
  if (offset == kInputStatus) {
    if (windows.input != windows.input_end) return 1;
  } else if (offset == kInputData) {
    if (windows.input != windows.input_end) return *windows.input++;
  } else if (offset == kOutputStatus) {
    if (windows.output != windows.output_end) return 1;
  }
  if (detail::mapped_adapter && offset < kRegisterSpan) return detail::mapped_adapter->Read(offset);
  return 0xFF;
}

inline void PortOut(uint16_t port, uint8_t value) {
  uint16_t offset = static_cast<uint16_t>(port - detail::mapped_base);
  ByteWindows& windows = detail::windows;
  if (offset == kOutputData && windows.output_end - windows.output > 1) {
    *windows.output++ = value;
    // Received bytes wait until the output written before them has been handed over.
    windows.input_end = windows.input;
    return;
  }
  if (detail::mapped_adapter && offset < kRegisterSpan) detail::mapped_adapter->Write(offset, value);
}

// Moves, from buffer on, the bytes that status-then-data register pairs on these ports
// would move right now without the adapter doing anything else: the run of received
// bytes in the input window, or as much as the output window takes before its last
// place. Returns how many; 0 when no window covers the ports.
inline uint16_t PortInRun(uint16_t status_port, uint16_t data_port, uint8_t* buffer, uint16_t count) {
  ByteWindows& windows = detail::windows;
  if (static_cast<uint16_t>(status_port - detail::mapped_base) != kInputStatus ||
      static_cast<uint16_t>(data_port - detail::mapped_base) != kInputData) {
    return 0;
  }
  const uint16_t run = static_cast<uint16_t>(std::min<ptrdiff_t>(count, windows.input_end - windows.input));
  if (run == 0) return 0;  // the window may be closed, with no buffer behind it
  std::memcpy(buffer, windows.input, run);
  windows.input += run;
  return run;
}

inline uint16_t PortOutRun(uint16_t status_port, uint16_t data_port, const uint8_t* buffer, uint16_t count) {
  ByteWindows& windows = detail::windows;
  if (static_cast<uint16_t>(status_port - detail::mapped_base) != kOutputStatus ||
      static_cast<uint16_t>(data_port - detail::mapped_base) != kOutputData || windows.output_end - windows.output < 2) {
    return 0;
  }
  const uint16_t run = static_cast<uint16_t>(std::min<ptrdiff_t>(count, windows.output_end - windows.output - 1));
  std::memcpy(windows.output, buffer, run);
  windows.output += run;
  windows.input_end = windows.input;
  return run;
}

// The link driver's pause while the adapter is not ready: sleeps until the mapped
// adapter may be ready again or the next tick is due.
void PortIdle();
// True when the mapped adapter's cable is lost and drained.
bool PortLost();
// The mapped adapter's Mismatch, or nullptr.
const char* PortMismatch(bool timed_out);
// True when the mapped adapter's cable is lost, drained or not.
bool PortOutputLost();

}  // namespace platform
