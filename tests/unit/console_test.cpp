#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "driver/break.h"
#include "driver/run.h"
#include "os/terminal.h"
#include "protocol/packet.h"
#include "report/trace.h"
#include "services/host/host_buffer.h"
#include "tests/support/helpers.h"
#include "tests/support/packet_buffer.h"
#include "tests/support/temp_folder.h"
#include "tests/time_zone_cases.h"
#include "wire/tags.h"

namespace {

// ---- Key decoding --------------------------------------------------------------------

// Bytes that are all there at once, as a terminal writes an escape sequence.
class BytesSource : public platform::KeySource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // The index counts from the first byte not yet dropped. The second argument is ignored, as
  // nothing here has to be waited for.
  int Peek(int index, int) override {
    size_t at = next_ + static_cast<size_t>(index);
    // The cast keeps a byte such as 0xFF at 255; as a signed char it would read as -1, the mark
    // for no more input.
    return at < bytes_.size() ? static_cast<uint8_t>(bytes_[at]) : -1;
  }
  void Drop(int count) override { next_ += static_cast<size_t>(count); }

 private:
  std::string bytes_;
  size_t next_ = 0;
};

// One decoder serves the whole string because a key can take two calls: "\x1b[A" gives 0 and then
// 72. Zero is therefore a valid result, and the loop stops at a negative one.
std::vector<int> Decode(const std::string& bytes) {
  BytesSource source(bytes);
  platform::KeyDecoder decoder;
  std::vector<int> keys;
  for (int key; (key = decoder.Next(source)) >= 0;) keys.push_back(key);
  return keys;
}

TEST(KeyDecoding, ExtendedKeysBecomeZeroAndScanCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"plain bytes pass", "a\r", {'a', 13}},
      {"zero byte passes", std::string("\0x", 2), {0, 'x'}},
      {"cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", {0, 72, 0, 80, 0, 77, 0, 75}},
      {"application cursor keys", "\x1bOA\x1bOD", {0, 72, 0, 75}},
      {"home and end", "\x1b[H\x1bOF\x1b[1~\x1b[4~", {0, 71, 0, 79, 0, 71, 0, 79}},
      {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0, 82, 0, 83, 0, 73, 0, 81}},
      {"F1 to F4", "\x1bOP\x1bOQ\x1b[13~\x1b[[D", {0, 59, 0, 60, 0, 61, 0, 62}},
      {"F5 to F12", "\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", {0, 63, 0, 64, 0, 68, 0, 133, 0, 134}},
      {"a lone escape is Esc", "\x1b", {27}},
      {"escape and a letter", "\x1bx", {27, 'x'}},
      {"escape before a sequence", "\x1b\x1b[A", {27, 0, 72}},
      {"unknown sequence passes unchanged", "\x1b[1;5A", {27, '[', '1', ';', '5', 'A'}},
      {"sequence cut short", "\x1b[2", {27, '[', '2'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.keys) << c.name;
  }
}

// The settings start with flags that must go mixed with flags that must stay, so clearing too much
// fails as surely as clearing too little.
TEST(KeyDecoding, KeySettingsStopEchoPassEveryByteAndKeepTheBreak) {
  termios found = {};
  found.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  found.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | PARMRK;
  found.c_oflag = OPOST | ONLCR;
  found.c_cc[VINTR] = 0x03;
  found.c_cc[VQUIT] = 0x1C;
  found.c_cc[VSUSP] = 0x1A;
  termios keys = platform::KeySettings(found);
  // ISIG stays so that Ctrl-C still raises SIGINT. ICANON goes so that a key arrives without
  // waiting for a whole line.
  EXPECT_EQ(keys.c_lflag, static_cast<tcflag_t>(ECHOE | ISIG));
  EXPECT_EQ(keys.c_iflag, static_cast<tcflag_t>(IXOFF));  // asking the sender to pause loses no byte
  EXPECT_EQ(keys.c_oflag, found.c_oflag);  // the server's output looks the same
  EXPECT_EQ(keys.c_cc[VINTR], 0x03);
  // With ISIG still on, these two characters would raise signals; disabling them lets their bytes
  // through as ordinary keys.
  EXPECT_EQ(keys.c_cc[VQUIT], _POSIX_VDISABLE);
  EXPECT_EQ(keys.c_cc[VSUSP], _POSIX_VDISABLE);
  // A read blocks until one byte is there, with no timer to end it early.
  EXPECT_EQ(keys.c_cc[VMIN], 1);
  EXPECT_EQ(keys.c_cc[VTIME], 0);
}

// ---- Requests ----------------------------------------------------------------------

using support::Body;
using support::LayPaddedRequest;
using support::ReplyLength;

// The length is given apart from the name so that a case can state a count that does not match the
// bytes that follow.
Body GetEnvRequest(const std::string& name, int16_t length) {
  return Body().Byte(wire::kTagGetEnv).Int16(length).Raw(support::AsBytes(name));
}

std::string ReplyValue() {
  int length = support::Packet()[3] | support::Packet()[4] << 8;
  return std::string(reinterpret_cast<const char*>(support::Packet() + 5), static_cast<size_t>(length));
}

class HostRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    support::TestReports().TraceOn = false;
    support::TestReports().Verbose = false;
    setenv("TORVANE_TEST_NAME", "/usr/bin:/bin", 1);
    setenv("TORVANE_TEST_EMPTY", "", 1);
    setenv("TORVANE_TEST_EQ", "B=C", 1);
  }
  void TearDown() override {
    unsetenv("TORVANE_TEST_NAME");
    unsetenv("TORVANE_TEST_EMPTY");
    unsetenv("TORVANE_TEST_EQ");
    unsetenv("TORVANE_TEST_LONG");
  }
  support::Restored<bool> trace_on_{support::TestReports().TraceOn};
  support::Restored<bool> verbose_{support::TestReports().Verbose};
};

TEST_F(HostRequests, GetEnvAnswersTheValueOrFails) {
  struct Case {
    const char* name;
    Body request;
    uint8_t result;
    std::string value;
  };
  const Case cases[] = {
      {"defined", GetEnvRequest("TORVANE_TEST_NAME", 17), 0, "/usr/bin:/bin"},
      {"case counts", GetEnvRequest("torvane_test_name", 17), 129, ""},
      {"empty name", GetEnvRequest("", 0), 129, ""},
      {"empty value", GetEnvRequest("TORVANE_TEST_EMPTY", 18), 0, ""},
      {"not defined", GetEnvRequest("TORVANE_TEST_NONE", 17), 129, ""},
      // The entry TORVANE_TEST_EQ=B=C has no variable named TORVANE_TEST_EQ=B.
      {"value holds '='", GetEnvRequest("TORVANE_TEST_EQ", 15), 0, "B=C"},
      {"name holds '='", GetEnvRequest("TORVANE_TEST_EQ=B", 17), 129, ""},
      {"name ends in '='", GetEnvRequest("TORVANE_TEST_EQ=", 16), 129, ""},
      // Out of the protocol: nothing is read outside the request.
      {"negative length", GetEnvRequest("TORVANE_TEST_NAME", -1), 129, ""},
      {"length past the request", GetEnvRequest("TORVANE_TEST_NAME", 18), 129, ""},
  };
  for (const Case& c : cases) {
    LayPaddedRequest(c.request);
    support::Run(SpGetEnv);
    EXPECT_EQ(support::Packet()[2], c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(ReplyLength(), 3 + static_cast<int>(c.value.size())) << c.name;
      EXPECT_EQ(ReplyValue(), c.value) << c.name;
    } else {
      EXPECT_EQ(ReplyLength(), 1) << c.name;
    }
  }
  LayPaddedRequest(GetEnvRequest("TORVANE_TEST_NAMEXYZ", 17));
  support::Run(SpGetEnv);
  EXPECT_STREQ(support::TestSession().HostBuffer.text, "TORVANE_TEST_NAME");  // the name alone, NUL-terminated
  EXPECT_EQ(std::strlen(support::TestSession().HostBuffer.text), 17u);
}

TEST_F(HostRequests, GetEnvTracesNameAndOnlyAFoundValue) {
  support::TestReports().TraceOn = true;
  testing::internal::CaptureStdout();
  LayPaddedRequest(GetEnvRequest("TORVANE_TEST_NAME", 17));
  support::Run(SpGetEnv);
  LayPaddedRequest(GetEnvRequest("TORVANE_TEST_NONE", 17));
  support::Run(SpGetEnv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(\"TORVANE_TEST_NAME\") (\"/usr/bin:/bin\") "
            "(\"TORVANE_TEST_NONE\") ");
}

TEST_F(HostRequests, GetEnvLongestValueFitsAndOneMoreFails) {
  std::string longest(1019, 'v');
  setenv("TORVANE_TEST_LONG", longest.c_str(), 1);
  LayPaddedRequest(GetEnvRequest("TORVANE_TEST_LONG", 17));
  support::Run(SpGetEnv);
  EXPECT_EQ(ReplyLength(), 1022);
  EXPECT_EQ(ReplyValue(), longest);

  // One byte more than a reply holds answers as a missing variable.
  setenv("TORVANE_TEST_LONG", (longest + "w").c_str(), 1);
  LayPaddedRequest(GetEnvRequest("TORVANE_TEST_LONG", 17));
  support::Run(SpGetEnv);
  EXPECT_EQ(support::Packet()[2], 129);
  EXPECT_EQ(ReplyLength(), 1);
}

TEST_F(HostRequests, TimeIsUtcAndLocalStandardTime) {
  {
    support::RestoredVariable zone("TZ");
    for (const TimeZoneCase& c : kTimeZoneCases) {
      setenv("TZ", c.zone, 1);
      LayPaddedRequest(Body().Byte(wire::kTagTime));
      int32_t before = static_cast<int32_t>(std::time(nullptr));
      support::Run(SpTime);
      int32_t after = static_cast<int32_t>(std::time(nullptr));
      EXPECT_EQ(ReplyLength(), 9) << c.zone;
      EXPECT_EQ(support::Packet()[2], 0) << c.zone;
      const Request reply(support::Packet() + 2, 9);  // the field readers then see the whole reply
      int32_t local = reply.Int32(1);
      int32_t utc = reply.Int32(5);
      EXPECT_GE(utc, before) << c.zone;
      EXPECT_LE(utc, after) << c.zone;
      EXPECT_EQ(local - utc, c.local_minus_utc) << c.zone;
    }
  }
  tzset();  // back to the zone as found
}

// Runs each handler on its one-byte request and writes each reply body in hex.
int PrintReplies(std::initializer_list<Handler> handlers) {
  for (auto handler : handlers) {
    LayPaddedRequest(Body().Byte(0));
    support::Run(handler);
    for (int k = 0; k < ReplyLength(); ++k) std::printf("%02x", support::Packet()[2 + k]);
    std::printf(" ");
  }
  return 0;
}

// ---- The break prompt ----------------------------------------------------------------

struct ChildRun {
  int exit_code;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string text;
  char chunk[4096];
  // Appending by count keeps zero bytes, which the prompt does echo. The loop ends once no process
  // holds the write end any more, or on a read error.
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  close(fd);
  return text;
}

// Runs body in a child whose standard input holds keys and then ends, and whose
// standard output and error are captured; the child ends with body's result.
ChildRun RunWithKeys(const std::string& keys, const std::function<int()>& body) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  // The keys are written before any child exists to read them, so they must fit in the pipe's
  // buffer or this write would block.
  EXPECT_EQ(write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // Closed before the fork so that the child inherits no write end; otherwise its own standard
  // input would never come to an end.
  close(in[1]);
  // Text still buffered here would be copied by the fork and then printed a second time by the
  // child.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    int result = body();
    // _exit does not flush stdio, so output still in the buffer would be lost. Using _exit keeps
    // the child from running the exit handlers it inherited from the test program.
    std::fflush(stdout);
    _exit(result);
  }
  close(in[0]);
  // The parent's copies of the write ends have to go, or Drain would wait for an end that never
  // comes.
  close(out[1]);
  close(err[1]);
  ChildRun run;
  run.out = Drain(out[0]);
  run.err = Drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status keeps 8 bits, so a body's result must lie in 0 to 255; -1 marks a child that
  // did not exit normally.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

constexpr const char* kPrompt = "torvane: (x)exit, (s)hell or (c)ontinue? ";

TEST(BreakPrompt, KeysThatReturn) {
  struct Case {
    const char* name;
    std::string keys;
    uint16_t verbose, coco;
    std::string err;
    int verbose_after, coco_after;
  };
  const std::string p = kPrompt;
  const Case cases[] = {
      {"continue", "c", 1, 0, "\n" + p + "c\n", 1, 0},
      {"upper-case continue", "C", 0, 0, "\n" + p + "C\n", 0, 0},
      {"other keys ask again, then i flips verbose", "I?i", 0, 0,
       "\n" + p + "I\n" + p + "?\n" + p + "i\n", 1, 0},
      {"i turns verbose given twice off", "i", 2, 0, "\n" + p + "i\n", 0, 0},
      {"Z asks again, z turns coco given twice off", "Zz", 0, 2, "\n" + p + "Z\n" + p + "z\n", 0, 0},
      {"z turns coco on", "z", 0, 0, "\n" + p + "z\n", 0, 1},
  };
  for (const Case& c : cases) {
    ChildRun run = RunWithKeys(c.keys, [&] {
      RunState run_state{};
      run_state.reports = {.TraceOn = c.coco != 0, .Verbose = c.verbose != 0};
      BreakHandler(&run_state, SIGINT);
      return run_state.reports.Verbose * 16 + run_state.reports.TraceOn;
    });
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.exit_code, c.verbose_after * 16 + c.coco_after) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(BreakPrompt, ShellRunsComspecAndGoesOn) {
  support::TempFolder folder("torvane-break");
  const std::string mark = folder.Path("mark");
  ChildRun run = RunWithKeys("s", [&] {
    setenv("COMSPEC", ("echo shell >" + mark).c_str(), 1);
    RunState run_state{};
    BreakHandler(&run_state, SIGINT);
    return 7;
  });
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(run.err, std::string("\n") + kPrompt + "s\n\n");
  EXPECT_EQ(access(mark.c_str(), F_OK), 0);

  run = RunWithKeys("S", [&] {
    unsetenv("COMSPEC");
    RunState run_state{};
    BreakHandler(&run_state, SIGINT);
    return 7;
  });
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(run.err, std::string("\n") + kPrompt + "S\n\n");
}

TEST(BreakPrompt, ExitKeysEndTheRun) {
  // No link is open here, so freeing it fails: the exit then ends with code 4 instead
  // of 2, which shows the exit was taken.
  struct Case {
    std::string keys;
    std::string echo;
  };
  const Case cases[] = {
      {"x", "x\n"}, {"X", "X\n"}, {"q", "q\n"}, {"Q", "Q\n"},
      {"\r", "\r"}, {"\n", "\n"}, {std::string("\0", 1), std::string("\0\n", 2)},
      {"", std::string("\0\n", 2)},  // input ended: no answer can come
  };
  for (const Case& c : cases) {
    ChildRun run = RunWithKeys(c.keys, [] {
      RunState run_state{};
      run_state.reports.TraceOn = true;
      BreakHandler(&run_state, SIGINT);
      return 0;
    });
    EXPECT_EQ(run.exit_code, 4) << c.echo;
    EXPECT_EQ(run.err, std::string("\n") + kPrompt + c.echo);
    EXPECT_EQ(run.out, "(break exit) \nError - torvane - unable to free corvanode link.\n");
  }
}

TEST(BreakPrompt, TerminationSignalExitsWithoutAsking) {
  ChildRun run = RunWithKeys("c", [] {
    RunState run_state{};
    BreakHandler(&run_state, SIGTERM);
    return 0;
  });
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "\nError - torvane - unable to free corvanode link.\n");
}

TEST(KeyRequests, PipedKeysComeByteByByteUntilTheEnd) {
  // Piped input is not decoded: an escape sequence arrives byte by byte, and a zero
  // byte and its code take two requests. After the end nothing is invented.
  ChildRun run = RunWithKeys(std::string("a\0H\x1b[A", 6), [] {
    // Six bytes meet eight requests. The first poll takes the escape byte that is waiting, and the
    // last two requests, one of each kind, find the input ended and fail with 0x81.
    return PrintReplies({SpGetKey, SpGetKey, SpGetKey, SpPollKey, SpGetKey, SpGetKey, SpGetKey, SpPollKey});
  });
  EXPECT_EQ(run.out, "0061 0000 0048 001b 005b 0041 81 81 ");
}

}  // namespace
