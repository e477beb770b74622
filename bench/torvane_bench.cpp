// The speed of torvane against the limit of the socket it serves over.
//
// Each scenario runs the real torvane and the reflector (bench/reflector.h) in turn,
// as child processes, against the same corvanode side in this process, over a Unix
// socket and over TCP on loopback (with cable messages, and raw), and over a serial line
// on a pseudo-terminal pair, several times; it prints the median figures, their
// spread and their ratio, the peak resident memory of each child, and the processor
// time that an idle torvane uses, and beside torvane's figure the same run with its
// request log on to a file (TORVANE_LOG). Figures are measured, never judged.
//
// With --pin CPU the servers run on that processor alone. Their processor time
// (/proc/PID/schedstat) and system calls (a kernel tracepoint's counter) per exchange
// are taken from the accepted connection to the last reply.
//
//   torvane_bench [--runs N] [--quick] [--scale F] [--only NAME] [--idle SECONDS] [--torvane PATH] [--pin CPU]
#include <sched.h>
#include <signal.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/reflector.h"
#include "corvanode/corvanode.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using corvanode::Body;
using corvanode::BodyReader;
using corvanode::Bytes;
using corvanode::Cable;
using corvanode::Milliseconds;

constexpr Milliseconds kLimit{20000};
constexpr double kMegabyte = 1e6;
using wire::kMaxReadCount;
using wire::kMaxWriteCount;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// ---- the bytes every scenario moves

// Pseudo-random bytes that repeat with a prime period, so that no block size lines
// up with them; At(p) gives at least kSpan bytes from position p on.
class Pattern {
 public:
  static constexpr size_t kPeriod = 65521;
  static constexpr size_t kSpan = 8192;

  Pattern() : table_(kPeriod + kSpan) {
    std::mt19937 generator(20240601);
    for (size_t k = 0; k < kPeriod; ++k) table_[k] = static_cast<uint8_t>(generator());
    std::copy_n(table_.begin(), kSpan, table_.begin() + kPeriod);
  }
  const uint8_t* At(uint64_t position) const { return &table_[position % kPeriod]; }

  // Whether bytes, found at position p of the stream, are the pattern's.
  bool Matches(uint64_t position, const uint8_t* bytes, size_t length) const {
    while (length > 0) {
      size_t part = std::min(length, kSpan);
      if (std::memcmp(At(position), bytes, part) != 0) return false;
      position += part;
      bytes += part;
      length -= part;
    }
    return true;
  }

  // Written, synced and read back once, so that the first run finds the file in the
  // page cache like every later one.
  void WriteFile(const std::string& path, uint64_t size) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) Fail("cannot write " + path);
    for (uint64_t at = 0; at < size; at += kSpan) std::fwrite(At(at), 1, std::min<uint64_t>(kSpan, size - at), file);
    bool written = std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
    if (std::fclose(file) != 0 || !written) Fail("cannot write " + path);
    if (!FileMatches(path, size)) Fail("cannot read back " + path);
  }

  bool FileMatches(const std::string& path, uint64_t size) const {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> chunk(kSpan);
    uint64_t at = 0;
    while (file.read(reinterpret_cast<char*>(chunk.data()), kSpan) || file.gcount() > 0) {
      size_t got = static_cast<size_t>(file.gcount());
      if (!Matches(at, chunk.data(), got)) return false;
      at += got;
    }
    return at == size;
  }

 private:
  std::vector<uint8_t> table_;
};

const Pattern& ThePattern() {
  static const Pattern pattern;
  return pattern;
}

// ---- settings

struct Settings {
  int runs = 5;
  uint32_t id_requests = 200000;
  uint64_t write_bytes = 100000000;
  uint64_t read_bytes = 100000000;
  uint64_t boot_bytes = 256000000;
  uint32_t peek_kbytes = 1024;
  double idle_seconds = 10;
  std::string only;
  std::string torvane = TORVANE_BINARY;
  std::string self;
  std::string dir;
  int pin = -1;  // the processor the servers run on; -1: wherever the system puts them
};

// ---- the corvanode side

Bytes Request(Cable& cable, const Bytes& frame) {
  if (!cable.SendData(frame)) Fail("request not sent");
  std::optional<Bytes> reply = corvanode::ReadReply(cable, kLimit);
  if (!reply || reply->empty()) Fail("no reply");
  return *reply;
}

Bytes Request(Cable& cable, const Body& body) { return Request(cable, corvanode::Frame(body.bytes())); }

void ExpectResult(const Bytes& reply, const char* what) {
  if (reply[0] != 0) Fail(std::string(what) + " answered " + std::to_string(reply[0]));
}

int32_t OpenStream(Cable& cable, const std::string& name, uint8_t mode) {
  Bytes reply = Request(cable, Body().Byte(wire::kTagOpen).Slice(name).Byte(wire::kBinary).Byte(mode));
  ExpectResult(reply, "SP.OPEN");
  BodyReader fields(reply);
  fields.Byte();
  return fields.Int32();
}

void CloseStream(Cable& cable, int32_t id) { ExpectResult(Request(cable, Body().Byte(wire::kTagClose).Int32(id)), "SP.CLOSE"); }

// What one run of a scenario measured: the work done and the time it took, and how
// many exchanges (requests, peeked words, or MiB of a boot copy) that work was.
struct Work {
  double units = 0;
  double seconds = 0;
  double exchanges = 0;
};

constexpr double kMebibyte = 1024 * 1024;

// Requests that move total bytes in blocks of block bytes, with the open and the close.
double BlockRequests(uint64_t total, size_t block) { return static_cast<double>((total + block - 1) / block + 2); }

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Work DriveId(Cable& cable, const Settings& settings) {
  const Bytes frame = corvanode::Frame(Body().Byte(wire::kTagId).bytes());
  auto start = Clock::now();
  for (uint32_t k = 0; k < settings.id_requests; ++k) {
    Bytes reply = Request(cable, frame);
    if (reply.size() != 5) Fail("SP.ID reply of " + std::to_string(reply.size()) + " bytes");
  }
  return {static_cast<double>(settings.id_requests), SecondsSince(start), static_cast<double>(settings.id_requests)};
}

Work DriveWrite(Cable& cable, const Settings& settings) {
  const Pattern& pattern = ThePattern();
  std::filesystem::remove(settings.dir + "/written.bin");
  auto start = Clock::now();
  int32_t id = OpenStream(cable, "written.bin", wire::kWrite);
  for (uint64_t at = 0; at < settings.write_bytes; at += kMaxWriteCount) {
    const size_t count = std::min<uint64_t>(kMaxWriteCount, settings.write_bytes - at);
    Bytes reply = Request(cable, Body().Byte(wire::kTagWrite).Int32(id).Int16(static_cast<int16_t>(count)).Raw({pattern.At(at), count}));
    BodyReader fields(reply);
    if (fields.Byte() != 0 || fields.Int16() != static_cast<int16_t>(count)) Fail("short SP.WRITE");
  }
  CloseStream(cable, id);
  Work work{settings.write_bytes / kMegabyte, SecondsSince(start), BlockRequests(settings.write_bytes, kMaxWriteCount)};
  if (!pattern.FileMatches(settings.dir + "/written.bin", settings.write_bytes)) Fail("the file on disk differs");
  return work;
}

Work DriveRead(Cable& cable, const Settings& settings) {
  const Pattern& pattern = ThePattern();
  auto start = Clock::now();
  int32_t id = OpenStream(cable, "read.bin", wire::kRead);
  const Bytes frame = corvanode::Frame(Body().Byte(wire::kTagRead).Int32(id).Int16(static_cast<int16_t>(kMaxReadCount)).bytes());
  for (uint64_t at = 0; at < settings.read_bytes; at += kMaxReadCount) {
    const size_t count = std::min<uint64_t>(kMaxReadCount, settings.read_bytes - at);
    Bytes reply = Request(cable, frame);
    if (reply.size() != 3 + count || !pattern.Matches(at, &reply[3], count)) Fail("SP.READ gave wrong data");
  }
  CloseStream(cable, id);
  return {settings.read_bytes / kMegabyte, SecondsSince(start), BlockRequests(settings.read_bytes, kMaxReadCount)};
}

Work DriveBoot(Cable& cable, const Settings& settings) {
  const Pattern& pattern = ThePattern();
  auto start = Clock::now();
  uint64_t received = 0;
  while (received < settings.boot_bytes) {
    if (cable.inbox().empty() && !cable.Pump(kLimit)) Fail("boot stream stopped at byte " + std::to_string(received));
    Bytes& inbox = cable.inbox();
    if (received + inbox.size() > settings.boot_bytes || !pattern.Matches(received, inbox.data(), inbox.size())) {
      Fail("boot stream differs after byte " + std::to_string(received));
    }
    received += inbox.size();
    inbox.clear();
  }
  return {settings.boot_bytes / kMegabyte, SecondsSince(start), settings.boot_bytes / kMebibyte};
}

Work DrivePeek(Cable& cable, const Settings& settings) {
  const Pattern& pattern = ThePattern();
  const uint32_t words = settings.peek_kbytes * 256;
  auto start = Clock::now();
  for (uint32_t word = 0; word < words; ++word) {
    std::optional<Bytes> request = cable.Read(5, kLimit);
    if (!request) Fail("no peek request for word " + std::to_string(word));
    BodyReader fields(*request);
    if (fields.Byte() != 1 || static_cast<uint32_t>(fields.Int32()) != 0x80000000u + word * 4) {
      Fail("wrong peek request for word " + std::to_string(word));
    }
    if (!cable.SendData({pattern.At(word * 4), 4})) Fail("peek reply not sent");
  }
  return {static_cast<double>(words), SecondsSince(start), static_cast<double>(words)};
}

// ---- child processes

// Exit status, or -1 when a signal ended it.
using Status = int;

// log names the file TORVANE_LOG is set to; empty for no log.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& link_name, int pin,
            const std::string& log = "") {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string out = dir + "/out.txt";
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    if (pin >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(pin, &one);
      if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(125);
    }
    ::setenv("CORVANODE", link_name.c_str(), 1);
    if (!log.empty()) ::setenv("TORVANE_LOG", log.c_str(), 1);
    else ::unsetenv("TORVANE_LOG");
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    FILE* log = std::fopen(out.c_str(), "w");
    if (log) {
      ::dup2(fileno(log), 1);
      ::dup2(fileno(log), 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

Status Reap(pid_t pid, Milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(Milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildOutput(const std::string& dir) {
  std::ifstream file(dir + "/out.txt");
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The peak resident memory of the program the process runs, in KiB. wait4's figure
// would also count the copy of this process that fork made before the exec.
long PeakResidentKib(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  long kib = 0;
  while (file >> field) {
    if (field == "VmHWM:" && file >> kib) return kib;
  }
  Fail("cannot read the peak memory of " + std::to_string(pid));
}

// Nanoseconds of processor time the process has used so far.
uint64_t ProcessorNs(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  if (!(file >> ns)) Fail("cannot read the processor time of " + std::to_string(pid));
  return ns;
}

// Counts the system calls a process enters with the kernel's raw_syscalls:sys_enter
// tracepoint: a counter kept in the kernel, with no stop in the process, so that the
// count is that of the timed run itself. The tracepoint's id comes from tracefs; where
// tracefs is not mounted, or the counter may not be opened, there is no count.
class CallCounter {
 public:
  explicit CallCounter(pid_t pid) {
    std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    uint64_t id = 0;
    if (!(id_file >> id)) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    fd_.Reset(static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC)));
  }

  std::optional<uint64_t> Count() const {
    uint64_t count = 0;
    if (!fd_ || ::read(fd_.Get(), &count, sizeof count) != sizeof count) return std::nullopt;
    return count;
  }

 private:
  wire::UniqueFd fd_;
};

// ---- scenarios

// torvane as it serves by default, torvane with its request log on to a file, the limit.
enum class Server { kTorvane, kTorvaneLogged, kLimit };
enum class Transport { kUnix, kTcp, kUnixRaw, kTcpRaw, kSerial };
constexpr Transport kTransports[] = {Transport::kUnix, Transport::kTcp, Transport::kUnixRaw, Transport::kTcpRaw,
                                     Transport::kSerial};

const char* TransportName(Transport transport) {
  switch (transport) {
    case Transport::kUnix: return "unix";
    case Transport::kTcp: return "tcp";
    case Transport::kUnixRaw: return "unix raw";
    case Transport::kTcpRaw: return "tcp raw";
    case Transport::kSerial: return "serial (pty)";
  }
  return "?";
}

// The corvanode side of one run: a listener that the server connects to, or the master
// of a pseudo-terminal whose slave the server opens. Both servers get the same link name.
class Side {
 public:
  Side(Transport transport, const Settings& settings) {
    if (transport == Transport::kSerial) {
      corvanode::PseudoTerminal pty = corvanode::OpenPseudoTerminal();
      link_name_ = pty.link_name;
      cable_.emplace(std::move(pty.cable));
      return;
    }
    const bool unix = transport == Transport::kUnix || transport == Transport::kUnixRaw;
    raw_ = transport == Transport::kUnixRaw || transport == Transport::kTcpRaw;
    listener_.emplace(unix ? corvanode::Listener::Unix(settings.dir + "/link.sock") : corvanode::Listener::Tcp());
    link_name_ = listener_->link_name() + (raw_ ? ",raw" : "");
  }
  const std::string& link_name() const { return link_name_; }
  // The server's connection once it is there.
  std::optional<Cable> Take() {
    if (listener_) return listener_->Accept(kLimit, raw_ ? corvanode::Wire::kRaw : corvanode::Wire::kCable);
    return std::move(cable_);
  }

 private:
  std::optional<corvanode::Listener> listener_;
  std::optional<Cable> cable_;
  std::string link_name_;
  bool raw_ = false;
};

struct Scenario {
  const char* name;
  const char* unit;
  const char* exchange;  // what the costs are counted per
  std::function<std::vector<std::string>(const Settings&)> torvane_args;
  std::function<std::vector<std::string>(const Settings&)> reflector_args;
  std::function<Work(Cable&, const Settings&)> drive;
};

struct Sample {
  double figure = 0;
  long max_rss_kib = 0;
  double cpu_us_per_exchange = 0;
  double calls_per_exchange = 0;  // NaN where they could not be counted
};

// One run: start the server, let the corvanode side do the work, end the server with
// SP.EXIT and collect what it used over the work.
Sample RunOnce(const Scenario& scenario, Server server, Transport transport, const Settings& settings) {
  Side side(transport, settings);
  std::vector<std::string> args;
  if (server == Server::kLimit) {
    args = scenario.reflector_args(settings);
    args.insert(args.begin(), {settings.self, "reflect", side.link_name()});
  } else {
    args = scenario.torvane_args(settings);
    args.insert(args.begin(), settings.torvane);
  }
  // A log of its own for each run, so that one run's lines do not make the next one's
  // appends longer.
  const std::string log = server == Server::kTorvaneLogged ? settings.dir + "/bench.log" : "";
  if (!log.empty()) std::filesystem::remove(log);
  pid_t pid = Spawn(args, settings.dir, side.link_name(), settings.pin, log);
  Work work;
  long peak_kib = 0;
  std::optional<uint64_t> calls;
  uint64_t cpu_ns = 0;
  try {
    std::optional<Cable> cable = side.Take();
    if (!cable) Fail("no connection");
    const CallCounter counter(pid);
    const std::optional<uint64_t> calls_before = counter.Count();
    const uint64_t cpu_before = ProcessorNs(pid);
    if (!cable->GrantCredit(0xFFFFFFFFu)) Fail("credit not granted");
    work = scenario.drive(*cable, settings);
    // The work is done; what is left is the exit.
    const std::optional<uint64_t> calls_after = counter.Count();
    if (calls_before && calls_after) calls = *calls_after - *calls_before;
    cpu_ns = ProcessorNs(pid) - cpu_before;
    peak_kib = PeakResidentKib(pid);
    ExpectResult(Request(*cable, Body().Byte(wire::kTagExit).Int32(0)), "SP.EXIT");
  } catch (const std::exception& error) {
    Reap(pid, Milliseconds(0));
    Fail(std::string(error.what()) + "\n" + ChildOutput(settings.dir));
  }
  Status status = Reap(pid, kLimit);
  if (status != 0) Fail("server ended with status " + std::to_string(status) + "\n" + ChildOutput(settings.dir));
  const double calls_per_exchange = calls ? *calls / work.exchanges : std::nan("");
  return {work.units / work.seconds, peak_kib, cpu_ns / 1e3 / work.exchanges, calls_per_exchange};
}

std::vector<Scenario> Scenarios() {
  using Args = std::vector<std::string>;
  return {
      {"SP.ID round trips", "req/s", "request", [](const Settings&) { return Args{"/ss"}; },
       [](const Settings&) { return Args{}; }, DriveId},
      {"SP.WRITE 1015-byte blocks", "MB/s", "request", [](const Settings&) { return Args{"/ss"}; },
       [](const Settings&) { return Args{}; }, DriveWrite},
      {"SP.READ 1019-byte blocks", "MB/s", "request", [](const Settings&) { return Args{"/ss"}; },
       [](const Settings&) { return Args{}; }, DriveRead},
      {"boot copy", "MB/s", "MiB", [](const Settings&) { return Args{"/sc", "boot.bin", "/ss"}; },
       [](const Settings&) { return Args{"boot", "boot.bin"}; }, DriveBoot},
      {"peek word exchanges", "words/s", "word",
       [](const Settings& s) { return Args{"/sa", "/sp", std::to_string(s.peek_kbytes), "/ss"}; },
       [](const Settings& s) { return Args{"ping", std::to_string(s.peek_kbytes * 256)}; }, DrivePeek},
  };
}

// ---- figures

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::string Figure(double value) {
  char text[32];
  if (value >= 10000) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (value >= 100) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.2f", value);
  }
  return text;
}

// "median (low–high)" when several runs were made.
std::string Show(const Spread& spread, const char* unit) {
  std::string text = Figure(spread.median) + (*unit ? std::string(" ") + unit : "");
  if (spread.low != spread.high) text += " (" + Figure(spread.low) + "–" + Figure(spread.high) + ")";
  return text;
}

std::string Calls(double per_exchange) {
  if (std::isnan(per_exchange)) return "—";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", per_exchange);
  return text;
}

std::string Mebibytes(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", kib / 1024.0);
  return text;
}

// Reads and writes, and processor time, per exchange.
struct CostRow {
  std::string scenario;
  const char* exchange;
  Spread torvane_calls, limit_calls, torvane_us, limit_us;
  Spread cpu_ratio;  // of each torvane run over the limit's run beside it
};

struct MemoryRow {
  std::string scenario;
  long torvane_kib, limit_kib;
  double target_kib;
};

double IdleProcessorPercent(const Settings& settings) {
  corvanode::Listener listener = corvanode::Listener::Unix(settings.dir + "/link.sock");
  pid_t pid = Spawn({settings.torvane, "/ss"}, settings.dir, listener.link_name(), settings.pin);
  double percent = 0;
  try {
    std::optional<Cable> cable = listener.Accept(kLimit);
    if (!cable || !cable->GrantCredit(0xFFFFFFFFu)) Fail("no connection");
    // Once connected and waiting, torvane is left alone for the whole window.
    std::this_thread::sleep_for(Milliseconds(200));
    uint64_t before = ProcessorNs(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idle_seconds));
    uint64_t used = ProcessorNs(pid) - before;
    percent = 100.0 * (used / 1e9) / SecondsSince(start);
    ExpectResult(Request(*cable, Body().Byte(wire::kTagExit).Int32(0)), "SP.EXIT");
  } catch (const std::exception& error) {
    Reap(pid, Milliseconds(0));
    Fail(std::string(error.what()) + "\n" + ChildOutput(settings.dir));
  }
  if (Reap(pid, kLimit) != 0) Fail("idle torvane did not end cleanly\n" + ChildOutput(settings.dir));
  return percent;
}

int Run(const Settings& settings) {
  const Pattern& pattern = ThePattern();
  pattern.WriteFile(settings.dir + "/read.bin", settings.read_bytes);
  pattern.WriteFile(settings.dir + "/boot.bin", settings.boot_bytes);

  std::printf("| scenario | link | torvane | limit | ratio | torvane, log on | log on / off |\n"
              "|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::vector<MemoryRow> memory;
  std::vector<CostRow> costs;
  for (const Scenario& scenario : Scenarios()) {
    if (!settings.only.empty() && std::string(scenario.name).find(settings.only) == std::string::npos) continue;
    for (Transport transport : kTransports) {
      std::vector<double> torvane, limit, logged, torvane_calls, limit_calls, torvane_us, limit_us, cpu_ratio;
      long torvane_kib = 0, limit_kib = 0;
      // Alternating the two keeps a change in the machine's load from favouring one, and
      // each goes first in every other pair, so that going first or second does not.
      for (int run = 0; run < settings.runs; ++run) {
        Sample t, l, g;
        if (run % 2 == 0) {
          t = RunOnce(scenario, Server::kTorvane, transport, settings);
          l = RunOnce(scenario, Server::kLimit, transport, settings);
          g = RunOnce(scenario, Server::kTorvaneLogged, transport, settings);
        } else {
          g = RunOnce(scenario, Server::kTorvaneLogged, transport, settings);
          l = RunOnce(scenario, Server::kLimit, transport, settings);
          t = RunOnce(scenario, Server::kTorvane, transport, settings);
        }
        torvane.push_back(t.figure);
        limit.push_back(l.figure);
        logged.push_back(g.figure);
        torvane_us.push_back(t.cpu_us_per_exchange);
        torvane_calls.push_back(t.calls_per_exchange);
        limit_calls.push_back(l.calls_per_exchange);
        limit_us.push_back(l.cpu_us_per_exchange);
        cpu_ratio.push_back(t.cpu_us_per_exchange / l.cpu_us_per_exchange);
        torvane_kib = std::max(torvane_kib, t.max_rss_kib);
        limit_kib = std::max(limit_kib, l.max_rss_kib);
      }
      Spread t = SpreadOf(torvane), l = SpreadOf(limit), g = SpreadOf(logged);
      std::printf("| %s | %s | %s | %s | %.2f | %s | %.2f |\n", scenario.name, TransportName(transport),
                  Show(t, scenario.unit).c_str(), Show(l, scenario.unit).c_str(), t.median / l.median,
                  Show(g, scenario.unit).c_str(), g.median / t.median);
      std::fflush(stdout);
      const bool peeks = std::string(scenario.name).starts_with("peek");
      double peek_kib = peeks ? settings.peek_kbytes : 8;
      memory.push_back({std::string(scenario.name) + ", " + TransportName(transport), torvane_kib, limit_kib, peek_kib + 4096});
      costs.push_back({std::string(scenario.name) + " | " + TransportName(transport), scenario.exchange,
                       SpreadOf(torvane_calls), SpreadOf(limit_calls), SpreadOf(torvane_us), SpreadOf(limit_us),
                       SpreadOf(cpu_ratio)});
    }
  }

  if (settings.only.empty() || std::string("idle").find(settings.only) != std::string::npos) {
    std::vector<double> idle;
    for (int run = 0; run < std::max(1, settings.runs / 2); ++run) idle.push_back(IdleProcessorPercent(settings));
    Spread spread = SpreadOf(idle);
    std::printf("| idle torvane /ss, %g s | unix | %s | — | — |\n", settings.idle_seconds,
                Show({spread.median * 1, spread.low, spread.high}, "% of one core").c_str());
  }

  // The CPU ratio of each pair of runs side by side: a change in the machine between
  // pairs moves both of a pair alike.
  std::printf("\n| scenario | link | per | system calls: torvane | limit | CPU µs: torvane | limit | CPU ratio | "
              "of each pair |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const CostRow& row : costs) {
    std::printf("| %s | %s | %s | %s | %s | %s | %.2f | %s |\n", row.scenario.c_str(), row.exchange,
                Calls(row.torvane_calls.median).c_str(), Calls(row.limit_calls.median).c_str(),
                Figure(row.torvane_us.median).c_str(), Figure(row.limit_us.median).c_str(),
                row.torvane_us.median / row.limit_us.median, Show(row.cpu_ratio, "").c_str());
  }

  std::printf("\n| peak resident memory | torvane | limit | peek size + 4 MiB |\n|---|---|---|---|\n");
  for (const MemoryRow& row : memory) {
    std::printf("| %s | %s | %s | %s |\n", row.scenario.c_str(), Mebibytes(row.torvane_kib).c_str(),
                Mebibytes(row.limit_kib).c_str(), Mebibytes(static_cast<long>(row.target_kib)).c_str());
  }
  return 0;
}

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) Fail(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--runs") {
      settings.runs = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--quick") {
      settings.runs = 1;
      settings.id_requests = 2000;
      settings.write_bytes = settings.read_bytes = 300000;
      settings.boot_bytes = 1000000;
      settings.peek_kbytes = 16;
      settings.idle_seconds = 0.5;
    } else if (arg == "--scale") {
      // A share of the full work, for more runs in the same time.
      const double share = std::atof(value().c_str());
      if (!(share > 0)) Fail("--scale needs a share above 0");
      settings.id_requests = std::max<uint32_t>(1, static_cast<uint32_t>(settings.id_requests * share));
      settings.write_bytes = std::max<uint64_t>(1, static_cast<uint64_t>(settings.write_bytes * share));
      settings.read_bytes = std::max<uint64_t>(1, static_cast<uint64_t>(settings.read_bytes * share));
      settings.boot_bytes = std::max<uint64_t>(1, static_cast<uint64_t>(settings.boot_bytes * share));
      settings.peek_kbytes = std::max<uint32_t>(1, static_cast<uint32_t>(settings.peek_kbytes * share));
    } else if (arg == "--only") {
      settings.only = value();
    } else if (arg == "--idle") {
      settings.idle_seconds = std::atof(value().c_str());
    } else if (arg == "--torvane") {
      settings.torvane = value();
    } else if (arg == "--pin") {
      settings.pin = std::atoi(value().c_str());
    } else {
      Fail("usage: torvane_bench [--runs N] [--quick] [--scale F] [--only NAME] [--idle SECONDS] [--torvane PATH] [--pin CPU]");
    }
  }
  return settings;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "reflect") == 0) return bench::RunReflector(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    bench::Settings settings = bench::ParseArguments(argc, argv);
    settings.self = std::filesystem::read_symlink("/proc/self/exe").string();
    support::TempFolder folder("torvane-bench");
    settings.dir = folder.path().string();
    return bench::Run(settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torvane_bench: %s\n", error.what());
    return 1;
  }
}
