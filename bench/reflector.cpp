// The reflector: the fewest steps that still move the same bytes and do the same host
// work as torvane. It blocks in recv, takes every whole request out of what arrived,
// and answers them all with one send. It speaks what torvane would on the same link
// name: cable messages, or on a raw link and a serial line the link bytes alone.
#include "bench/reflector.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvanode/corvanode.h"
#include "sockets/connect.h"
#include "wire/cable.h"
#include "wire/fd.h"
#include "wire/link_name.h"
#include "wire/tags.h"

namespace bench {

namespace {

namespace cable = wire::cable;

constexpr size_t kMaxStreams = 16;
constexpr uint32_t kCredit = 64 * 1024;  // what torvane's adapter grants

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "reflector: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// What carries the link bytes, and how.
struct Link {
  wire::UniqueFd fd;
  bool socket = true;  // else a serial line: plain reads and writes
  bool raw = false;    // no cable messages
};

[[noreturn]] void DieBecause(const std::string& reason) {
  std::fprintf(stderr, "reflector: %s\n", reason.c_str());
  std::exit(1);
}

// The link by torvane's own link name: unix:PATH or tcp:HOST:PORT (either with ,raw)
// and serial:DEVICE, already raw, set so by its other end. The reflector blocks in
// its calls.
Link Connect(const std::string& link_name) {
  wire::LinkName name;
  std::string reason;
  if (!wire::ParseLinkName(link_name.c_str(), 0, name, reason)) DieBecause(reason);
  Link link;
  link.socket = name.kind != wire::LinkKind::kSerial;
  link.raw = name.raw;
  if (!link.socket) {
    link.fd.Reset(::open(name.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!link.fd) Die(link_name);
    return link;
  }
  wire::Dialled dialled = wire::ConnectEndpoint(name, corvanode::PollOne);
  if (!dialled.socket) DieBecause(dialled.reason);
  link.fd = std::move(dialled.socket);
  const int flags = ::fcntl(link.fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(link.fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) Die(link_name);
  return link;
}

class Reflector {
 public:
  // On a cable the corvanode side sends DATA only against credit, as torvane grants it.
  explicit Reflector(Link link) : socket_(std::move(link.fd)), is_socket_(link.socket), raw_(link.raw) {
    if (!raw_) AppendCredit(kCredit);
  }

  // The boot file down the link as DATA messages, one send per 8192-byte chunk.
  void Boot(const char* name) {
    FILE* file = std::fopen(name, "rb");
    if (!file) Die(name);
    uint8_t chunk[8192];
    while (size_t length = std::fread(chunk, 1, sizeof chunk, file)) {
      AppendData(chunk, length);
      SendOut();
    }
    std::fclose(file);
  }

  // The peek without the link driver: five bytes out, four back, one word at a time.
  void Ping(uint32_t words) {
    std::vector<uint8_t> dump(static_cast<size_t>(words) * 4);
    for (uint32_t word = 0; word < words; ++word) {
      uint8_t request[5] = {1};
      cable::PutLe32(request + 1, 0x80000000u + word * 4);
      AppendData(request, sizeof request);
      SendOut();
      while (link_.size() < 4) Receive();
      std::memcpy(&dump[word * 4], link_.data(), 4);
      link_.erase(link_.begin(), link_.begin() + 4);
    }
  }

  // Answers request frames until SP.EXIT; returns its status.
  int Serve() {
    for (;;) {
      size_t at = 0;
      while (link_.size() - at >= 2) {
        size_t length = cable::GetLe16(&link_[at]);
        if (link_.size() - at < 2 + length) break;
        bool exit = Answer(&link_[at + 2]);
        at += 2 + length;
        if (exit) {
          SendOut();
          return 0;
        }
      }
      link_.erase(link_.begin(), link_.begin() + static_cast<std::ptrdiff_t>(at));
      SendOut();
      Receive();
    }
  }

 private:
  // One request body in, its reply appended to the output.
  bool Answer(const uint8_t* body) {
    uint8_t reply[1024];
    size_t length = 1;
    reply[2] = 0;
    FILE* stream = body[1] < kMaxStreams ? streams_[body[1]] : nullptr;
    switch (body[0]) {
      case wire::kTagId: {
        const uint8_t identity[] = {14, 1, 1, 1};
        std::memcpy(reply + 3, identity, sizeof identity);
        length = 1 + sizeof identity;
        break;
      }
      case wire::kTagOpen: {
        size_t name_length = cable::GetLe16(body + 1);
        std::string name(reinterpret_cast<const char*>(body + 3), name_length);
        const bool write = body[4 + name_length] == 2;
        size_t id = 3;
        while (streams_[id]) ++id;
        streams_[id] = std::fopen(name.c_str(), write ? "wb" : "rb");
        cable::PutLe32(reply + 3, static_cast<uint32_t>(id));
        length = 5;
        break;
      }
      case wire::kTagClose:
        std::fclose(stream);
        streams_[body[1]] = nullptr;
        break;
      case wire::kTagWrite: {
        size_t count = cable::GetLe16(body + 5);
        size_t moved = std::fwrite(body + 7, 1, count, stream);
        cable::PutLe16(reply + 3, static_cast<uint16_t>(moved));
        length = 3;
        break;
      }
      case wire::kTagRead: {
        size_t count = cable::GetLe16(body + 5);
        size_t moved = std::fread(reply + 5, 1, count, stream);
        cable::PutLe16(reply + 3, static_cast<uint16_t>(moved));
        length = 3 + moved;
        break;
      }
      case wire::kTagExit:
        break;
      default:
        reply[2] = 1;
    }
    cable::PutLe16(reply, static_cast<uint16_t>(length));
    AppendData(reply, 2 + length);
    return body[0] == wire::kTagExit;
  }

  void AppendCredit(uint32_t count) {
    uint8_t message[cable::kCreditMessageSize];
    out_.insert(out_.end(), message, message + cable::PutCredit(message, count));
  }

  void AppendData(const uint8_t* bytes, size_t length) {
    if (raw_) {
      out_.insert(out_.end(), bytes, bytes + length);
      return;
    }
    while (length > 0) {
      size_t part = std::min(length, cable::kMaxData);
      const size_t at = out_.size();
      out_.resize(at + cable::kHeaderSize + part);
      cable::PutMessage(&out_[at], cable::kData, std::span<const uint8_t>(bytes, part));
      bytes += part;
      length -= part;
    }
  }

  void SendOut() {
    size_t sent = 0;
    while (sent < out_.size()) {
      ssize_t n = is_socket_ ? ::send(socket_.Get(), out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL)
                             : ::write(socket_.Get(), out_.data() + sent, out_.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("send");
      sent += static_cast<size_t>(n);
    }
    out_.clear();
  }

  // Blocks until something arrives; the DATA payloads go to the link bytes and are
  // granted again at once; credit and the error flag are of no interest here, but a
  // message torvane would take for a lost cable ends the reflector too.
  void Receive() {
    uint8_t chunk[65536];
    ssize_t n;
    do {
      n = is_socket_ ? ::recv(socket_.Get(), chunk, sizeof chunk, 0) : ::read(socket_.Get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) Die("connection lost");
    if (raw_) {
      link_.insert(link_.end(), chunk, chunk + n);
      return;
    }
    received_.insert(received_.end(), chunk, chunk + n);
    size_t at = 0;
    for (;;) {
      cable::Message message;
      const cable::Decoded found =
          cable::DecodeMessage(cable::Sender::kCorvanode, std::span<const uint8_t>(received_).subspan(at), message);
      if (found == cable::Decoded::kInvalid) {
        errno = EPROTO;
        Die("a message that is no cable message");
      }
      if (found == cable::Decoded::kIncomplete) break;
      if (message.type == cable::kData) {
        link_.insert(link_.end(), message.payload.begin(), message.payload.end());
        AppendCredit(static_cast<uint32_t>(message.payload.size()));
      }
      at += message.size();
    }
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  wire::UniqueFd socket_;
  bool is_socket_;
  bool raw_;  // the link bytes alone
  std::vector<uint8_t> received_, link_, out_;
  FILE* streams_[kMaxStreams] = {stdin, stdout, stderr};
};

}  // namespace

int RunReflector(int argc, char** argv) {
  if (argc < 3) return 2;
  Reflector reflector(Connect(argv[2]));
  if (argc >= 5 && std::strcmp(argv[3], "boot") == 0) reflector.Boot(argv[4]);
  if (argc >= 5 && std::strcmp(argv[3], "ping") == 0) reflector.Ping(static_cast<uint32_t>(std::atol(argv[4])));
  return reflector.Serve();
}

}  // namespace bench
