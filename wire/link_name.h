// Link names: which adapter a run drives and how its cable is reached.
//
//   card      [#][0x]HEX            1 to 4 hexadecimal digits; empty = the default base
//   endpoint  unix:PATH | tcp:HOST:PORT | serial:DEVICE | systemd:[NAME], then {,OPTION}
//   OPTION    listen | raw | wait=SECONDS | baud=N | reset=LINE | analyse=LINE | error=LINE
//   command   exec:COMMAND   a program that torvane starts with the link on its standard
//             input and output, always raw; the whole rest is the command, commas too
//
// A name is parsed whole before anything is opened, so a name that is wrong anywhere
// never reaches a port, a socket or a device; what the parser gives is what opens
// the adapter or dials the endpoint. FormatLinkName writes a parsed name back.
#pragma once

#include <sys/ioctl.h>
#include <sys/un.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

enum class LinkKind { kCard, kUnix, kTcp, kSerial, kSystemd, kExec };

// A serial line's modem lines: outputs drive the reset and analyse registers, an
// input shows as the error flag.
enum class ModemLine { kNone, kDtr, kRts, kCts, kDsr, kDcd, kRi };

inline constexpr uint32_t kDefaultBaud = 115200;

struct LinkName {
  LinkKind kind = LinkKind::kCard;
  uint16_t base = 0;     // a card's port base
  std::string endpoint;  // the name without its options, as written: "unix:/x", "tcp:h:7000", "serial:/dev/x"
  std::string path;      // unix: the socket path; serial: the device; systemd: the socket's name, if
                         // any; exec: the command as written
  std::vector<std::string> command;  // exec: the command's words, the program first
  std::string host;      // tcp: the host, without brackets
  uint16_t port = 0;     // tcp: 1 to 65535
  bool listen = false;
  bool raw = false;      // always true for serial: and exec:
  std::optional<int> wait_seconds;
  uint32_t baud = kDefaultBaud;
  ModemLine reset = ModemLine::kNone;
  ModemLine analyse = ModemLine::kNone;
  ModemLine error = ModemLine::kNone;
};

// The rates a Linux serial line can be set to, with the termios speed of each.
struct BaudRate {
  uint32_t baud;
  speed_t speed;
};
inline constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The row for a rate, or nullptr when a serial line cannot run at it.
inline const BaudRate* FindBaudRate(uint32_t baud) {
  for (const BaudRate& rate : kBaudRates) {
    if (rate.baud == baud) return &rate;
  }
  return nullptr;
}

// Each modem line once: its name in link names, the TIOCM_ bit that carries it, and
// whether it may drive a register's line (an output) or show the error flag (an input).
struct ModemLineRow {
  ModemLine line;
  std::string_view name;
  int bit;
  bool output;
  bool input;
};
// In the order of ModemLine, so that a line indexes its row.
inline constexpr ModemLineRow kModemLines[] = {
    {ModemLine::kNone, "none", 0, true, true},          {ModemLine::kDtr, "dtr", TIOCM_DTR, true, false},
    {ModemLine::kRts, "rts", TIOCM_RTS, true, false},   {ModemLine::kCts, "cts", TIOCM_CTS, false, true},
    {ModemLine::kDsr, "dsr", TIOCM_DSR, false, true},   {ModemLine::kDcd, "dcd", TIOCM_CAR, false, true},
    {ModemLine::kRi, "ri", TIOCM_RNG, false, true},
};

static_assert([] {
  for (size_t i = 0; i < std::size(kModemLines); ++i) {
    if (static_cast<size_t>(kModemLines[i].line) != i) return false;
  }
  return true;
}());

inline const ModemLineRow& RowOf(ModemLine line) { return kModemLines[static_cast<size_t>(line)]; }

namespace link_name_detail {

inline std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The names a service manager gives the sockets it passes: printable ASCII without
// the colon that separates them, at most 255 characters.
inline bool IsSocketName(std::string_view name) {
  return name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F && c != ':'; });
}

// Digits only, at most max_digits of them; nothing else.
inline std::optional<uint32_t> Decimal(std::string_view text, size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// [#][0x]HEX with 1 to 4 digits and nothing after them.
inline std::optional<uint16_t> CardBase(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), IsHex)) return std::nullopt;
  uint16_t value = 0;
  for (char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

// A line of the wanted direction by its name.
inline std::optional<ModemLine> Line(std::string_view text, bool ModemLineRow::*direction) {
  for (const ModemLineRow& row : kModemLines) {
    if (row.name == text && row.*direction) return row.line;
  }
  return std::nullopt;
}

// A command line split into words as a shell splits a simple command, and no more:
// blanks part words, '...' keeps everything up to the next ' as it is, "..." keeps
// all but \" and \\, and a backslash elsewhere keeps the byte after it. Nothing is
// expanded or redirected, so the words are exactly what the program is started with.
// False at a quote that is not closed or a backslash at the end.
inline bool SplitCommandWords(std::string_view text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool in_word = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++at == text.size()) return false;
      word += text[at];
    } else if (c == '\'') {
      const size_t close = text.find('\'', at + 1);
      if (close == std::string_view::npos) return false;
      word += text.substr(at + 1, close - at - 1);
      at = close;
    } else if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) ++at;
        word += text[at];
      }
      if (at == text.size()) return false;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return true;
}

class Parser {
 public:
  Parser(std::string_view name, LinkName& link, std::string& reason) : name_(name), link_(link), reason_(reason) {}

  bool Endpoint(std::string_view body) {
    switch (link_.kind) {
      case LinkKind::kUnix:
        if (body.empty()) return Fail("bad link name " + Quoted(name_) + ": expected unix:PATH");
        if (body.size() >= sizeof(sockaddr_un::sun_path)) {
          return Fail("socket path in link name " + Quoted(name_) + " is longer than " +
                      std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        link_.path = body;
        return true;
      case LinkKind::kTcp:
        return HostAndPort(body);
      case LinkKind::kSerial:
        if (body.empty()) return Fail("bad link name " + Quoted(name_) + ": expected serial:DEVICE");
        link_.path = body;
        link_.raw = true;
        return true;
      case LinkKind::kSystemd:
        // No name: the one socket passed.
        if (!IsSocketName(body)) return Fail("bad link name " + Quoted(name_) + ": expected systemd: or systemd:NAME");
        link_.path = body;
        return true;
      case LinkKind::kExec:
        if (!SplitCommandWords(body, link_.command)) {
          return Fail("command in link name " + Quoted(name_) + " has a quote that is not closed or ends in \\");
        }
        if (link_.command.empty()) return Fail("bad link name " + Quoted(name_) + ": expected exec:COMMAND");
        link_.path = body;
        link_.raw = true;
        return true;
      case LinkKind::kCard:
        break;
    }
    return false;
  }

  bool Option(std::string_view option) {
    const size_t equals = option.find('=');
    const std::string_view key = option.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : option.substr(equals + 1);
    const bool has_value = equals != std::string_view::npos;
    struct Known {
      std::string_view key;
      bool takes_value;
      bool socket;   // fits unix: and tcp:
      bool serial;   // fits serial:
      bool systemd;  // fits systemd:
    };
    static constexpr Known kKnown[] = {
        {"listen", false, true, false, false}, {"raw", false, true, true, true},      {"wait", true, true, false, false},
        {"baud", true, false, true, false},    {"reset", true, false, true, false},   {"analyse", true, false, true, false},
        {"error", true, false, true, false},
    };
    const Known* known = nullptr;
    for (const Known& entry : kKnown) {
      if (entry.key == key && entry.takes_value == has_value) known = &entry;
    }
    if (!known) return Fail("unknown option " + Quoted(option) + " in link name " + Quoted(name_));
    const bool fits = link_.kind == LinkKind::kSerial    ? known->serial
                      : link_.kind == LinkKind::kSystemd ? known->systemd
                                                         : known->socket;
    if (!fits) {
      const std::string_view kind = name_.substr(0, name_.find(':') + 1);
      return Fail("option " + Quoted(key) + " does not fit a " + std::string(kind) + " link in " + Quoted(name_));
    }
    const size_t index = static_cast<size_t>(known - kKnown);
    if (seen_ & (1u << index)) return Fail("option " + Quoted(key) + " given twice in link name " + Quoted(name_));
    seen_ |= 1u << index;
    return Value(key, value, option);
  }

 private:
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool BadValue(std::string_view option, const char* expected) {
    return Fail("bad option " + Quoted(option) + " in link name " + Quoted(name_) + ": expected " + expected);
  }

  // The port follows the last colon, so a bracketed IPv6 host such as "[::1]" works too.
  bool HostAndPort(std::string_view body) {
    const size_t colon = body.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == body.size()) {
      return Fail("bad link name " + Quoted(name_) + ": expected tcp:HOST:PORT");
    }
    std::string_view host = body.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return Fail("link name " + Quoted(name_) + " names no host");
    const std::string_view port = body.substr(colon + 1);
    std::optional<uint32_t> number = Decimal(port, 5);
    if (!number || *number < 1 || *number > 65535) {
      return Fail("port " + Quoted(port) + " in link name " + Quoted(name_) + " is not 1 to 65535");
    }
    link_.host = host;
    link_.port = static_cast<uint16_t>(*number);
    return true;
  }

  bool Value(std::string_view key, std::string_view value, std::string_view option) {
    if (key == "listen") {
      link_.listen = true;
    } else if (key == "raw") {
      link_.raw = true;
    } else if (key == "wait") {
      std::optional<uint32_t> seconds = Decimal(value, 6);
      if (!seconds) return BadValue(option, "whole seconds, 0 to 999999");
      link_.wait_seconds = static_cast<int>(*seconds);
    } else if (key == "baud") {
      std::optional<uint32_t> baud = Decimal(value, 7);
      if (!baud || !FindBaudRate(*baud)) {
        return BadValue(option, "a serial line's rate such as 9600, 115200 or 1000000");
      }
      link_.baud = *baud;
    } else if (key == "error") {
      std::optional<ModemLine> line = Line(value, &ModemLineRow::input);
      if (!line) return BadValue(option, "cts, dsr, dcd, ri or none");
      link_.error = *line;
    } else {
      std::optional<ModemLine> line = Line(value, &ModemLineRow::output);
      if (!line) return BadValue(option, "dtr, rts or none");
      (key == "reset" ? link_.reset : link_.analyse) = *line;
    }
    return true;
  }

  std::string_view name_;
  LinkName& link_;
  std::string& reason_;
  unsigned seen_ = 0;
};

struct Scheme {
  std::string_view prefix;
  LinkKind kind;
};
inline constexpr Scheme kSchemes[] = {
    {"unix:", LinkKind::kUnix}, {"tcp:", LinkKind::kTcp}, {"serial:", LinkKind::kSerial}, {"systemd:", LinkKind::kSystemd}};

}  // namespace link_name_detail

// Parses a link name; an empty or absent name is the card at default_base. False, and
// the reason ("unknown link name \"x\": use ..."), when it fits none of the forms.
inline bool ParseLinkName(const char* text, uint16_t default_base, LinkName& link, std::string& reason) {
  link = LinkName{};
  reason.clear();
  const std::string_view name = text ? text : "";
  if (name.empty()) {
    link.base = default_base;
    return true;
  }
  // A command takes the whole rest of the name: its own options have commas too.
  if (name.starts_with("exec:")) {
    link.kind = LinkKind::kExec;
    link.endpoint = name;
    return link_name_detail::Parser(name, link, reason).Endpoint(name.substr(5));
  }
  for (const link_name_detail::Scheme& scheme : link_name_detail::kSchemes) {
    if (!name.starts_with(scheme.prefix)) continue;
    link.kind = scheme.kind;
    const size_t comma = name.find(',');
    link.endpoint = name.substr(0, comma);
    link_name_detail::Parser parser(name, link, reason);
    if (!parser.Endpoint(name.substr(scheme.prefix.size(), link.endpoint.size() - scheme.prefix.size()))) return false;
    std::string_view options = comma == std::string_view::npos ? "" : name.substr(comma + 1);
    while (comma != std::string_view::npos) {
      const size_t next = options.find(',');
      if (!parser.Option(options.substr(0, next))) return false;
      if (next == std::string_view::npos) break;
      options.remove_prefix(next + 1);
    }
    return true;
  }
  if (std::optional<uint16_t> base = link_name_detail::CardBase(name)) {
    link.base = *base;
    return true;
  }
  reason = "unknown link name " + link_name_detail::Quoted(name);
  // A bare path is the commonest slip: the name of a device or a socket without its kind.
  const size_t colon = name.find(':'), slash = name.find('/');
  if (slash < colon || (colon == std::string_view::npos && name.substr(0, name.find(',')).ends_with(".sock"))) {
    const bool device = name.starts_with("/dev/tty") || name.starts_with("/dev/pts/");
    reason += ": did you mean " + std::string(device ? "serial:" : "unix:") + std::string(name) + "?";
  } else {
    reason += ": use unix:PATH, tcp:HOST:PORT, serial:DEVICE, systemd:, exec:COMMAND or a hexadecimal port base";
  }
  return false;
}

// The options that map a modem line, as a link name writes them, between separators:
// "reset=dtr,error=cts"; empty when no line is mapped.
inline std::string ModemLineOptions(const LinkName& link, std::string_view separator) {
  const std::pair<std::string_view, ModemLine> options[] = {
      {"reset=", link.reset}, {"analyse=", link.analyse}, {"error=", link.error}};
  std::string text;
  for (const auto& [option, line] : options) {
    if (line == ModemLine::kNone) continue;
    if (!text.empty()) text += separator;
    text += std::string(option) + std::string(RowOf(line).name);
  }
  return text;
}

// The name that parses back to link, in one form: its endpoint (a host with a colon,
// or in brackets of its own, in brackets), then each option that is not at its
// default. A serial line is raw without saying so.
inline std::string FormatLinkName(const LinkName& link) {
  char hex[8];
  std::string name;
  switch (link.kind) {
    case LinkKind::kCard:
      std::snprintf(hex, sizeof hex, "#%x", link.base);
      return hex;
    case LinkKind::kUnix:
      name = "unix:" + link.path;
      break;
    case LinkKind::kTcp: {
      const bool bracketed = link.host.find(':') != std::string::npos ||
                             (link.host.size() >= 2 && link.host.front() == '[' && link.host.back() == ']');
      name = "tcp:" + (bracketed ? "[" + link.host + "]" : link.host) + ":" + std::to_string(link.port);
      break;
    }
    case LinkKind::kSerial:
      name = "serial:" + link.path;
      break;
    case LinkKind::kSystemd:
      name = "systemd:" + link.path;
      break;
    case LinkKind::kExec:
      return "exec:" + link.path;
  }
  const bool serial = link.kind == LinkKind::kSerial;
  if (link.listen) name += ",listen";
  if (link.raw && !serial) name += ",raw";
  if (link.wait_seconds) name += ",wait=" + std::to_string(*link.wait_seconds);
  if (link.baud != kDefaultBaud) name += ",baud=" + std::to_string(link.baud);
  const std::string lines = ModemLineOptions(link, ",");
  if (!lines.empty()) name += "," + lines;
  return name;
}

namespace link_name_detail {

inline LinkName Built(LinkKind kind, std::string path, std::string host = "", uint16_t port = 0) {
  LinkName link;
  link.kind = kind;
  link.path = std::move(path);
  link.host = std::move(host);
  link.port = port;
  link.raw = kind == LinkKind::kSerial;
  link.endpoint = FormatLinkName(link);
  return link;
}

}  // namespace link_name_detail

// Link names that a program builds for an endpoint of its own, as the parser gives
// them for their text: "unix:PATH", "tcp:HOST:PORT", "serial:DEVICE".
inline LinkName UnixLinkName(std::string path) { return link_name_detail::Built(LinkKind::kUnix, std::move(path)); }
inline LinkName TcpLinkName(std::string host, uint16_t port) {
  return link_name_detail::Built(LinkKind::kTcp, "", std::move(host), port);
}
inline LinkName SerialLinkName(std::string device) { return link_name_detail::Built(LinkKind::kSerial, std::move(device)); }

}  // namespace wire
