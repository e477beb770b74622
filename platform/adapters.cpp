// PLACEHOLDER until the virtual and the card adapter land.
#include <cstring>

#include "platform/ports.h"

namespace platform {

bool IsVirtualLinkName(const char* name) {
  return std::strncmp(name, "unix:", 5) == 0 || std::strncmp(name, "tcp:", 4) == 0;
}

std::unique_ptr<Adapter> OpenVirtualAdapter(const char*, std::string& reason) {
  reason = "virtual adapter not built yet";
  return nullptr;
}

std::unique_ptr<Adapter> OpenCardAdapter(uint16_t, std::string& reason) {
  reason = "card adapter not built yet";
  return nullptr;
}

}  // namespace platform
