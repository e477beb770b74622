#include "driver/options.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "report/report.h"

namespace {

constexpr char kSwitch = '/';

// The scan over the whole command line and the doctored line being built.
struct Scan {
  const char* at;
  char* out;
  const CommandLines* lines = nullptr;  // the lines the scan reads, for their quotes
};

void SkipBlanks(Scan& scan) {
  while (*scan.at == ' ') ++scan.at;
}

// The count is read as atol reads it; a count whose Kbytes do not fit a 32-bit signed
// size is refused like any other count that gives no positive size.
void TakePeekSize(Scan& scan, OptionState& options) {
  SkipBlanks(scan);
  const char* p = scan.at;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t count = 0;
  bool overflow = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    count = count * 10 + (*p - '0');
    if (count > INT32_MAX / 1024) {
      overflow = true;
      count = INT32_MAX / 1024 + 1;  // keeps the sum from growing while the digits run on
    }
  }
  int64_t size = (negative ? -count : count) * 1024;
  if (overflow || size <= 0) FatalError(kExitFailure, "expected a positive number after %cSP option\n", kSwitch);
  options.peek_size = static_cast<int32_t>(size);
  // Whatever follows the count, up to the next option, is dropped.
  while (*scan.at != '\0' && *scan.at != kSwitch) ++scan.at;
}

using Counter = uint16_t OptionState::*;

// One option: the counters it adds one to, and what follows its letter with the
// buffer and messages a name needs.
struct Option {
  char letter;
  std::array<Counter, 4> counters;  // unused places are null
  enum class Follows { kNothing, kName, kPeekSize } follows;
  char* (*name)(OptionState&) = nullptr;  // the buffer the name goes into
  int name_max = 0;
  const char* too_long = nullptr;
  const char* missing = nullptr;
};

constexpr const char kLinkNameTooLong[] = "link name is too long, maximum size is %d characters (CORVANODE takes up to 255)";

using F = Option::Follows;
constexpr char* BootFileName(OptionState& options) { return options.boot_file_name; }
constexpr char* LinkName(OptionState& options) { return options.link_name; }
constexpr Option kOptions[] = {
    {'A', {&OptionState::analyse}, F::kNothing},
    {'E', {&OptionState::error}, F::kNothing},
    {'I', {&OptionState::verbose}, F::kNothing},
    {'R', {&OptionState::reset}, F::kNothing},
    {'S', {&OptionState::serve}, F::kNothing},
    {'Z', {&OptionState::coco}, F::kNothing},
    {'B', {&OptionState::reset, &OptionState::load, &OptionState::serve, &OptionState::verbose}, F::kName,
     BootFileName, kBootFileNameMax, "boot filename is too long, maximum size is %d characters",
     "expected a filename after %csb option"},
    {'C', {&OptionState::load}, F::kName, BootFileName, kBootFileNameMax,
     "copy filename is too long, maximum size is %d characters", "expected a filename after %csc option"},
    {'L', {&OptionState::link}, F::kName, LinkName, kLinkNameMax, kLinkNameTooLong,
     "expected a name after %csl option"},
    {'P', {}, F::kPeekSize},
};

// Whether an option begins here: the switch, 's', one of the option letters and then a
// blank, the switch or the end of the line. Only there does a '/' end a name, so that
// host paths such as build/prog.bin or /srv/boot.bin stay whole.
bool OptionBeginsAt(const char* at) {
  if (at[0] != kSwitch || (at[1] != 's' && at[1] != 'S') || at[2] == '\0') return false;
  if (at[3] != '\0' && at[3] != ' ' && at[3] != kSwitch) return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(at[2])));
  for (const Option& option : kOptions)
    if (option.letter == letter) return true;
  return false;
}

// The closing quote of the quoted argument that begins at, or nullptr.
const char* ClosingQuote(const CommandLines& lines, const char* at) {
  const char* const whole = lines.WholeCommandLine;
  const long offset = at - whole;
  if (*at != '"' || offset < 0 || offset >= kCommandLineSize) return nullptr;
  const int16_t closing = lines.ClosingQuoteAt[offset];
  return closing > offset && whole[closing] == '"' ? whole + closing : nullptr;
}

// A link name that is one quoted argument is taken whole, blanks and all: a command
// (exec:) is a line of its own. Only a command may be longer than /sl's names.
bool TakeQuotedLinkName(Scan& scan, char* name) {
  const char* closing = scan.lines ? ClosingQuote(*scan.lines, scan.at) : nullptr;
  if (closing == nullptr) return false;
  const char* text = scan.at + 1;
  const long length = closing - text;
  const int max = std::strncmp(text, "exec:", 5) == 0 ? kLinkNameEnvironmentMax : kLinkNameMax;
  if (length > max) {
    FatalError(kExitFailure, max == kLinkNameMax ? kLinkNameTooLong : "command link name is too long, maximum size is %d characters", max);
  }
  std::memcpy(name, text, static_cast<size_t>(length));
  name[length] = '\0';
  scan.at = closing + 1;
  return true;
}

// Takes a name up to the next blank, the next option or the end of the line.
void TakeName(Scan& scan, char* name, bool link_name, int max, const char* too_long, const char* missing) {
  SkipBlanks(scan);
  if (link_name && TakeQuotedLinkName(scan, name)) return;
  int length = 0;
  while (*scan.at != '\0' && *scan.at != ' ' && !OptionBeginsAt(scan.at)) {
    if (length == max) FatalError(kExitFailure, too_long, max);
    name[length++] = *scan.at++;
  }
  name[length] = '\0';
  if (length == 0) FatalError(kExitFailure, missing, kSwitch);
}

// Carries out the option whose letter is at scan.at; false for a letter that names
// no option.
bool CarryOut(Scan& scan, OptionState& options) {
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*scan.at)));
  for (const Option& option : kOptions) {
    if (option.letter != letter) continue;
    ++scan.at;
    for (Counter counter : option.counters)
      if (counter) ++(options.*counter);
    if (option.follows == F::kName)
      TakeName(scan, option.name(options), option.name == LinkName, option.name_max, option.too_long,
               option.missing);
    if (option.follows == F::kPeekSize) TakePeekSize(scan, options);
    return true;
  }
  return false;
}

// Copies the line from where the copy stands up to skip_from, and goes on after
// skip_to and the blank after it.
void CopyAllBut(Scan& copy, const char* skip_from, const char* skip_to) {
  while (copy.at < skip_from) *copy.out++ = *copy.at++;
  copy.at = skip_to;
  if (*copy.at == ' ') ++copy.at;
}

}  // namespace

void ParseOptions(CommandLines& lines, OptionState& options) {
  options = OptionState{};
  options.peek_size = kDefaultPeekSize;
  bool remove_blank = true;

  Scan scan{lines.WholeCommandLine, lines.DoctoredCommandLine, &lines};
  while (*scan.at != '\0' && *scan.at != ' ') ++scan.at;  // argument 0 is never an option
  if (*scan.at == ' ') ++scan.at;
  Scan replay{scan.at, options.replay_arguments};

  while (*scan.at != '\0') {
    bool is_switch = scan.at[0] == kSwitch && (scan.at[1] == 's' || scan.at[1] == 'S');
    if (!is_switch) {
      *scan.out++ = *scan.at++;
      continue;
    }
    const char* option = scan.at;
    scan.at += 2;
    if (CarryOut(scan, options)) {
      if (std::toupper(static_cast<unsigned char>(option[2])) == 'L') CopyAllBut(replay, option, scan.at);
      if (remove_blank && *scan.at == ' ') ++scan.at;
    } else {
      // Not an option: it reaches the network program as typed, and from here on the
      // blanks around later options stay too.
      *scan.out++ = option[0];
      *scan.out++ = option[1];
      remove_blank = false;
    }
  }
  *scan.out = '\0';
  CopyAllBut(replay, scan.at, scan.at);
  while (replay.out > options.replay_arguments && replay.out[-1] == ' ') --replay.out;
  *replay.out = '\0';
}

void PrintVersion() {
  std::printf("\n%s : ORVEL host file server\n", kProgramName);
  std::printf("%s&%s version %s.\n", "IBM-PC/MS-DOS", kBoardTypeName, "1.42h of 9th November 1990");
}

void PrintProgramVersion() {
  std::printf("%s %s\n", kProgramName, TORVANE_VERSION);
  PrintVersion();
}

void PrintUsage() {
  PrintVersion();
  std::printf("%s\n", "Serves the files, console and clock of this host to a corvanode network.\n");
  std::printf("Usage:  %s {%coption}\n\n", kProgramName, kSwitch);
  std::printf("Options: \n");
  std::printf("        SB filename   boot the named file (same as %cSR%cSS%cSI%cSC filename)\n", kSwitch, kSwitch,
              kSwitch, kSwitch);
  std::printf("        SI            verbose mode\n");
  std::printf("        SE            test the error flag\n");
  std::printf("        SL linkname   use the named link\n");
  std::printf("        SR            reset the root corvanode\n");
  std::printf("        SA            analyse and peek the root corvanode\n");
  std::printf("        SC filename   copy the named file to the link\n");
  std::printf("        SP n          set peek size to n Kbytes.\n");
  std::printf("        SS            serve the link\n\n");
}

namespace {

// One line each, so that a new environment variable is one more row.
constexpr const char* kEnvironmentHelp[] = {
    "  CORVANODE=NAME       the link name when /sl gives none (up to 255 characters)",
    "  TORVANE_ROOT=DIR     resolve every name the network program gives inside DIR",
    "  TORVANE_SYSTEM=allow host commands under TORVANE_ROOT (deny: refused always)",
    "  TORVANE_LOG=FILE     log each request and event to FILE (- standard error)",
    "  TORVANE_LOG_TRACE=W,W the log's requests: files streams host dos events all,",
    "                       a request's name (SP.READ or read); !W,W all but those",
    "  TORVANE_LOG_DATA=N   bytes of data the log shows (0 to 1022, default 32)",
    "  TORVANE_LOG_TIME=T   each line's time: run (seconds since start), clock, epoch",
    "  TORVANE_SUMMARY=1    the requests' summary alone, on standard error (0: none)",
    "  TORVANE_RECORD=FILE  record the run as a corvanode-sim script to replay",
    "  TORVANE_GETENV=FILE  SP.GETENV's answers from FILE, as a replay gives them",
    "  SHELL, COMSPEC       the command interpreter of the break prompt's (s)hell",
    "  LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES",
    "                       set by systemd: the sockets a systemd: link name takes",
    "  NOTIFY_SOCKET        set by systemd: where READY=1 and STATUS= lines go",
    "  JOURNAL_STREAM       set by systemd: own lines on stderr marked <3> <4> <6>",
};

}  // namespace

void PrintHelp() {
  PrintUsage();
  std::fputs(
      "The options, with their slash, in either case, anywhere on the line:\n"
      "  /sb FILE   reset, copy FILE down the link, serve, verbose\n"
      "  /sr  reset   /sa  analyse and peek   /sc FILE  copy FILE   /ss  serve\n"
      "  /sl NAME   the link name (up to 64 characters)   /sp N  peek N Kbytes\n"
      "  /se  test the error flag   /si  verbose   /sz  trace every request\n"
      "What is not an option reaches the network program as its command line.\n"
      "\n"
      "Link names (/sl, else CORVANODE):\n"
      "  150, #2a0, 0x2a0                 a link adapter card at that port base\n"
      "  unix:/tmp/link.sock              connect to a corvanode side listening there\n"
      "  tcp:127.0.0.1:7000               the same over TCP\n"
      "  unix:/tmp/link.sock,wait=10      retry for up to 10 s until it listens\n"
      "  unix:/tmp/link.sock,listen       listen, and take the one side that connects\n"
      "  tcp:127.0.0.1:7000,listen,raw    plain link bytes, no cable messages\n"
      "  serial:/dev/ttyUSB0,baud=1000000 a serial line (raw); reset=, analyse=, error=\n"
      "  systemd:  systemd:NAME,raw       the socket systemd passed (socket activation)\n"
      "  'exec:qemu-system-arm ... -serial stdio'  start the far side on its stdio\n"
      "\n"
      "Environment:\n",
      stdout);
  for (const char* line : kEnvironmentHelp) std::printf("%s\n", line);
  std::fputs(
      "\n"
      "Exit status: what the network program asked for; 0 for --help and --version;\n"
      "2 break exit, SIGTERM or SIGHUP; 3 error flag raised under /se;\n"
      "4 any other failure, and every run that did not serve.\n"
      "\n"
      "See torvane(1), and corvanode-sim(1) for a simulated corvanode.\n",
      stdout);
}
