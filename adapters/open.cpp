#include "adapters/open.h"

#include "adapters/endpoint.h"

namespace platform {

namespace {
// What a test opens in place of a link name's adapter, when it has set one.
struct Factories {
  AdapterFactory adapter = nullptr;
  StreamFactory stream = nullptr;
};
Factories factories;
}  // namespace

OpenedLink OpenAdapter(const wire::LinkName& link, std::string& reason) {
  OpenedLink opened;
  if (factories.adapter) {
    opened.card = factories.adapter(link, reason);
  } else if (factories.stream) {
    opened.stream = factories.stream(link, reason);
  } else if (link.kind == wire::LinkKind::kCard) {
    opened.card = OpenCardAdapter(link.base, reason);
  } else {
    opened.stream = OpenEndpointStream(link, reason);
  }
  return opened;
}

void SetAdapterFactory(AdapterFactory factory) { factories.adapter = factory; }

void SetStreamFactory(StreamFactory factory) { factories.stream = factory; }

}  // namespace platform
