#include "link/link.h"

#include <optional>
#include <span>
#include <string>

#include "adapters/open.h"
#include "adapters/ports.h"
#include "adapters/stream.h"
#include "os/console.h"
#include "pc/ticks.h"
#include "wire/link_name.h"

namespace {

constexpr int16_t kTheHandle = 1;

// The card's register ports, computed once from its port base.
struct CardPorts {
  uint16_t base = 0, input_data = 0, output_data = 0, input_status = 0, output_status = 0, reset_error = 0;

  constexpr CardPorts() = default;
  explicit CardPorts(uint16_t port_base)
      : base(port_base),
        input_data(static_cast<uint16_t>(port_base + platform::kInputData)),
        output_data(static_cast<uint16_t>(port_base + platform::kOutputData)),
        input_status(static_cast<uint16_t>(port_base + platform::kInputStatus)),
        output_status(static_cast<uint16_t>(port_base + platform::kOutputStatus)),
        reset_error(static_cast<uint16_t>(port_base + platform::kResetError)) {}
};

// A transfer on a closed link finds no card: these ports are on no adapter.
constexpr CardPorts kClosedCard{};

// The open link that the handle names: a stream, else the card mapped at the port base.
struct Link {
  std::unique_ptr<platform::LinkStream> stream;
  CardPorts ports;
};

// The driver's state. The reasons outlast the link they were found with: why the last
// OpenLink could not have its adapter, and why the corvanode is not available (a name
// that could not be parsed, or a cable lost to a side that speaks another wire), for
// LinkMessage to give after the link is gone.
struct LinkDriver {
  std::unique_ptr<Link> open;
  std::string adapter_reason;
  std::string unavailable_reason;
  std::string message;  // the last message with its reason, which LinkMessage lends
};
LinkDriver driver;

constexpr const char kNoLinkNamed[] = "no link named: set CORVANODE or use /sl, see torvane(1)";

// A failure's message, with what is known about its cause, when anything is, after it
// in parentheses.
struct LinkMessageRow {
  LinkResult result;
  const char* text;
  std::string LinkDriver::*detail;
};

// The first row is also the message of every value without a row of its own.
constexpr LinkMessageRow kLinkMessages[] = {
    {LinkResult::kStrange, "Strange result from link module", nullptr},
    {LinkResult::kNotAvailable, "Corvanode no longer available", &LinkDriver::unavailable_reason},
    {LinkResult::kNoResponse, "No response from corvanode", nullptr},
    {LinkResult::kCommsFailure, "Comms software failure", nullptr},
    {LinkResult::kEmptyPacket, "Empty data packet received", nullptr},
    {LinkResult::kSynchronisationLost, "Link synchronisation lost", nullptr},
    {LinkResult::kInUse, "Link hardware already in use", nullptr},
    {LinkResult::kNoHardware, "No link interface hardware", &LinkDriver::adapter_reason},
    {LinkResult::kBadSpecification, "Bad link specification", nullptr},
};

bool WrongHandle(int16_t handle) { return !driver.open || handle != kTheHandle; }

// The reset and analyse lines need time to settle after each write; the delay is a
// count of empty passes, not a time.
void SettleDelay() {
  for (int16_t i = 0; i < 10000; ++i) {
    asm volatile("" ::: "memory");  // keeps the empty pass from being optimised away
  }
}

// One write of a pulse sequence on the reset and analyse lines, to a register offset.
struct LineWrite {
  uint16_t offset;
  uint8_t value;
};

// The analyse line is lowered first so that the reset pulse is a plain reset.
constexpr LineWrite kResetSequence[] = {
    {platform::kAnalyse, 0}, {platform::kResetError, 0}, {platform::kResetError, 1}, {platform::kResetError, 0}};
// The reset pulse comes while the analyse line is raised.
constexpr LineWrite kAnalyseSequence[] = {{platform::kAnalyse, 0},    {platform::kAnalyse, 1},
                                          {platform::kResetError, 1}, {platform::kResetError, 0},
                                          {platform::kAnalyse, 0}};

LinkResult WriteSequence(int16_t handle, std::span<const LineWrite> sequence) {
  if (WrongHandle(handle)) return LinkResult::kNotAvailable;
  const Link& link = *driver.open;
  for (const LineWrite& write : sequence) {
    if (platform::LinkStream* stream = link.stream.get()) {
      const uint8_t line = write.offset == platform::kAnalyse ? platform::kLineAnalyse : platform::kLineReset;
      stream->SetLine(line, write.value & 1);
    } else {
      platform::PortOut(static_cast<uint16_t>(link.ports.base + write.offset), write.value);
    }
    SettleDelay();
  }
  return LinkResult::kSuccess;
}

// Timeout tenths of a second make this many ticks, about 18.2 a second.
uint16_t PeriodTicks(uint16_t timeout) { return static_cast<uint16_t>(static_cast<uint32_t>(timeout) * 182 / 100); }

// One period of the time-out rule on a card, on the tick word: it ends only when no
// byte moved during it. The deadline is compared modulo 65536, so a tick that passes
// unseen (a busy stretch, the midnight reset) still ends the period.
struct Period {
  uint16_t length;
  uint16_t deadline;
  uint16_t remembered;

  Period(uint16_t timeout, uint16_t count) : length(PeriodTicks(timeout)), remembered(count) {
    Restart();
  }
  void Restart() { deadline = static_cast<uint16_t>(platform::BiosTickWord() + length - 1); }
  static bool Reached(uint16_t deadline) {
    return static_cast<int16_t>(static_cast<uint16_t>(platform::BiosTickWord() - deadline)) >= 0;
  }
  // Called while the adapter is not ready; true when the transfer has timed out.
  bool Expired(uint16_t still_to_move) {
    if (!Reached(deadline)) return false;
    if (still_to_move == remembered) return true;
    remembered = still_to_move;
    Restart();
    return false;
  }
};

// The two directions of the card's byte loop: a ready status read and a data register
// access a byte.
struct Receiving {
  const CardPorts& ports;
  uint8_t* buffer;
  bool Ready() const { return platform::PortIn(ports.input_status) & 1; }
  void MoveOne() { *buffer++ = platform::PortIn(ports.input_data); }
};

struct Sending {
  const CardPorts& ports;
  const uint8_t* buffer;
  bool Ready() const { return platform::PortIn(ports.output_status) & 1; }
  void MoveOne() { platform::PortOut(ports.output_data, *buffer++); }
};

void NoteLost(const char* mismatch) { driver.unavailable_reason = mismatch ? mismatch : ""; }

// Whether a transfer answers a break: only the idle read, and only until its first
// byte moved; from then on it is a transfer like any other, and the break waits for
// its end.
enum class AtBreak { kHeldOver, kAnswered };

template <typename Direction>
uint16_t MoveByRegisters(Direction direction, uint16_t count, uint16_t timeout, AtBreak at_break) {
  Period period(timeout, count);
  std::optional<platform::BreakHeldOver> held;
  if (at_break == AtBreak::kHeldOver) held.emplace();
  uint16_t left = count;
  while (left > 0) {
    if (direction.Ready()) {
      direction.MoveOne();
      --left;
      if (!held) held.emplace();
      continue;
    }
    // A termination signal ends a transfer in any wait, slow or stalled, before a
    // time-out is judged; the run ends once it returned. The pause below never
    // outlasts a tick.
    if (platform::TerminationNoted() || period.Expired(left)) break;
    platform::PortIdle();
    // The period starts again after the prompt.
    if (at_break == AtBreak::kAnswered && !held && platform::DeliverBreak()) period.Restart();
  }
  return static_cast<uint16_t>(count - left);
}

// A period of the time-out rule on the monotonic clock: as many ticks as on a card.
uint64_t PeriodNs(uint16_t timeout) { return platform::TicksToNanoseconds(PeriodTicks(timeout)); }

// The two directions on a stream: what has come or what credit allows moves at once,
// and a wait lasts until the next byte can move or the deadline. Once the cable is
// gone, the bytes received before it went are still taken, while nothing put can go
// any more.
struct Taking {
  platform::LinkStream& stream;
  uint8_t* buffer;
  size_t Move(size_t count) {
    const size_t moved = stream.Take(buffer, count);
    buffer += moved;
    return moved;
  }
  bool Lost() const { return stream.Lost(); }
  void Await(uint64_t deadline) { stream.AwaitInput(deadline); }
};

struct Putting {
  platform::LinkStream& stream;
  const uint8_t* buffer;
  size_t Move(size_t count) {
    const size_t moved = stream.Put(buffer, count);
    buffer += moved;
    return moved;
  }
  bool Lost() const { return stream.OutputLost(); }
  void Await(uint64_t deadline) { stream.AwaitRoom(deadline); }
};

// The time-out rule on a stream: the transfer ends once a whole period passed with no
// byte moving, counted from the last byte that moved.
template <typename Direction>
uint16_t MoveByStream(Direction direction, uint16_t count, uint16_t timeout, AtBreak at_break, bool& lost) {
  const uint64_t period = PeriodNs(timeout);
  std::optional<platform::BreakHeldOver> held;
  if (at_break == AtBreak::kHeldOver) held.emplace();
  uint16_t left = count;
  uint64_t deadline = 0;
  bool moved = true;  // the first wait begins a period
  while (left > 0) {
    const size_t step = direction.Move(left);
    left = static_cast<uint16_t>(left - step);
    if (left == 0) break;
    if (step > 0) {
      moved = true;
      if (!held) held.emplace();
    }
    if (direction.Lost()) {
      NoteLost(direction.stream.LostReason());
      lost = true;
      break;
    }
    if (platform::TerminationNoted()) break;
    const uint64_t now = platform::MonotonicNs();
    if (moved) {
      deadline = now + period;
      moved = false;
    } else if (now >= deadline) {
      break;
    }
    direction.Await(deadline);
    // A break that ended the wait of the idle read is answered at once; the time of
    // its prompt does not count against the period.
    const uint64_t cut = platform::MonotonicNs();
    if (!held && platform::DeliverBreak()) deadline += platform::MonotonicNs() - cut;
  }
  return static_cast<uint16_t>(count - left);
}

// A transfer by the card's registers or on the stream, whichever the link is. What a
// termination asks is done once it is over, never in its middle; a break or a stop
// held over comes at the next idle read or wait.
template <typename OnCard, typename OnStream, typename Byte>
int16_t Transfer(Byte* buffer, uint16_t count, uint16_t timeout, AtBreak at_break, uint16_t* accepted = nullptr) {
  bool lost = false;
  const Link* link = driver.open.get();
  const uint16_t moved = link && link->stream
                             ? MoveByStream(OnStream{*link->stream, buffer}, count, timeout, at_break, lost)
                             : MoveByRegisters(OnCard{link ? link->ports : kClosedCard, buffer}, count, timeout,
                                               at_break);
  if (accepted) *accepted = moved;
  platform::DeliverTermination();
  return lost ? -1 : static_cast<int16_t>(moved);
}

}  // namespace

ParsedLink ParseLink(const char* name) {
  ParsedLink link;
  link.parsed = wire::ParseLinkName(name, kDefaultPortBase, link.name, link.reason);
  link.named = name != nullptr && name[0] != '\0';
  return link;
}

LinkResult OpenLink(const ParsedLink& parsed, int16_t& handle) {
  if (driver.open) return LinkResult::kNoResponse;
  // The whole name is checked before any port is touched: a wrong port is never written.
  driver.unavailable_reason = parsed.reason;
  if (!parsed.parsed) return LinkResult::kNotAvailable;
  const wire::LinkName& name = parsed.name;
  // A virtual adapter sits at the default base.
  const uint16_t base = name.kind == wire::LinkKind::kCard ? name.base : kDefaultPortBase;
  driver.adapter_reason.clear();
  // Having the adapter may mean waiting for the corvanode side (listen, wait=). The
  // link counts as open meanwhile, so that a break or a termination signal in the
  // wait ends the run through CloseLink as it does in an idle wait.
  driver.open = std::make_unique<Link>();
  handle = kTheHandle;
  platform::OpenedLink opened = platform::OpenAdapter(name, driver.adapter_reason);
  if (!opened.card && !opened.stream) {
    // A newcomer's first run names no link at all and meets the default card.
    if (!parsed.named) driver.adapter_reason += std::string("; ") + kNoLinkNamed;
    driver.open.reset();
    handle = -1;
    return LinkResult::kNoHardware;
  }
  // Only a card goes on the port bus; a stream's bytes move by this driver alone.
  driver.open->stream = std::move(opened.stream);
  if (opened.card) platform::MapAdapter(base, std::move(opened.card));
  driver.open->ports = CardPorts(base);
  return LinkResult::kSuccess;
}

LinkResult CloseLink(int16_t handle) {
  if (WrongHandle(handle)) return LinkResult::kNotAvailable;
  platform::UnmapAdapter();
  driver.open.reset();
  return LinkResult::kSuccess;
}

platform::LinkStream* OpenStream() { return driver.open ? driver.open->stream.get() : nullptr; }

LinkResult ResetLink(int16_t handle) { return WriteSequence(handle, kResetSequence); }

LinkResult AnalyseLink(int16_t handle) { return WriteSequence(handle, kAnalyseSequence); }

int16_t TestError(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  const Link& link = *driver.open;
  if (link.stream) return link.stream->ErrorRaised() ? 1 : 0;
  return (platform::PortIn(link.ports.reset_error) & 1) == 0 ? 1 : 0;
}

int16_t ReadLink(int16_t, uint8_t* buffer, uint16_t count, uint16_t timeout) {
  return Transfer<Receiving, Taking>(buffer, count, timeout, AtBreak::kHeldOver);
}

int16_t IdleReadLink(int16_t, uint8_t* buffer, uint16_t count, uint16_t timeout) {
  // A break held over by the transfers before, or typed while requests came back to
  // back, is answered before the next request begins to arrive; what those transfers
  // left in a stream's output goes first, so that the far side has it all while the
  // prompt waits.
  if (platform::SignalNoted()) {
    if (platform::LinkStream* stream = OpenStream()) stream->Refresh();
    platform::DeliverBreak();
  }
  return Transfer<Receiving, Taking>(buffer, count, timeout, AtBreak::kAnswered);
}

int16_t WriteLink(int16_t, const uint8_t* buffer, uint16_t count, uint16_t timeout) {
  return Transfer<Sending, Putting>(buffer, count, timeout, AtBreak::kHeldOver);
}

int16_t WriteLinkCounted(int16_t, const uint8_t* buffer, uint16_t count, uint16_t timeout, uint16_t& accepted) {
  return Transfer<Sending, Putting>(buffer, count, timeout, AtBreak::kHeldOver, &accepted);
}

const char* LinkMismatch(bool timed_out) {
  const platform::LinkStream* stream = OpenStream();
  const char* mismatch = stream ? stream->Mismatch(timed_out) : nullptr;
  return mismatch ? mismatch : "";
}

const char* LinkMessage(LinkResult result) {
  const LinkMessageRow* found = &kLinkMessages[0];
  for (const LinkMessageRow& row : kLinkMessages)
    if (row.result == result) found = &row;
  const LinkMessageRow& message = *found;
  if (!message.detail || (driver.*message.detail).empty()) return message.text;
  driver.message = std::string(message.text) + " (" + driver.*message.detail + ")";
  return driver.message.c_str();
}
