// The link-name parser on arbitrary text. A name is either refused with a reason, or
// parses to a form that prints back to a name that parses to the same form and prints
// the same again. The parser opens nothing: the lowest free descriptor stays the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wire/link_name.h"

namespace {

constexpr uint16_t kDefaultBase = 0x150;

bool SameForm(const wire::LinkName& a, const wire::LinkName& b) {
  return a.kind == b.kind && a.base == b.base && a.path == b.path && a.host == b.host && a.port == b.port &&
         a.listen == b.listen && a.raw == b.raw && a.wait_seconds == b.wait_seconds && a.baud == b.baud &&
         a.reset == b.reset && a.analyse == b.analyse && a.error == b.error && a.command == b.command;
}

int LowestFreeDescriptor() {
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) std::abort();
  close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name arrives as a C string: a NUL byte ends it, as it would in CORVANODE. It
  // is held in a buffer of exactly its size, so that a read past its end is caught.
  std::unique_ptr<char[]> copy(new char[size + 1]);
  std::memcpy(copy.get(), data, size);
  copy[size] = '\0';
  const char* name = copy.get();
  const int free_before = LowestFreeDescriptor();
  wire::LinkName link;
  std::string reason;
  const bool parsed = wire::ParseLinkName(name, kDefaultBase, link, reason);
  if (LowestFreeDescriptor() != free_before) std::abort();
  if (!parsed) {
    if (reason.empty()) std::abort();
    return 0;
  }
  if (!reason.empty()) std::abort();

  const std::string printed = wire::FormatLinkName(link);
  wire::LinkName again;
  if (!wire::ParseLinkName(printed.c_str(), kDefaultBase, again, reason)) std::abort();
  if (!SameForm(link, again)) std::abort();
  if (wire::FormatLinkName(again) != printed) std::abort();
  return 0;
}
