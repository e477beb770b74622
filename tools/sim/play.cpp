// Taking torvane's boot before the script runs.
#include "tools/sim/play.h"

#include "wire/boot_check.h"

namespace sim {

namespace {

// "1 reset", "2 peeks"
std::string Count(size_t n, const std::string& thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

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
  std::optional<corvanode::Bytes> code = root.AwaitBoot(corvanode::Milliseconds(timeout_seconds * 1000));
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
