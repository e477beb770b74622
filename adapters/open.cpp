#include "adapters/open.h"

#include "adapters/endpoint.h"

namespace platform {

namespace {
AdapterFactory adapter_factory = nullptr;
StreamFactory stream_factory = nullptr;
}  // namespace

OpenedLink OpenAdapter(const wire::LinkName& link, std::string& reason) {
  OpenedLink opened;
  if (adapter_factory) {
    opened.card = adapter_factory(link, reason);
  } else if (stream_factory) {
    opened.stream = stream_factory(link, reason);
  } else if (link.kind == wire::LinkKind::kCard) {
    opened.card = OpenCardAdapter(link.base, reason);
  } else {
    opened.stream = OpenEndpointStream(link, reason);
  }
  return opened;
}

void SetAdapterFactory(AdapterFactory factory) { adapter_factory = factory; }

void SetStreamFactory(StreamFactory factory) { stream_factory = factory; }

}  // namespace platform
