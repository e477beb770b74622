// The corvanode end of the cable: messages out, messages in, and the waits between.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "corvanode/corvanode.h"
#include "wire/cable.h"

namespace corvanode {

namespace {

namespace cable = wire::cable;
using Clock = std::chrono::steady_clock;

constexpr Milliseconds kSendLimit{5000};

// Milliseconds left until deadline, for poll: never negative.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// A pseudo-terminal's master is no socket: it takes plain reads and writes.
bool IsSocket(int fd) {
  struct stat info;
  return ::fstat(fd, &info) != 0 || S_ISSOCK(info.st_mode);
}

}  // namespace

Cable::Cable(wire::UniqueFd socket, Wire kind)
    : socket_(std::move(socket)), wire_(kind), is_socket_(IsSocket(socket_.Get())) {}

bool Cable::GrantCredit(uint32_t bytes) {
  if (raw()) return true;  // nothing to send: bytes already received stay readable after a close
  uint8_t message[cable::kCreditMessageSize];
  return SendAll(std::span<const uint8_t>(message, cable::PutCredit(message, bytes)));
}

bool Cable::SendErrorFlag(uint8_t value) {
  if (raw()) return false;
  uint8_t message[cable::kFlagMessageSize];
  return SendAll(std::span<const uint8_t>(message, cable::PutMessage(message, cable::kError, {&value, 1})));
}

bool Cable::SendData(std::span<const uint8_t> bytes) {
  if (raw()) return SendAll(bytes);
  if (!QueueData(bytes)) return false;
  const auto deadline = Clock::now() + kSendLimit;
  while (!outbox_.empty() && socket_ && !send_failed_ && Clock::now() < deadline) {
    if (PollOne(socket_.Get(), POLLIN, MsLeft(deadline)) & POLLIN) ReceiveAvailable();
  }
  if (outbox_.empty()) return true;
  outbox_.clear();  // what could not go within the limit is dropped, not sent later
  return false;
}

bool Cable::QueueData(std::span<const uint8_t> bytes) {
  if (raw()) return SendAll(bytes);
  if (!socket_ || send_failed_) return false;
  outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
  return SendQueued();
}

bool Cable::SendQueued() {
  if (sending_queued_) return true;  // sending waits for room and takes in credit meanwhile
  sending_queued_ = true;
  bool ok = true;
  while (ok && !outbox_.empty() && server_credit_ > 0) {
    size_t length = std::min<uint64_t>({outbox_.size(), cable::kMaxData, server_credit_});
    server_credit_ -= length;
    uint8_t message[cable::kMaxMessage];
    const size_t size = cable::PutMessage(message, cable::kData, std::span<const uint8_t>(outbox_).first(length));
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(length));
    ok = SendAll(std::span<const uint8_t>(message, size));
  }
  sending_queued_ = false;
  return ok;
}

// The server may itself be stalled sending to us, so take in its bytes while waiting
// for room; otherwise both ends could wait on each other.
bool Cable::SendAll(std::span<const uint8_t> bytes) {
  const auto deadline = Clock::now() + kSendLimit;
  while (socket_ && !send_failed_ && !bytes.empty()) {
    ssize_t n = is_socket_ ? ::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::write(socket_.Get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The server is gone, but what it sent before it went is still to be read.
      send_failed_ = true;
      return false;
    }
    if (Clock::now() >= deadline) return false;
    if (PollOne(socket_.Get(), POLLIN | POLLOUT, MsLeft(deadline)) & POLLIN) ReceiveAvailable();
  }
  return bytes.empty();
}

bool Cable::Pump(Milliseconds limit) {
  if (!socket_) return false;
  size_t before = messages_;
  if (PollOne(socket_.Get(), POLLIN, static_cast<int>(limit.count())) == 0) return false;
  ReceiveAvailable();
  return messages_ != before || !socket_;
}

void Cable::ReceiveAvailable() {
  uint8_t chunk[65536];
  // A server that sends without pause would keep this loop going for ever; a call
  // takes in at most this much, parsed as it comes, and the caller's loop asks again.
  size_t budget = 1 << 20;
  while (socket_) {
    ssize_t n = is_socket_ ? ::recv(socket_.Get(), chunk, sizeof chunk, MSG_DONTWAIT)
                           : ::read(socket_.Get(), chunk, sizeof chunk);
    if (n > 0) {
      held_line_.Reset();
      raw_.insert(raw_.end(), chunk, chunk + n);
      Parse();
      if (static_cast<size_t>(n) >= budget) return;
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    socket_.Reset();  // the server closed its end, or the socket failed
  }
  Parse();
  if (!outbox_.empty()) SendQueued();
}

void Cable::Parse() {
  if (raw()) {
    if (!raw_.empty()) {
      ++messages_;  // a raw read counts as one message, so that Pump sees it
      ++data_messages_;
    }
    inbox_.insert(inbox_.end(), raw_.begin(), raw_.end());
    raw_.clear();
    return;
  }
  size_t at = 0;
  for (;;) {
    cable::Message message;
    const std::span<const uint8_t> rest = std::span<const uint8_t>(raw_).subspan(at);
    const cable::Decoded found = cable::DecodeMessage(cable::Sender::kAdapter, rest, message);
    if (found == cable::Decoded::kInvalid) {
      protocol_error_ =
          "message of type " + std::to_string(rest[0]) + " with " + std::to_string(cable::GetLe16(&rest[1])) + " bytes";
      socket_.Reset();
      break;
    }
    if (found == cable::Decoded::kIncomplete) break;
    ++messages_;
    if (message.type == cable::kData) {
      inbox_.insert(inbox_.end(), message.payload.begin(), message.payload.end());
      ++data_messages_;
    } else if (message.type == cable::kCredit) {
      server_credit_ += cable::GetLe32(message.payload.data());
    } else {
      lines_.push_back(message.payload[0]);
    }
    at += message.size();
  }
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(at));
}

bool Cable::WaitForBytes(size_t count, Milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ReceiveAvailable();
  while (inbox_.size() < count && socket_ && Clock::now() < deadline) Pump(Milliseconds(MsLeft(deadline)));
  return inbox_.size() >= count;
}

std::optional<Bytes> Cable::Read(size_t count, Milliseconds limit) {
  if (!WaitForBytes(count, limit)) return std::nullopt;
  Bytes taken(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(count));
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

bool Cable::WaitClosed(Milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ReceiveAvailable();
  while (socket_ && Clock::now() < deadline) Pump(Milliseconds(MsLeft(deadline)));
  return !socket_;
}

}  // namespace corvanode
