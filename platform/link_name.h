// Link names: which adapter a run drives and how its cable is reached.
//
//   card      [#][0x]HEX            1 to 4 hexadecimal digits; empty = the default base
//   endpoint  unix:PATH | tcp:HOST:PORT | serial:DEVICE, then {,OPTION}
//   OPTION    listen | raw | wait=SECONDS | baud=N | reset=LINE | analyse=LINE | error=LINE
//
// A name is parsed whole before anything is opened, so a name that is wrong anywhere
// never reaches a port, a socket or a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class LinkKind { kCard, kUnix, kTcp, kSerial };

// A serial line's modem lines: outputs drive the reset and analyse registers, an
// input shows as the error flag.
enum class ModemLine { kNone, kDtr, kRts, kCts, kDsr, kDcd, kRi };

inline constexpr uint32_t kDefaultBaud = 115200;

struct LinkName {
  LinkKind kind = LinkKind::kCard;
  uint16_t base = 0;     // a card's port base
  std::string endpoint;  // the name without its options: "unix:/x", "tcp:h:7000", "serial:/dev/x"
  std::string path;      // unix: the socket path; serial: the device
  std::string host;      // tcp: the host, without brackets
  uint16_t port = 0;     // tcp: 1 to 65535
  bool listen = false;
  bool raw = false;      // always true for serial:
  std::optional<int> wait_seconds;
  uint32_t baud = kDefaultBaud;
  ModemLine reset = ModemLine::kNone;
  ModemLine analyse = ModemLine::kNone;
  ModemLine error = ModemLine::kNone;
};

// Parses a link name; an empty or absent name is the card at default_base. False, and
// the reason ("unknown link name \"x\": use ..."), when it fits none of the forms.
bool ParseLinkName(const char* name, uint16_t default_base, LinkName& link, std::string& reason);

// The name that parses back to link: a card as #HEX, an endpoint from its fields with
// the options that differ from the defaults ("raw" is left out of serial:, which is
// always raw). A host is bracketed when it holds a ':' or is itself bracketed.
std::string FormatLinkName(const LinkName& link);

}  // namespace platform
