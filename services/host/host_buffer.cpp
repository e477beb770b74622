/*
 * Holds one request text at a time in a single shared buffer, NUL-terminated for C string
 * functions.
 */
#include <cstring>

#include "services/host/host_buffer.h"

HostBufferRecord HostBuffer;

void KeepInHostBuffer(Slice text) {
  // A text of exactly kHostBufferSize bytes counts as empty too, because the NUL needs a byte.
  int length = text.valid && text.length < kHostBufferSize ? text.length : 0;
  if (length > 0) std::memcpy(HostBuffer.text, text.data, static_cast<size_t>(length));
  HostBuffer.text[length] = '\0';
}
