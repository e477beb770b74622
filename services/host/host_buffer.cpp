#include <cstring>

#include "services/host/host_buffer.h"

void KeepInHostBuffer(Session& session, Slice text) {
  HostBufferRecord& HostBuffer = session.HostBuffer;
  int length = text.valid && text.length < kHostBufferSize ? text.length : 0;
  if (length > 0) std::memcpy(HostBuffer.text, text.data, static_cast<size_t>(length));
  HostBuffer.text[length] = '\0';
}
