#include "link/link.h"

#include <string>

#include "platform/link_name.h"
#include "platform/ports.h"
#include "platform/ticks.h"

int16_t LinkHandle = -1;

const char* const kLinkMessages[9] = {
    "Strange result from link module", "Corvanode no longer available", "No response from corvanode",
    "Comms software failure",          "Empty data packet received",    "Link synchronisation lost",
    "Link hardware already in use",    "No link interface hardware",    "Bad link specification",
};

const char* const kBoardTypeNames[12] = {
    "???", "KP-1/KP-9", "KP-2", "KP-3", "KP-4", "KP-5", "RQV-7", "ZT9", "HX_CARD", "KP-6", "KP-7", "NET-Link",
};

namespace {

constexpr int16_t kTheHandle = 1;
int16_t open_link = -1;

// Register ports, computed once by OpenLink.
uint16_t input_data, output_data, input_status, output_status, reset_error, analyse_port;

// Why the last OpenLink could not have its adapter, or could not parse its name.
std::string adapter_reason;
std::string name_reason;

bool WrongHandle(int16_t handle) { return open_link == -1 || handle != open_link; }

void SetPortBase(uint16_t base) {
  input_data = base + platform::kInputData;
  output_data = base + platform::kOutputData;
  input_status = base + platform::kInputStatus;
  output_status = base + platform::kOutputStatus;
  reset_error = base + platform::kResetError;
  analyse_port = base + platform::kAnalyse;
}

// The reset and analyse lines need time to settle after each write; the delay is a
// count of empty passes, not a time.
void SettleDelay() {
  for (int16_t i = 0; i < 10000; ++i) {
    asm volatile("" ::: "memory");  // keeps the empty pass from being optimised away
  }
}

void WriteSettled(uint16_t port, uint8_t value) {
  platform::PortOut(port, value);
  SettleDelay();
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

}  // namespace

LinkResult OpenLink(const char* name) {
  if (open_link != -1) return -2;
  // The whole name is checked before any port is touched: a wrong port is never written.
  platform::LinkName link;
  if (!platform::ParseLinkName(name, kDefaultPortBase, link, name_reason)) return -1;
  // A virtual adapter sits at the default base.
  const uint16_t base = link.kind == platform::LinkKind::kCard ? link.base : kDefaultPortBase;
  adapter_reason.clear();
  // Having the adapter may mean waiting for the corvanode side (listen, wait=). The
  // link counts as open meanwhile, so that a break or a termination signal in the
  // wait ends the run through CloseLink as it does in an idle wait.
  open_link = kTheHandle;
  const int16_t handle_before = LinkHandle;
  LinkHandle = kTheHandle;
  std::unique_ptr<platform::Adapter> adapter = platform::OpenAdapter(name, base, adapter_reason);
  LinkHandle = handle_before;
  if (!adapter) {
    open_link = -1;
    return -7;
  }
  platform::MapAdapter(base, std::move(adapter));
  SetPortBase(base);
  return kTheHandle;
}

LinkResult CloseLink(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  platform::UnmapAdapter();
  open_link = -1;
  return 1;
}

LinkResult ResetLink(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  WriteSettled(analyse_port, 0);
  WriteSettled(reset_error, 0);
  WriteSettled(reset_error, 1);
  WriteSettled(reset_error, 0);
  return 1;
}

LinkResult AnalyseLink(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  WriteSettled(analyse_port, 0);
  WriteSettled(analyse_port, 1);
  WriteSettled(reset_error, 1);
  WriteSettled(reset_error, 0);
  WriteSettled(analyse_port, 0);
  return 1;
}

LinkResult TestError(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  return (platform::PortIn(reset_error) & 1) == 0 ? 1 : 0;
}

LinkResult TestRead(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  return platform::PortIn(input_status) & 1;
}

LinkResult TestWrite(int16_t handle) {
  if (WrongHandle(handle)) return -1;
  return platform::PortIn(output_status) & 1;
}

int16_t ReadLink(int16_t, uint8_t* buffer, uint16_t count, uint16_t timeout) {
  Period period(timeout, count);
  uint16_t left = count;
  while (left > 0) {
    // Bytes an adapter holds in memory move as a run, each as a ready status and a
    // data read would move it; the registers take the rest.
    uint16_t run = platform::PortInRun(input_status, input_data, buffer, left);
    buffer += run;
    left = static_cast<uint16_t>(left - run);
    if (left == 0) break;
    if (platform::PortIn(input_status) & 1) {
      *buffer++ = platform::PortIn(input_data);
      --left;
      continue;
    }
    if (platform::PortLost()) return -1;
    if (period.Expired(left)) break;
    platform::PortIdle();
  }
  return static_cast<int16_t>(count - left);
}

int16_t WriteLink(int16_t, const uint8_t* buffer, uint16_t count, uint16_t timeout) {
  Period period(timeout, count);
  uint16_t left = count;
  while (left > 0) {
    uint16_t run = platform::PortOutRun(output_status, output_data, buffer, left);
    buffer += run;
    left = static_cast<uint16_t>(left - run);
    if (left == 0) break;
    if (platform::PortIn(output_status) & 1) {
      platform::PortOut(output_data, *buffer++);
      --left;
      continue;
    }
    if (platform::PortLost()) return -1;
    if (period.Expired(left)) break;
    platform::PortIdle();
  }
  return static_cast<int16_t>(count - left);
}

const char* LinkMessage(LinkResult result) {
  static std::string with_reason;
  int row = -result;
  if (row < 0 || row > 8) row = 0;
  // -7 says why the adapter could not be had; -1 from OpenLink what is wrong with the name.
  const std::string* reason = row == 7 ? &adapter_reason : row == 1 ? &name_reason : nullptr;
  if (reason && !reason->empty()) {
    with_reason = std::string(kLinkMessages[row]) + " (" + *reason + ")";
    return with_reason.c_str();
  }
  return kLinkMessages[row];
}
