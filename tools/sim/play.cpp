// Taking torvane's boot before the script runs.
#include "tools/sim/play.h"

#include <iostream>
#include <optional>

#include "wire/boot_check.h"

namespace sim {

namespace {

// "1 reset", "2 peeks"
std::string Count(size_t n, const std::string& thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

// A wait that may be long says what it waits for once it has lasted this long.
constexpr corvanode::Milliseconds kPatience(1000);

// Takes the boot a second of silence at a time: says once what it waits for, and ends
// at once when torvane reset the processor on its lines and then sent nothing, as
// after an empty boot file or /ss without /sb, for no boot is coming then. nullopt
// when torvane closed the link, said nothing for the whole time-out, or reset and
// went silent (reset_without_boot is then set).
std::optional<corvanode::Bytes> AwaitBootSaying(corvanode::RootProcessor& root, const corvanode::Cable& cable,
                                                int timeout, bool& reset_without_boot) {
  auto seen = [&] { return cable.lines().size() + cable.data_messages(); };
  bool said = false;
  for (int silent = 0;;) {
    const size_t seen_before = seen();
    std::optional<corvanode::Bytes> code = root.AwaitBoot(kPatience);
    if (code || cable.closed() || !cable.protocol_error().empty()) return code;
    silent = seen() == seen_before ? silent + 1 : 1;
    if (root.resets() > 0 && !cable.raw()) {
      reset_without_boot = true;
      return std::nullopt;
    }
    if (silent >= timeout) return std::nullopt;
    if (!said) {
      std::cerr << "corvanode-sim: waiting up to " << timeout << " s for torvane to "
                << (root.resets() == 0 ? "reset the processor" : "boot the processor")
                << " (torvane /sb BOOTFILE, or the simulator with --no-boot for a torvane that only serves)"
                << std::endl;
      said = true;
    }
  }
}

}  // namespace

bool WantsBoot(const std::vector<Statement>& script) {
  const Statement* boot = FindStatement(script, Statement::Kind::kBoot);
  return boot == nullptr || boot->number != kNoBoot;
}

Booted TakeBoot(const std::vector<Statement>& script, corvanode::Cable& cable, corvanode::Memory& memory,
                int timeout_seconds, const std::string& where) {
  corvanode::RootProcessor root(cable, memory);
  // The boot a recording states: taken whole, after the peeks it states, in place of
  // the boot protocol.
  const Statement* stated_boot = FindStatement(script, Statement::Kind::kBoot);
  const Statement* peeked = FindStatement(script, Statement::Kind::kPeeked);
  if (stated_boot != nullptr)
    root.TakeBootOf(static_cast<size_t>(stated_boot->number), peeked ? static_cast<size_t>(peeked->number) : 0);
  bool reset_without_boot = false;
  std::optional<corvanode::Bytes> code = AwaitBootSaying(root, cable, timeout_seconds, reset_without_boot);
  if (reset_without_boot) {
    return {false, std::string("torvane reset the processor") + (root.analysed() ? " (an analyse)" : "") +
                       " and then sent no boot: an empty boot file, or /ss without /sb; give torvane /sb with a boot"
                       " file that holds code, or start the simulator with --no-boot"};
  }
  const std::string seen =
      Count(root.resets(), "reset") + ", " + Count(root.peeks(), "peek") + " and " + Count(root.pokes(), "poke");
  if (!code && !cable.protocol_error().empty() && root.resets() == 0) {
    return {false, "torvane sent plain link bytes (" + cable.protocol_error() +
                       "): start the simulator with --raw, or remove ,raw from torvane's link name"};
  }
  if (!code && cable.closed()) return {false, "torvane closed the link without booting the processor (it saw " + seen + ")"};
  if (!code) {
    return {false, "torvane sent nothing for " + std::to_string(timeout_seconds) +
                       " s and has not booted the processor (it saw " + seen + "); giving up"};
  }
  if (stated_boot != nullptr && wire::BootCheck(code->data(), code->size()) != stated_boot->check) {
    return {false, where + std::to_string(stated_boot->line) + ": the boot's " + std::to_string(code->size()) +
                       " bytes are not the ones the script states"};
  }
  return {true, "booted with " + std::to_string(code->size()) + " bytes of boot code after " + seen +
                    (root.analysed() ? " (the last reset an analyse)" : "")};
}

}  // namespace sim
