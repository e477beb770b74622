// The frame buffer's shape, and the request and reply every handler sees it through.
//
// A frame is a length word (body bytes only, least significant byte first) and the
// body; body byte k is PacketBuffer[2 + k]. All offsets below count body bytes.
#pragma once

#include <cstdint>

#include "report/trace.h"
#include "wire/tags.h"

using wire::kMaxBodyLength;
using wire::kMinRequestLength;
using wire::kResultFailure;
using wire::kResultSuccess;
using wire::kResultUnknown;

// The length word and the longest body.
inline constexpr int kPacketBufferSize = 2 + kMaxBodyLength;

struct Session;

// A slice of a request: an INT16 count, then that many bytes. It is valid only when
// the count is not negative and every byte lies inside the request received.
struct Slice {
  const uint8_t* data;
  int16_t length;
  bool valid;
};

// The request received, read-only. Reads at or past its length give 0, so a short
// request never shows bytes left over from an earlier one.
class Request {
 public:
  // last_host_error: the host's error of the last host call a request before this one
  // was refused by (0 when none was), which SP.ERROR reports.
  Request(const uint8_t* body, int length, int last_host_error = 0)
      : body_(body), length_(length), last_host_error_(last_host_error) {}
  // The request GetRequest read into the session's PacketBuffer, served in it.
  Request(::Session& session, int last_host_error);

  int Length() const { return length_; }
  int LastHostError() const { return last_host_error_; }
  // The session the request is served in; only a request of the serve loop has one.
  ::Session& Session() const { return *session_; }
  // The run's switches; a request served outside a session reports nothing.
  const ReportSwitches& Reports() const { return *reports_; }
  // A trace item of the request, as TraceItem prints it with the run's switches.
  void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  uint8_t Byte(int offset) const;
  int16_t Int16(int offset) const;
  int32_t Int32(int offset) const;
  // The slice whose count is at offset; its data points into the request.
  ::Slice Slice(int offset) const;

 private:
  bool Inside(int offset) const;
  const uint8_t* body_;
  int length_;
  int last_host_error_;
  ::Session* session_ = nullptr;
  const ReportSwitches* reports_ = &kQuiet;
};

// The reply, built in the session's PacketBuffer over the request it answers (a field
// may echo bytes of the request). Writes at offsets past the buffer are dropped, never
// stored: a reply too long for one packet is refused by SendReply on its length word.
class Reply {
 public:
  explicit Reply(::Session& session);
  void Byte(int offset, uint8_t value);
  void Int16(int offset, int16_t value);
  void Int32(int offset, int32_t value);
  void Bytes(int offset, const void* data, int length);
  // An INT16 count and the bytes.
  void Slice(int offset, const void* data, int length);
  // The length word. A length above 65535 is stored as 65535, so that an oversized
  // reply is never wrapped into a small one.
  void Length(int length);
  // Result byte and length word of a reply that is its result alone.
  void Result(uint8_t result);

  // The host's error of the request's own host call, when the host refused it: what
  // the log gives as the reason and what a later SP.ERROR reports. 0 when the host
  // did not refuse.
  void HostRefused(int error_number) { host_error_ = error_number; }
  int HostError() const { return host_error_; }
  // A reply that is result 129 alone, the host having refused with error_number.
  void RefusedByHost(int error_number) {
    HostRefused(error_number);
    Result(kResultFailure);
  }

 private:
  uint8_t* frame_;
  int host_error_ = 0;
};

using Handler = void (*)(const Request&, Reply&);
