// A link that is a byte stream: the link bytes over a transport (a socket or a serial
// line) in a framing (cable messages with credit both ways, or raw bytes). Reads take
// what has come and writes what credit and room allow, without waiting; the waits are
// separate calls with a deadline on the monotonic clock, each one receive, send or poll
// that the deadline, data or a signal ends. Output is held until it fills the buffer, a
// wait begins, a line changes or the stream is let go, so a long transfer costs a send
// per many messages and a reply leaves as soon as the server waits for the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "adapters/framing.h"
#include "adapters/transport.h"
#include "wire/cable.h"

namespace platform {

// The lines of SetLine.
inline constexpr uint8_t kLineReset = wire::cable::kLineReset;
inline constexpr uint8_t kLineAnalyse = wire::cable::kLineAnalyse;

class LinkStream {
 public:
  LinkStream(std::unique_ptr<Transport> transport, std::unique_ptr<Framing> framing);
  // Hands over what is held, for a short while at most, and closes the transport.
  ~LinkStream();
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;
  static void* operator new(size_t size, std::align_val_t alignment) { return kept_.Take(size, alignment); }
  static void operator delete(void* block, size_t size, std::align_val_t alignment) {
    kept_.Keep(block, size, alignment);
  }

  // Up to count link bytes of those that have come; how many.
  size_t Take(uint8_t* bytes, size_t count);
  // Up to count bytes into the output, as far as credit and room allow; how many.
  size_t Put(const uint8_t* bytes, size_t count);
  // Hands over the output, then waits until link bytes have come, the deadline passes
  // or a signal ends the wait.
  void AwaitInput(uint64_t deadline_ns);
  // Waits until Put can take a byte (room in the output, or credit), likewise.
  void AwaitRoom(uint64_t deadline_ns);
  // Hands over the output and takes in what has come, without waiting.
  void Refresh();

  bool InputReady() const { return inbox_.held() > 0; }
  bool OutputReady() const;
  // The reset or analyse line (kLineReset, kLineAnalyse) raised or lowered,
  // after the bytes written before it: a cable message, or the serial line's modem
  // line. A raw socket has no lines.
  void SetLine(uint8_t line, bool raised);
  bool ErrorRaised();

  // True once the cable is gone and every byte received before it went was taken.
  bool Lost() const { return lost_ && inbox_.held() == 0 && !framing_->MessageWaiting(); }
  // True once the cable is gone, whatever it still holds: no byte put now can go.
  bool OutputLost() const { return lost_; }
  // Why the other side seems to speak the other framing, or nullptr; silence counts
  // only after a transfer timed out.
  const char* Mismatch(bool timed_out) const { return framing_->Mismatch(timed_out); }
  // Why the cable was lost, as far as is known: what its transport knows of its own
  // end (the program it started), else the mismatch; nullptr when nothing is known.
  const char* LostReason();

 private:
  void Send();
  bool Sent(ssize_t n, int error, size_t count);
  enum class Until { kDeadline, kTermination };
  void Drain(int timeout_ms, Until until = Until::kDeadline);
  void Receive();
  enum class HandOver { kNothing, kOutput };
  void ReceiveWaiting(int64_t wait_ns, HandOver hand_over = HandOver::kNothing);
  void Decode();
  void GrantInbox();
  void Lose();

  Inbox inbox_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Framing> framing_;
  bool lost_ = false;
  bool transport_full_ = false;  // the last send stopped for want of room
  uint8_t lines_ = 0;
  uint64_t credit_ = 0;  // DATA bytes the corvanode side will still take
  static constinit inline KeptBlock kept_;
};

// The stream on a connected socket: TCP lingers for the peer's close at release, raw
// carries link bytes without cable messages.
std::unique_ptr<LinkStream> MakeSocketStream(wire::UniqueFd socket, bool tcp, bool raw);
// The raw stream on a socket pair's end whose other end is the program's stdio.
std::unique_ptr<LinkStream> MakeProgramStream(wire::UniqueFd socket, std::unique_ptr<ChildProcess> program);

}  // namespace platform
