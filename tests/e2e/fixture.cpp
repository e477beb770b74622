/*
 * Starts a program as a child process with its standard streams on pipes or a pseudo-terminal, and
 * lets a test talk to it over a cable. The constructor opens the listener, forks, feeds the input
 * and accepts the connection, in that order. From then on a collector thread gathers the output,
 * sharing the texts and end flags with the test under mutex_ and announcing changes through
 * changed_. Process state goes through Reap, which has no lock, so calls that look at or signal
 * the process belong on one thread.
 */
#include "tests/e2e/fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/helpers.h"
#include "wire/tags.h"

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using corvanode::Milliseconds;

// The slice in which Accept, WriteInput and Wait sleep, and so roughly how late they notice a
// change.
constexpr Milliseconds kStep{10};

// Later settings win: each one first erases the entries of that name, so no duplicate reaches the
// child. The match includes the "=", so setting CORVANODE leaves a variable such as CORVANODE_X
// alone.
std::vector<std::string> BuildEnvironment(const RunOptions& options, const std::string& link_name) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  auto set = [&entries](const std::string& name, const std::optional<std::string>& value) {
    std::erase_if(entries, [&name](const std::string& entry) { return entry.starts_with(name + "="); });
    if (value) entries.push_back(name + "=" + *value);
  };
  set("CORVANODE", link_name);
  for (const auto& [name, value] : options.env) set(name, value);
  return entries;
}

// The pointers borrow from strings, which must stay alive and unchanged until exec. The closing
// null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

struct Pipe {
  wire::UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
};

}  // namespace

// The listener comes before Start because its link name goes into the child's environment. Input
// is written after Start, when a reader exists, so it may be larger than the pipe holds.
Torvane::Torvane(RunOptions options) : options_(std::move(options)) {
  link_name_ = "unix:" + Path("link.sock");
  if (options_.link == LinkKind::kUnix) listener_.emplace(corvanode::Listener::Unix(Path("link.sock")));
  if (options_.link == LinkKind::kTcp) listener_.emplace(corvanode::Listener::Tcp());
  if (listener_) link_name_ = listener_->link_name();
  Start();
  if (options_.input) WriteInput(*options_.input);
  if (options_.input && !options_.keep_input_open) CloseInput();
  if (options_.accept && !Accept()) ADD_FAILURE() << "torvane did not connect to " << link_name_;
}

Torvane::~Torvane() {
  Kill();
  // Wakes the collector from a poll without timeout. A process outside the killed group could
  // still hold the output pipes open, and join would then never return.
  if (stop_write_) (void)!::write(stop_write_.Get(), "x", 1);
  if (collector_.joinable()) collector_.join();
  cable_.reset();
  listener_.reset();
}

void Torvane::Start() {
  std::vector<std::string> argv_strings{options_.program};
  argv_strings.insert(argv_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> env_strings = BuildEnvironment(options_, link_name_);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  // Every descriptor is close-on-exec; the child keeps only what it dups onto 0, 1, 2.
  wire::UniqueFd child_in, child_out, child_err;
  if (options_.terminal) {
    int master, slave;
    winsize size{24, 80, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    SetCloseOnExec(master);
    SetCloseOnExec(slave);
    out_.Reset(master);
    // A duplicate of the master, so that input_ and out_ can each be closed without the other.
    input_.Reset(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    child_in.Reset(slave);
  } else {
    if (options_.input) {
      Pipe in;
      child_in = std::move(in.read);
      input_ = std::move(in.write);
    } else {
      child_in.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    Pipe out, err;
    // The read end stays open in out_, so a full pipe blocks the writer instead of ending it with
    // SIGPIPE.
    if (options_.output_unread) ::fcntl(out.read.Get(), F_SETPIPE_SZ, 4096);
    child_out = std::move(out.write);
    child_err = std::move(err.write);
    out_ = std::move(out.read);
    err_ = std::move(err.read);
  }
  Pipe stop;
  stop_read_ = std::move(stop.read);
  stop_write_ = std::move(stop.write);

  // The argument and environment arrays are built before this point because allocating memory is
  // not async-signal-safe. The parent's copies of the child's ends close when Start returns; while
  // they were open, the collector would see no end of file.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    if (options_.terminal) {
      ::setsid();
      ::ioctl(child_in.Get(), TIOCSCTTY, 0);
      ::dup2(child_in.Get(), 0);
      ::dup2(child_in.Get(), 1);
      ::dup2(child_in.Get(), 2);
    } else {
      ::setpgid(0, 0);  // so that whatever it starts is ended with it
      ::dup2(child_in.Get(), 0);
      ::dup2(child_out.Get(), 1);
      ::dup2(child_err.Get(), 2);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // A failed chdir shows up as exit status 126 and a failed exec as 127. execve does not search
    // PATH, so program has to be a path.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Non-blocking writes let WriteInput keep its deadline when the child does not read. The child's
  // own end of the pipe stays blocking.
  if (input_) ::fcntl(input_.Get(), F_SETFL, ::fcntl(input_.Get(), F_GETFL) | O_NONBLOCK);
  collector_ = std::thread([this] { CollectOutput(); });
}

// Runs on its own thread, so that torvane never stalls on a full pipe while the
// test waits on the cable.
void Torvane::CollectOutput() {
  // poll skips negative descriptors, so -1 takes a stream out of the loop. With output_unread,
  // out_ended_ therefore stays false and WaitForOutputEnd runs to its limit.
  const int out_fd = options_.output_unread ? -1 : out_.Get();
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_ ? err_.Get() : -1, POLLIN, 0}, {stop_read_.Get(), POLLIN, 0}};
  std::string* texts[2] = {&out_text_, &err_text_};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && fds[2].revents == 0) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Taken after poll and read, so a test calling Output is not held up while the collector
      // waits for data.
      std::lock_guard lock(mutex_);
      if (n > 0) {
        texts[i]->append(chunk, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;  // end of file, or EIO once the terminal's last user is gone
        if (i == 0) out_ended_ = true;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Tells waiters that no more text will come, whichever way the loop ended.
  collected_ = true;
  changed_.notify_all();
}

// With WNOHANG this looks and returns at once; with 0 it blocks until the process ends. Once
// ended_ is set, waitpid is not called again: the status is already stored and the system may give
// the pid to another process.
bool Torvane::Reap(int options) {
  if (ended_ || pid_ <= 0) return ended_;
  pid_t result;
  do {
    result = ::waitpid(pid_, &wait_status_, options);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) ended_ = true;
  return ended_;
}

bool Torvane::Running() { return pid_ > 0 && !Reap(WNOHANG); }

// An ended process keeps its pid until it is reaped, and Running reaps it first, so the signal
// cannot reach a stranger that got the same number.
bool Torvane::Signal(int signal_number) { return Running() && ::kill(pid_, signal_number) == 0; }

std::optional<termios> Torvane::TerminalSettings() {
  termios settings;
  // On the master side the settings are those of the terminal torvane has.
  if (!options_.terminal || ::tcgetattr(out_.Get(), &settings) != 0) return std::nullopt;
  return settings;
}

// The second kill covers a child that has not yet reached setpgid or setsid and so has no group of
// its own. SIGKILL cannot be caught, which is why the blocking Reap is fine here.
void Torvane::Kill() {
  if (!Running()) return;
  ::kill(-pid_, SIGKILL);  // torvane leads its own process group
  ::kill(pid_, SIGKILL);
  Reap(0);
}

bool Torvane::Accept(Milliseconds limit) {
  if (cable_) return true;
  if (!listener_) return false;
  const auto deadline = Clock::now() + limit;
  // A torvane that ends without connecting ends the wait too; one last look catches a
  // connection made just before it ended.
  while (!cable_ && Clock::now() < deadline) {
    // Must be read before the accept: a process found ended here has already made any connection
    // it will make, so a look with no wait settles it.
    bool ended = !Running();
    cable_ = listener_->Accept(ended ? Milliseconds(0) : kStep);
    if (ended) break;
  }
  // A credit of 0 grants nothing and leaves that to the test. A repeated Accept returns earlier
  // and does not grant twice.
  if (cable_ && options_.credit > 0) cable_->GrantCredit(options_.credit);
  return cable_.has_value();
}

corvanode::Cable& Torvane::cable() {
  if (!cable_) throw std::runtime_error("torvane is not connected");
  return *cable_;
}

std::optional<corvanode::Bytes> Torvane::Request(const corvanode::Body& body, Milliseconds limit) {
  return Request(body.bytes(), limit);
}

std::optional<corvanode::Bytes> Torvane::Request(const corvanode::Bytes& body, Milliseconds limit) {
  if (!cable().SendData(corvanode::Frame(body))) return std::nullopt;
  return corvanode::ReadReply(cable(), limit);
}

// True when every byte was taken. If a write takes 4096 of 10000 bytes, the remaining 5904 are
// tried next. The deadline counts only while the pipe is full, so steady progress may run past it.
bool Torvane::WriteInput(std::string_view bytes) {
  const auto deadline = Clock::now() + kLimit;
  while (input_ && !bytes.empty()) {
    ssize_t n = ::write(input_.Get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd entry{input_.Get(), POLLOUT, 0};
      ::poll(&entry, 1, static_cast<int>(kStep.count()));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  return bytes.empty();
}

// On a pipe the reader then meets end of file. On a terminal out_ still holds the master, so the
// child notices nothing.
void Torvane::CloseInput() { input_.Reset(); }

std::string Torvane::Output() {
  std::lock_guard lock(mutex_);
  return out_text_;
}

bool Torvane::WaitForOutput(std::string_view text, Milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait also stops at collected_, so a missing text fails at once when the output is over;
  // the second search tells the two cases apart.
  return changed_.wait_for(lock, limit, [&] { return out_text_.find(text) != std::string::npos || collected_; }) &&
         out_text_.find(text) != std::string::npos;
}

bool Torvane::WaitForOutputEnd(Milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return out_ended_; });
}

RunOptions WithLink(const std::string& link_name, RunOptions options) {
  options.link = LinkKind::kNone;
  options.accept = false;
  // Added last, so it overrides a CORVANODE entry already in options.env.
  options.env.emplace_back("CORVANODE", link_name);
  return options;
}

corvanode::Bytes Reply(Torvane& torvane, const corvanode::Body& body) {
  return torvane.Request(body).value_or(corvanode::Bytes{0xEE});
}

Outcome Exit(Torvane& torvane, int32_t status) {
  // A non-fatal check, so a wrong or missing reply still goes on to Wait, which collects the
  // output.
  EXPECT_EQ(torvane.Request(corvanode::Body().Byte(wire::kTagExit).Int32(status)), corvanode::Bytes{0});
  return torvane.Wait();
}

// An exit with 7 gives exited true and status 7; a run killed at the limit gives exited false and
// signal SIGKILL.
Outcome Torvane::Wait(Milliseconds limit) {
  support::WaitUntil([this] { return !Running(); }, limit, kStep);
  Outcome outcome;
  if (Running()) {
    ADD_FAILURE() << options_.program << " still running after " << limit.count() << " ms; killed";
    Kill();
  }
  if (ended_ && WIFEXITED(wait_status_)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(wait_status_);
  } else if (ended_ && WIFSIGNALED(wait_status_)) {
    outcome.signal = WTERMSIG(wait_status_);
  }
  // What it wrote just before it ended may still be on its way through the pipes.
  std::unique_lock lock(mutex_);
  // Bounded because a surviving descendant can keep the pipes open; the outcome then holds what
  // has arrived so far.
  changed_.wait_for(lock, std::chrono::seconds(2), [this] { return collected_; });
  outcome.out = out_text_;
  outcome.err = err_text_;
  return outcome;
}

}  // namespace e2e
