// The one-command replay: a scratch folder with torvane's root in it, seeded with
// copies of the files the recorded run found; torvane started in it as a child with
// the recorded command line and an environment of the replay's own; the recording
// played in-process on a private socket; torvane's end compared with the recorded one.
#include "tools/sim/replay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "corvanode/corvanode.h"
#include "corvanode/root.h"
#include "tools/sim/play.h"
#include "tools/sim/run.h"
#include "tools/sim/script.h"
#include "tools/sim/words.h"
#include "wire/fd.h"
#include "wire/requests.h"

extern char** environ;

namespace sim {

namespace {

namespace fs = std::filesystem;
using Kind = Statement::Kind;

constexpr int kHeld = 0;
constexpr int kDiffers = 1;
constexpr int kNoRecording = 2;
constexpr auto kEndLimit = std::chrono::seconds(10);  // for torvane to end once its link is gone

// What the recording's head says about the run.
struct Run {
  const Statement* command_line = nullptr;
  std::vector<std::string> arguments;
  bool raw = false;
  bool confined = false;
  std::string root;  // the confined run's root as it named it; empty: the folder the replay starts in
  bool commands_allowed = false;
  std::vector<const Statement*> found;
  std::vector<const Statement*> env;  // the variables the run read, and what it was told
  const Statement* end = nullptr;
};

// torvane's command line split at blanks, a quoted argument as one.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> arguments;
  std::string argument;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) arguments.push_back(argument);
      argument.clear();
      any = false;
    } else {
      argument += c;
      any = true;
    }
  }
  if (any) arguments.push_back(argument);
  return arguments;
}

Run RunOf(const std::vector<Statement>& script) {
  Run run;
  for (const Statement& s : script) {
    switch (s.kind) {
      case Kind::kTorvane:
        run.command_line = &s;
        run.arguments = SplitCommandLine(s.text);
        break;
      case Kind::kLink: run.raw = s.number == 1; break;
      case Kind::kConfined:
        run.confined = true;
        run.root = s.text;
        break;
      case Kind::kCommands: run.commands_allowed = s.number == 1; break;
      case Kind::kFound: run.found.push_back(&s); break;
      case Kind::kEnv: run.env.push_back(&s); break;
      case Kind::kEnd: run.end = &s; break;
      default: break;
    }
  }
  return run;
}

// The boot file of /sb or /sc: the rest of the option's word up to the next option, or
// the next word.
std::optional<std::string> BootFileName(const std::vector<std::string>& arguments) {
  for (size_t k = 0; k < arguments.size(); ++k) {
    const std::string& a = arguments[k];
    if (a.size() < 3 || a[0] != '/' || (a[1] != 's' && a[1] != 'S')) continue;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(a[2])));
    if (letter != 'b' && letter != 'c') continue;
    if (a.size() == 3) return k + 1 < arguments.size() ? std::optional(arguments[k + 1]) : std::nullopt;
    std::string name = a.substr(3);
    for (size_t at = 0; at + 2 < name.size(); ++at) {
      const bool option = name[at] == '/' && (name[at + 1] == 's' || name[at + 1] == 'S') &&
                          std::isalpha(static_cast<unsigned char>(name[at + 2])) &&
                          (at + 3 == name.size() || name[at + 3] == '/');
      if (option) return name.substr(0, at);
    }
    return name;
  }
  return std::nullopt;
}

// The line torvane makes of its arguments, each one that holds a blank or a tab quoted.
std::string JoinedLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& a : arguments) {
    const bool quoted = a.find_first_of(" \t") != std::string::npos;
    line += (line.empty() ? "" : " ") + (quoted ? "\"" + a + "\"" : a);
  }
  return line;
}

// The link option (/sl NAME, in either case) torvane's option scan takes from its line,
// or nothing: the scan as torvane's own makes it, a letter after the switch anywhere,
// a name up to a blank or the next option, so that /sl inside a name (/sb /slow/boot.bin)
// is none and every one that is counts.
std::optional<std::string> LinkOption(const std::string& line) {
  constexpr std::string_view kLetters = "AEIRSZBCLP";
  const size_t n = line.size();
  auto letter_at = [&](size_t at) { return static_cast<char>(std::toupper(static_cast<unsigned char>(line[at]))); };
  auto is_switch = [&](size_t at) { return at + 1 < n && line[at] == '/' && (line[at + 1] == 's' || line[at + 1] == 'S'); };
  auto option_begins = [&](size_t at) {
    return is_switch(at) && at + 2 < n && kLetters.find(letter_at(at + 2)) != std::string_view::npos &&
           (at + 3 == n || line[at + 3] == ' ' || line[at + 3] == '/');
  };
  for (size_t at = 0; at < n;) {
    if (!is_switch(at)) {
      ++at;
      continue;
    }
    const size_t option = at;
    at += 2;
    if (at == n || kLetters.find(letter_at(at)) == std::string_view::npos) continue;
    const char letter = letter_at(at++);
    if (letter == 'P') {  // the peek size and whatever follows it up to the next switch
      while (at < n && line[at] != '/') ++at;
    } else if (letter == 'B' || letter == 'C' || letter == 'L') {
      while (at < n && line[at] == ' ') ++at;
      while (at < n && line[at] != ' ' && !option_begins(at)) ++at;
      if (letter == 'L') return line.substr(option, at - option);
    }
  }
  return std::nullopt;
}

// A name as a confined torvane resolves it, relative to its root: an absolute name
// starts there and ".." stops there. Empty for the root itself.
fs::path InsideRoot(const std::string& name) {
  fs::path inside;
  for (const fs::path& part : fs::path(name).relative_path()) {
    if (part == "..") inside = inside.has_parent_path() ? inside.parent_path() : fs::path();
    else if (part != "." && !part.empty()) inside /= part;
  }
  return inside;
}

// Where a name of the recorded run is now, seen from the folder the replay started in:
// for a confined run inside its root (a relative root from this folder), for another
// run where the host has it.
fs::path SourceOf(const std::string& name, const Run& run) {
  if (run.confined) return fs::current_path() / run.root / InsideRoot(name);
  return fs::path(name).is_absolute() ? fs::path(name) : fs::current_path() / name;
}

// Whether a name's source lies in the folder the replay starts in, its links followed.
bool InStartingFolder(const fs::path& source) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(source, error);
  if (error) real = source.lexically_normal();
  const fs::path within = real.lexically_relative(fs::current_path());
  return !within.empty() && *within.begin() != "..";
}

// Why the recording is not replayed as it is, with its line; empty when it may be. A
// recording is anyone's file: its command line may not bring a link of its own, which
// would take the replay's torvane (and the files it serves) elsewhere, and its found
// files are copied only from the folder the replay starts in unless the user says so.
std::string Refusal(const std::string& file, const Run& run, const ReplayOptions& options) {
  auto at = [&](const Statement* s) { return file + ":" + std::to_string(s->line) + ": "; };
  if (const std::optional<std::string> link = LinkOption(JoinedLine(run.arguments)))
    return at(run.command_line) + "the recorded command line names a link of its own (" + OneLine(*link) +
           "): the replay gives torvane only its own; take the option out of the torvane line to replay it";
  if (options.found_outside) return "";
  for (const Statement* found : run.found) {
    if (!InStartingFolder(SourceOf(found->text, run)))
      return at(found) + "the found file " + QuotedWords(found->text) +
             " lies outside the folder the replay starts in, the only one it copies from: --found-outside copies it";
  }
  return "";
}

// The folder holding everything the replay makes, removed at the end unless kept.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "corvanode-replay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    fs::create_directory(root());
  }
  ~Scratch() {
    std::error_code ignored;
    if (!keep_) fs::remove_all(path_, ignored);
  }
  void Keep() { keep_ = true; }
  const fs::path& path() const { return path_; }
  fs::path root() const { return path_ / "root"; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// True for a request that names host files (an open, a rename, a remove).
bool NamesHostFiles(const wire::RequestDescription* described) {
  if (described == nullptr) return false;
  for (const wire::FieldDescription& field : described->request)
    if (wire::NamesHostFile(field.role)) return true;
  return false;
}

// Copies the found files and folders, and the folders the run's names lie in, into the
// root; reads and never writes the folder the replay started in.
void Seed(const std::vector<Statement>& script, const Run& run, const fs::path& root) {
  std::error_code ignored;
  for (const Statement& s : script) {
    if (s.kind != Kind::kRequest) continue;
    if (!NamesHostFiles(s.request->described)) continue;
    for (const Operand& operand : s.args) {
      if (operand.is_reference || operand.type != Type::kString) continue;
      const std::string& name = std::get<std::string>(operand.literal);
      const fs::path folder = InsideRoot(name).parent_path();
      if (!folder.empty() && fs::is_directory(SourceOf(name, run).parent_path(), ignored))
        fs::create_directories(root / folder, ignored);
    }
  }
  for (const Statement* found : run.found) {
    const fs::path source = SourceOf(found->text, run);
    const fs::path copy = root / InsideRoot(found->text);
    if (copy == root) continue;
    // A folder the run moved into or removed is there, empty but for what it found in it.
    if (fs::is_directory(source, ignored)) fs::create_directories(copy, ignored);
    if (!fs::is_regular_file(source, ignored)) continue;
    fs::create_directories(copy.parent_path(), ignored);
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ignored);
  }
}

// A relative boot file is copied to where torvane, started in the root, reads it (by
// its own name, not confined: "../boot.bin" lies beside the root); an absolute one is
// read where it is. One that cannot be read again (a pipe), or whose name leads out of
// the scratch folder, is refused: the words why.
std::string SeedBootFile(const Run& run, const fs::path& root) {
  const std::optional<std::string> name = BootFileName(run.arguments);
  if (!name) return "";
  std::error_code error;
  const std::string named = "the boot file " + QuotedWords(*name);
  const fs::file_status status = fs::status(*name, error);
  if (error) return named + " cannot be read: " + error.message();
  if (!fs::is_regular_file(status))
    return named + " is not a regular file (a pipe or a device is read once): give the boot as a file";
  if (fs::path(*name).is_absolute()) return "";
  const fs::path copy = (root / *name).lexically_normal();
  const fs::path within = copy.lexically_relative(root.parent_path());
  if (within.empty() || *within.begin() == "..")
    return named + " lies too far above the run's folder to be copied: give it by its absolute name";
  fs::create_directories(copy.parent_path(), error);
  fs::copy_file(*name, copy, fs::copy_options::overwrite_existing, error);
  return error ? named + " cannot be copied: " + error.message() : "";
}

// The program to start: --torvane's path, or torvane found on PATH, as an absolute
// path, since torvane starts in the scratch root.
std::optional<std::string> Program(const std::string& given) {
  if (!given.empty()) return fs::absolute(given).string();
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::absolute(fs::path(folder.empty() ? "." : folder) / "torvane");
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A signal to the replay ends torvane, so that the replay ends by its own path and
// removes its folder within a second: torvane is given that long to end.
volatile sig_atomic_t interrupted = 0;
volatile pid_t child_group = 0;

void Interrupt(int) {
  interrupted = 1;
  if (child_group > 0) ::kill(-child_group, SIGTERM);
}

void InterruptOnSignals() {
  struct sigaction action {};
  action.sa_handler = Interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

constexpr auto kStopLimit = std::chrono::seconds(1);

// torvane as a child, in its own process group (a Ctrl-C is the replay's to take), its
// standard input a pipe the replay writes, its output in files of the scratch folder.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments, std::vector<std::string> environment,
        const Scratch& scratch)
      : out_(scratch.path() / "torvane.out") {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wire::UniqueFd read_end(pipe_ends[0]);
    input_ = wire::UniqueFd(pipe_ends[1]);
    const std::string err = (scratch.path() / "torvane.err").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args, env;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string root = scratch.root().string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || error < 0 || ::dup2(read_end.Get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(error, 2) < 0 ||
          ::chdir(root.c_str()) != 0)
        ::_exit(127);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (Running()) {
      ::kill(-pid_, SIGKILL);
      Reap(0);
    }
  }

  bool Running() { return pid_ > 0 && !ended_ && !Reap(WNOHANG); }
  pid_t pid() const { return pid_; }

  bool Input(const std::string& bytes) {
    size_t done = 0;
    while (input_ && done < bytes.size()) {
      pollfd ready{input_.Get(), POLLOUT, 0};
      if (::poll(&ready, 1, 5000) != 1) return false;
      const ssize_t n = ::write(input_.Get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0) done += static_cast<size_t>(n);
    }
    return done == bytes.size();
  }
  void EndInput() { input_.Reset(); }
  bool Signal(int signal_number) { return Running() && ::kill(pid_, signal_number) == 0; }

  // Waits for the end; false (and killed) when it does not come within the limit, or
  // within a second of the replay's own signal.
  bool Wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopping = false;
    while (Running()) {
      if (interrupted && !stopping) {
        stopping = true;
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kStopLimit);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        Reap(0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // "status 7", or "killed by SIGKILL"
  std::string Ending() const {
    if (WIFEXITED(status_)) return "status " + std::to_string(WEXITSTATUS(status_));
    return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status_));
  }
  bool Exited(int status) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == status; }
  // The fatal report torvane wrote last on standard output, without its frame; empty
  // when there is none.
  std::string Report() const {
    std::ifstream file(out_, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string out = text.str();
    constexpr std::string_view kPrefix = "Error - torvane - ";
    const size_t at = out.rfind(kPrefix);
    if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "";
    std::string report = out.substr(at + kPrefix.size());
    if (report.ends_with(".\n")) report.resize(report.size() - 2);
    return report;
  }

 private:
  bool Reap(int options) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, options);
    if (got != pid_) return false;
    status_ = status;
    ended_ = true;
    return true;
  }

  fs::path out_;
  wire::UniqueFd input_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// The environment of the replay's torvane: the user's, less the link, the log and what
// it shows, the recorder and the confinement, which the replay sets itself (its
// differences read the replay's log, which must show every request as it is).
std::vector<std::string> Environment(const Run& run, bool run_commands, const Scratch& scratch, const std::string& link) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    bool ours = false;
    for (std::string_view name : {"CORVANODE=", "TORVANE_LOG=", "TORVANE_LOG_TRACE=", "TORVANE_LOG_DATA=",
                                  "TORVANE_LOG_TIME=", "TORVANE_RECORD=", "TORVANE_ROOT=", "TORVANE_SYSTEM=",
                                  "TORVANE_SUMMARY=", "TORVANE_GETENV="})
      ours = ours || variable.starts_with(name);
    if (!ours) environment.emplace_back(variable);
  }
  environment.push_back("CORVANODE=" + link);
  environment.push_back("TORVANE_ROOT=" + scratch.root().string());
  environment.push_back(std::string("TORVANE_SYSTEM=") + (run.commands_allowed && run_commands ? "allow" : "deny"));
  environment.push_back("TORVANE_LOG=" + (scratch.path() / "replay.log").string());
  environment.push_back("TORVANE_RECORD=" + (scratch.path() / "replay.cvs").string());
  environment.push_back("TORVANE_GETENV=" + (scratch.path() / "getenv").string());
  return environment;
}

// What the run was told of the variables it read, for the replay's torvane to tell
// again: never its own environment, where a PATH, an LD_PRELOAD or a TORVANE_ variable
// from the recording would change what torvane and its commands do, but a file that
// only its SP.GETENV reads. Each entry NAME=VALUE, or NAME alone for one not set,
// ends in a NUL.
void WriteGetEnvAnswers(const Run& run, const Scratch& scratch) {
  std::string answers;
  for (const Statement* env : run.env) answers += env->text + (env->number == 1 ? "=" + env->value : "") + '\0';
  std::ofstream(scratch.path() / "getenv", std::ios::binary) << answers;
}

// Reports that say one end in the words of where torvane met it, which a replay's
// torvane may meet elsewhere, so that either holds for the other: the error flag, seen
// between requests ("Corvanode error flag set") or while torvane waited or moved a
// frame ("Error flag raised by corvanode"), a matter of timing; and a processor that
// stopped answering the peek at word N, before it took the command ("timed out peeking
// word N") or after ("timed out in peek of word N"), which a simulated one does not
// tell apart.
bool SameEnd(const std::string& recorded, const std::string& now) {
  auto flag = [](const std::string& report) {
    return report == "Corvanode error flag set" || report == "Error flag raised by corvanode";
  };
  auto peek_stop = [](std::string report) {
    for (std::string_view words : {"timed out peeking word ", "timed out in peek of word "})
      if (report.starts_with(words)) return report.substr(words.size());
    return std::string();
  };
  return (flag(recorded) && flag(now)) || (!peek_stop(recorded).empty() && peek_stop(recorded) == peek_stop(now));
}

// torvane's end against the recorded one: empty when it held, else what differs.
std::string EndDifference(const std::string& file, const Statement& end, const Child& torvane) {
  const bool reported = end.text != "SP.EXIT" && end.text != "nothing served";
  const std::string recorded_report = reported ? end.text : "";
  std::string report = torvane.Report();
  if (SameEnd(recorded_report, report)) report = recorded_report;
  const bool status_held = torvane.Exited(static_cast<int>(end.number));
  if (status_held && report == recorded_report) return "";
  auto words = [](const std::string& text) { return text.empty() ? std::string("none") : Quote(text); };
  std::string difference = file + ":" + std::to_string(end.line) + ": torvane's end:";
  if (!status_held) {
    std::string now = torvane.Ending();
    if (now.starts_with("status ")) now.erase(0, 7);
    difference += " status recorded " + std::to_string(end.number) + ", now " + now + ";";
  }
  if (report != recorded_report) difference += " report recorded " + words(recorded_report) + ", now " + words(report) + ";";
  difference.pop_back();
  return difference;
}

// torvane's end in words: "status 4: protocol error, ..." or "status 7".
std::string EndWords(const Child& torvane) {
  const std::string report = torvane.Report();
  return torvane.Ending() + (report.empty() ? "" : ": " + OneLine(report));
}

struct Played {
  int status = kDiffers;
  std::string line;  // what the replay says
};

// Everything after the scratch folder is made: torvane started, its link taken, the
// boot answered, the recording played, and torvane's end compared.
Played PlayAgainst(const std::string& file, const std::vector<Statement>& script, const Run& run,
                   const ReplayOptions& options, const std::string& program, const Scratch& scratch) {
  const int timeout = options.timeout;
  const corvanode::Wire wire = run.raw ? corvanode::Wire::kRaw : corvanode::Wire::kCable;
  corvanode::Listener listener = corvanode::Listener::Unix((scratch.path() / "link.sock").string());
  const std::string link = listener.link_name() + (run.raw ? ",raw" : "") + ",wait=10";
  WriteGetEnvAnswers(run, scratch);
  Child torvane(program, run.arguments, Environment(run, options.run_commands, scratch, link), scratch);
  child_group = torvane.pid();

  std::optional<corvanode::Cable> cable;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  while (!cable && torvane.Running() && !interrupted && std::chrono::steady_clock::now() < deadline)
    cable = listener.Accept(corvanode::Milliseconds(100), wire);
  if (!cable) {
    if (interrupted) return {kDiffers, file + ": the replay was interrupted"};
    if (torvane.Running()) return {kDiffers, file + ": torvane did not connect within " + std::to_string(timeout) + " s"};
    return {kDiffers, file + ": torvane ended before it opened its link, " + EndWords(torvane)};
  }

  corvanode::Memory memory;
  if (WantsBoot(script)) {
    const Booted booted = TakeBoot(script, *cable, memory, timeout, file + ":");
    if (!booted.ok) {
      cable->HangUp();
      torvane.Wait(kEndLimit);
      return {kDiffers, (booted.words.starts_with(file + ":") ? "" : file + ": ") + booted.words + "; torvane ended, " +
                            EndWords(torvane)};
    }
  }
  std::ostringstream quiet;
  std::string failure;
  RunSettings settings;
  settings.out = &quiet;
  settings.log = &quiet;
  settings.reply_limit = corvanode::Milliseconds(timeout * 1000);
  settings.after_boot = WantsBoot(script);
  settings.recording = file;
  settings.input = [&](const std::string& bytes) { return torvane.Input(bytes); };
  settings.end_input = [&] { torvane.EndInput(); };
  settings.signal = [&](int signal_number) { return torvane.Signal(signal_number); };
  settings.torvane_log = (scratch.path() / "replay.log").string();
  settings.failure = &failure;
  settings.stopped = [] { return interrupted != 0; };
  if (run.commands_allowed && !options.run_commands)
    settings.commands_note = "the replay refuses host commands: --run-commands runs them";
  const int played = RunScript(script, *cable, settings);
  cable->HangUp();
  torvane.EndInput();
  const bool ended = torvane.Wait(kEndLimit);
  if (interrupted) return {kDiffers, file + ": the replay was interrupted"};
  if (played != 0) {
    // Where torvane ended the link itself, how it ended says why.
    if (failure.find("closed the link") != std::string::npos) failure += "; torvane ended, " + EndWords(torvane);
    return {kDiffers, failure.empty() ? file + ": the replay failed" : failure};
  }
  if (!ended) return {kDiffers, file + ": torvane did not end within 10 s of the recording's end; killed"};
  const std::string difference = EndDifference(file, *run.end, torvane);
  if (!difference.empty()) return {kDiffers, difference};
  return {kHeld, file + ": the replay held (" + torvane.Ending() + ", " + OneLine(run.end->text) + ")"};
}

}  // namespace

int Replay(const ReplayOptions& options) {
  const std::string& file = options.recording;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "corvanode-sim: cannot read the recording " << file << ": " << std::strerror(errno) << "\n";
    return kNoRecording;
  }
  std::ostringstream text;
  text << in.rdbuf();
  Script script;
  try {
    script = ReadScript(text.str());
  } catch (const ScriptError& error) {
    std::cerr << "corvanode-sim: " << file << ":" << error.line() << ": " << OneLine(error.message()) << "\n";
    return kNoRecording;
  }
  if (!script.recording) {
    std::cerr << "corvanode-sim: " << file << " is no recording (it has no torvane line): play it with corvanode-sim "
              << file << "\n";
    return kNoRecording;
  }
  if (script.cut_after) {
    std::cout << file << ": the recording is cut after line " << *script.cut_after << std::endl;
    return kDiffers;
  }
  const Run run = RunOf(script.statements);
  if (const std::string refused = Refusal(file, run, options); !refused.empty()) {
    std::cout << refused << std::endl;
    return kDiffers;
  }
  const std::optional<std::string> program = Program(options.torvane);
  if (!program) {
    std::cout << file << ": no torvane on PATH: name it with --torvane PATH" << std::endl;
    return kDiffers;
  }
  InterruptOnSignals();
  Played played;
  try {
    Scratch scratch;
    if (options.keep) scratch.Keep();
    Seed(script.statements, run, scratch.root());
    const std::string boot_problem = SeedBootFile(run, scratch.root());
    if (!boot_problem.empty()) played = {kDiffers, file + ": " + boot_problem};
    else played = PlayAgainst(file, script.statements, run, options, *program, scratch);
    if (options.keep) std::cerr << "corvanode-sim: the replay's folder is kept: " << scratch.path().string() << "\n";
  } catch (const std::system_error& error) {
    played = {kDiffers, file + ": the replay cannot be set up: " + error.what()};
  }
  std::cout << played.line << std::endl;
  return played.status;
}

}  // namespace sim
