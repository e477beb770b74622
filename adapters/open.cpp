/*
 * Chooses the adapter behind a link name: a factory that is set takes every name, otherwise the
 * card opens by port base and other kinds as endpoints.
 */
#include "adapters/open.h"

#include "adapters/endpoint.h"

namespace platform {

namespace {
AdapterFactory adapter_factory = nullptr;
}  // namespace

std::unique_ptr<Adapter> OpenAdapter(const LinkName& link, std::string& reason) {
  if (adapter_factory) return adapter_factory(link, reason);
  if (link.kind == LinkKind::kCard) return OpenCardAdapter(link.base, reason);
  return OpenEndpointAdapter(link, reason);
}

void SetAdapterFactory(AdapterFactory factory) { adapter_factory = factory; }

}  // namespace platform
