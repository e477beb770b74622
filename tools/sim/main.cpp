// corvanode-sim: a simulated root corvanode for trying torvane without hardware. It
// listens for torvane's link (or dials a torvane that listens), answers reset, analyse, peek and poke against a memory
// image of its own, takes a boot, and then runs a request script as the booted
// network program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>

#include "corvanode/corvanode.h"
#include "corvanode/root.h"
#include "tools/sim/play.h"
#include "tools/sim/replay.h"
#include "tools/sim/run.h"
#include "tools/sim/script.h"
#include "tools/sim/words.h"
#include "wire/link_name.h"

namespace {

// Turns the command line into Options, reads the script and the memory image, obtains one cable to
// torvane, serves its boot unless told not to, and hands the script to sim::RunScript, whose
// result is the exit status. The cable comes from a pseudo-terminal, an outgoing connection or a
// listener, and the code after that point is the same for all three. Two file-scope variables name
// the files to delete when a signal ends the program; they must be filled before the handlers are
// installed, since a handler can run at once.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultTimeout = 60;  // seconds
constexpr size_t kFileNameMax = 4096;  // with its terminating null, as Linux's PATH_MAX

const char kUsage[] =
    "usage: corvanode-sim [options] SCRIPT\n"
    "       corvanode-sim --replay RECORDING [--torvane PATH] [--keep] [--run-commands]\n"
    "                     [--found-outside]\n"
    "  --unix PATH    listen on a Unix socket at PATH or unix:PATH (default ./corvanode.sock);\n"
    "                 only a socket already there is replaced\n"
    "  --tcp PORT     listen on 127.0.0.1:PORT instead (0 picks a free port)\n"
    "  --connect LINK dial a torvane that listens at LINK: torvane's own link name\n"
    "                 (unix:PATH or tcp:HOST:PORT, its listen, raw and wait= options\n"
    "                 taken), waiting for it to listen as long as wait= or --timeout allows\n"
    "  --stdio        be the far side of torvane's exec: link: the link is the socket on\n"
    "                 standard input and output, raw; what the script prints goes to\n"
    "                 standard error\n"
    "  --raw          the link is a plain byte stream (torvane's raw option): no lines,\n"
    "                 so the connection itself is the reset\n"
    "  --pty FILE     be the far end of a serial line: open a pseudo-terminal pair and\n"
    "                 write torvane's link name for it (serial:/dev/pts/N) to FILE, removed\n"
    "                 at the end; raw, and the first bytes torvane sends are the reset\n"
    "  --memory FILE  the root processor's memory from 0x80000000 up\n"
    "  --no-boot      the processor is running already: the script starts at connection\n"
    "  --echo         show each request and reply (as 'echo on' at the top of the script)\n"
    "  --timeout SEC  give up when torvane has not connected (with --connect: not listened),\n"
    "                 or has sent nothing before its boot, for SEC seconds (default 60)\n"
    "  --check        check the script as a run would, and exit\n"
    "  --replay FILE  replay a recording: start torvane (from PATH) with the recorded\n"
    "                 options, confined to a scratch folder seeded with copies of the files\n"
    "                 the run found, play the recording against it and say whether it held\n"
    "  --torvane PATH the torvane to replay with\n"
    "  --keep         keep the replay's scratch folder and say where it is\n"
    "  --run-commands let the replay run the host commands the recorded run ran\n"
    "  --found-outside\n"
    "                 let the replay copy found files from outside the folder it starts\n"
    "                 in (without it such a recording is refused)\n"
    "  --version      say this program's version and exit\n"
    "exit status: the script's, 0 after --check, --help or --version, 1 when the run fails, 2 for a\n"
    "bad command line, script or file\n";

struct Options {
  std::string unix_path = "corvanode.sock";
  bool unix_given = false;
  std::optional<uint16_t> tcp_port;
  std::optional<wire::LinkName> connect;  // --connect's link name
  std::string pty_file;
  bool stdio = false;
  bool raw = false;
  std::string memory_file;
  bool boot = true;
  bool echo = false;
  bool check = false;
  int timeout = kDefaultTimeout;
  std::string script;
  std::optional<sim::ReplayOptions> replay;
};

// Ends the process, so callers can go on as if the value they checked were good.
[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "corvanode-sim: " << problem << "\n" << kUsage;
  std::exit(kExitUsage);
}

// A decimal number from low to high, or nothing.
std::optional<long> Number(const std::string& text, long low, long high) {
  // strtol stops at the first character it cannot use, so "80x" leaves end at the x and is
  // refused. A number too big for long comes back as the largest long, which the upper bounds used
  // here refuse as well.
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < low || number > high) return std::nullopt;
  return number;
}

// --connect takes the name torvane was given, so one name can be pasted into both.
void TakeLinkName(const std::string& name, Options& options) {
  wire::LinkName link;
  std::string reason;
  if (!wire::ParseLinkName(name.c_str(), 0, link, reason)) Usage(reason);
  // Other kinds of link name parse well but cannot be dialled by corvanode::Connect's callers
  // here, so they are refused before anything is opened.
  if (link.kind != wire::LinkKind::kUnix && link.kind != wire::LinkKind::kTcp) {
    Usage("--connect needs a unix:PATH or tcp:HOST:PORT link name, not \"" + name + "\"");
  }
  options.connect = link;
  // Raw holds if either the link name or --raw asks for it, in whichever order the two are given.
  options.raw = options.raw || link.raw;
}

// --replay and the options that go with it; true when arg was one of them.
template <typename Value>
bool TakeReplayOption(const std::string& arg, Value value, Options& options) {
  const bool replay_option = arg == "--replay" || arg == "--torvane" || arg == "--keep" || arg == "--run-commands" ||
                             arg == "--found-outside";
  if (!replay_option) return false;
  if (!options.replay) options.replay.emplace();
  if (arg == "--replay") options.replay->recording = value();
  if (arg == "--torvane") options.replay->torvane = value();
  if (arg == "--keep") options.replay->keep = true;
  if (arg == "--run-commands") options.replay->run_commands = true;
  if (arg == "--found-outside") options.replay->found_outside = true;
  return true;
}

// A replay makes its own link and boot: of the other options it takes only --timeout.
Options& CheckReplayOptions(Options& options) {
  if (options.replay->recording.empty())
    Usage("--torvane, --keep, --run-commands and --found-outside go with --replay FILE");
  if (!options.script.empty()) Usage("--replay takes the recording in place of a script, not " + options.script);
  if (options.unix_given || options.tcp_port || options.connect || !options.pty_file.empty() || options.stdio ||
      options.raw ||
      !options.memory_file.empty() || !options.boot || options.echo || options.check)
    Usage("--replay makes its own link and boot and takes none of --unix, --tcp, --connect, --pty, --stdio, --raw, "
          "--memory, --no-boot, --echo and --check");
  options.replay->timeout = options.timeout;
  return options;
}

// A recording cut short is never played: its last line may be any part of a line.
void RefuseCutRecording(const sim::Script& script, const std::string& name) {
  if (!script.cut_after) return;
  std::cerr << "corvanode-sim: " << name << ": the recording is cut after line " << *script.cut_after << "\n";
  std::exit(kExitUsage);
}

// --unix takes the socket's path, or torvane's unix: name for it with no options.
std::string UnixPath(const std::string& value) {
  if (!value.starts_with("unix:")) return value;
  wire::LinkName link;
  std::string reason;
  if (!wire::ParseLinkName(value.c_str(), 0, link, reason)) Usage("--unix " + value + ": " + reason);
  if (link.listen || link.raw || link.wait_seconds)
    Usage("--unix " + value + ": give the path alone (unix:" + link.path +
          "), and --raw or --timeout for what its options would say");
  return link.path;
}

// What an unknown option may have meant: the one long option it begins, if only one.
std::string OptionHint(const std::string& arg) {
  static const char* const kOptions[] = {"--unix",    "--tcp",     "--connect", "--raw",    "--pty",  "--stdio",
                                         "--memory",  "--no-boot", "--echo",    "--timeout", "--check",
                                         "--replay",  "--torvane", "--keep",    "--run-commands", "--found-outside",
                                         "--version", "--help"};
  const size_t start = arg.find_first_not_of('-');
  const std::string stem = start == std::string::npos ? "" : arg.substr(start);
  const char* only = nullptr;
  int found = 0;
  for (const char* option : kOptions) {
    if (!stem.empty() && std::string_view(option + 2).starts_with(stem)) {
      only = option;
      ++found;
    }
  }
  if (found == 1) return ": did you mean " + std::string(only) + "?";
  return ": options are written in full, such as --unix PATH";
}

Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 == argc) Usage(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--unix") {
      options.unix_path = UnixPath(value());
      options.unix_given = true;
    } else if (arg == "--tcp") {
      const std::string port = value();
      const std::optional<long> number = Number(port, 0, 65535);
      if (!number) Usage("bad port " + port);
      options.tcp_port = static_cast<uint16_t>(*number);
    } else if (arg == "--timeout") {
      const std::string seconds = value();
      const std::optional<long> number = Number(seconds, 1, 24 * 60 * 60);
      if (!number) Usage("the time-out is 1 to 86400 seconds, not " + seconds);
      options.timeout = static_cast<int>(*number);
    } else if (arg == "--connect") {
      TakeLinkName(value(), options);
    } else if (arg == "--raw") options.raw = true;
    else if (arg == "--stdio") options.stdio = options.raw = true;
    else if (arg == "--pty") {
      options.pty_file = value();
      if (options.pty_file.size() >= kFileNameMax) Usage("the --pty file name is too long");
    }
    else if (arg == "--memory") options.memory_file = value();
    else if (arg == "--no-boot") options.boot = false;
    else if (arg == "--echo") options.echo = true;
    else if (arg == "--check") options.check = true;
    else if (TakeReplayOption(arg, value, options)) continue;
    else if (arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "corvanode-sim " TORVANE_VERSION "\n";
      std::exit(0);
    } else if (arg.starts_with("-") && arg != "-") Usage("unexpected " + arg + OptionHint(arg));
    else if (!options.script.empty()) Usage("unexpected " + arg + ": the script is " + options.script + " already");
    else options.script = arg;
  }
  if (options.replay) return CheckReplayOptions(options);
  if (options.script.empty()) Usage("no script given");
  if (options.unix_given && options.tcp_port) Usage("--unix and --tcp cannot be given together");
  if (options.stdio && (options.unix_given || options.tcp_port || options.connect || !options.pty_file.empty()))
    Usage("--stdio is the link: it takes none of --unix, --tcp, --connect and --pty");
  return options;
}

// Opened as binary so that a memory image keeps its bytes unchanged. An empty file gives an empty
// string; nothing is returned only when the file cannot be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// For input the run cannot do without: a file that cannot be opened ends the process with status
// 2, so the caller gets the contents without a check of its own.
std::string ReadOrExit(const std::string& path, const char* what) {
  std::optional<std::string> text = ReadFile(path);
  if (!text) {
    std::cerr << "corvanode-sim: cannot read " << what << " " << path << ": " << std::strerror(errno) << "\n";
    std::exit(kExitUsage);
  }
  return *text;
}

// The socket file goes with the simulator however it ends: a normal end removes it
// with the listener, a signal through this handler, which then ends as the signal would.
// Either way only while the file is still the one the listener bound.
wire::SocketFile socket_file;
// --pty's FILE goes the same way: a stale one would name a pseudo-terminal number that
// the system later gives to someone's terminal.
char link_name_file[kFileNameMax];

// The default action is put back before the signal is raised again. The signal is blocked while
// its handler runs, so the raised one takes effect on return, and the parent sees a death by that
// signal rather than an ordinary exit. The file name is read from a fixed array, with no
// allocation inside the handler.
void RemoveSocketAndEnd(int signal_number) {
  socket_file.RemoveIfOurs();
  if (link_name_file[0] != '\0') ::unlink(link_name_file);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void EndOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveSocketAndEnd;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal_number, &action, nullptr);
}

void RemoveSocketOnSignals(const wire::SocketFile& file) {
  // The copy comes before the handlers are installed, or a signal in between would find no socket
  // to remove.
  socket_file = file;
  EndOnSignals();
}

// Removes --pty's FILE at a normal end, as the signal handler does at a signal.
struct LinkNameFile {
  explicit LinkNameFile(const std::string& path) {
    // At most 4095 characters are copied, and the array's last byte stays the zero it started
    // with, so the name is terminated. It is stored before the handlers go in.
    std::strncpy(link_name_file, path.c_str(), sizeof link_name_file - 1);
    EndOnSignals();
  }
  // Runs at each return from main once the object exists, including those after a failed boot.
  ~LinkNameFile() {
    if (link_name_file[0] != '\0') ::unlink(link_name_file);
  }
};

// The link on standard input and output, as torvane's exec: link starts the simulator:
// one socket both ways. Descriptors 0 and 1 let it go, so that the simulator's end is
// the link's end, and what would go to standard output goes to standard error.
corvanode::Cable StdioCableOrExit() {
  struct stat input {};
  if (::fstat(0, &input) != 0 || !S_ISSOCK(input.st_mode)) {
    std::cerr << "corvanode-sim: --stdio wants a socket on standard input, as torvane's exec: link gives\n";
    std::exit(kExitUsage);
  }
  wire::UniqueFd link(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!link || null == -1 || ::dup2(null, 0) == -1 || ::dup2(2, 1) == -1) {
    std::cerr << "corvanode-sim: --stdio: " << std::strerror(errno) << "\n";
    std::exit(kExitFailure);
  }
  ::close(null);
  return corvanode::Cable(std::move(link), corvanode::Wire::kRaw);
}

// "2 lines"
std::string Count(size_t n, const std::string& thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

// Waits that may be long say what they wait for once they have lasted this long.
constexpr corvanode::Milliseconds kPatience(1000);

void SayWaiting(const std::string& what) { std::cerr << "corvanode-sim: waiting " << what << std::endl; }

// A file given as the script that is plainly none, such as a boot file: refused, as
// when it is played, before anything else.
void RefuseNoScript(const std::string& path, const std::string& text, const std::vector<sim::Statement>* script) {
  std::string why;
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') why = "it holds binary bytes";
  }
  if (why.empty() && script && script->empty()) why = "it has no line to run";
  if (why.empty()) return;
  std::cerr << "corvanode-sim: " << path << " is not a script: " << why
            << " (a boot file goes to torvane, as torvane /sb " << path << "; a script's lines are requests such as"
            << " exit 0, see docs/script.md)\n";
  std::exit(kExitUsage);
}

// Dials torvane; when it does not listen yet, says so once and retries as long as the
// name's wait= or --timeout allows.
corvanode::Cable ConnectOrExit(const wire::LinkName& link, corvanode::Wire wire, int timeout) {
  wire::LinkName at_once = link;
  at_once.wait_seconds.reset();
  try {
    return corvanode::Connect(at_once, wire, corvanode::Milliseconds(0));
  } catch (const std::runtime_error& error) {
    const int seconds = link.wait_seconds.value_or(timeout);
    if (seconds == 0) {
      std::cerr << "corvanode-sim: cannot connect: " << error.what() << "; start torvane first, with CORVANODE="
                << link.endpoint << ",listen\n";
      std::exit(kExitFailure);
    }
    SayWaiting("up to " + std::to_string(seconds) + " s for torvane to listen at " + link.endpoint + " (" +
               error.what() + ")");
  }
  try {
    return corvanode::Connect(link, wire, corvanode::Milliseconds(timeout * 1000));
  } catch (const std::runtime_error& error) {
    std::cerr << "corvanode-sim: cannot connect: waited " << link.wait_seconds.value_or(timeout)
              << " s for torvane to listen, and the last try gave " << error.what()
              << "; start torvane first, with CORVANODE=" << link.endpoint << ",listen\n";
    std::exit(kExitFailure);
  }
}

// Waits for torvane to connect, saying so once when it takes more than a moment.
std::optional<corvanode::Cable> AcceptSaying(corvanode::Listener& listener, int timeout, corvanode::Wire wire) {
  const corvanode::Milliseconds limit(timeout * 1000);
  std::optional<corvanode::Cable> cable = listener.Accept(std::min(limit, kPatience), wire);
  if (cable || limit <= kPatience) return cable;
  SayWaiting("up to " + std::to_string(timeout) + " s for torvane to connect (CORVANODE=" + listener.link_name() +
             " torvane /sb BOOTFILE)");
  return listener.Accept(limit - kPatience, wire);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArguments(argc, argv);
  if (options.replay) return sim::Replay(*options.replay);
  sim::Script parsed;
  const std::string script_text = ReadOrExit(options.script, "the script");
  try {
    parsed = sim::ReadScript(script_text);
  } catch (const sim::ScriptError& error) {
    RefuseNoScript(options.script, script_text, nullptr);
    std::cerr << "corvanode-sim: " << options.script << ":" << error.line() << ": " << sim::OneLine(error.message())
              << "\n";
    return kExitUsage;
  }
  RefuseCutRecording(parsed, options.script);
  const std::vector<sim::Statement>& script = parsed.statements;
  RefuseNoScript(options.script, script_text, &script);
  if (options.check) {
    std::cout << options.script << ": the script is good, " << Count(script.size(), "line") << " to run\n";
    return 0;
  }
  std::string image = options.memory_file.empty() ? "" : ReadOrExit(options.memory_file, "the memory image");
  corvanode::Memory memory(corvanode::Bytes(image.begin(), image.end()));

  const corvanode::Wire wire = options.raw ? corvanode::Wire::kRaw : corvanode::Wire::kCable;
  std::optional<corvanode::Cable> cable;
  std::optional<LinkNameFile> link_name_file_owner;
  if (options.stdio) {
    cable.emplace(StdioCableOrExit());
  } else if (!options.pty_file.empty()) {
    try {
      corvanode::PseudoTerminal pty = corvanode::OpenPseudoTerminal();
      // Whole or not at all, for whoever waits for the file to appear.
      const std::string partial = options.pty_file + ".partial";
      link_name_file_owner.emplace(options.pty_file);
      if (!(std::ofstream(partial) << pty.link_name << "\n") || std::rename(partial.c_str(), options.pty_file.c_str()) != 0) {
        std::cerr << "corvanode-sim: cannot write " << options.pty_file << "\n";
        return kExitUsage;
      }
      std::cerr << "corvanode-sim: serial line at " << pty.link_name << std::endl;
      cable.emplace(std::move(pty.cable));
    } catch (const std::system_error& error) {
      std::cerr << "corvanode-sim: cannot open a pseudo-terminal: " << error.what() << "\n";
      return kExitFailure;
    }
  } else if (options.connect) {
    cable.emplace(ConnectOrExit(*options.connect, wire, options.timeout));
    std::cerr << "corvanode-sim: connected to " << options.connect->endpoint << std::endl;
  } else {
    std::optional<corvanode::Listener> listener;
    try {
      listener.emplace(options.tcp_port ? corvanode::Listener::Tcp(*options.tcp_port)
                                        : corvanode::Listener::Unix(options.unix_path));
    } catch (const std::system_error& error) {
      std::cerr << "corvanode-sim: cannot listen: " << error.what() << "\n";
      return kExitUsage;
    }
    if (!options.tcp_port) RemoveSocketOnSignals(listener->socket_file());
    std::cerr << "corvanode-sim: listening on " << listener->link_name() << std::endl;
    cable = AcceptSaying(*listener, options.timeout, wire);
    if (!cable) {
      std::cerr << "corvanode-sim: torvane did not connect within " << options.timeout << " s; giving up\n";
      return kExitFailure;
    }
  }

  const bool boot = options.boot && sim::WantsBoot(script);
  if (boot) {
    const sim::Booted booted = sim::TakeBoot(script, *cable, memory, options.timeout, parsed.recording ? options.script + ":" : "line ");
    std::cerr << "corvanode-sim: " << booted.words << std::endl;
    if (!booted.ok) return kExitFailure;
  }
  sim::RunSettings settings;
  settings.echo = options.echo ? 1 : 0;
  settings.out = &std::cout;
  settings.log = &std::cerr;
  settings.after_boot = boot;
  if (parsed.recording) settings.recording = options.script;
  return sim::RunScript(script, *cable, settings);
}
