// Runs the real torvane against a corvanode side in a fresh temporary folder.
//
//   e2e::Torvane torvane({.args = {"/ss"}});
//   std::optional<corvanode::Bytes> reply = torvane.Request(corvanode::Body().Byte(tag));
//   e2e::Outcome outcome = torvane.Wait();
//   EXPECT_EQ(outcome.status, 0);
//
// Every wait has a limit of a few seconds; a torvane still running when the fixture
// goes is killed, and the folder is removed.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvanode/corvanode.h"
#include "tests/support/temp_folder.h"
#include "wire/fd.h"

namespace e2e {

inline constexpr corvanode::Milliseconds kLimit{5000};

enum class LinkKind { kUnix, kTcp, kNone };

struct RunOptions {
  std::vector<std::string> args{};
  // Set (a value) or remove (nullopt) on top of the test's own environment. Applied
  // after CORVANODE is set, so a test can change or remove that one too.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Where the corvanode side listens: DIR/link.sock, a loopback TCP port, or nowhere.
  // CORVANODE names it; with kNone, CORVANODE is still DIR/link.sock, which is absent.
  LinkKind link = LinkKind::kUnix;
  // Wait for torvane to connect (the test fails if it does not), then grant credit.
  bool accept = true;
  uint32_t credit = 1 << 20;
  // Standard input: /dev/null when absent, else a pipe that carries these bytes and
  // is then closed, unless keep_input_open leaves it for WriteInput and CloseInput.
  std::optional<std::string> input{};
  bool keep_input_open = false;
  // Standard output a pipe of one page that nobody reads: once it is full, a write
  // to it waits for ever. Outcome::out is then empty.
  bool output_unread = false;
  // Standard input, output and error on one pseudo-terminal instead.
  bool terminal = false;
  std::string program = TORVANE_BINARY;
};

struct Outcome {
  bool exited = false;  // false when a signal ended it (or it had to be killed)
  int status = -1;      // the exit status, when exited
  int signal = 0;       // the signal that ended it, when not exited
  std::string out;      // standard output; on a terminal everything the terminal showed
  std::string err;      // standard error; empty on a terminal
};

class Torvane {
 public:
  explicit Torvane(RunOptions options = {});
  ~Torvane();
  Torvane(const Torvane&) = delete;
  Torvane& operator=(const Torvane&) = delete;

  // The temporary folder, torvane's working directory.
  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The value CORVANODE was given, e.g. "unix:DIR/link.sock".
  const std::string& link_name() const { return link_name_; }

  // Waits for torvane to connect (when the options did not) and grants the credit.
  bool Accept(corvanode::Milliseconds limit = kLimit);
  bool connected() const { return cable_.has_value(); }
  // The cable to torvane; throws when there is no connection.
  corvanode::Cable& cable();

  // Sends one request frame with this body and reads the reply body.
  std::optional<corvanode::Bytes> Request(const corvanode::Body& body, corvanode::Milliseconds limit = kLimit);
  std::optional<corvanode::Bytes> Request(const corvanode::Bytes& body, corvanode::Milliseconds limit = kLimit);

  // Standard input (the pipe, or the terminal's keys).
  bool WriteInput(std::string_view bytes);
  void CloseInput();
  // Standard output so far (the terminal's output on a terminal), and a wait for a text in it.
  std::string Output();
  bool WaitForOutput(std::string_view text, corvanode::Milliseconds limit = kLimit);
  // Waits until standard output reaches end of file (torvane closed it or ended).
  bool WaitForOutputEnd(corvanode::Milliseconds limit = kLimit);

  bool Running();
  // The process, for a look at its state in /proc; -1 before it started.
  pid_t pid() const { return pid_; }
  // Sends torvane a signal; false when it is not running.
  bool Signal(int signal_number);
  // The terminal's settings, as torvane sees them (terminal runs only).
  std::optional<termios> TerminalSettings();
  // Waits for torvane to end; one still running at the limit fails the test and is killed.
  Outcome Wait(corvanode::Milliseconds limit = kLimit);

 private:
  void Start();
  void CollectOutput();
  void Kill();
  bool Reap(int options);

  RunOptions options_;
  support::TempFolder folder_{"torvane-e2e"};  // removed after everything below has gone
  std::string dir_ = folder_.path().string();
  std::string link_name_;
  std::optional<corvanode::Listener> listener_;
  std::optional<corvanode::Cable> cable_;

  pid_t pid_ = -1;
  bool ended_ = false;
  int wait_status_ = 0;

  wire::UniqueFd input_;  // the pipe's write end, or the terminal's master
  wire::UniqueFd out_;    // read ends: standard output (or the terminal's master)
  wire::UniqueFd err_;
  wire::UniqueFd stop_read_, stop_write_;

  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_text_, err_text_;
  bool collected_ = false;
  bool out_ended_ = false;
};

// A run whose link is named by CORVANODE alone, for a corvanode side the test makes
// itself (or none): the fixture neither listens nor waits for a connection.
RunOptions WithLink(const std::string& link_name, RunOptions options = {});

// The reply body to a request; {0xEE}, a body no reply has, when none came.
corvanode::Bytes Reply(Torvane& torvane, const corvanode::Body& body);

// Ends serving with SP.EXIT asking for status (its reply checked) and waits for the end.
Outcome Exit(Torvane& torvane, int32_t status = 0);

}  // namespace e2e
