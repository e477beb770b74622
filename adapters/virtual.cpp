// The virtual adapter: the register block of a link adapter card, with a socket to
// the corvanode side for its cable. Registers are memory operations on two buffers;
// the socket is touched only when a buffer runs empty or full, so bytes that flow
// cost no system call.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "adapters/endpoint.h"
#include "adapters/ports.h"
#include "os/syscalls.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace platform {

namespace {

namespace cable = wire::cable;
using wire::ErrnoKeeper;
using wire::PollOne;
using wire::UniqueFd;

// How long release keeps trying to hand over buffered output, or a line change that
// finds the cable full.
constexpr int kReleaseMs = 2000;
// How long release waits for a TCP peer to close its end after the server closed its own.
constexpr int kLingerMs = 250;

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The cable's reads and writes, where a test can make one fail as a broken connection does.
// A serial line is no socket: it takes plain reads and writes, non-blocking from its open.
ssize_t SendSome(int fd, bool socket, const uint8_t* bytes, size_t count) {
  if (FaultHere(HostCall::kSocketWrite, EPIPE)) return -1;
  return socket ? ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, bytes, count);
}

// A waiting receive blocks for at most the socket's receive time-out.
ssize_t ReceiveSome(int fd, bool socket, uint8_t* bytes, size_t count, bool wait = false) {
  if (FaultHere(HostCall::kSocketRead, ECONNRESET)) return -1;
  return socket ? ::recv(fd, bytes, count, wait ? 0 : MSG_DONTWAIT) : ::read(fd, bytes, count);
}

// The DATA credit the adapter gives the corvanode side: never more than the inbox has
// room for, so that DATA never waits in the socket and the CREDIT and ERROR messages
// behind it are always read. More is granted as the inbox drains, in steps large
// enough that a long transfer costs few messages.
class InboxCredit {
 public:
  explicit InboxCredit(size_t capacity) : capacity_(capacity) {}

  // DATA bytes that arrived use credit given before; a side that sent more than it
  // was given owes nothing more.
  void Received(size_t count) { outstanding_ -= std::min(count, outstanding_); }

  // What to grant now while the inbox holds `held` bytes; 0 while too little is free.
  uint32_t Due(size_t held) const {
    const size_t taken = held + outstanding_;
    const size_t room = taken < capacity_ ? capacity_ - taken : 0;
    return room >= capacity_ / 4 ? static_cast<uint32_t>(room) : 0;
  }

  void Granted(uint32_t count) { outstanding_ += count; }

 private:
  size_t capacity_;
  size_t outstanding_ = 0;  // granted and not yet arrived
};

class VirtualAdapter final : public Adapter {
 public:
  enum class Close { kAtOnce, kAfterPeer };

  // A raw cable carries the link bytes alone: no messages, no lines, an error flag
  // that reads clear, and the socket's own flow control in place of credit. A serial
  // line is raw too, with its modem lines for the reset, analyse and error registers.
  VirtualAdapter(UniqueFd socket, Close close, bool raw = false)
      : socket_(std::move(socket)), close_(close), bare_(raw) {
    ErrnoKeeper keep;
    // Every send and every other receive says MSG_DONTWAIT; only the wait's receive blocks.
    if (socket_) ::fcntl(socket_.Get(), F_SETFL, ::fcntl(socket_.Get(), F_GETFL) & ~O_NONBLOCK);
    if (bare_) credit_ = kRawCredit;
    GrantInbox();
    Send();
    OpenWindows();
  }

  VirtualAdapter(UniqueFd line, std::unique_ptr<LineDriver> driver)
      : socket_(std::move(line)), close_(Close::kAtOnce), bare_(true), is_socket_(false),
        line_driver_(std::move(driver)) {
    credit_ = kRawCredit;
    OpenWindows();
  }

  ~VirtualAdapter() override {
    ErrnoKeeper keep;
    TakeBack();
    Drain(kReleaseMs);
    if (close_ == Close::kAfterPeer) AwaitPeerClose(kLingerMs);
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
    if (!socket_) {
      timespec pause{max_ms / 1000, (max_ms % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
      return;
    }
    short events = raw_end_ < raw_.size() ? POLLIN : 0;
    if (wire_end_ > 0) events |= POLLOUT;
    if (events == POLLIN && is_socket_ && max_ms > 0) {
      // Waiting for input alone, the receive itself waits: one system call where poll
      // and the read after it took two, and a reply is in the inbox as soon as it came.
      TakeBack();
      Receive(max_ms);
      OpenWindows();
      return;
    }
    PollOne(socket_.Get(), events, max_ms);
  }

  bool Lost() const override {
    return lost_ && windows_->input == inbox_.data() + inbox_end_ && !MessageWaiting();
  }

  const char* Mismatch(bool timed_out) const override {
    if (bare_) return cable_opening_seen_ ? kSpeaksCable : nullptr;
    // A raw side waiting for its boot sends nothing: not even the credit a cable grants first.
    if (foreign_opening_ || (timed_out && messages_received_ == 0)) return kSpeaksNoCable;
    return nullptr;
  }

  bool OutputLost() const override { return lost_; }

 private:
  // ---- the windows

  // Takes in what PortIn and PortOut moved through the windows since the adapter last ran.
  void TakeBack() {
    inbox_begin_ = static_cast<size_t>(windows_->input - inbox_.data());
    const size_t collected = static_cast<size_t>(windows_->output - data_.data());
    credit_ -= collected - data_length_;
    data_length_ = collected;
  }

  // Input is open while no output waits to be handed over before it, output while
  // there is credit and room: exactly where the registers below move a byte and do
  // nothing else.
  void OpenWindows() {
    windows_->input = inbox_.data() + inbox_begin_;
    windows_->input_end = wire_end_ == 0 && data_length_ == 0 ? inbox_.data() + inbox_end_ : windows_->input;
    windows_->output = data_.data() + data_length_;
    windows_->output_end = windows_->output + std::min<uint64_t>(credit_, cable::kMaxData - data_length_);
  }

  // ---- registers

  uint8_t ReadRegister(uint16_t offset) {
    switch (offset) {
      case kInputStatus:
        if (wire_end_ == 0 && data_length_ == 0 && inbox_begin_ < inbox_end_) return 1;
        Refresh();
        return inbox_begin_ < inbox_end_ ? 1 : 0;
      case kInputData:
        if (wire_end_ != 0 || data_length_ != 0 || inbox_begin_ == inbox_end_) Refresh();
        return inbox_begin_ < inbox_end_ ? inbox_[inbox_begin_++] : 0xFF;
      case kOutputStatus:
        if (OutputReady()) return 1;
        Refresh();
        return OutputReady() ? 1 : 0;
      case kResetError:
        Refresh();
        if (line_driver_) return line_driver_->ErrorRaised() ? 0xFE : 0xFF;
        return error_raised_ ? 0xFE : 0xFF;
      default:
        return 0xFF;
    }
  }

  void WriteRegister(uint16_t offset, uint8_t value) {
    switch (offset) {
      case kOutputData:
        if (!OutputReady()) {
          // Credit may be waiting in the socket; a byte written while the status
          // would still read not ready is lost, as on a card.
          Refresh();
          if (!OutputReady()) return;
        }
        data_[data_length_++] = value;
        --credit_;
        // Out of credit, new credit may be waiting. A full DATA message joins the wire
        // buffer, which goes out when it could not take another (or at any other point
        // where output is handed over), so a long transfer costs a send per many messages.
        if (credit_ == 0) {
          Refresh();
        } else if (!OutputReady()) {
          ErrnoKeeper keep;
          Enqueue();
          if (data_length_ > 0 || wire_.size() - wire_end_ < cable::kMaxMessage) Flush();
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

  // A whole message (on a raw cable, any byte) received that the inbox had no room for yet.
  bool MessageWaiting() const {
    if (bare_) return raw_end_ > 0;
    return raw_end_ >= cable::kHeaderSize && raw_end_ - cable::kHeaderSize >= cable::GetLe16(&raw_[1]);
  }

  // The slow path of every register: hand over buffered output, then take in what the
  // corvanode side sent.
  void Refresh() {
    ErrnoKeeper keep;
    GrantInbox();
    Flush();
    Receive();
  }

  // ---- output

  // Moves the DATA being collected into the wire buffer as one message and sends what
  // the socket takes; what it does not take stays buffered.
  void Flush() {
    Enqueue();
    Send();
    // A wire buffer that was too full to take the DATA may have emptied just now; left
    // behind, the DATA would wait with nothing asking the socket for room.
    if (data_length_ > 0 && wire_end_ == 0) {
      Enqueue();
      Send();
    }
  }

  // The DATA joins the wire buffer whole or not at all, on a raw cable too: taken in
  // pieces as a nearly full socket drains, it would cost a send for every few bytes
  // the socket takes.
  void Enqueue() {
    const size_t header = bare_ ? 0 : cable::kHeaderSize;
    if (data_length_ > 0 && wire_.size() - wire_end_ >= header + data_length_) {
      if (!bare_) cable::PutHeader(&wire_[wire_end_], cable::kData, static_cast<uint16_t>(data_length_));
      std::memcpy(&wire_[wire_end_ + header], data_.data(), data_length_);
      wire_end_ += header + data_length_;
      data_length_ = 0;
    }
  }

  void Send() {
    size_t sent = 0;
    while (socket_ && sent < wire_end_) {
      ssize_t n = SendSome(socket_.Get(), is_socket_, &wire_[sent], wire_end_ - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        sent_any_ = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        // A peer that sent its last bytes and went makes the next send fail, a credit
        // grant as well as a reply: what it sent is still taken in before the socket goes.
        Receive();
        Lose();
        return;
      }
    }
    std::memmove(wire_.data(), &wire_[sent], wire_end_ - sent);
    wire_end_ -= sent;
  }

  // Sends everything buffered, waiting for the socket at most timeout_ms in all.
  // A TCP socket closed while bytes from the peer wait unread resets the connection,
  // and a reset can cost the peer the last reply it has not read yet. So the server
  // says it is done and reads until the peer closes too, for a short while.
  void AwaitPeerClose(int timeout_ms) {
    if (!socket_) return;
    ::shutdown(socket_.Get(), SHUT_WR);
    int64_t deadline = MonotonicMs() + timeout_ms;
    uint8_t discard[4096];
    for (;;) {
      ssize_t n = ::recv(socket_.Get(), discard, sizeof discard, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (n > 0) continue;
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) return;
      PollOne(socket_.Get(), POLLIN, static_cast<int>(left));
    }
  }

  void Drain(int timeout_ms) {
    int64_t deadline = MonotonicMs() + timeout_ms;
    Flush();
    while (socket_ && (wire_end_ > 0 || data_length_ > 0)) {
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) return;
      PollOne(socket_.Get(), POLLOUT, static_cast<int>(left));
      Flush();
    }
  }

  // Every write of the reset or analyse register goes to the corvanode side, after the
  // data written before it, so that it sees each pulse.
  void SetLine(uint8_t line, uint8_t value) {
    ErrnoKeeper keep;
    lines_ = static_cast<uint8_t>((value & 1) ? lines_ | line : lines_ & ~line);
    if (bare_) {
      // A raw socket has no lines: the corvanode is reset some other way. A serial
      // line's modem lines change once the data written before has been handed over.
      if (!line_driver_) return;
      Drain(kReleaseMs);
      line_driver_->Drive((lines_ & cable::kLineReset) != 0, (lines_ & cable::kLineAnalyse) != 0);
      return;
    }
    Flush();
    if (socket_ && wire_.size() - wire_end_ < cable::kHeaderSize + 1) Drain(kReleaseMs);
    if (!socket_ || wire_.size() - wire_end_ < cable::kHeaderSize + 1) {
      // The corvanode side has taken nothing for that long: it is gone.
      Lose();
      return;
    }
    cable::PutHeader(&wire_[wire_end_], cable::kLines, 1);
    wire_[wire_end_ + cable::kHeaderSize] = lines_;
    wire_end_ += cable::kHeaderSize + 1;
    Send();
  }

  // ---- input

  // Queues the credit the inbox has room for; a wire buffer too full for it leaves the
  // grant for a later call. A raw cable has the socket's own flow control instead.
  void GrantInbox() {
    if (bare_) return;
    const uint32_t due = inbox_credit_.Due(inbox_end_ - inbox_begin_);
    if (!socket_ || due == 0 || wire_.size() - wire_end_ < cable::kHeaderSize + 4) return;
    cable::PutHeader(&wire_[wire_end_], cable::kCredit, 4);
    cable::PutLe32(&wire_[wire_end_ + cable::kHeaderSize], due);
    wire_end_ += cable::kHeaderSize + 4;
    inbox_credit_.Granted(due);
  }

  // With wait_ms, the first read waits that long for the corvanode side (a signal ends
  // the wait early); the reads after it take only what has come.
  void Receive(int wait_ms = 0) {
    if (wait_ms > 0 && wait_ms != receive_timeout_ms_) {
      const timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
      ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      receive_timeout_ms_ = wait_ms;
    }
    while (socket_ && raw_end_ < raw_.size()) {
      const size_t room = raw_.size() - raw_end_;
      const bool wait = wait_ms > 0;
      wait_ms = 0;
      ssize_t n = ReceiveSome(socket_.Get(), is_socket_, &raw_[raw_end_], room, wait);
      if (n > 0) {
        raw_end_ += static_cast<size_t>(n);
        Parse();
        // A read that did not fill the room took all the socket held; asking again
        // would only hear that nothing more has come.
        if (static_cast<size_t>(n) < room) return;
        continue;
      }
      if (n < 0 && errno == EINTR && !wait) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      Lose();  // end of connection or a socket error
    }
    Parse();  // a full raw buffer may wait for room in the inbox
  }

  // Takes every complete message out of the raw buffer. DATA goes to the inbox while
  // it has room; what does not fit waits in the raw buffer, and the socket with it.
  void Parse() {
    if (bare_) {
      ParseRaw();
      return;
    }
    size_t at = 0;
    while (raw_end_ - at >= cable::kHeaderSize) {
      const uint8_t type = raw_[at];
      const uint16_t length = cable::GetLe16(&raw_[at + 1]);
      if (!cable::ValidMessage(cable::Sender::kCorvanode, type, length)) {
        foreign_opening_ = messages_received_ == 0;
        raw_end_ = 0;  // nothing after a bad message means anything
        Lose();
        return;
      }
      if (raw_end_ - at < cable::kHeaderSize + length) break;
      const uint8_t* payload = &raw_[at + cable::kHeaderSize];
      if (type == cable::kData && !InboxTake(payload, length)) break;
      if (type == cable::kData) inbox_credit_.Received(length);
      if (type == cable::kError) error_raised_ = payload[0] != 0;
      if (type == cable::kCredit) credit_ += cable::GetLe32(payload);
      ++messages_received_;
      at += cable::kHeaderSize + length;
    }
    std::memmove(raw_.data(), &raw_[at], raw_end_ - at);
    raw_end_ -= at;
  }

  // Every byte of a raw cable is a link byte: as many go to the inbox as it has room for.
  void ParseRaw() {
    // A cable's side opens with a CREDIT message, unasked; bytes that answer something
    // sent (a peeked word) may look the same by chance. A serial line carries no cable.
    if (is_socket_ && !raw_bytes_seen_ && !sent_any_ && raw_end_ >= cable::kHeaderSize) {
      cable_opening_seen_ = raw_[0] == cable::kCredit && cable::GetLe16(&raw_[1]) == 4;
    }
    raw_bytes_seen_ = raw_bytes_seen_ || raw_end_ > 0;
    if (inbox_begin_ > 0) {
      std::memmove(inbox_.data(), &inbox_[inbox_begin_], inbox_end_ - inbox_begin_);
      inbox_end_ -= inbox_begin_;
      inbox_begin_ = 0;
    }
    const size_t length = std::min(raw_end_, inbox_.size() - inbox_end_);
    std::memcpy(&inbox_[inbox_end_], raw_.data(), length);
    inbox_end_ += length;
    std::memmove(raw_.data(), &raw_[length], raw_end_ - length);
    raw_end_ -= length;
  }

  bool InboxTake(const uint8_t* bytes, size_t length) {
    if (inbox_.size() - inbox_end_ < length) {
      std::memmove(inbox_.data(), &inbox_[inbox_begin_], inbox_end_ - inbox_begin_);
      inbox_end_ -= inbox_begin_;
      inbox_begin_ = 0;
      if (inbox_.size() - inbox_end_ < length) return false;
    }
    std::memcpy(&inbox_[inbox_end_], bytes, length);
    inbox_end_ += length;
    return true;
  }

  // The cable is gone: what was received stays readable, nothing more goes out. Whole
  // messages still waiting for room in the inbox are delivered as it drains.
  void Lose() {
    lost_ = true;
    credit_ = 0;
    data_length_ = 0;
    wire_end_ = 0;
    socket_.Reset();
  }

  // Credit that a raw cable never runs out of.
  static constexpr uint64_t kRawCredit = uint64_t{1} << 62;

  static constexpr const char kSpeaksNoCable[] =
      "the other side does not speak the cable: if it takes plain link bytes, add ,raw to the link name";
  static constexpr const char kSpeaksCable[] =
      "the other side speaks the cable: remove ,raw from the link name";

  UniqueFd socket_;
  Close close_;
  bool bare_;  // a raw cable: link bytes only
  bool is_socket_ = true;  // else a serial line's descriptor
  // A serial line's modem lines; it goes before the descriptor is closed, so that it
  // can put the line's settings back after the output was handed over.
  std::unique_ptr<LineDriver> line_driver_;
  // The port space's windows while mapped, else the adapter's own.
  ByteWindows own_windows_;
  ByteWindows* windows_ = &own_windows_;
  bool lost_ = false;
  // What the other side's first bytes said about the wire it speaks.
  size_t messages_received_ = 0;
  bool foreign_opening_ = false;     // a cable's first bytes were no cable message
  bool raw_bytes_seen_ = false;
  bool sent_any_ = false;
  bool cable_opening_seen_ = false;  // a raw link's first bytes, unasked, were a CREDIT message
  bool error_raised_ = false;
  uint8_t lines_ = 0;
  uint64_t credit_ = 0;
  int receive_timeout_ms_ = 0;  // the socket's SO_RCVTIMEO; 0 while never set

  // DATA being collected for the next message.
  std::array<uint8_t, cable::kMaxData> data_;
  size_t data_length_ = 0;
  // A raw cable moves whole 4 KiB DATA buffers to 4 KiB places of the wire buffer. Were
  // the two buffers a multiple of 4 KiB apart, give or take a few bytes, every copy
  // would stall on loads that the processor takes for the stores just before them
  // (4K aliasing); half a page between them keeps the copy at full speed.
  [[maybe_unused]] std::array<uint8_t, 2048> apart_;
  // Whole messages the socket has not taken yet.
  std::array<uint8_t, 16 * cable::kMaxMessage> wire_;
  size_t wire_end_ = 0;
  // Bytes from the socket not yet parsed into messages.
  std::array<uint8_t, 4 * cable::kMaxMessage> raw_;
  size_t raw_end_ = 0;
  // Link bytes received and not yet read from the input data register.
  std::array<uint8_t, 64 * 1024> inbox_;
  size_t inbox_begin_ = 0;
  size_t inbox_end_ = 0;
  InboxCredit inbox_credit_{inbox_.size()};
};

}  // namespace

std::unique_ptr<Adapter> MakeLineAdapter(UniqueFd line, std::unique_ptr<LineDriver> driver) {
  return std::make_unique<VirtualAdapter>(std::move(line), std::move(driver));
}

std::unique_ptr<Adapter> MakeVirtualAdapter(UniqueFd socket, bool tcp, bool raw) {
  return std::make_unique<VirtualAdapter>(
      std::move(socket), tcp ? VirtualAdapter::Close::kAfterPeer : VirtualAdapter::Close::kAtOnce, raw);
}

}  // namespace platform
