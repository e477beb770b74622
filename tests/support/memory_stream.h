// A stream link over a transport in memory, for the tests and fuzzers: the far side's
// bytes are queued by the caller, what the stream sends is collected, and no call
// ever waits. The far end outlives the stream, so what was sent can be read after
// the link let it go.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/open.h"
#include "adapters/stream.h"
#include "tests/support/handover.h"
#include "adapters/transport.h"
#include "link/link.h"
#include "tests/support/session.h"

namespace support {

// The far side of the transport.
struct MemoryEnd {
  std::vector<uint8_t> input;  // bytes for the stream to receive, from `received` on
  size_t received = 0;
  bool hung_up = false;  // sends no more: the connection ends once the input is received
  std::vector<uint8_t> output;
  size_t room = SIZE_MAX;  // bytes the far side still takes; a send finds no room after
  // The error line goes up once this many bytes were sent; -1 never.
  int64_t raise_error_at_output = -1;
  bool error_raised = false;
  bool has_lines = false;                    // as a serial line: the lines are the transport's
  std::vector<std::pair<bool, bool>> lines;  // (reset, analyse) at every change, when it has lines
  bool closed = false;                       // the stream closed its end

  void Queue(const uint8_t* bytes, size_t count) { input.insert(input.end(), bytes, bytes + count); }
  void Queue(const std::vector<uint8_t>& bytes) { Queue(bytes.data(), bytes.size()); }
  size_t waiting() const { return input.size() - received; }
};

class MemoryTransport final : public platform::Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<MemoryEnd> end) : end_(std::move(end)) {}

  bool Open() const override { return !end_->closed; }
  void Close() override { end_->closed = true; }

  ssize_t Send(const uint8_t* bytes, size_t count) override {
    const size_t taken = std::min(count, end_->room);
    if (taken == 0) return Fail(EAGAIN);
    if (end_->room != SIZE_MAX) end_->room -= taken;
    end_->output.insert(end_->output.end(), bytes, bytes + taken);
    if (end_->raise_error_at_output >= 0 && end_->output.size() >= static_cast<size_t>(end_->raise_error_at_output))
      end_->error_raised = true;
    return static_cast<ssize_t>(taken);
  }
  ssize_t Receive(uint8_t* bytes, size_t count) override {
    const size_t taken = std::min(count, end_->waiting());
    if (taken == 0) return end_->hung_up ? 0 : Fail(EAGAIN);
    std::memcpy(bytes, end_->input.data() + end_->received, taken);
    end_->received += taken;
    return static_cast<ssize_t>(taken);
  }
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t, platform::Handover* output) override {
    if (output && !HandOverBySend(*this, *output)) return Fail(EAGAIN);
    return Receive(bytes, count);
  }
  short Poll(short events, int) override {
    short ready = 0;
    if ((events & POLLIN) && (end_->waiting() > 0 || end_->hung_up)) ready |= POLLIN;
    if ((events & POLLOUT) && end_->room > 0) ready |= POLLOUT;
    return ready;
  }
  bool MayCarryCable() const override { return true; }
  bool HasLines() const override { return end_->has_lines; }
  void DriveLines(bool reset, bool analyse) override { end_->lines.emplace_back(reset, analyse); }
  bool ErrorLineRaised() override { return end_->error_raised; }
  void Finish() override {}

 private:
  static ssize_t Fail(int error) {
    errno = error;
    return -1;
  }
  std::shared_ptr<MemoryEnd> end_;
};

// A stream in the cable's messages, or raw, on a fresh far end.
inline std::unique_ptr<platform::LinkStream> MakeMemoryStream(std::shared_ptr<MemoryEnd> end, bool cable) {
  return std::make_unique<platform::LinkStream>(std::make_unique<MemoryTransport>(std::move(end)),
                                                cable ? platform::MakeCableFraming() : platform::MakeRawFraming(false));
}

// The far end of the stream that the link opened last.
inline std::shared_ptr<MemoryEnd> memory_end;

inline std::unique_ptr<platform::LinkStream> MakeRawMemoryStream(const wire::LinkName&, std::string&) {
  memory_end = std::make_shared<MemoryEnd>();
  return MakeMemoryStream(memory_end, false);
}

// Opens the link, as the run sequence would, on a raw stream in memory; its far end
// is memory_end.
inline MemoryEnd& OpenMemoryStreamLink() {
  platform::SetStreamFactory(MakeRawMemoryStream);
  OpenLink(ParseLink("unix:memory"), support::LinkHandle());
  return *memory_end;
}

inline void CloseMemoryStreamLink() {
  CloseLink(support::LinkHandle());
  platform::SetStreamFactory(nullptr);
}

}  // namespace support
