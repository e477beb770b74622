// How a run ends while it waits on something that does not come: a termination signal
// in every wait of the link or of a host call, a corvanode side that has gone, and host
// streams and standard output that cannot take their last bytes. Each run must end,
// with its report, and what the network program wrote to a disk file must be on disk.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::Bytes;
using corvanode::Milliseconds;
using e2e::Outcome;
using e2e::Reply;
using e2e::Torvane;
using support::Content;
using Clock = std::chrono::steady_clock;

// Bounds on how long an end may take: far above what it needs, far below the waits it
// must not sit out (a second-long time-out repeated, a connect's two minutes).
constexpr auto kPromptEnd = std::chrono::seconds(3);
// A termination ends every wait within a second: the wait ends at the signal. Under the
// address sanitizer the process's own end (the leak check scans the whole heap) adds its
// time on a loaded machine, so the bound there is looser; the plain build holds the second.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kTerminationEnd = std::chrono::seconds(2);
#else
constexpr auto kTerminationEnd = std::chrono::seconds(1);
#endif
constexpr auto kEndAfterGivingUp = std::chrono::seconds(4);

const std::string kTerminated = support::Report("ended by SIGTERM");
const std::string kLogText = "not flushed yet";

// Opens a host file for writing and returns its handle; -1 when the open failed.
int32_t OpenForWriting(Torvane& torvane, const std::string& path) {
  Bytes opened = Reply(torvane, Body().Byte(wire::kTagOpen).Slice(path).Byte(1).Byte(2));
  if (opened.size() != 5 || opened[0] != 0) return -1;
  return opened[1] | opened[2] << 8;
}

bool Write(Torvane& torvane, int32_t handle, const std::string& text) {
  return Reply(torvane, Body().Byte(wire::kTagWrite).Int32(handle).Slice(text)) ==
         Body().Byte(0).Int16(static_cast<int16_t>(text.size())).bytes();
}

// Leaves kLogText in the server's buffer for the file "log" until the run ends. The
// two replies take 12 bytes of credit.
constexpr uint32_t kLogReplyBytes = 7 + 5;
void WriteUnflushedLog(Torvane& torvane) {
  const int32_t handle = OpenForWriting(torvane, torvane.Path("log"));
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(Write(torvane, handle, kLogText));
  ASSERT_EQ(Content(torvane.Path("log")), "");
}

// A request whose reply is a whole 1024-byte frame.
Bytes LongReplyRequest() {
  return corvanode::Frame(Body().Byte(wire::kTagDos).Byte(wire::kDosReceiveBlock).Int32(0).Int16(1019).bytes());
}

// A request of the largest size: SP.WRITE of 1015 bytes to the log's handle 3.
Bytes LongRequest() {
  return corvanode::Frame(Body().Byte(wire::kTagWrite).Int32(3).Slice(std::string(1015, 'w')).bytes());
}

// ---- a termination signal in every wait of the link

// A step of a corvanode side that takes bytes slowly: credit for a few, then a pause.
std::function<void(Torvane&)> Trickle(uint32_t credit, Milliseconds pause) {
  return [credit, pause](Torvane& t) {
    t.cable().GrantCredit(credit);
    std::this_thread::sleep_for(pause);
    t.cable().Pump(Milliseconds(0));
    t.cable().inbox().clear();
  };
}

// Sends a request whose handler waits in a host call, and waits until torvane sleeps
// in that system call (on that descriptor, when one is given).
std::function<void(Torvane&)> Blocking(const Body& request, long system_call, std::optional<long> fd = std::nullopt) {
  return [request, system_call, fd](Torvane& t) {
    ASSERT_TRUE(t.cable().SendData(corvanode::Frame(request.bytes())));
    ASSERT_TRUE(support::WaitUntilBlockedIn(t.pid(), system_call, fd)) << "not blocked in system call " << system_call;
  };
}

// Sends a request and returns at once: the signal that follows lands as its wait begins.
std::function<void(Torvane&)> Begun(const Body& request) {
  return [request](Torvane& t) { ASSERT_TRUE(t.cable().SendData(corvanode::Frame(request.bytes()))); };
}

// A FIFO in torvane's folder, opened by the network program for writing as stream 4 and
// by the test for reading, which never reads: its pipe one page. The readers stay open
// until the test ends.
std::vector<wire::UniqueFd> fifo_readers;
void FillFifo(Torvane& t) {
  const std::string fifo = t.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  wire::UniqueFd& reader = fifo_readers.emplace_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ::fcntl(reader.Get(), F_SETPIPE_SZ, 4096);
  ASSERT_EQ(OpenForWriting(t, fifo), 4);
}

// A FIFO in a folder of its own. Opened, the test holds it for reading and never reads,
// its pipe one page, so that the run's writes soon find it full; else no reader comes.
class UnreadFifo {
 public:
  explicit UnreadFifo(bool opened) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
    if (!opened) return;
    reader_ = wire::UniqueFd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader_ || ::fcntl(reader_.Get(), F_SETPIPE_SZ, 4096) < 0) ADD_FAILURE() << "no reader of " << path_;
  }
  const std::string& path() const { return path_; }

 private:
  support::TempFolder folder_{"torvane-fifo"};
  std::string path_ = folder_.path().string() + "/fifo";
  wire::UniqueFd reader_;
};

// Between requests, in the link's waits and in a blocking host call alike.
TEST(Termination, EndsEveryWaitWithTheSignalsReport) {
  e2e::BootFile boot(Bytes(6001, 0x5A));
  e2e::BootFile large_boot(Bytes(1 << 20, 0x5A));
  struct Case {
    const char* name;
    e2e::RunOptions options;
    bool serves;                          // the log is written first
    std::function<void(Torvane&)> enter;  // puts torvane into the wait
    std::function<void(Torvane&)> step;   // keeps it there (bytes trickling), before and after the signal
    const char* said = "";                // on standard error
    const char* before = "";              // on standard output before the report
  };
  auto stalled = [](Torvane&) { usleep(15000); };
  auto nothing = [](Torvane&) {};
  // Writes to the FIFO until one is not answered: it waits for room.
  auto writes_until_unanswered = [](Torvane& t) {
    FillFifo(t);
    for (int k = 0; k < 64; ++k) {
      if (!t.Request(Body().Byte(wire::kTagWrite).Int32(4).Slice(std::string(1015, 'f')), Milliseconds(200))) {
        ASSERT_TRUE(support::WaitUntilBlockedIn(t.pid(), support::kPollCalls));
        return;
      }
    }
    FAIL() << "every write was answered";
  };
  // More in the server's buffer for the FIFO than the FIFO takes.
  auto unflushed_fifo = [](Torvane& t) {
    FillFifo(t);
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(Write(t, 4, std::string(1015, 'f')));
  };
  auto slow_request = [sent = std::make_shared<size_t>(0)](Torvane& t) {
    static const Bytes request = LongRequest();
    const size_t count = std::min<size_t>(8, request.size() - *sent);
    t.cable().SendData(std::span(request).subspan(*sent, count));
    *sent += count;
    std::this_thread::sleep_for(Milliseconds(300));
  };
  const Body time = Body().Byte(wire::kTagTime);
  // Requests until one is not answered: its line waits for room in the log or the recording.
  auto until_unanswered = [time](Torvane& t) {
    for (int k = 0; k < 2000; ++k) {
      if (!t.Request(time, Milliseconds(200))) {
        ASSERT_TRUE(support::WaitUntilBlockedIn(t.pid(), support::kPollCalls));
        return;
      }
    }
    FAIL() << "every request was answered";
  };
  const UnreadFifo full_log(true), full_recording(true), unopened_log(false);
  const support::TempFolder sockets("torvane-listen");
  // Serial lines whose corvanode side reads nothing: one sends no request, the other
  // takes no boot byte once the pseudo-terminal's buffers are full.
  corvanode::PseudoTerminal idle_line = corvanode::OpenPseudoTerminal();
  corvanode::PseudoTerminal unread_line = corvanode::OpenPseudoTerminal();
  // A run that has not come to its link yet (no connection tells the test when it has)
  // is given the time to settle into its wait once it catches the signal.
  auto settles = [](Torvane& t) {
    ASSERT_TRUE(support::WaitUntilCatching(t.pid(), SIGTERM));
    usleep(300000);
  };
  // A loopback port that was free a moment ago: a listener's, closed again at once.
  const std::string free_port = corvanode::Listener::Tcp().link_name();
  const Case cases[] = {
      {"waiting for a request", {.args = {"/ss"}}, true, nullptr, stalled},
      {"SP.GETKEY of a silent pipe", {.args = {"/ss"}, .input = "", .keep_input_open = true}, true,
       Blocking(Body().Byte(wire::kTagGetKey), support::kPollCalls[0]), stalled},
      {"back-to-back requests", {.args = {"/ss"}}, true, nullptr,
       [time](Torvane& t) { t.Request(time, Milliseconds(1000)); }},
      // 2 KiB every 20 ms: a chunk takes about 80 ms, the whole file ten seconds.
      {"boot copy in chunks", large_boot.Run({"/sc", "boot.bin"}, {.credit = 0}), false, nullptr,
       [](Torvane& t) {
         t.cable().GrantCredit(2048);
         t.cable().Pump(Milliseconds(20));
         t.cable().inbox().clear();
       }},
      {"slow peek", {.args = {"/sa", "/sp", "64"}}, false, nullptr,
       [](Torvane& t) {
         std::optional<Bytes> request = t.cable().Read(5, Milliseconds(1000));
         if (request) t.cable().SendData(Bytes{1, 2, 3, 4});
         usleep(2000);
       }},
      // A host call's wait is a poll whose signals are open only inside it.
      {"SP.READ of a silent pipe", {.args = {"/ss"}, .input = "", .keep_input_open = true}, true,
       Blocking(Body().Byte(wire::kTagRead).Int32(0).Int16(10), support::kPollCalls[0]), stalled},
      {"SP.GETS of a silent pipe", {.args = {"/ss"}, .input = "", .keep_input_open = true}, true,
       Blocking(Body().Byte(wire::kTagGets).Int32(0).Int16(80), support::kPollCalls[0]), stalled},
      {"SP.READ of a FIFO with no writer", {.args = {"/ss"}}, true,
       [](Torvane& t) {
         ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0600), 0);
         ASSERT_EQ(Reply(t, Body().Byte(wire::kTagOpen).Slice(t.Path("fifo")).Byte(1).Byte(1)).size(), 5u);
         Blocking(Body().Byte(wire::kTagRead).Int32(4).Int16(10), support::kPollCalls[0])(t);
       },
       stalled},
      {"SP.OPEN of a FIFO with no reader", {.args = {"/ss"}}, true,
       [](Torvane& t) {
         ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0600), 0);
         Blocking(Body().Byte(wire::kTagOpen).Slice(t.Path("fifo")).Byte(1).Byte(2), support::kPollCalls[0])(t);
       },
       stalled},
      // The write that waits gives up at the termination, and the stream drops what it
      // held: eight writes of 1015 bytes, less the page the FIFO took.
      {"SP.WRITE to a full pipe", {.args = {"/ss"}}, true, writes_until_unanswered, stalled, "",
       "(stream 4 took no byte for a second and was given up: up to 4024 bytes are lost)\n"},
      {"the end-of-run flush to a pipe nobody reads", {.args = {"/ss"}}, true, unflushed_fifo, nothing, "",
       "(stream 4 took no byte for a second and was given up: up to 5075 bytes are lost)\n"},
      // The same waits with the signal sent just as the request comes, before the wait
      // or as it begins: one that lands before the poll ends it all the same.
      {"SP.READ of a silent pipe, as it begins", {.args = {"/ss"}, .input = "", .keep_input_open = true}, true,
       Begun(Body().Byte(wire::kTagRead).Int32(0).Int16(10)), nothing},
      {"SP.OPEN of a FIFO with no reader, as it begins", {.args = {"/ss"}}, true,
       [](Torvane& t) {
         ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0600), 0);
         Begun(Body().Byte(wire::kTagOpen).Slice(t.Path("fifo")).Byte(1).Byte(2))(t);
       },
       nothing},
      {"SP.WRITE to a full pipe, as it begins", {.args = {"/ss"}}, true,
       [](Torvane& t) {
         FillFifo(t);
         Begun(Body().Byte(wire::kTagWrite).Int32(4).Slice(std::string(1015, 'f')))(t);
       },
       nothing},
      // 100 bytes every 0.15 s: the one chunk of the boot file takes nine seconds.
      {"slow boot copy", boot.Run({"/sc", "boot.bin"}, {.credit = 0}), false, nullptr,
       Trickle(100, Milliseconds(150))},
      // 8 bytes every 0.3 s: the body takes 38 seconds, never a second without a byte.
      {"slow request", {.args = {"/ss"}, .credit = kLogReplyBytes}, true, nullptr, slow_request},
      {"slow reply", {.args = {"/ss"}, .credit = kLogReplyBytes}, true,
       [](Torvane& t) { ASSERT_TRUE(t.cable().SendData(LongReplyRequest())); },
       Trickle(16, Milliseconds(300))},
      // In the two stalls the signal comes well inside the second after which the
      // stall would time out.
      {"stalled reply", {.args = {"/ss"}, .credit = kLogReplyBytes + 10}, true,
       [](Torvane& t) {
         ASSERT_TRUE(t.cable().SendData(LongReplyRequest()));
         ASSERT_TRUE(t.cable().WaitForBytes(10, e2e::kLimit));
       },
       stalled},
      {"request cut off", {.args = {"/ss"}}, true,
       [](Torvane& t) {
         const Bytes request = LongRequest();
         ASSERT_TRUE(t.cable().SendData(std::span(request).first(100)));
         usleep(100000);
       },
       stalled},
      {"the log on a full pipe", {.args = {"/ss"}, .env = {{"TORVANE_LOG", full_log.path()}}}, true, until_unanswered,
       stalled, "torvane: logging stopped: write "},
      {"the recording on a full pipe", {.args = {"/ss"}, .env = {{"TORVANE_RECORD", full_recording.path()}}}, true,
       until_unanswered, stalled, "torvane: recording stopped: write "},
      {"listening on a Unix socket", e2e::WithLink("unix:" + sockets.Path("link.sock") + ",listen", {.args = {"/ss"}}),
       false, settles, stalled},
      {"listening on TCP", e2e::WithLink(free_port + ",listen", {.args = {"/ss"}}), false, settles, stalled},
      {"a serial line waiting for a request", e2e::WithLink(idle_line.link_name, {.args = {"/ss"}}), false, settles,
       stalled},
      {"a serial line nobody reads, booting", large_boot.Run({"/sb", "boot.bin"}, e2e::WithLink(unread_line.link_name)),
       false, settles, stalled, "", "Booting root corvanode..."},
      // Before the link: the run waits for the log's reader.
      {"the log on a FIFO nobody opened",
       {.args = {"/ss"}, .env = {{"TORVANE_LOG", unopened_log.path()}}, .accept = false}, false, [](Torvane& t) { ASSERT_TRUE(support::WaitUntilBlockedIn(t.pid(), support::kPollCalls)); }, stalled,
       "torvane: logging stopped: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane(c.options);
    ASSERT_EQ(torvane.connected(), c.options.accept);
    if (c.serves) WriteUnflushedLog(torvane);
    if (c.enter) c.enter(torvane);
    for (int k = 0; k < 3; ++k) c.step(torvane);
    ASSERT_TRUE(torvane.Running());
    ASSERT_TRUE(torvane.Signal(SIGTERM));
    const Clock::time_point signalled = Clock::now();
    while (torvane.Running() && Clock::now() - signalled < e2e::kLimit) c.step(torvane);
    Outcome outcome = torvane.Wait();
    EXPECT_LT(Clock::now() - signalled, kTerminationEnd);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.out.starts_with(c.before)) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(kTerminated)) << outcome.out;
    if (c.before[0] == '\0') {
      EXPECT_EQ(outcome.out, kTerminated);
    }
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
    if (c.serves) {
      EXPECT_EQ(Content(torvane.Path("log")), kLogText);
    }
  }
  fifo_readers.clear();
}

// The boot file a FIFO: its read waits for a writer, or for bytes from a writer that
// sends none. The signal ends the read, and the run ends by it, not by a bad file.
TEST(Termination, WhileTheBootFileIsAFifoBeingRead) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    for (bool writer_opened : {false, true}) {
      SCOPED_TRACE(std::string(sigabbrev_np(signal_number)) + (writer_opened ? ", a silent writer" : ", no writer"));
      const UnreadFifo boot(false);
      Torvane torvane({.args = {"/sb", boot.path()}});
      wire::UniqueFd writer;
      if (writer_opened) writer = wire::UniqueFd(::open(boot.path().c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
      ASSERT_TRUE(torvane.Signal(signal_number));
      const Clock::time_point signalled = Clock::now();
      Outcome outcome = torvane.Wait();
      EXPECT_LT(Clock::now() - signalled, kTerminationEnd);
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.out,
                "Booting root corvanode..." + support::Report(std::string("ended by SIG") + sigabbrev_np(signal_number)));
    }
  }
}

// A loopback listener whose accept queue is full: a connect to it stays in progress,
// its handshake dropped, for as long as the kernel retries (two minutes).
class FullListener {
 public:
  FullListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(socket_.Get(), 0) != 0 ||
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connections that complete fill the queue; the first that does not shows it full.
    for (int k = 0; k < 16 && !full_; ++k) {
      wire::UniqueFd& client = clients_.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd entry{client.Get(), POLLOUT, 0};
      full_ = ::poll(&entry, 1, 200) == 0;
    }
  }
  bool full() const { return full_; }
  std::string link_name() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  wire::UniqueFd socket_;
  std::vector<wire::UniqueFd> clients_;
  uint16_t port_ = 0;
  bool full_ = false;
};

TEST(TerminationInTheLink, EndsAConnectStillInProgress) {
  for (const char* options : {"", ",wait=30"}) {
    SCOPED_TRACE(options);
    FullListener listener;
    ASSERT_TRUE(listener.full());
    Torvane torvane(e2e::WithLink(listener.link_name() + options, {.args = {"/ss"}}));
    // The connect is under way: nothing else waits on a descriptor before the link is open.
    ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
    ASSERT_TRUE(torvane.Signal(SIGTERM));
    const Clock::time_point signalled = Clock::now();
    Outcome outcome = torvane.Wait();
    EXPECT_LT(Clock::now() - signalled, kTerminationEnd);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, kTerminated);
  }
}

// ---- a corvanode side that has gone

// The side sends a request that keeps the server busy, more requests behind it, and
// hangs up. Everything it sent is carried out in order until a reply cannot go: the
// link ends there and then, with the reason, on every kind of socket.
TEST(PeerGone, HangUpBehindRequestsEndsTheLinkAtOnce) {
  struct Case {
    const char* name;
    e2e::LinkKind link;
    corvanode::Wire wire;
  };
  const Case cases[] = {
      {"unix, cable", e2e::LinkKind::kUnix, corvanode::Wire::kCable},
      {"unix, raw", e2e::LinkKind::kUnix, corvanode::Wire::kRaw},
      // A TCP side that closes with the server's bytes unread resets the connection.
      {"tcp, cable, reset", e2e::LinkKind::kTcp, corvanode::Wire::kCable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool raw = c.wire == corvanode::Wire::kRaw;
    std::optional<corvanode::Listener> listener;
    support::TempFolder folder("torvane-peer");
    listener.emplace(c.link == e2e::LinkKind::kTcp ? corvanode::Listener::Tcp()
                                                   : corvanode::Listener::Unix(folder.Path("link.sock")));
    Torvane torvane(e2e::WithLink(listener->link_name() + (raw ? ",raw" : ""), {.args = {"/ss"}}));
    std::optional<corvanode::Cable> cable = listener->Accept(e2e::kLimit, c.wire);
    ASSERT_TRUE(cable.has_value());
    cable->GrantCredit(1 << 20);
    const std::string log = torvane.Path("log");
    Bytes requests = corvanode::Frame(Body().Byte(wire::kTagSystem).Slice("sleep 0.3").bytes());
    for (const Bytes& request : {corvanode::Frame(Body().Byte(wire::kTagOpen).Slice(log).Byte(1).Byte(2).bytes()),
                                 corvanode::Frame(Body().Byte(wire::kTagTime).bytes()),
                                 corvanode::Frame(Body().Byte(wire::kTagTime).bytes())}) {
      requests.insert(requests.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(cable->SendData(requests));
    cable->HangUp();
    const Clock::time_point hung_up = Clock::now();
    Outcome outcome = torvane.Wait();
    EXPECT_LT(Clock::now() - hung_up, kPromptEnd);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out,
              "\nError - torvane - protocol error, timed out sending reply message because\n"
              "Corvanode no longer available.\n");
    // The open came before the reply that could not go.
    EXPECT_TRUE(std::ifstream(log).good());
  }
}

// ---- streams that cannot take their last bytes

// A FIFO whose reader reads nothing, the server's buffer for it holding bytes the FIFO
// has no room for, and a disk file opened before it: the disk file is written, the
// FIFO given up, and the run ends, however it ends.
TEST(EndOfRun, FifoThatDoesNotDrainIsGivenUpAndTheOtherFilesWritten) {
  struct Case {
    const char* name;
    std::function<void(Torvane&)> end;
    int status;
    std::string report;
  };
  const Case cases[] = {
      {"exit", [](Torvane& t) { EXPECT_EQ(Reply(t, Body().Byte(wire::kTagExit).Int32(7)), Bytes{0}); }, 7, ""},
      {"termination", [](Torvane& t) { ASSERT_TRUE(t.Signal(SIGTERM)); }, 2, kTerminated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = {"/ss"}});
    ASSERT_TRUE(torvane.connected());
    WriteUnflushedLog(torvane);
    const std::string fifo = torvane.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    wire::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    ::fcntl(reader.Get(), F_SETPIPE_SZ, 4096);
    const int32_t handle = OpenForWriting(torvane, fifo);
    ASSERT_EQ(handle, 4);
    // A page fills the FIFO; the rest waits in the server's buffer.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(Write(torvane, handle, std::string(1000, 'f')));
    const Clock::time_point ending = Clock::now();
    c.end(torvane);
    Outcome outcome = torvane.Wait();
    EXPECT_LT(Clock::now() - ending, kEndAfterGivingUp);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(Content(torvane.Path("log")), kLogText);
    EXPECT_NE(outcome.out.find("(stream 4 took no byte for a second and was given up"), std::string::npos)
        << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(c.report)) << outcome.out;
  }
}

// A FIFO whose reader stopped, its pipe full and the server's buffer for it too: a
// write waits, and a termination makes it give up. What the replies counted and the
// FIFO never got is named at the end, to the byte.
TEST(EndOfRun, BytesAcknowledgedAndLostAtATerminationAreNamed) {
  Torvane torvane({.args = {"/ss"}});
  ASSERT_TRUE(torvane.connected());
  const std::string fifo = torvane.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  wire::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_GT(::fcntl(reader.Get(), F_SETPIPE_SZ, 65536), 0);
  ASSERT_EQ(OpenForWriting(torvane, fifo), 3);
  size_t acknowledged = 0;
  const Body write = Body().Byte(wire::kTagWrite).Int32(3).Slice(std::string(1000, 'f'));
  while (acknowledged < 1000000 && torvane.Request(write, Milliseconds(300)) == Body().Byte(0).Int16(1000).bytes()) {
    acknowledged += 1000;
  }
  ASSERT_TRUE(support::WaitUntilBlockedIn(torvane.pid(), support::kPollCalls));
  ASSERT_TRUE(torvane.Signal(SIGTERM));
  Outcome outcome = torvane.Wait();
  size_t received = 0;
  char chunk[4096];
  for (ssize_t got; (got = ::read(reader.Get(), chunk, sizeof chunk)) > 0;) received += static_cast<size_t>(got);
  ASSERT_GT(acknowledged, received);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "(stream 3 took no byte for a second and was given up: up to " +
                             std::to_string(acknowledged - received) + " bytes are lost)\n" + kTerminated);
}

// Standard output a full pipe whose reader stopped, a write of stream 1 waiting on it:
// a termination still ends the run, and the disk file is written.
TEST(EndOfRun, FullStandardOutputDoesNotHoldTheEnd) {
  Torvane torvane({.args = {"/ss"}, .output_unread = true});
  ASSERT_TRUE(torvane.connected());
  WriteUnflushedLog(torvane);
  // A page holds bytes: poll shows the pipe full, and the next write waits for room.
  ASSERT_TRUE(Write(torvane, 1, std::string(1000, 'o')));
  ASSERT_TRUE(torvane.cable().SendData(
      corvanode::Frame(Body().Byte(wire::kTagWrite).Int32(1).Slice(std::string(1000, 'o')).bytes())));
  ASSERT_FALSE(corvanode::ReadReply(torvane.cable(), Milliseconds(300)).has_value());
  ASSERT_TRUE(torvane.Signal(SIGTERM));
  const Clock::time_point signalled = Clock::now();
  Outcome outcome = torvane.Wait();
  EXPECT_LT(Clock::now() - signalled, kTerminationEnd);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(Content(torvane.Path("log")), kLogText);
}

}  // namespace
