// A stream link in the cable's messages, driven as the link driver drives it, against
// a peer on a real socket that speaks the cable in raw bytes, so every message the
// stream sends is seen exactly.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/endpoint.h"
#include "adapters/open.h"
#include "adapters/stream.h"
#include "corvanode/corvanode.h"
#include "link/link.h"
#include "pc/ticks.h"
#include "sockets/connect.h"
#include "tests/support/session.h"
#include "tests/support/temp_folder.h"
#include "wire/cable.h"
#include "wire/fd.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::kLineAnalyse;
using platform::kLineReset;

constexpr uint16_t kBase = 0x150;
constexpr uint32_t kInbox = 64 * 1024;

Bytes Message(uint8_t type, const Bytes& payload) {
  Bytes message{type, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

Bytes Credit(uint32_t count) {
  return Message(4, {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
                     static_cast<uint8_t>(count >> 24)});
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Listens in a fresh folder, holds the stream that connects, and plays the corvanode
// side byte for byte.
class CableStream : public testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.Path("link.sock");
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.Get(), 1), 0);

    wire::LinkName link;
    std::string reason;
    ASSERT_TRUE(wire::ParseLinkName(("unix:" + path_).c_str(), kBase, link, reason)) << reason;
    wire::Dialled dialled = wire::ConnectEndpoint(link, corvanode::PollOne);
    ASSERT_TRUE(dialled.socket) << dialled.reason;
    stream_ = platform::MakeSocketStream(std::move(dialled.socket), false, false);
    peer_.Reset(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer_);
    // The corvanode side may send as much DATA as the adapter's inbox holds.
    ASSERT_EQ(Receive(7), Credit(kInbox));
  }

  void TearDown() override { stream_.reset(); }

  void Send(const Bytes& bytes) { ASSERT_EQ(::send(peer_.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

  // Exactly count bytes from the adapter, or fewer when it stops sending for 5 s.
  Bytes Receive(size_t count) {
    Bytes got(count);
    size_t have = 0;
    while (have < count && corvanode::PollOne(peer_.Get(), POLLIN, 5000) != 0) {
      ssize_t n = ::recv(peer_.Get(), &got[have], count - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    got.resize(have);
    return got;
  }

  // Nothing more has come from the adapter (checked without waiting).
  bool NothingPending() { return corvanode::PollOne(peer_.Get(), POLLIN, 0) == 0; }

  // Whether a byte waits or may be put, after taking in what has come, as the link
  // driver asks before it waits.
  bool InputWaiting() {
    if (!stream_->InputReady()) stream_->Refresh();
    return stream_->InputReady();
  }
  bool OutputRoom() {
    if (!stream_->OutputReady()) stream_->Refresh();
    return stream_->OutputReady();
  }

  bool PutOne(uint8_t byte) { return OutputRoom() && stream_->Put(&byte, 1) == 1; }
  void WriteBytes(size_t count, uint8_t first = 0) {
    for (size_t i = 0; i < count; ++i) PutOne(static_cast<uint8_t>(first + i));
  }

  uint8_t TakeOne() {
    uint8_t byte = 0;
    EXPECT_EQ(stream_->Take(&byte, 1), 1u);
    return byte;
  }
  Bytes ReadAvailable() {
    Bytes got;
    while (InputWaiting()) got.push_back(TakeOne());
    return got;
  }

  // One pause of the driver's, at most a tick long.
  void AwaitInput() { stream_->AwaitInput(platform::MonotonicNs() + 55'000'000); }
  void AwaitRoom() { stream_->AwaitRoom(platform::MonotonicNs() + 55'000'000); }

  support::TempFolder folder_{"torvane-cable"};
  std::string path_;
  wire::UniqueFd listener_;
  wire::UniqueFd peer_;
  std::unique_ptr<platform::LinkStream> stream_;
};

TEST_F(CableStream, OutputReadyOnlyWhileCreditRemains) {
  EXPECT_FALSE(OutputRoom());  // no credit at connection
  Send(Credit(3));
  EXPECT_TRUE(OutputRoom());
  WriteBytes(3, 'a');
  EXPECT_FALSE(OutputRoom());
  EXPECT_FALSE(PutOne('x'));  // no credit: not taken
  // The last credit sent the buffer on its way at once, as one message.
  EXPECT_EQ(Receive(6), Message(1, {'a', 'b', 'c'}));
  EXPECT_TRUE(NothingPending());
  Send(Join({Credit(1), Credit(1)}));  // credits add up
  WriteBytes(2, 'd');
  EXPECT_EQ(Receive(5), Message(1, {'d', 'e'}));
}

TEST_F(CableStream, OutputGoesInFullMessagesAndTheRestBeforeInputIsRead) {
  Send(Credit(100000));
  WriteBytes(5000);
  Bytes first(4096), rest(904);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<uint8_t>(4096 + i);
  EXPECT_TRUE(NothingPending());  // held while output is flowing
  EXPECT_FALSE(InputWaiting());
  EXPECT_EQ(Receive(3 + 4096), Message(1, first));
  EXPECT_EQ(Receive(3 + 904), Message(1, rest));
}

TEST_F(CableStream, AFullOutputBufferGoesOutWithoutWaitingForInput) {
  Send(Credit(1 << 20));
  WriteBytes(100000);
  // Without any input read, all but what fills less than the buffer has gone out, in
  // whole messages of the largest size.
  Bytes received = Receive(3 + 4096);
  ASSERT_EQ(received.size(), 3u + 4096);
  EXPECT_EQ(received[0], 1);
  EXPECT_EQ(received[1] | received[2] << 8, 4096);
}

TEST_F(CableStream, OutputIsFlushedBeforeErrorReadAndAtRelease) {
  Send(Credit(100));
  WriteBytes(2, 'p');
  stream_->ErrorRaised();
  EXPECT_EQ(Receive(5), Message(1, {'p', 'q'}));
  WriteBytes(1, 'r');
  stream_.reset();
  EXPECT_EQ(Receive(5), Message(1, {'r'}));
  EXPECT_EQ(Receive(1), Bytes{});  // and then the end of the connection
}

TEST_F(CableStream, EveryLineWriteIsSentAfterTheDataBeforeIt) {
  Send(Credit(100));
  WriteBytes(1, 'z');
  stream_->SetLine(kLineReset, true);
  stream_->SetLine(kLineAnalyse, true);
  stream_->SetLine(kLineReset, false);
  stream_->SetLine(kLineReset, false);  // a change that changes nothing is still seen
  stream_->SetLine(kLineAnalyse, false);
  EXPECT_EQ(Receive(4 + 5 * 4),
            Join({Message(1, {'z'}), Message(2, {1}), Message(2, {3}), Message(2, {2}), Message(2, {2}),
                  Message(2, {0})}));
}

TEST_F(CableStream, ErrorRegisterFollowsTheLatestErrorMessage) {
  EXPECT_FALSE(stream_->ErrorRaised());  // clear at connection
  Send(Message(3, {1}));
  EXPECT_TRUE(stream_->ErrorRaised());
  Send(Message(3, {0}));
  EXPECT_FALSE(stream_->ErrorRaised());
}

TEST_F(CableStream, InputArrivesInOrderAcrossMessagesAndControlMessages) {
  Send(Join({Message(1, {1, 2}), Credit(5), Message(1, {3}), Message(3, {1}), Message(1, {4, 5})}));
  EXPECT_EQ(ReadAvailable(), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(OutputRoom());
  EXPECT_TRUE(stream_->ErrorRaised());
  EXPECT_FALSE(stream_->Lost());
}

// The corvanode side may fill the inbox, and what it sends after that still arrives;
// the inbox's room is granted again once it has drained.
TEST_F(CableStream, CreditForInputIsTheInboxRoomAndControlMessagesAreNeverHeldBack) {
  Bytes data(kInbox);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + i / 4096);
  Bytes wire;
  for (size_t at = 0; at < data.size(); at += 4096) {
    Bytes part = Message(1, Bytes(data.begin() + at, data.begin() + at + 4096));
    wire.insert(wire.end(), part.begin(), part.end());
  }
  Send(Join({wire, Credit(1), Message(3, {1})}));
  EXPECT_TRUE(OutputRoom());  // the credit behind a full inbox is seen
  EXPECT_TRUE(stream_->ErrorRaised());
  EXPECT_TRUE(NothingPending());  // no room, no grant
  EXPECT_EQ(ReadAvailable(), data);
  EXPECT_EQ(Receive(7), Credit(kInbox));
}

TEST_F(CableStream, MessageSplitAcrossSocketReadsIsReassembled) {
  Bytes message = Message(1, {7, 8, 9});
  Send(Bytes(message.begin(), message.begin() + 2));
  EXPECT_FALSE(InputWaiting());
  Send(Bytes(message.begin() + 2, message.end()));
  EXPECT_EQ(ReadAvailable(), (Bytes{7, 8, 9}));
}

TEST_F(CableStream, BytesReceivedBeforeHangUpAreDeliveredThenTheCableIsLost) {
  Send(Message(1, {'a', 'b'}));
  peer_.Reset();
  EXPECT_EQ(ReadAvailable(), (Bytes{'a', 'b'}));
  EXPECT_TRUE(stream_->Lost());
  EXPECT_FALSE(OutputRoom());
}

struct BadMessage {
  const char* name;
  Bytes bytes;
};

class CableStreamBadMessage : public CableStream, public testing::WithParamInterface<BadMessage> {};

TEST_P(CableStreamBadMessage, LosesTheCableAfterTheGoodBytes) {
  Send(Join({Message(1, {'o', 'k'}), Credit(10), GetParam().bytes}));
  EXPECT_EQ(ReadAvailable(), (Bytes{'o', 'k'}));
  EXPECT_TRUE(stream_->Lost());
  EXPECT_FALSE(OutputRoom());  // the credit went with the cable
  EXPECT_EQ(Receive(1), Bytes{});           // the adapter hung up
}

INSTANTIATE_TEST_SUITE_P(
    Cable, CableStreamBadMessage,
    testing::Values(BadMessage{"UnknownType", Message(9, {0})}, BadMessage{"LinesFromThePeer", Message(2, {1})},
                    BadMessage{"EmptyData", Message(1, {})}, BadMessage{"DataTooLong", {1, 0x01, 0x10}},
                    BadMessage{"ShortCredit", Message(4, {1, 0})}, BadMessage{"LongError", Message(3, {1, 0})}),
    [](const testing::TestParamInfo<BadMessage>& info) { return std::string(info.param.name); });

TEST_F(CableStream, SendingNeverBlocksWhenThePeerStopsReading) {
  Send(Credit(0xFFFFFFFF));
  size_t written = 0;
  while (OutputRoom() && written < (64u << 20)) {
    PutOne(static_cast<uint8_t>(written++));
  }
  ASSERT_LT(written, 64u << 20) << "the output never stopped taking bytes";
  // Once the peer takes what was sent, output flows again.
  size_t drained = 0;
  for (int round = 0; round < 200 && !OutputRoom(); ++round) {
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::recv(peer_.Get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) drained += static_cast<size_t>(n);
    AwaitRoom();
  }
  EXPECT_TRUE(OutputRoom());
  EXPECT_GT(drained, 0u);
}

// The wait for input takes in what comes itself, after a byte already taken, and the hang-up behind it.
TEST_F(CableStream, AWaitTakesInWhatComesAfterTheBytesAlreadyRead) {
  Send(Message(1, {'a', 'b'}));
  ASSERT_TRUE(InputWaiting());
  EXPECT_EQ(TakeOne(), 'a');
  Send(Message(1, {'c', 'd'}));
  peer_.Reset();
  AwaitInput();
  EXPECT_EQ(ReadAvailable(), (Bytes{'b', 'c', 'd'}));
  for (int round = 0; round < 100 && !stream_->Lost(); ++round) AwaitInput();
  EXPECT_TRUE(stream_->Lost());
}

TEST_F(CableStream, StreamCallsLeaveErrnoAlone) {
  errno = EDOM;
  InputWaiting();  // the socket is read and has nothing
  OutputRoom();
  AwaitInput();
  EXPECT_EQ(errno, EDOM);
  Send(Join({Credit(1), Message(1, {1})}));
  peer_.Reset();  // so that the adapter's socket calls fail too
  OutputRoom();
  PutOne(1);
  TakeOne();
  InputWaiting();
  stream_->ErrorRaised();
  stream_->SetLine(kLineReset, true);
  AwaitInput();
  stream_.reset();
  EXPECT_EQ(errno, EDOM);
}

// ---- opening

struct OpenCase {
  const char* name;
  std::string link_name;
  std::string message;
};

class OpenFailure : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailure, ReportsWhyThereIsNoAdapter) {
  errno = EDOM;
  EXPECT_EQ(OpenLink(ParseLink(GetParam().link_name.c_str()), support::LinkHandle()), LinkResult::kNoHardware);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(std::string(LinkMessage(LinkResult::kNoHardware)),
            "No link interface hardware (" + GetParam().message + ")");
}

// A port nobody listens on: bound, so no one else takes it, but not listening.
uint16_t RefusingPort(wire::UniqueFd& holder) {
  holder.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(holder.Get(), reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

wire::UniqueFd refusing_holder;
const std::string kRefusingPort = std::to_string(RefusingPort(refusing_holder));

INSTANTIATE_TEST_SUITE_P(
    Cable, OpenFailure,
    testing::Values(
        OpenCase{"MissingSocket", "unix:/nonexistent/link0", "connect unix:/nonexistent/link0: No such file or directory"},
        OpenCase{"TcpRefused", "tcp:127.0.0.1:" + kRefusingPort,
                 "connect tcp:127.0.0.1:" + kRefusingPort + ": Connection refused; nothing listens at 127.0.0.1:" +
                     kRefusingPort + ": start the corvanode side first (corvanode-sim --tcp " + kRefusingPort +
                     " SCRIPT) or add ,wait=SECONDS to the link name"}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A Unix socket bound at path, listening or not: one that does not refuses connections.
wire::UniqueFd BoundAt(const std::string& path, bool listening) {
  wire::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    EXPECT_EQ(::listen(socket.Get(), 1), 0);
  }
  return socket;
}

// Dialling tells why no socket came by kind, so that a caller that waits can tell a
// side that does not listen yet from a file that never will.
TEST(Dial, TellsWhyNoSocketCameByKind) {
  using wire::ConnectError;
  support::TempFolder folder;
  const wire::UniqueFd listening = BoundAt(folder.Path("listening.sock"), true);
  const wire::UniqueFd stale = BoundAt(folder.Path("stale.sock"), false);
  std::ofstream(folder.Path("plain")) << "not a socket";
  const std::string refusing = "tcp:127.0.0.1:" + kRefusingPort;
  struct Case {
    std::string name;
    ConnectError error;
    std::string reason;
  };
  const Case cases[] = {
      {"unix:" + folder.Path("listening.sock") + ",listen,raw", ConnectError::kNone, ""},
      {"unix:" + folder.Path("stale.sock"), ConnectError::kRefused,
       "connect unix:" + folder.Path("stale.sock") + ": Connection refused"},
      {refusing + ",wait=3", ConnectError::kRefused, "connect " + refusing + ": Connection refused"},
      {"unix:" + folder.Path("plain"), ConnectError::kNotASocket, "connect unix:" + folder.Path("plain") + ": not a socket"},
      {"unix:" + folder.Path("missing.sock"), ConnectError::kMissing,
       "connect unix:" + folder.Path("missing.sock") + ": No such file or directory"},
      {"serial:/dev/ttyUSB0", ConnectError::kOther, "cannot dial serial:/dev/ttyUSB0: only unix: and tcp: names are dialled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::LinkName link;
    std::string reason;
    ASSERT_TRUE(wire::ParseLinkName(c.name.c_str(), 0, link, reason)) << reason;
    errno = EDOM;
    const wire::Dialled dialled = wire::ConnectEndpoint(link, corvanode::PollOne);
    EXPECT_EQ(errno, EDOM);  // a dial leaves errno as it found it
    EXPECT_EQ(static_cast<bool>(dialled.socket), c.error == ConnectError::kNone);
    EXPECT_EQ(dialled.error, c.error);
    EXPECT_EQ(dialled.reason, c.reason);
  }
}

TEST(CardAdapter, RegisterBlockPastTheEndOfThePortSpaceIsRefused) {
  std::string reason;
  EXPECT_EQ(platform::OpenCardAdapter(0xFFF0, reason), nullptr);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(reason, "ioperm 0xfff0: register block passes the end of the port space");
#else
  EXPECT_EQ(reason, "no port I/O on this machine for a card at 0xfff0");
#endif
}

}  // namespace

TEST_F(CableStream, OutputHeldByAFullSocketGoesOnceThePeerTakesIt) {
  namespace cable = wire::cable;
  Send(Credit(1 << 30));
  // Write until the socket and the adapter's buffers are all full.
  size_t written = 0;
  while (OutputRoom()) {
    PutOne(static_cast<uint8_t>(written++));
  }
  ASSERT_GT(written, 8192u);
  Bytes arrived;
  uint8_t chunk[65536];
  while (!NothingPending()) {
    const ssize_t n = ::recv(peer_.Get(), chunk, sizeof chunk, 0);
    arrived.insert(arrived.end(), chunk, chunk + n);
  }
  // With the socket drained, one look at the output room hands over what the stream held, and
  // the output is ready again at once.
  EXPECT_TRUE(OutputRoom());
  size_t data = 0;
  for (size_t at = 0; data < written;) {
    cable::Message message;
    const cable::Decoded found =
        cable::DecodeMessage(cable::Sender::kAdapter, std::span<const uint8_t>(arrived).subspan(at), message);
    if (found == cable::Decoded::kMessage) {
      if (message.type == cable::kData) data += message.payload.size();
      at += message.size();
      continue;
    }
    ASSERT_EQ(found, cable::Decoded::kIncomplete);
    ASSERT_NE(corvanode::PollOne(peer_.Get(), POLLIN, 1000), 0) << data << " of " << written;
    const ssize_t n = ::recv(peer_.Get(), chunk, sizeof chunk, 0);
    arrived.insert(arrived.end(), chunk, chunk + n);
  }
  EXPECT_EQ(data, written);
}

TEST_F(CableStream, BytesWrittenTogetherShareMessagesAndInputWaitsBehindTheOutput) {
  Send(Credit(100000));
  Bytes out(5000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(OutputRoom());  // takes the credit in
  for (uint8_t byte : out) PutOne(byte);
  EXPECT_TRUE(NothingPending());  // held until the server turns to read

  Send(Message(1, {1, 2, 3}));
  EXPECT_TRUE(InputWaiting());
  EXPECT_EQ(Receive(3 + 4096), Message(1, Bytes(out.begin(), out.begin() + 4096)));
  EXPECT_EQ(Receive(3 + 904), Message(1, Bytes(out.begin() + 4096, out.end())));
  for (uint8_t byte : {1, 2, 3}) EXPECT_EQ(TakeOne(), byte);
  EXPECT_FALSE(InputWaiting());
}
