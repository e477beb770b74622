// The two framings of a stream link: cable messages with credit both ways, and raw
// link bytes with the transport's own flow control.
#include "adapters/framing.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

namespace cable = wire::cable;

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

class CableFraming final : public Framing {
 public:
  bool PutData(std::span<const uint8_t> bytes) override {
    if (open_data() != kNone) {
      uint8_t* header = output_at(open_data());
      const size_t length = cable::GetLe16(header + 1);
      if (length + bytes.size() <= cable::kMaxData && output_room() >= bytes.size()) {
        std::memcpy(output_end(), bytes.data(), bytes.size());
        Appended(bytes.size());
        cable::PutLe16(header + 1, static_cast<uint16_t>(length + bytes.size()));
        return true;
      }
    }
    if (output_room() < cable::kHeaderSize + bytes.size()) return false;
    SetOpenData(pending_size());
    Appended(cable::PutMessage(output_end(), cable::kData, bytes));
    return true;
  }

  // A wire buffer too full for the grant leaves it for a later call.
  void GrantInbox(size_t held) override {
    const uint32_t due = inbox_credit_.Due(held);
    if (due == 0 || output_room() < cable::kCreditMessageSize) return;
    SetOpenData(kNone);
    Appended(cable::PutCredit(output_end(), due));
    inbox_credit_.Granted(due);
  }

  bool CarriesLines() const override { return true; }

  bool PutLines(uint8_t lines) override {
    if (output_room() < cable::kFlagMessageSize) return false;
    SetOpenData(kNone);
    Appended(cable::PutMessage(output_end(), cable::kLines, std::span<const uint8_t>(&lines, 1)));
    return true;
  }

  bool Decode(Inbox& inbox, uint64_t& credit) override {
    const std::span<const uint8_t> bytes = received();
    size_t at = 0;
    for (;;) {
      cable::Message message;
      const cable::Decoded found = cable::DecodeMessage(cable::Sender::kCorvanode, bytes.subspan(at), message);
      if (found == cable::Decoded::kInvalid) {
        foreign_opening_ = messages_received_ == 0;
        ForgetReceived();  // nothing after a bad message means anything
        return false;
      }
      if (found == cable::Decoded::kIncomplete) break;
      if (message.type == cable::kData && !inbox.TakeWhole(message.payload)) break;
      if (message.type == cable::kData) inbox_credit_.Received(message.payload.size());
      if (message.type == cable::kError) error_raised_ = message.payload[0] != 0;
      if (message.type == cable::kCredit) credit += cable::GetLe32(message.payload.data());
      ++messages_received_;
      at += message.size();
    }
    Decoded(at);
    return true;
  }

  bool MessageWaiting() const override {
    cable::Message message;
    return cable::DecodeMessage(cable::Sender::kCorvanode, received(), message) == cable::Decoded::kMessage;
  }

  bool ErrorRaised() const override { return error_raised_; }

  // A raw side waiting for its boot sends nothing: not even the credit a cable grants first.
  const char* Mismatch(bool timed_out) const override {
    if (foreign_opening_ || (timed_out && messages_received_ == 0)) return kSpeaksNoCable;
    return nullptr;
  }

 private:
  static constexpr const char kSpeaksNoCable[] =
      "the other side does not speak the cable: if it takes plain link bytes, add ,raw to the link name";

  InboxCredit inbox_credit_{Inbox::kCapacity};
  bool error_raised_ = false;
  size_t messages_received_ = 0;
  bool foreign_opening_ = false;  // the first bytes were no cable message
};

// Every byte is a link byte. No lines, an error flag that reads clear, and the
// transport's own flow control in place of credit.
class RawFraming final : public Framing {
 public:
  explicit RawFraming(bool may_carry_cable) : may_carry_cable_(may_carry_cable) {}

  bool PutData(std::span<const uint8_t> bytes) override {
    if (output_room() < bytes.size()) return false;
    std::memcpy(output_end(), bytes.data(), bytes.size());
    Appended(bytes.size());
    return true;
  }

  bool Decode(Inbox& inbox, uint64_t&) override {
    const std::span<const uint8_t> bytes = received();
    // A cable's side opens with a CREDIT message, unasked; bytes that answer something
    // sent (a peeked word) may look the same by chance.
    if (may_carry_cable_ && !bytes_seen_ && !sent_any() && bytes.size() >= cable::kHeaderSize) {
      cable_opening_seen_ = bytes[0] == cable::kCredit && cable::GetLe16(&bytes[1]) == 4;
    }
    bytes_seen_ = bytes_seen_ || !bytes.empty();
    Decoded(inbox.TakeSome(bytes));
    return true;
  }

  bool MessageWaiting() const override { return !received().empty(); }

  const char* Mismatch(bool) const override { return cable_opening_seen_ ? kSpeaksCable : nullptr; }

  // Credit that a raw link never runs out of.
  uint64_t InitialCredit() const override { return uint64_t{1} << 62; }

 private:
  static constexpr const char kSpeaksCable[] = "the other side speaks the cable: remove ,raw from the link name";

  bool may_carry_cable_;
  bool bytes_seen_ = false;
  bool cable_opening_seen_ = false;  // the first bytes, unasked, were a CREDIT message
};

}  // namespace

// Its buffers are written before they are read: left unset, not zeroed, as each of the
// tens of KiB would be by make_unique.
std::unique_ptr<Framing> MakeCableFraming() { return std::make_unique_for_overwrite<CableFraming>(); }

std::unique_ptr<Framing> MakeRawFraming(bool may_carry_cable) { return std::make_unique<RawFraming>(may_carry_cable); }

}  // namespace platform
