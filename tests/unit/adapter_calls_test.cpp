// The calls one request costs the virtual adapter's transport while requests flow:
// one send for the reply and one receive for the next request, whichever comes first.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/endpoint.h"
#include "adapters/open.h"
#include "adapters/stream.h"
#include "corvanode/corvanode.h"
#include "link/link.h"
#include "pc/ticks.h"
#include "tests/support/session.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace {

namespace cable = wire::cable;
using Bytes = std::vector<uint8_t>;

// Counts what the adapter asks of a real socket transport, and tells the corvanode
// side when the server has started a receive after its latest send.
class CountingTransport final : public platform::Transport {
 public:
  explicit CountingTransport(std::unique_ptr<platform::Transport> inner) : inner_(std::move(inner)) {}

  struct Counts {
    int sends = 0;
    int first_receives_that_found_nothing = 0;  // the first after a send, not waiting
    int waiting_receives = 0;
    int polls = 0;
  };

  Counts counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // Until the server has begun a receive after its latest send; false after the deadline.
  bool AwaitReceiveAfterSend(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return receives_ > receives_at_send_; });
  }

  bool Open() const override { return inner_->Open(); }
  void Close() override { inner_->Close(); }
  ssize_t Send(const uint8_t* bytes, size_t count) override {
    {
      std::lock_guard lock(mutex_);
      ++counts_.sends;
      receives_at_send_ = receives_;
    }
    return inner_->Send(bytes, count);
  }
  // The corvanode side hears of a receive that does not wait only once it is over, so
  // what it sends then cannot make that receive find something.
  ssize_t Receive(uint8_t* bytes, size_t count) override {
    const ssize_t n = inner_->Receive(bytes, count);
    const int error = errno;
    Started([&] {
      const bool first = receives_ == receives_at_send_;
      if (first && n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) ++counts_.first_receives_that_found_nothing;
    });
    errno = error;
    return n;
  }
  // Output handed over in the wait is a send all the same.
  ssize_t ReceiveWaiting(uint8_t* bytes, size_t count, int64_t wait_ns, platform::Handover* output) override {
    Started([&] {
      if (output) {
        ++counts_.sends;
        receives_at_send_ = receives_;
      }
      ++counts_.waiting_receives;
    });
    return inner_->ReceiveWaiting(bytes, count, wait_ns, output);
  }
  short Poll(short events, int max_ms) override {
    {
      std::lock_guard lock(mutex_);
      ++counts_.polls;
    }
    return inner_->Poll(events, max_ms);
  }
  bool MayCarryCable() const override { return inner_->MayCarryCable(); }
  bool HasLines() const override { return inner_->HasLines(); }
  void DriveLines(bool reset, bool analyse) override { inner_->DriveLines(reset, analyse); }
  bool ErrorLineRaised() override { return inner_->ErrorLineRaised(); }
  void Finish() override { inner_->Finish(); }

 private:
  template <typename Count>
  void Started(Count count) {
    {
      std::lock_guard lock(mutex_);
      count();
      ++receives_;
    }
    changed_.notify_all();
  }

  std::unique_ptr<platform::Transport> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Counts counts_;
  int receives_ = 0;
  int receives_at_send_ = 0;
};

CountingTransport* counting = nullptr;
wire::UniqueFd adapter_end;

std::unique_ptr<platform::LinkStream> MakeCountedStream(const wire::LinkName&, std::string&) {
  auto transport = std::make_unique<CountingTransport>(platform::MakeSocketTransport(std::move(adapter_end), false));
  counting = transport.get();
  return std::make_unique<platform::LinkStream>(std::move(transport), platform::MakeCableFraming());
}

Bytes DataMessage(const Bytes& payload) {
  Bytes message(cable::kHeaderSize + payload.size());
  cable::PutMessage(message.data(), cable::kData, payload);
  return message;
}

// Reads from the adapter until a whole DATA message of `length` bytes came, skipping
// the credit it grants; false when none comes within a few seconds.
bool ReceiveData(int fd, size_t length, Bytes& pending) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    cable::Message message;
    while (cable::DecodeMessage(cable::Sender::kAdapter, pending, message) == cable::Decoded::kMessage) {
      const bool found = message.type == cable::kData && message.payload.size() == length;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(message.size()));
      if (found) return true;
    }
    if (std::chrono::steady_clock::now() > deadline || corvanode::PollOne(fd, POLLIN, 100) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      continue;
    }
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.insert(pending.end(), chunk, chunk + n);
  }
}

TEST(AdapterCalls, ARequestCostsOneSendAndOneReceiveAndNoReceiveThatFindsNothing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  adapter_end = wire::UniqueFd(fds[0]);
  wire::UniqueFd peer(fds[1]);
  platform::SetStreamFactory(MakeCountedStream);
  ASSERT_EQ(OpenLink(ParseLink("unix:counted"), support::LinkHandle()), LinkResult::kSuccess);

  constexpr int kWarmUp = 3, kCounted = 20;
  const Bytes request = DataMessage({1, 2, 3, 4});
  Bytes credit(cable::kCreditMessageSize);
  cable::PutCredit(credit.data(), 1 << 20);
  ASSERT_EQ(::send(peer.Get(), credit.data(), credit.size(), 0), ssize_t(credit.size()));

  // The corvanode side sends each request only once the server has turned to wait for
  // it: after the reply to the one before, and after the server began a receive.
  std::thread corvanode([&] {
    Bytes pending;
    for (int k = 0; k < kWarmUp + kCounted; ++k) {
      if (k > 0 && !ReceiveData(peer.Get(), 5, pending)) return;
      if (k > 0 && !counting->AwaitReceiveAfterSend(std::chrono::seconds(5))) return;
      if (::send(peer.Get(), request.data(), request.size(), 0) != ssize_t(request.size())) return;
    }
    ReceiveData(peer.Get(), 5, pending);
  });

  CountingTransport::Counts before;
  for (int k = 0; k < kWarmUp + kCounted; ++k) {
    if (k == kWarmUp) before = counting->counts();
    uint8_t got[4] = {};
    ASSERT_EQ(ReadLink(1, got, 4, kLinkTimeout), 4) << "request " << k;
    const uint8_t reply[5] = {9, 8, 7, 6, static_cast<uint8_t>(k)};
    ASSERT_EQ(WriteLink(1, reply, 5, kLinkTimeout), 5) << "reply " << k;
  }
  const CountingTransport::Counts after = counting->counts();
  CloseLink(1);  // hands over the last reply
  corvanode.join();
  platform::SetStreamFactory(nullptr);

  EXPECT_EQ(after.sends - before.sends, kCounted);
  EXPECT_EQ(after.first_receives_that_found_nothing - before.first_receives_that_found_nothing, 0);
  EXPECT_EQ(after.polls - before.polls, 0);
  // A wait that reached the next tick before the request came is followed by another.
  EXPECT_GE(after.waiting_receives - before.waiting_receives, kCounted);
}

// The receive that waits for the answer right after a reply hears EAGAIN when none
// comes by the tick; the errno the last host operation left must survive it.
TEST(AdapterCalls, TheWaitForTheAnswerLeavesErrnoAlone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  wire::UniqueFd peer(fds[1]);
  auto stream = platform::MakeSocketStream(wire::UniqueFd(fds[0]), false, false);
  Bytes credit(cable::kCreditMessageSize);
  cable::PutCredit(credit.data(), 16);
  ASSERT_EQ(::send(peer.Get(), credit.data(), credit.size(), 0), ssize_t(credit.size()));
  stream->Refresh();
  const uint8_t reply = 0x42;
  ASSERT_EQ(stream->Put(&reply, 1), 1u);

  errno = EDOM;
  stream->AwaitInput(platform::MonotonicNs() + 20'000'000);  // the reply goes, no answer comes
  EXPECT_FALSE(stream->InputReady());
  EXPECT_EQ(errno, EDOM);
  stream.reset();
  Bytes pending;
  EXPECT_TRUE(ReceiveData(peer.Get(), 1, pending));
}

}  // namespace
