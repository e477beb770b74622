// The corvanode side of the link: what sits at the far end of a virtual adapter's
// cable in place of the root processor.
//
// A Listener waits for torvane to connect, and Connect dials a torvane that listens;
// each connection is a Cable, over which this side grants credit, raises and clears the error flag,
// sends link bytes, and collects the link bytes and line changes torvane sends. On
// top of the cable, request frames are built from bodies and reply frames read back.
//
//   corvanode::Listener listener = corvanode::Listener::Unix(dir + "/link.sock");
//   // start torvane with CORVANODE=listener.link_name()
//   std::optional<corvanode::Cable> cable = listener.Accept(5s);
//   cable->GrantCredit(1 << 20);
//   cable->SendData(corvanode::Frame(corvanode::Body().Byte(tag).Int16(id).bytes()));
//   std::optional<corvanode::Bytes> reply = corvanode::ReadReply(*cable, 5s);
//
// Everything runs on the caller's thread; every wait takes a time limit.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/listen.h"
#include "wire/fd.h"
#include "wire/link_name.h"

namespace corvanode {

// Waits at most timeout_ms for events on one descriptor, again after a signal; the
// events that came, or 0 when none did. The corvanode side's wait, and the one it dials
// with (wire::ConnectEndpoint).
inline short PollOne(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int result;
  do {
    result = ::poll(&entry, 1, timeout_ms);
  } while (result < 0 && errno == EINTR);
  return result > 0 ? entry.revents : 0;
}

using Bytes = std::vector<uint8_t>;
using Milliseconds = std::chrono::milliseconds;

// ---- the cable

// What the socket carries: cable messages, or the link bytes alone (a raw link, with
// no lines, no error flag and the socket's own flow control).
enum class Wire { kCable, kRaw };

class Cable {
 public:
  // Takes over a connected stream socket.
  explicit Cable(wire::UniqueFd socket, Wire kind = Wire::kCable);
  bool raw() const { return wire_ == Wire::kRaw; }

  // The server may send that many more link bytes. Credit starts at 0. A raw link
  // has no credit: nothing is sent, and the call always succeeds.
  bool GrantCredit(uint32_t bytes);
  // The root processor's error flag, as the server's error register shows it; false
  // on a raw link, which cannot carry it.
  bool RaiseErrorFlag() { return SendErrorFlag(1); }
  bool ClearErrorFlag() { return SendErrorFlag(0); }
  // Link bytes to the server, in DATA messages of at most 4096 bytes. The server
  // grants credit for DATA as its adapter has room, and no byte goes without it:
  // SendData waits for the credit it needs, taking in what the server sends meanwhile.
  bool SendData(std::span<const uint8_t> bytes);
  // Sends what the credit allows now and keeps the rest in order, to go as credit
  // comes during later calls that wait (Pump, Read, WaitForBytes, SendData). Credit
  // and the error flag never wait behind the bytes kept: a side can pipeline more
  // requests than the server holds and still grant credit for their replies.
  bool QueueData(std::span<const uint8_t> bytes);
  // Each of these gives false when the connection is gone or the send could not
  // finish within a few seconds.

  // Waits at most limit for something from the server, then takes in what has
  // arrived, a MiB at most a call. True when any message arrived (credit too) or
  // the server closed its end.
  bool Pump(Milliseconds limit);
  // Takes exactly count link bytes from the front of the inbox, waiting at most limit
  // for them to arrive; nullopt (the inbox untouched) when they did not.
  std::optional<Bytes> Read(size_t count, Milliseconds limit);
  // Pumps until the inbox holds at least count bytes or limit passes.
  bool WaitForBytes(size_t count, Milliseconds limit);
  // Pumps until the server has closed the connection or limit passes.
  bool WaitClosed(Milliseconds limit);

  // Link bytes received and not yet taken by Read; a caller may take them itself.
  Bytes& inbox() { return inbox_; }
  // Every LINES byte received, in order (bit 0 reset, bit 1 analyse).
  const Bytes& lines() const { return lines_; }
  // How many DATA messages have arrived.
  size_t data_messages() const { return data_messages_; }
  // DATA bytes the server still takes, and bytes queued until it grants more.
  uint64_t server_credit() const { return server_credit_; }
  size_t queued() const { return outbox_.size(); }
  // The server closed its end, or broke the cable's rules (see protocol_error).
  bool closed() const { return !socket_; }
  // Empty unless the server sent a message of unknown type or wrong length.
  const std::string& protocol_error() const { return protocol_error_; }

  // Closes this end: the server sees the cable lost.
  void HangUp() { socket_.Reset(); }

  // A pseudo-terminal's master reads as closed whenever no program holds the slave
  // open, so anything that opens and closes the line (an stty that looks at it) would
  // end the session before torvane comes. Holding this end of the line until the first
  // bytes arrive makes those bytes, as on a socket, the start of the session.
  void HoldLineUntilFirstBytes(wire::UniqueFd slave) { held_line_ = std::move(slave); }

 private:
  bool SendErrorFlag(uint8_t value);
  bool SendAll(std::span<const uint8_t> bytes);
  // Sends queued DATA as far as the server's credit goes.
  bool SendQueued();
  // Takes in what the socket holds now, without waiting.
  void ReceiveAvailable();
  void Parse();

  wire::UniqueFd socket_;
  wire::UniqueFd held_line_;
  Wire wire_;
  bool is_socket_;  // else a pseudo-terminal's master
  bool send_failed_ = false;
  Bytes raw_;
  Bytes inbox_;
  Bytes lines_;
  size_t data_messages_ = 0;
  size_t messages_ = 0;  // of every type
  uint64_t server_credit_ = 0;
  Bytes outbox_;
  bool sending_queued_ = false;
  std::string protocol_error_;
};

// ---- the listener

class Listener {
 public:
  // Listens on a Unix socket at path, with the lock path.lock held beside it; both are
  // removed again with the listener while they are still the files it made. A socket
  // at path that nobody listens on and whose lock is free is replaced; one that
  // another program listens on or locks, and anything else, is refused.
  // Throws std::system_error when the socket cannot be made.
  static Listener Unix(const std::string& path);
  // Listens on 127.0.0.1; port 0 picks a free one.
  static Listener Tcp(uint16_t port = 0);

  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;
  ~Listener();

  // The link name that makes torvane connect here: "unix:PATH" or "tcp:127.0.0.1:PORT".
  const std::string& link_name() const { return link_name_; }
  // The Unix socket file bound (an empty path for TCP), for a signal handler that
  // must remove it as the destructor would.
  const wire::SocketFile& socket_file() const { return socket_file_; }
  // The next connection, or nullopt when none came within limit.
  std::optional<Cable> Accept(Milliseconds limit, Wire kind = Wire::kCable);

 private:
  Listener(wire::UniqueFd socket, wire::UniqueFd lock, std::string link_name, const wire::SocketFile& socket_file);

  wire::UniqueFd socket_;
  wire::UniqueFd lock_;  // held while the socket file is there; let go after it is removed
  std::string link_name_;
  wire::SocketFile socket_file_;
};

// The other role: this side dials a server side that listens (torvane with the listen
// option, a bridge or a relay) at a unix: or tcp: link name, the one torvane takes,
// retrying for up to wait while nobody listens there yet. The name's raw makes the
// cable raw and its wait= replaces wait; its listen is the other side's and changes
// nothing here. Throws std::runtime_error with the reason when the name is wrong or
// no connection can be made.
Cable Connect(const std::string& link_name, Wire kind = Wire::kCable, Milliseconds wait = Milliseconds(0));
Cable Connect(const wire::LinkName& link, Wire kind = Wire::kCable, Milliseconds wait = Milliseconds(0));

// For a torvane on a serial line: the master side of a new pseudo-terminal pair, its
// cable always raw. torvane gets the link name, "serial:" and the slave's path. The
// pair starts in raw mode, so that nothing is echoed or changed before torvane sets
// it, and the session starts with the first bytes torvane sends, not with whoever
// opens the slave first. Throws std::system_error when no pair can be had.
struct PseudoTerminal {
  std::string link_name;
  std::string slave_path;
  Cable cable;
};
PseudoTerminal OpenPseudoTerminal();

// ---- frames and bodies

// A packet body laid out field by field, every integer least significant byte first.
class Body {
 public:
  Body& Byte(uint8_t value);
  Body& Int16(int16_t value);
  Body& Int32(int32_t value);
  // An INT16 count, then the bytes.
  Body& Slice(std::string_view text);
  Body& Slice(std::span<const uint8_t> bytes);
  Body& Raw(std::span<const uint8_t> bytes);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Reads the fields of a reply body in order. Reading past the end gives 0 (or an
// empty slice) and clears ok().
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}
  uint8_t Byte();
  int16_t Int16();
  int32_t Int32();
  std::string Slice();
  bool ok() const { return ok_; }
  size_t left() const { return body_.size() - at_; }

 private:
  bool Take(size_t count);
  std::span<const uint8_t> body_;
  size_t at_ = 0;
  bool ok_ = true;
};

// A request frame: the length word, then the body padded with zeros to the six bytes
// a request always has.
Bytes Frame(std::span<const uint8_t> body);
// Reads one reply frame (length word, then that many body bytes) and gives its body;
// nullopt when the whole frame did not arrive within limit.
std::optional<Bytes> ReadReply(Cable& cable, Milliseconds limit);

}  // namespace corvanode
