// A simulated root processor before its boot: the memory it holds and the boot
// protocol it answers on its link after a reset.
//
// After a reset pulse (the reset line asserted, then released) the processor takes one
// byte from the link and acts on it:
//
//   0         poke: an address and a word follow (4 + 4 bytes, least significant byte
//             first); the word is stored and the processor waits for the next byte
//   1         peek: an address follows (4 bytes); the processor answers with the 4 bytes
//             of memory at that address and waits for the next byte
//   2 to 255  boot: that many bytes of boot code follow; once they are in, the
//             processor runs them and the boot protocol is over
//
// On a raw link, which has no lines, the start of the connection is the one reset.
//
// A reset with the analyse line held is an analyse: the same protocol, and memory is
// kept as it was, so that a peek shows what the last program left.
//
// The processor grants credit for exactly the bytes it wants next, as a real one takes
// only what it reads: a boot file longer than its boot code stalls the server's copy.
//
//   corvanode::Memory memory;                      // each word reads as its own address
//   corvanode::RootProcessor root(*cable, memory);
//   std::optional<corvanode::Bytes> code = root.AwaitBoot(60s);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "corvanode/corvanode.h"

namespace corvanode {

using Word = std::array<uint8_t, 4>;

// Memory of the root processor, byte addressed. The image (if any) lies from kBase up;
// a poked byte reads as poked; every other byte reads as part of its own word's
// address, so word 0x80000004 holds 04 00 00 80 and a peek shows something checkable.
class Memory {
 public:
  static constexpr uint32_t kBase = 0x80000000;

  Memory() = default;
  explicit Memory(Bytes image) : image_(std::move(image)) {}

  uint8_t ByteAt(uint32_t address) const;
  Word WordAt(uint32_t address) const;
  void Poke(uint32_t address, const Word& word);

 private:
  Bytes image_;
  std::map<uint32_t, uint8_t> poked_;
};

class RootProcessor {
 public:
  RootProcessor(Cable& cable, Memory& memory) : cable_(cable), memory_(memory) {}

  // Answers resets, peeks and pokes until boot code has arrived, and gives that code
  // (without its length byte). nullopt when the cable closed first, or when nothing at
  // all came from the server for idle_limit.
  std::optional<Bytes> AwaitBoot(Milliseconds idle_limit);
  // After each reset, answer peeks of peeked bytes (peeked / 4 peek commands) and then
  // take exactly length bytes as the boot, with no length byte or other exchange: a
  // real program's boot file, as a recording states it. A length of 0 boots at once
  // after the reset (and the peeks), with empty code.
  void TakeBootOf(size_t length, size_t peeked = 0) {
    stated_ = true;
    boot_length_ = length;
    stated_peeks_ = peeked / 4;
  }

  size_t resets() const { return resets_; }
  // Whether the latest reset came with the analyse line held.
  bool analysed() const { return analysed_; }
  size_t peeks() const { return peeks_; }
  size_t pokes() const { return pokes_; }

 private:
  enum class State { kNotReset, kCommand, kPokeFields, kPeekAddress, kBootCode };

  // Moves to state, granting credit for the bytes it wants.
  void Want(State state, size_t bytes);
  void FollowLines();
  // Waits for the first byte of the protocol, or the whole boot when its length is given.
  void AfterReset();
  void AfterCommand();
  // Takes what the inbox holds for the current state; the boot code once it is whole.
  std::optional<Bytes> TakeBytes();

  Cable& cable_;
  Memory& memory_;
  State state_ = State::kNotReset;
  size_t wanted_ = 0;
  size_t lines_seen_ = 0;
  bool stated_ = false;  // else the boot protocol
  size_t boot_length_ = 0;
  size_t stated_peeks_ = 0;
  size_t peeks_left_ = 0;  // of the stated ones, after the latest reset
  uint8_t last_lines_ = 0;
  size_t resets_ = 0;
  bool analysed_ = false;
  size_t peeks_ = 0;
  size_t pokes_ = 0;
};

}  // namespace corvanode
