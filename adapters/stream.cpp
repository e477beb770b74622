#include "adapters/stream.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/child.h"
#include "os/console.h"
#include "os/waits.h"
#include "pc/ticks.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace platform {

namespace {

namespace cable = wire::cable;
using wire::ErrnoKeeper;

// How long release keeps trying to hand over held output, or a line change that
// finds the cable full.
constexpr int kReleaseMs = 2000;
constexpr int64_t kDrainSliceMs = 100;

int64_t NsUntil(uint64_t deadline_ns) {
  const uint64_t now = MonotonicNs();
  return deadline_ns > now ? static_cast<int64_t>(deadline_ns - now) : 0;
}

int MsUntil(uint64_t deadline_ns) { return static_cast<int>((NsUntil(deadline_ns) + 999999) / 1000000); }

bool WouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

LinkStream::LinkStream(std::unique_ptr<Transport> transport, std::unique_ptr<Framing> framing)
    : transport_(std::move(transport)), framing_(std::move(framing)), credit_(framing_->InitialCredit()) {
  ErrnoKeeper keep;
  GrantInbox();
  Send();
}

LinkStream::~LinkStream() {
  ErrnoKeeper keep;
  Drain(kReleaseMs, Until::kTermination);
  transport_->Finish();
}

size_t LinkStream::Take(uint8_t* bytes, size_t count) {
  // Output written before is handed over before any received byte is read, so that a
  // reply that cannot go is known before the next request is carried out. With nothing
  // received it waits for the wait that follows, which hands it over in the same call.
  if (framing_->pending_size() > 0 && (inbox_.held() > 0 || framing_->MessageWaiting())) {
    ErrnoKeeper keep;
    GrantInbox();  // credit due goes with it, in the same send
    Send();
  }
  if (inbox_.held() == 0) {
    if (!framing_->MessageWaiting()) return 0;
    ErrnoKeeper keep;
    Decode();  // whole messages waited for room in the inbox
  }
  const size_t taken = std::min(count, inbox_.held());
  std::memcpy(bytes, inbox_.data() + inbox_.begin, taken);
  inbox_.begin += taken;
  return taken;
}

bool LinkStream::OutputReady() const {
  return credit_ > 0 && framing_->output_room() > cable::kHeaderSize;
}

size_t LinkStream::Put(const uint8_t* bytes, size_t count) {
  if (lost_) return 0;
  ErrnoKeeper keep;
  size_t put = 0;
  while (put < count && credit_ > 0) {
    // Whole messages only: taken in pieces as a full transport drains, the bytes would
    // cost a send for every few.
    const size_t length = std::min<uint64_t>({count - put, credit_, cable::kMaxData});
    if (!framing_->PutData(std::span<const uint8_t>(bytes + put, length))) break;
    put += length;
    credit_ -= length;
    // The output goes when it could not take another whole message, or when no more
    // can join it until new credit comes.
    if (framing_->output_room() < cable::kMaxMessage || credit_ == 0) Send();
  }
  return put;
}

void LinkStream::Refresh() {
  ErrnoKeeper keep;
  GrantInbox();
  Send();
  Receive();
}

void LinkStream::AwaitInput(uint64_t deadline_ns) {
  ErrnoKeeper keep;
  GrantInbox();
  // The reply and the wait for the next request: one call where the transport can.
  if (framing_->pending_size() > 0 && !transport_full_ && inbox_.held() == 0 && transport_->Open() &&
      !framing_->receive_full() && NsUntil(deadline_ns) > 0) {
    ReceiveWaiting(NsUntil(deadline_ns), HandOver::kOutput);
    if (framing_->pending_size() == 0 || !transport_->Open()) return;
  }
  if (!transport_full_) Send();
  if (!transport_->Open() || inbox_.held() > 0) return;
  if (framing_->pending_size() > 0) {
    // Output the transport would not take: wait for room or for an answer.
    const short events = transport_->Poll(POLLIN | POLLOUT, MsUntil(deadline_ns));
    if (events & POLLOUT) Send();
    if (events & ~POLLOUT) Receive();
    return;
  }
  ReceiveWaiting(NsUntil(deadline_ns));
}

void LinkStream::AwaitRoom(uint64_t deadline_ns) {
  ErrnoKeeper keep;
  // A transport that the last send filled has no room before the poll says so.
  if (!transport_full_) Send();
  if (!transport_->Open()) return;
  if (framing_->pending_size() == 0) {
    // All handed over: Put takes a whole message, once there is credit for it.
    if (credit_ == 0) ReceiveWaiting(NsUntil(deadline_ns));  // credit comes as a message
    return;
  }
  const short events = transport_->Poll(credit_ == 0 ? POLLIN | POLLOUT : POLLOUT, MsUntil(deadline_ns));
  if (events & POLLOUT) Send();
  if (events & ~POLLOUT) Receive();
}

void LinkStream::SetLine(uint8_t line, bool raised) {
  ErrnoKeeper keep;
  lines_ = static_cast<uint8_t>(raised ? lines_ | line : lines_ & ~line);
  if (!framing_->CarriesLines()) {
    // A raw socket has no lines: the corvanode is reset some other way. A serial
    // line's modem lines change once the data written before has been handed over.
    if (!transport_->HasLines()) return;
    Drain(kReleaseMs);
    transport_->DriveLines((lines_ & cable::kLineReset) != 0, (lines_ & cable::kLineAnalyse) != 0);
    return;
  }
  Send();
  if (transport_->Open() && framing_->output_room() < cable::kFlagMessageSize) Drain(kReleaseMs);
  if (!transport_->Open() || !framing_->PutLines(lines_)) {
    // The corvanode side has taken nothing for that long: it is gone.
    Lose();
    return;
  }
  Send();
}

bool LinkStream::ErrorRaised() {
  Refresh();
  return framing_->ErrorRaised() || transport_->ErrorLineRaised();
}

// Sends what the transport takes now; what it does not take stays held.
void LinkStream::Send() {
  transport_full_ = false;
  while (transport_->Open() && framing_->pending_size() > 0) {
    const size_t count = framing_->pending_size();
    const ssize_t n = transport_->Send(framing_->pending(), count);
    if (n < 0 && errno == EINTR) continue;
    if (!Sent(n, n < 0 ? errno : 0, count)) return;
  }
}

// Books a send of the count bytes held: whether all of them went.
bool LinkStream::Sent(ssize_t n, int error, size_t count) {
  if (n > 0) {
    framing_->Sent(static_cast<size_t>(n));
    // A send that took less than all took all the room there was; asking again
    // would only hear that there is none.
    transport_full_ = static_cast<size_t>(n) < count;
    return !transport_full_;
  }
  if (n < 0 && WouldWait(error)) {
    transport_full_ = true;
    return false;
  }
  // A peer that sent its last bytes and went makes the next send fail, a credit
  // grant as well as a reply: what it sent is still taken in before it goes.
  Receive();
  Lose();
  return false;
}

// Sends everything held, waiting for the transport at most timeout_ms in all: the
// deadline is fixed, and a signal only ends one poll of it. At release a termination,
// whether it came meanwhile or ended the run, leaves the output the grace that the
// run's last writes have (os/waits.h), looked at every slice for one that came just
// before a poll; before a line change the data must go first.
void LinkStream::Drain(int timeout_ms, Until until) {
  int64_t deadline = MonotonicMs() + timeout_ms;
  Send();
  while (transport_->Open() && framing_->pending_size() > 0) {
    if (const int64_t came = until == Until::kTermination ? TerminationInstant() : 0) {
      deadline = std::min(deadline, (came + kTerminationGraceNs) / 1000000);
    }
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return;
    const int64_t step = until == Until::kTermination ? std::min<int64_t>(left, kDrainSliceMs) : left;
    transport_->Poll(POLLOUT, static_cast<int>(step));
    Send();
  }
}

void LinkStream::GrantInbox() {
  if (transport_->Open()) framing_->GrantInbox(inbox_.held());
}

// Takes in what has come, without waiting.
void LinkStream::Receive() {
  while (transport_->Open() && !framing_->receive_full()) {
    const std::span<uint8_t> room = framing_->receive_space();
    const ssize_t n = transport_->Receive(room.data(), room.size());
    if (n > 0) {
      framing_->Received(static_cast<size_t>(n));
      Decode();
      // A read that did not fill the room took all the transport held; asking again
      // would only hear that nothing more has come.
      if (static_cast<size_t>(n) < room.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldWait(errno)) return;
    Lose();  // end of connection or a transport error
  }
  Decode();  // full received bytes may wait for room in the inbox
}

// One receive that waits up to wait_ns for the first byte (none when the time is up);
// the reads after it take only what has come. Output handed over first goes in the
// same call, and unless all of it went there is no wait.
void LinkStream::ReceiveWaiting(int64_t wait_ns, HandOver hand_over) {
  if (wait_ns <= 0) {
    Receive();
    return;
  }
  if (framing_->receive_full()) {
    // A side that sent more than its credit: nothing can be read until the inbox drains.
    Decode();
    if (framing_->receive_full()) transport_->Poll(0, static_cast<int>((wait_ns + 999999) / 1000000));
    return;
  }
  Handover output{framing_->pending(), framing_->pending_size(), Handover::Kind::kSend};
  const bool handing_over = hand_over == HandOver::kOutput;
  const std::span<uint8_t> room = framing_->receive_space();
  const ssize_t n = transport_->ReceiveWaiting(room.data(), room.size(), wait_ns, handing_over ? &output : nullptr);
  const int error = errno;
  if (handing_over && (!output.done || !Sent(output.result, output.error, output.count))) {
    if (!output.done) transport_full_ = true;  // it never went: polled for below
    if (!transport_->Open()) return;
  }
  if (n > 0) {
    framing_->Received(static_cast<size_t>(n));
    Decode();
    if (static_cast<size_t>(n) == room.size()) Receive();
    return;
  }
  if (n < 0 && WouldWait(error)) return;
  Lose();
}

void LinkStream::Decode() {
  if (!framing_->Decode(inbox_, credit_)) Lose();
}

// The cable is gone: what was received stays readable, nothing more goes out. Whole
// messages still waiting for room in the inbox are delivered as it drains.
void LinkStream::Lose() {
  lost_ = true;
  credit_ = 0;
  framing_->DropPending();
  transport_->Close();
}

const char* LinkStream::LostReason() {
  if (const char* ended = transport_->EndReason()) return ended;
  return framing_->Mismatch(false);
}

std::unique_ptr<LinkStream> MakeProgramStream(wire::UniqueFd socket, std::unique_ptr<ChildProcess> program) {
  // A command's advice to drop ,raw would not fit: its link has no options.
  return std::make_unique<LinkStream>(MakeProgramTransport(std::move(socket), std::move(program)),
                                      MakeRawFraming(false));
}

std::unique_ptr<LinkStream> MakeSocketStream(wire::UniqueFd socket, bool tcp, bool raw) {
  return std::make_unique<LinkStream>(MakeSocketTransport(std::move(socket), tcp),
                                      raw ? MakeRawFraming(true) : MakeCableFraming());
}

}  // namespace platform
