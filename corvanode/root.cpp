// The reset root processor: memory, and the poke, peek and boot exchanges.
#include "corvanode/root.h"

#include "wire/cable.h"

namespace corvanode {

namespace {
namespace cable = wire::cable;
constexpr size_t kPokeFields = 8;
constexpr size_t kAddress = 4;
}  // namespace

// ---- memory

uint8_t Memory::ByteAt(uint32_t address) const {
  if (auto poked = poked_.find(address); poked != poked_.end()) return poked->second;
  const uint32_t offset = address - kBase;
  if (address >= kBase && offset < image_.size()) return image_[offset];
  const uint32_t word_address = address & ~3u;
  return static_cast<uint8_t>(word_address >> (8 * (address & 3u)));
}

Word Memory::WordAt(uint32_t address) const {
  Word word;
  for (uint32_t i = 0; i < word.size(); ++i) word[i] = ByteAt(address + i);
  return word;
}

void Memory::Poke(uint32_t address, const Word& word) {
  for (uint32_t i = 0; i < word.size(); ++i) poked_[address + i] = word[i];
}

// ---- the boot protocol

void RootProcessor::Want(State state, size_t bytes) {
  state_ = state;
  wanted_ = bytes;
  if (bytes > 0) cable_.GrantCredit(static_cast<uint32_t>(bytes));
}

void RootProcessor::AfterReset() {
  peeks_left_ = stated_peeks_;
  AfterCommand();
}

// The next byte is a command unless the boot is stated and its peeks are over.
void RootProcessor::AfterCommand() {
  if (stated_ && peeks_left_ == 0) Want(State::kBootCode, boot_length_);
  else Want(State::kCommand, 1);
}

// A reset is the release of the reset line; what the analyse line was then decides
// whether it was an analyse. The inbox is kept: the cable does not tell whether its
// bytes came before or after the pulse, and the server sends none before it has
// credit, which only a reset grants.
void RootProcessor::FollowLines() {
  const Bytes& lines = cable_.lines();
  for (; lines_seen_ < lines.size(); ++lines_seen_) {
    const uint8_t now = lines[lines_seen_];
    const bool released = (last_lines_ & cable::kLineReset) && !(now & cable::kLineReset);
    if (released) {
      ++resets_;
      analysed_ = (last_lines_ & cable::kLineAnalyse) != 0;
      AfterReset();
    }
    last_lines_ = now;
  }
}

std::optional<Bytes> RootProcessor::TakeBytes() {
  while (state_ != State::kNotReset && cable_.inbox().size() >= wanted_) {
    Bytes bytes = *cable_.Read(wanted_, Milliseconds(0));
    switch (state_) {
      case State::kCommand:
        if (bytes[0] == 0) Want(State::kPokeFields, kPokeFields);
        if (bytes[0] == 1) Want(State::kPeekAddress, kAddress);
        if (bytes[0] > 1) Want(State::kBootCode, bytes[0]);
        break;
      case State::kPokeFields:
        memory_.Poke(cable::GetLe32(bytes.data()), Word{bytes[4], bytes[5], bytes[6], bytes[7]});
        ++pokes_;
        Want(State::kCommand, 1);
        break;
      case State::kPeekAddress: {
        const Word word = memory_.WordAt(cable::GetLe32(bytes.data()));
        cable_.SendData(word);
        ++peeks_;
        if (peeks_left_ > 0) --peeks_left_;
        AfterCommand();
        break;
      }
      case State::kBootCode:
        state_ = State::kNotReset;
        return bytes;
      case State::kNotReset:
        break;
    }
  }
  return std::nullopt;
}

std::optional<Bytes> RootProcessor::AwaitBoot(Milliseconds idle_limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + idle_limit;
  // A raw link has no lines: the start of the connection is the reset.
  if (cable_.raw() && resets_ == 0) {
    ++resets_;
    AfterReset();
  }
  for (;;) {
    FollowLines();
    if (std::optional<Bytes> code = TakeBytes()) return code;
    if (cable_.closed()) return std::nullopt;
    auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    if (left <= Milliseconds(0)) return std::nullopt;
    if (cable_.Pump(left)) deadline = Clock::now() + idle_limit;
  }
}

}  // namespace corvanode
