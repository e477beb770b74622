// The virtual adapter: the register block of a link adapter card over a transport (a
// socket or a serial line) and a framing (cable messages or raw link bytes). Registers
// are memory operations on two buffers; the transport is touched only when a buffer
// runs empty or full, so bytes that flow cost no system call.
#include "adapters/virtual.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "adapters/endpoint.h"
#include "adapters/ports.h"
#include "os/syscalls.h"
#include "pc/ticks.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace platform {

namespace {

namespace cable = wire::cable;
using wire::ErrnoKeeper;
using wire::UniqueFd;

// How long release keeps trying to hand over buffered output, or a line change that
// finds the cable full.
constexpr int kReleaseMs = 2000;

class VirtualAdapter final : public Adapter {
 public:
  VirtualAdapter(std::unique_ptr<Transport> transport, std::unique_ptr<Framing> framing)
      : transport_(std::move(transport)), framing_(std::move(framing)), credit_(framing_->InitialCredit()) {
    ErrnoKeeper keep;
    GrantInbox();
    Send();
    OpenWindows();
  }

  ~VirtualAdapter() override {
    ErrnoKeeper keep;
    TakeBack();
    Drain(kReleaseMs);
    transport_->Finish();
  }

  uint8_t Read(uint16_t offset) override {
    TakeBack();
    uint8_t value = ReadRegister(offset);
    OpenWindows();
    return value;
  }

  void Write(uint16_t offset, uint8_t value) override {
    TakeBack();
    WriteRegister(offset, value);
    OpenWindows();
  }

  void UseWindows(ByteWindows* windows) override {
    TakeBack();
    windows_ = windows ? windows : &own_windows_;
    OpenWindows();
  }

  void Wait(int max_ms) override {
    ErrnoKeeper keep;
    if (!transport_->Open()) {
      timespec pause{max_ms / 1000, (max_ms % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
      return;
    }
    short events = framing_->receive_full() ? 0 : POLLIN;
    if (framing_->pending_size() > 0) events |= POLLOUT;
    if (events == POLLIN && max_ms > 0) {
      // Waiting for input alone, the receive itself waits, and a reply is in the inbox
      // as soon as it came.
      TakeBack();
      Receive(max_ms);
      OpenWindows();
      return;
    }
    if ((events & POLLOUT) && max_ms > 0 && transport_->WaitsInSends()) {
      // The send itself waits for room; what comes in meanwhile waits for the next
      // register that reads, as it would after a poll.
      TakeBack();
      Send(max_ms);
      OpenWindows();
      return;
    }
    transport_->Poll(events, max_ms);
  }

  bool Lost() const override {
    return lost_ && windows_->input == inbox_.data() + inbox_.end && !framing_->MessageWaiting();
  }

  const char* Mismatch(bool timed_out) const override { return framing_->Mismatch(timed_out); }

  bool OutputLost() const override { return lost_; }

 private:
  // ---- the windows

  // Takes in what PortIn and PortOut moved through the windows since the adapter last ran.
  void TakeBack() {
    inbox_.begin = static_cast<size_t>(windows_->input - inbox_.data());
    const size_t collected = static_cast<size_t>(windows_->output - data_.bytes.data());
    credit_ -= collected - data_length_;
    data_length_ = collected;
  }

  // Output waits to be handed over before any received byte is read.
  bool OutputWaiting() const { return framing_->pending_size() != 0 || data_length_ != 0; }

  // Input is open while no output waits to be handed over before it, output while
  // there is credit and room: exactly where the registers below move a byte and do
  // nothing else.
  void OpenWindows() {
    windows_->input = inbox_.data() + inbox_.begin;
    windows_->input_end = OutputWaiting() ? windows_->input : inbox_.data() + inbox_.end;
    windows_->output = data_.bytes.data() + data_length_;
    windows_->output_end = windows_->output + std::min<uint64_t>(credit_, cable::kMaxData - data_length_);
  }

  // ---- registers

  uint8_t ReadRegister(uint16_t offset) {
    switch (offset) {
      case kInputStatus:
        if (!OutputWaiting()) {
          if (inbox_.held() > 0) return 1;
          Refresh();
        } else {
          TurnToReceive();
        }
        return inbox_.held() > 0 ? 1 : 0;
      case kInputData:
        if (OutputWaiting() || inbox_.held() == 0) Refresh();
        return inbox_.held() > 0 ? inbox_.data()[inbox_.begin++] : 0xFF;
      case kOutputStatus:
        if (OutputReady()) return 1;
        Refresh();
        return OutputReady() ? 1 : 0;
      case kResetError:
        Refresh();
        return framing_->ErrorRaised() || transport_->ErrorLineRaised() ? 0xFE : 0xFF;
      default:
        return 0xFF;
    }
  }

  void WriteRegister(uint16_t offset, uint8_t value) {
    switch (offset) {
      case kOutputData:
        if (!OutputReady()) {
          // Credit may be waiting in the transport; a byte written while the status
          // would still read not ready is lost, as on a card.
          Refresh();
          if (!OutputReady()) return;
        }
        data_.bytes[data_length_++] = value;
        --credit_;
        // Out of credit, new credit may be waiting. A full DATA message joins the
        // framing's output, which goes out when it could not take another (or at any
        // other point where output is handed over), so a long transfer costs a send per
        // many messages.
        if (credit_ == 0) {
          Refresh();
        } else if (!OutputReady()) {
          ErrnoKeeper keep;
          Enqueue();
          if (data_length_ > 0 || framing_->output_room() < cable::kMaxMessage) Flush();
        }
        return;
      case kResetError:
        SetLine(cable::kLineReset, value);
        return;
      case kAnalyse:
        SetLine(cable::kLineAnalyse, value);
        return;
      default:
        return;
    }
  }

  bool OutputReady() const { return credit_ > 0 && data_length_ < cable::kMaxData; }

  // The slow path of every register: hand over buffered output, then take in what the
  // corvanode side sent.
  void Refresh() {
    ErrnoKeeper keep;
    HandOver();
    Receive();
  }

  // The server turns from writing to reading, so the answer to what it wrote cannot
  // have come yet: where it can, the receive waits for it here (until the next tick at
  // most) instead of first hearing that nothing has come, and a request costs one send
  // and one receive. Bytes that came before are taken at once, as by any receive.
  void TurnToReceive() {
    ErrnoKeeper keep;
    HandOver();
    if (OutputWaiting() || inbox_.held() > 0) {
      Receive();
    } else {
      Receive(MillisecondsToNextTick());
    }
  }

  // Hands over buffered output and decodes what was already received.
  void HandOver() {
    ErrnoKeeper keep;
    GrantInbox();
    Flush();
    Decode();
  }

  // ---- output

  // Moves the DATA being collected into the framing's output and sends what the
  // transport takes; what it does not take stays buffered.
  void Flush() {
    Enqueue();
    Send();
    // Output too full to take the DATA may have emptied just now; left behind, the
    // DATA would wait with nothing asking the transport for room.
    if (data_length_ > 0 && framing_->pending_size() == 0) {
      Enqueue();
      Send();
    }
  }

  void Enqueue() {
    if (data_length_ > 0 && framing_->PutData(std::span<const uint8_t>(data_.bytes.data(), data_length_))) {
      data_length_ = 0;
    }
  }

  // With wait_ms, the first send waits that long for room (a signal ends the wait
  // early); the sends after it take only what there is room for.
  void Send(int wait_ms = 0) {
    size_t sent = 0;
    while (transport_->Open() && sent < framing_->pending_size()) {
      const bool wait = wait_ms > 0;
      const uint8_t* rest = framing_->pending() + sent;
      const size_t left = framing_->pending_size() - sent;
      ssize_t n = wait ? transport_->SendWaiting(rest, left, wait_ms) : transport_->Send(rest, left);
      wait_ms = 0;
      if (n > 0) {
        sent += static_cast<size_t>(n);
        // A send that took less than all took all the room there was; asking again
        // would only hear that there is none.
        if (static_cast<size_t>(n) < left) break;
      } else if (n < 0 && errno == EINTR && !wait) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      } else {
        // A peer that sent its last bytes and went makes the next send fail, a credit
        // grant as well as a reply: what it sent is still taken in before it goes.
        framing_->Sent(sent);
        Receive();
        Lose();
        return;
      }
    }
    framing_->Sent(sent);
  }

  // Sends everything buffered, waiting for the transport at most timeout_ms in all.
  void Drain(int timeout_ms) {
    const int64_t deadline = MonotonicMs() + timeout_ms;
    Flush();
    while (transport_->Open() && OutputWaiting()) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return;
      transport_->Poll(POLLOUT, static_cast<int>(left));
      Flush();
    }
  }

  // Every write of the reset or analyse register goes to the corvanode side, after the
  // data written before it, so that it sees each pulse.
  void SetLine(uint8_t line, uint8_t value) {
    ErrnoKeeper keep;
    lines_ = static_cast<uint8_t>((value & 1) ? lines_ | line : lines_ & ~line);
    if (!framing_->CarriesLines()) {
      // A raw socket has no lines: the corvanode is reset some other way. A serial
      // line's modem lines change once the data written before has been handed over.
      if (!transport_->HasLines()) return;
      Drain(kReleaseMs);
      transport_->DriveLines((lines_ & cable::kLineReset) != 0, (lines_ & cable::kLineAnalyse) != 0);
      return;
    }
    Flush();
    if (transport_->Open() && framing_->output_room() < cable::kFlagMessageSize) Drain(kReleaseMs);
    if (!transport_->Open() || !framing_->PutLines(lines_)) {
      // The corvanode side has taken nothing for that long: it is gone.
      Lose();
      return;
    }
    Send();
  }

  // ---- input

  void GrantInbox() {
    if (transport_->Open()) framing_->GrantInbox(inbox_.held());
  }

  // With wait_ms, the first read waits that long for the corvanode side (a signal ends
  // the wait early); the reads after it take only what has come.
  void Receive(int wait_ms = 0) {
    while (transport_->Open() && !framing_->receive_full()) {
      const std::span<uint8_t> room = framing_->receive_space();
      const bool wait = wait_ms > 0;
      ssize_t n = wait ? transport_->ReceiveWaiting(room.data(), room.size(), wait_ms)
                       : transport_->Receive(room.data(), room.size());
      wait_ms = 0;
      if (n > 0) {
        framing_->Received(static_cast<size_t>(n));
        Decode();
        // A read that did not fill the room took all the transport held; asking again
        // would only hear that nothing more has come.
        if (static_cast<size_t>(n) < room.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR && !wait) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      Lose();  // end of connection or a transport error
    }
    Decode();  // full received bytes may wait for room in the inbox
  }

  void Decode() {
    if (!framing_->Decode(inbox_, credit_)) Lose();
  }

  // The cable is gone: what was received stays readable, nothing more goes out. Whole
  // messages still waiting for room in the inbox are delivered as it drains.
  void Lose() {
    lost_ = true;
    credit_ = 0;
    data_length_ = 0;
    framing_->DropPending();
    transport_->Close();
  }

  // Link bytes from here to the inbox and from the DATA buffer to the framing's output
  // are copied between buffers of different phase (see PhasedBytes).
  using DataBuffer = PhasedBytes<cable::kMaxData, 0>;
  static_assert(StartsAtItsPhase<DataBuffer>());
  DataBuffer data_;  // DATA being collected for the next message
  size_t data_length_ = 0;
  Inbox inbox_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Framing> framing_;
  // The port space's windows while mapped, else the adapter's own.
  ByteWindows own_windows_;
  ByteWindows* windows_ = &own_windows_;
  bool lost_ = false;
  uint8_t lines_ = 0;
  uint64_t credit_ = 0;  // DATA bytes the corvanode side will still take
};

}  // namespace

std::unique_ptr<Adapter> MakeVirtualAdapter(std::unique_ptr<Transport> transport, std::unique_ptr<Framing> framing) {
  return std::make_unique<VirtualAdapter>(std::move(transport), std::move(framing));
}

std::unique_ptr<Adapter> MakeLineAdapter(UniqueFd line, UniqueFd blocking_line, std::unique_ptr<LineDriver> driver) {
  return MakeVirtualAdapter(MakeLineTransport(std::move(line), std::move(blocking_line), std::move(driver)),
                            MakeRawFraming(false));
}

std::unique_ptr<Adapter> MakeVirtualAdapter(UniqueFd socket, bool tcp, bool raw) {
  return MakeVirtualAdapter(MakeSocketTransport(std::move(socket), tcp), raw ? MakeRawFraming(true) : MakeCableFraming());
}

}  // namespace platform
