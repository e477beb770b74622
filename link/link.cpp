#include "link/link.h"

#include <span>
#include <string>

#include "adapters/link_name.h"
#include "adapters/open.h"
#include "adapters/ports.h"
#include "os/console.h"
#include "pc/ticks.h"

int16_t LinkHandle = -1;

namespace {

constexpr int16_t kTheHandle = 1;
int16_t open_link = -1;

// Register ports, computed once by OpenLink.
uint16_t port_base, input_data, output_data, input_status, output_status, reset_error;

// Why the last OpenLink could not have its adapter; why the corvanode is not available:
// a name that could not be parsed, or a cable lost to a side that speaks another wire.
std::string adapter_reason;
std::string unavailable_reason;

constexpr const char kNoLinkNamed[] = "no link named: set CORVANODE or use /sl, see torvane(1)";

// A failure's message, with what is known about its cause, when anything is, after it
// in parentheses.
struct LinkMessageRow {
  LinkResult result;
  const char* text;
  const std::string* detail;
};

// The first row is also the message of every value without a row of its own.
constexpr LinkMessageRow kLinkMessages[] = {
    {LinkResult::kStrange, "Strange result from link module", nullptr},
    {LinkResult::kNotAvailable, "Corvanode no longer available", &unavailable_reason},
    {LinkResult::kNoResponse, "No response from corvanode", nullptr},
    {LinkResult::kCommsFailure, "Comms software failure", nullptr},
    {LinkResult::kEmptyPacket, "Empty data packet received", nullptr},
    {LinkResult::kSynchronisationLost, "Link synchronisation lost", nullptr},
    {LinkResult::kInUse, "Link hardware already in use", nullptr},
    {LinkResult::kNoHardware, "No link interface hardware", &adapter_reason},
    {LinkResult::kBadSpecification, "Bad link specification", nullptr},
};

bool WrongHandle(int16_t handle) { return open_link == -1 || handle != open_link; }

void SetPortBase(uint16_t base) {
  port_base = base;
  input_data = base + platform::kInputData;
  output_data = base + platform::kOutputData;
  input_status = base + platform::kInputStatus;
  output_status = base + platform::kOutputStatus;
  reset_error = base + platform::kResetError;
}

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
  for (const LineWrite& write : sequence) {
    platform::PortOut(static_cast<uint16_t>(port_base + write.offset), write.value);
    SettleDelay();
  }
  return LinkResult::kSuccess;
}

// One period of the time-out rule: it ends only when no byte moved during it. The
// deadline is compared modulo 65536, so a tick that passes unseen (a busy stretch,
// the midnight reset) still ends the period.
struct Period {
  uint16_t length;
  uint16_t deadline;
  uint16_t remembered;

  Period(uint16_t timeout, uint16_t count)
      : length(static_cast<uint16_t>(static_cast<uint32_t>(timeout) * 182 / 100)), remembered(count) {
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

// The two directions of the byte loop: a run through the adapter's windows, then the
// registers one byte at a time. Once the cable is gone, the bytes received before it
// went are still read, while nothing written can go any more.
struct Receiving {
  uint8_t* buffer;
  uint16_t Run(uint16_t count) {
    uint16_t run = platform::PortInRun(input_status, input_data, buffer, count);
    buffer += run;
    return run;
  }
  static bool Ready() { return platform::PortIn(input_status) & 1; }
  static bool Lost() { return platform::PortLost(); }
  void MoveOne() { *buffer++ = platform::PortIn(input_data); }
};

struct Sending {
  const uint8_t* buffer;
  uint16_t Run(uint16_t count) {
    uint16_t run = platform::PortOutRun(output_status, output_data, buffer, count);
    buffer += run;
    return run;
  }
  static bool Ready() { return platform::PortIn(output_status) & 1; }
  static bool Lost() { return platform::PortOutputLost(); }
  void MoveOne() { platform::PortOut(output_data, *buffer++); }
};

template <typename Direction>
int16_t MoveBytes(Direction direction, uint16_t count, uint16_t timeout, uint16_t* moved = nullptr) {
  Period period(timeout, count);
  uint16_t left = count;
  while (left > 0) {
    // Bytes an adapter holds in memory move as a run, each as a ready status and a
    // data register access would move it; the registers take the rest.
    left = static_cast<uint16_t>(left - direction.Run(left));
    if (left == 0) break;
    if (direction.Ready()) {
      direction.MoveOne();
      --left;
      continue;
    }
    if (direction.Lost()) {
      const char* mismatch = platform::PortMismatch(false);
      unavailable_reason = mismatch ? mismatch : "";
      if (moved) *moved = static_cast<uint16_t>(count - left);
      return -1;
    }
    // A termination signal ends the run from any wait of a transfer, slow or stalled,
    // before a time-out is judged; the pause below never outlasts a tick.
    platform::DeliverTermination();
    if (period.Expired(left)) break;
    platform::PortIdle();
  }
  if (moved) *moved = static_cast<uint16_t>(count - left);
  return static_cast<int16_t>(count - left);
}

}  // namespace

LinkResult OpenLink(const char* name) {
  if (open_link != -1) return LinkResult::kNoResponse;
  // The whole name is checked before any port is touched: a wrong port is never written.
  platform::LinkName link;
  if (!platform::ParseLinkName(name, kDefaultPortBase, link, unavailable_reason)) return LinkResult::kNotAvailable;
  // A virtual adapter sits at the default base.
  const uint16_t base = link.kind == platform::LinkKind::kCard ? link.base : kDefaultPortBase;
  adapter_reason.clear();
  // Having the adapter may mean waiting for the corvanode side (listen, wait=). The
  // link counts as open meanwhile, so that a break or a termination signal in the
  // wait ends the run through CloseLink as it does in an idle wait.
  open_link = kTheHandle;
  LinkHandle = kTheHandle;
  std::unique_ptr<platform::Adapter> adapter = platform::OpenAdapter(link, adapter_reason);
  if (!adapter) {
    // A newcomer's first run names no link at all and meets the default card.
    if (name == nullptr || name[0] == '\0') adapter_reason += std::string("; ") + kNoLinkNamed;
    open_link = -1;
    LinkHandle = -1;
    return LinkResult::kNoHardware;
  }
  platform::MapAdapter(base, std::move(adapter));
  SetPortBase(base);
  return LinkResult::kSuccess;
}

LinkResult CloseLink(int16_t handle) {
  if (WrongHandle(handle)) return LinkResult::kNotAvailable;
  platform::UnmapAdapter();
  open_link = -1;
  LinkHandle = -1;
  return LinkResult::kSuccess;
}

LinkResult ResetLink(int16_t handle) { return WriteSequence(handle, kResetSequence); }

LinkResult AnalyseLink(int16_t handle) { return WriteSequence(handle, kAnalyseSequence); }

int16_t TestError(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  return (platform::PortIn(reset_error) & 1) == 0 ? 1 : 0;
}

int16_t ReadLink(int16_t, uint8_t* buffer, uint16_t count, uint16_t timeout) {
  return MoveBytes(Receiving{buffer}, count, timeout);
}

int16_t WriteLink(int16_t, const uint8_t* buffer, uint16_t count, uint16_t timeout) {
  return MoveBytes(Sending{buffer}, count, timeout);
}

int16_t WriteLinkCounted(int16_t, const uint8_t* buffer, uint16_t count, uint16_t timeout, uint16_t& accepted) {
  return MoveBytes(Sending{buffer}, count, timeout, &accepted);
}

const char* LinkMismatch(bool timed_out) {
  const char* mismatch = platform::PortMismatch(timed_out);
  return mismatch ? mismatch : "";
}

const char* LinkMessage(LinkResult result) {
  static std::string with_detail;
  const LinkMessageRow* found = &kLinkMessages[0];
  for (const LinkMessageRow& row : kLinkMessages)
    if (row.result == result) found = &row;
  const LinkMessageRow& message = *found;
  if (!message.detail || message.detail->empty()) return message.text;
  with_detail = std::string(message.text) + " (" + *message.detail + ")";
  return with_detail.c_str();
}
