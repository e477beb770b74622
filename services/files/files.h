// What the stream and file-system handlers share; the handlers are declared with the
// request table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "protocol/handlers.h"
#include "protocol/packet.h"
#include "protocol/session.h"
#include "wire/fields.h"

// ---- Shared by the file handlers ----


// The stream an identifier names: 0, 1 and 2 the server's standard streams while
// they are open, any other value an open stream with that handle; nullptr when no
// open stream has it. Only the low 16 bits of a StreamId count.
FILE* ResolveStream(uint16_t stream_id);

// For a process that serves more than once, as a test does: the standard streams
// count as open again, on whatever descriptors their closes left behind.
void MarkStandardStreamsOpen();

// At the end of a run: flushes and closes every stream the network program left open,
// disk files first, so that a stream that cannot drain holds none of them back, then
// flushes standard output. A stream that takes no byte for a second is given up; one
// that loses bytes so, or lost them before (NoteLostBytes), is named on standard
// output with how many.
void CloseHostStreams();

// A failed write made the stream with this identifier drop count bytes that earlier
// replies had counted as written, for the reason error (EINTR: it took no byte until
// it was given up). The end of the run names the stream with them, also once it is
// closed. The standard streams are not named: no end writes them.
void NoteLostBytes(uint16_t stream_id, size_t count, int error);

// Forgets every loss noted: a run that starts after another in the same process (as
// the unit tests do) has lost nothing yet.
void ForgetLostBytes();

// The common start of a stream request: traces its stream field as it arrived, then
// resolves it.
FILE* TraceAndResolveStream(const Request& request, int32_t stream_field);

// Copies the text of a slice into the session's DataBuffer at position and ends it
// with a NUL. A slice outside the request, or one that would not fit, gives the empty
// text. Returns the text as a C string.
const char* CopyText(Session& session, Slice slice, int position);

