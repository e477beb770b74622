// The serial line adapter: a tty in raw mode, 8N1, no flow control, at the name's
// baud rate, restored as found at release; reset and analyse on the modem outputs the
// name maps, the error flag on the modem input it maps.
//
// Not built yet: every serial: name is refused here, after the name itself was checked.
#include "platform/link_endpoint.h"

namespace platform {

std::unique_ptr<Adapter> OpenSerialAdapter(const LinkName& link, std::string& reason) {
  reason = "open " + link.endpoint + ": serial links are not built in yet";
  return nullptr;
}

}  // namespace platform
