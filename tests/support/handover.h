// The output a stream hands to its transport's wait, for transports in memory whose
// wait is no real one: it goes by the transport's own Send.
#pragma once

#include <cerrno>

#include "adapters/transport.h"

namespace support {

// Whether all of it went; what did is in output, as a real wait reports it.
inline bool HandOverBySend(platform::Transport& transport, platform::Handover& output) {
  output.result = transport.Send(static_cast<const uint8_t*>(output.bytes), output.count);
  output.error = output.result < 0 ? errno : 0;
  output.done = true;
  return output.result == static_cast<ssize_t>(output.count);
}

}  // namespace support
