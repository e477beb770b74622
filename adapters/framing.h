// How a stream link's bytes travel on its transport: as cable messages with
// credit both ways, the lines and the error flag, or raw, the link bytes alone. A framing
// holds the bytes on their way: encoded output the transport has not taken yet, and
// input received and not yet decoded into the inbox.
#pragma once

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "wire/cable.h"

namespace platform {

inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kHalfPage = kPageSize / 2;

// Bytes that start phase bytes into a 4 KiB page wherever the buffer is placed. A copy
// between two buffers whose places differ by a multiple of 4 KiB, give or take a few
// bytes, stalls on loads that the processor takes for the stores just before them (4K
// aliasing); buffers half a page out of phase keep such copies at full speed.
template <size_t Size, size_t Phase>
struct alignas(kPageSize) PhasedBytes {
  static_assert(Phase > 0 && Phase < kPageSize);
  static constexpr size_t kPhase = Phase;
  uint8_t lead[Phase];
  std::array<uint8_t, Size> bytes;
};

template <size_t Size>
struct alignas(kPageSize) PhasedBytes<Size, 0> {
  static constexpr size_t kPhase = 0;
  std::array<uint8_t, Size> bytes;
};

// Holds wherever a Buffer is placed, the heap included (aligned new).
template <typename Buffer>
constexpr bool StartsAtItsPhase() {
  return alignof(Buffer) == kPageSize && offsetof(Buffer, bytes) == Buffer::kPhase;
}

// The memory of a stream or of its framing, which hold a link's buffers (some 150 KiB
// between them). A run opens its link once, but the tests, the benchmarks and the
// fuzzers open one link after another: the block of the last one let go is taken
// again rather than asking the allocator and the kernel for fresh pages each time.
// While kept, the block reads as freed to the address sanitizer. Streams live on one
// thread; a kept block stays reachable to the end of the process.
class KeptBlock {
 public:
  void* Take(size_t size, std::align_val_t alignment) {
    if (block_ != nullptr && size_ == size && alignment_ == alignment) {
      ASAN_UNPOISON_MEMORY_REGION(block_, size_);
      return std::exchange(block_, nullptr);
    }
    return ::operator new(size, alignment);
  }
  void Keep(void* block, size_t size, std::align_val_t alignment) {
    if (block_ != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(block_, size_);
      ::operator delete(block_, alignment_);
    }
    ASAN_POISON_MEMORY_REGION(block, size);
    block_ = block;
    size_ = size;
    alignment_ = alignment;
  }

 private:
  void* block_ = nullptr;
  size_t size_ = 0;
  std::align_val_t alignment_{};
};

// Link bytes received and not yet read.
struct Inbox {
  static constexpr size_t kCapacity = 64 * 1024;

  uint8_t* data() { return buffer.bytes.data(); }
  const uint8_t* data() const { return buffer.bytes.data(); }
  size_t held() const { return end - begin; }

  // Moves what was read to the front, so that the room is all at the end.
  void Compact() {
    std::memmove(data(), data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }

  // All of the bytes, or none when even a compacted inbox has no room for them.
  bool TakeWhole(std::span<const uint8_t> bytes) {
    if (kCapacity - end < bytes.size()) {
      Compact();
      if (kCapacity - end < bytes.size()) return false;
    }
    std::memcpy(data() + end, bytes.data(), bytes.size());
    end += bytes.size();
    return true;
  }

  // As many of the bytes as there is room for; how many.
  size_t TakeSome(std::span<const uint8_t> bytes) {
    if (begin > 0) Compact();
    const size_t length = std::min(bytes.size(), kCapacity - end);
    std::memcpy(data() + end, bytes.data(), length);
    end += length;
    return length;
  }

  using Buffer = PhasedBytes<kCapacity, kHalfPage>;
  static_assert(StartsAtItsPhase<Buffer>());
  Buffer buffer;
  size_t begin = 0;
  size_t end = 0;
};

class Framing {
 public:
  virtual ~Framing() = default;
  static void* operator new(size_t size, std::align_val_t alignment) { return kept_.Take(size, alignment); }
  static void operator delete(void* block, size_t size, std::align_val_t alignment) {
    kept_.Keep(block, size, alignment);
  }

  // ---- output: encoded bytes the transport has not taken yet
  const uint8_t* pending() const { return out_.bytes.data(); }
  size_t pending_size() const { return out_end_; }
  size_t output_room() const { return out_.bytes.size() - out_end_; }
  // The transport took the first count bytes.
  void Sent(size_t count) {
    std::memmove(out_.bytes.data(), out_.bytes.data() + count, out_end_ - count);
    out_end_ -= count;
    sent_any_ = sent_any_ || count > 0;
    if (count > 0) open_data_ = kNone;
  }
  void DropPending() {
    out_end_ = 0;
    open_data_ = kNone;
  }

  // Encodes the link bytes whole, or leaves them all (false) while there is no room:
  // taken in pieces as a nearly full transport drains, they would cost a send for
  // every few bytes it takes. Bytes put one after another while nothing was sent may
  // share one message.
  virtual bool PutData(std::span<const uint8_t> bytes) = 0;
  // Queues the credit an inbox that holds `held` bytes has room for.
  virtual void GrantInbox(size_t held) { (void)held; }
  // Whether the reset and analyse lines travel in the framing (else on the
  // transport's own lines, if it has any).
  virtual bool CarriesLines() const { return false; }
  // Queues the lines' new state; false when there is no room for it.
  virtual bool PutLines(uint8_t lines) {
    (void)lines;
    return true;
  }

  // ---- input: bytes received and not yet decoded
  std::span<uint8_t> receive_space() { return std::span<uint8_t>(in_.bytes).subspan(in_end_); }
  bool receive_full() const { return in_end_ == in_.bytes.size(); }
  void Received(size_t count) { in_end_ += count; }

  // Decodes what it can: link bytes into the inbox while it has room, credit onto
  // `credit`. What does not fit waits here, and the transport with it. False when the
  // bytes are no valid cable: the cable is lost.
  virtual bool Decode(Inbox& inbox, uint64_t& credit) = 0;
  // Whether a whole message (on a raw link, any byte) waits for room in the inbox.
  virtual bool MessageWaiting() const = 0;
  virtual bool ErrorRaised() const { return false; }
  // Why the other side seems to speak the other framing, or nullptr.
  virtual const char* Mismatch(bool timed_out) const = 0;
  // The credit the corvanode side has given at connection.
  virtual uint64_t InitialCredit() const { return 0; }

 protected:
  std::span<const uint8_t> received() const { return std::span<const uint8_t>(in_.bytes).first(in_end_); }
  // The first count received bytes are decoded.
  void Decoded(size_t count) {
    std::memmove(in_.bytes.data(), in_.bytes.data() + count, in_end_ - count);
    in_end_ -= count;
  }
  void ForgetReceived() { in_end_ = 0; }
  // Appends to the output what the caller checked there is room for.
  uint8_t* output_end() { return out_.bytes.data() + out_end_; }
  void Appended(size_t count) { out_end_ += count; }
  bool sent_any() const { return sent_any_; }
  // The last message appended, while nothing of the output was sent since and it may
  // still grow: where it starts, or kNone.
  static constexpr size_t kNone = SIZE_MAX;
  size_t open_data() const { return open_data_; }
  uint8_t* output_at(size_t offset) { return out_.bytes.data() + offset; }
  void SetOpenData(size_t offset) { open_data_ = offset; }

 private:
  // Whole messages for the transport. A raw link's full DATA buffers land at multiples
  // of 4 KiB in it: out of phase with the adapter's page-aligned DATA buffer.
  static constexpr size_t kOutSize = 16 * wire::cable::kMaxMessage;
  static constexpr size_t kInSize = 4 * wire::cable::kMaxMessage;
  using OutBuffer = PhasedBytes<kOutSize, kHalfPage>;
  // Received bytes are copied on into the inbox, which is half a page out of phase.
  using InBuffer = PhasedBytes<kInSize, 0>;
  static_assert(StartsAtItsPhase<OutBuffer>() && StartsAtItsPhase<InBuffer>());
  OutBuffer out_;
  size_t out_end_ = 0;
  InBuffer in_;
  size_t in_end_ = 0;
  bool sent_any_ = false;
  size_t open_data_ = kNone;
  static constinit inline KeptBlock kept_;
};

std::unique_ptr<Framing> MakeCableFraming();
// may_carry_cable is false on a transport that never carries cable messages (a serial
// line), where the framing need not watch for a cable's opening.
std::unique_ptr<Framing> MakeRawFraming(bool may_carry_cable);

}  // namespace platform
