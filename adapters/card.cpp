// The real link adapter card, driven by Linux port I/O. Only the card's own register
// block is opened to the process, and only its registers are ever addressed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapters/open.h"
#include "os/waits.h"
#include "wire/fd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TORVANE_PORT_IO 1
#endif

namespace platform {

namespace {

bool IsRegister(uint16_t offset) {
  return offset <= kOutputStatus || offset == kResetError || offset == kAnalyse;
}

#ifdef TORVANE_PORT_IO

class CardAdapter final : public Adapter {
 public:
  explicit CardAdapter(uint16_t base) : base_(base) {}
  ~CardAdapter() override {
    wire::ErrnoKeeper keep;
    ::ioperm(base_, kRegisterSpan, 0);
  }

  uint8_t Read(uint16_t offset) override {
    return IsRegister(offset) ? inb(static_cast<uint16_t>(base_ + offset)) : 0xFF;
  }
  void Write(uint16_t offset, uint8_t value) override {
    if (IsRegister(offset)) outb(value, static_cast<uint16_t>(base_ + offset));
  }

  // A card cannot wake anyone: pause well under a tick and let the caller poll again.
  void Wait(int max_ms) override {
    wire::ErrnoKeeper keep;
    WaitUntil(MonotonicNow() + std::min(int64_t{200000}, int64_t{std::max(max_ms, 0)} * 1000000));
  }

 private:
  uint16_t base_;
};

#endif

}  // namespace

std::unique_ptr<Adapter> OpenCardAdapter(uint16_t base, std::string& reason) {
  wire::ErrnoKeeper keep;
  char where[8];
  std::snprintf(where, sizeof where, "0x%x", base);
#ifdef TORVANE_PORT_IO
  // The block must lie inside the port space; ioperm would refuse it anyway, but the
  // reason is clearer this way.
  if (base + kRegisterSpan > 0x10000) {
    reason = std::string("ioperm ") + where + ": register block passes the end of the port space";
    return nullptr;
  }
  if (::ioperm(base, kRegisterSpan, 1) != 0) {
    reason = std::string("ioperm ") + where + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<CardAdapter>(base);
#else
  reason = std::string("no port I/O on this machine for a card at ") + where;
  return nullptr;
#endif
}

}  // namespace platform
