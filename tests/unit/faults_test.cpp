// Host calls that fail: a request sequence is served again and again, the nth host
// call failing in run n, until a run where no call was the nth. Every reply must be
// the one a fault-free run gives or the request's failure reply, serving must reach
// SP.EXIT, and no stream may be left open. The boot copy goes through the same loop.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/endpoint.h"
#include "adapters/ports.h"
#include "adapters/stream.h"
#include "boot/boot.h"
#include "corvanode/corvanode.h"
#include "os/startup.h"
#include "os/syscalls.h"
#include "protocol/error_flag.h"
#include "protocol/serve.h"
#include "report/trace.h"
#include "services/files/files.h"
#include "tests/support/helpers.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/temp_folder.h"
#include "wire/cable.h"
#include "wire/fd.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using platform::HostCall;

using corvanode::Body;

// A request body that starts with its tag.
Body Frame(wire::Tag tag) { return Body().Byte(tag); }

// The reply bodies the server sent, in order.
std::vector<Bytes> Replies(const Bytes& output) {
  std::vector<Bytes> replies;
  for (size_t at = 0; at + 2 <= output.size();) {
    size_t length = output[at] | output[at + 1] << 8;
    replies.emplace_back(output.begin() + at + 2, output.begin() + at + 2 + length);
    at += 2 + length;
  }
  return replies;
}

int OpenDescriptors() { return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

class HostFaults : public testing::Test {
 protected:
  void SetUp() override {
    support::TestReports().TraceOn = support::TestReports().Verbose = support::TestSession().WatchErrorFlag = false;
  }
  void TearDown() override {
    platform::InjectFault(HostCall::kAny, 0);
  }
  support::Restored<bool> trace_on_{support::TestReports().TraceOn};
  support::Restored<bool> verbose_{support::TestReports().Verbose};
  support::Restored<bool> watch_error_flag_{support::TestSession().WatchErrorFlag};

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Serves the frames, then SP.EXIT, from a fresh folder; the replies before SP.EXIT's.
  std::vector<Bytes> Serve(const std::vector<Body>& frames) {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    support::MemoryAdapter& adapter = support::OpenMemoryLink();
    for (const Body& frame : frames) adapter.Queue(corvanode::Frame(frame.bytes()));
    adapter.Queue(corvanode::Frame(Frame(wire::kTagExit).Int32(7).bytes()));
    int16_t status = ::Serve(support::TestSession(), {});
    std::vector<Bytes> replies = Replies(adapter.output);
    support::CloseMemoryLink();
    MarkStandardStreamsOpen();  // the next run closes standard input again
    EXPECT_EQ(status, 7) << "serving did not reach SP.EXIT";
    EXPECT_EQ(replies.size(), frames.size() + 1);
    if (!replies.empty()) replies.pop_back();
    return replies;
  }

  support::TempFolder folder_{"torvane-faults"};
  const fs::path& dir_ = folder_.path();
};

bool IsTransfer(uint8_t tag) {
  return tag == wire::kTagRead || tag == wire::kTagWrite || tag == wire::kTagGetBlock || tag == wire::kTagPutBlock;
}

// A reply a failing host call may give in place of the fault-free one: the failure
// result alone, or a transfer's layout with fewer bytes moved than without the fault.
bool DefinedFailure(uint8_t tag, const Bytes& reply, const Bytes& fault_free) {
  if (!IsTransfer(tag)) return reply == Bytes{wire::kResultFailure};
  if (reply.size() < 3 || (reply[0] != 0 && reply[0] != 129)) return false;
  int count = reply[1] | reply[2] << 8;
  int fault_free_count = fault_free[1] | fault_free[2] << 8;
  size_t layout = (tag == wire::kTagRead || tag == wire::kTagGetBlock) ? 3 + count : 3;
  return reply.size() == layout && count <= fault_free_count;
}

// After a failure the file holds other bytes, so later reads, lines and positions may
// differ: any success reply in the request's own layout is then right too.
bool SuccessLayout(uint8_t tag, const Bytes& reply) {
  if (reply.empty() || reply[0] != 0) return false;
  if (tag == wire::kTagTell) return reply.size() == 5;
  if (tag == wire::kTagRead || tag == wire::kTagGetBlock || tag == wire::kTagGets) return reply.size() >= 3 && reply.size() == 3u + (reply[1] | reply[2] << 8);
  if (tag == wire::kTagWrite || tag == wire::kTagPutBlock) return reply.size() == 3;
  return reply.size() == 1;
}

TEST_F(HostFaults, EveryFailingHostCallGetsItsFailureReplyAndServingGoesOn) {
  const std::string written = Path("written.txt"), moved = Path("moved.txt");
  const std::vector<Body> frames = {
      Frame(wire::kTagOpen).Slice(written).Byte(1).Byte(5),  // open for update: handle 3
      Frame(wire::kTagWrite).Int32(3).Slice("first line\n"),
      Frame(wire::kTagPuts).Int32(3).Slice("second"),
      Frame(wire::kTagPutBlock).Int32(3).Slice("block"),
      Frame(wire::kTagFlush).Int32(3),
      Frame(wire::kTagSeek).Int32(3).Int32(0).Int32(1),  // SP.SEEK to the start
      Frame(wire::kTagGets).Int32(3).Int16(100),
      Frame(wire::kTagRead).Int32(3).Int16(4),
      Frame(wire::kTagGetBlock).Int32(3).Int16(4),
      Frame(wire::kTagTell).Int32(3),
      Frame(wire::kTagClose).Int32(3),
      Frame(wire::kTagRename).Slice(written).Slice(moved),
      Frame(wire::kTagOpen).Slice(moved).Byte(1).Byte(1),  // open to read: handle 3
      Frame(wire::kTagRead).Int32(3).Int16(10),
      Frame(wire::kTagClose).Int32(3),
      Frame(wire::kTagRemove).Slice(moved),
      Frame(wire::kTagClose).Int32(0),  // SP.CLOSE of standard input
  };
  const std::vector<Body>& sequence = frames;

  platform::NullDevice();  // held for the whole run, as after PrepareProcess
  const int descriptors = OpenDescriptors();
  const std::vector<Bytes> fault_free = Serve(sequence);
  ASSERT_EQ(fault_free.size(), sequence.size());
  for (size_t k = 0; k < fault_free.size(); ++k) ASSERT_EQ(fault_free[k][0], 0) << "request " << k;

  int runs_with_a_fault = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("host call " + std::to_string(n) + " fails");
    platform::InjectFault(HostCall::kAny, n);
    std::vector<Bytes> replies = Serve(sequence);
    bool fired = platform::FaultFired();
    platform::InjectFault(HostCall::kAny, 0);
    ASSERT_EQ(replies.size(), sequence.size());
    bool failed_before = false;
    for (size_t k = 0; k < replies.size(); ++k) {
      uint8_t tag = sequence[k].bytes()[0];
      bool same = replies[k] == fault_free[k];
      EXPECT_TRUE(same || DefinedFailure(tag, replies[k], fault_free[k]) ||
                  (failed_before && SuccessLayout(tag, replies[k])))
          << "request " << k << " (tag " << int{tag} << ")";
      failed_before = failed_before || !same;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a stream was left open";
    if (!fired) break;
    ++runs_with_a_fault;
  }
  // Every host call of the sequence failed once: opens, transfers, flush, seek, tell,
  // closes, rename, remove, and the descriptor calls behind closing standard input
  // (the /dev/null in its place is held from the start, so no open among them).
  EXPECT_GE(runs_with_a_fault, 20);
}

// ---- the boot copy

// The child runs in a folder of its own, so the reports are matched without it.
TEST_F(HostFaults, AFailingBootReadEndsTheRunWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kChunk = 8192;
  Bytes image(2 * kChunk + 5);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  const std::string boot_file = Path("boot.bin");
  std::ofstream(boot_file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());

  platform::InjectFault(HostCall::kFopen, 1);
  EXPECT_FATAL(BootCopy(boot_file.c_str(), support::LinkHandle(), support::TestReports()), 4, "cannot find boot file \"[^\"]*/boot\\.bin\"\\.");
  // Any of the three reads, also the short one that finds the end of the file.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " fails");
    support::OpenMemoryLink();
    platform::InjectFault(HostCall::kFread, n);
    EXPECT_FATAL(BootCopy(boot_file.c_str(), support::LinkHandle(), support::TestReports()), 4,
                 "cannot read boot file \"[^\"]*/boot\\.bin\" \\(Input/output error\\)\\.");
    platform::InjectFault(HostCall::kAny, 0);
    support::CloseMemoryLink();
  }
  // A failing close after a whole copy is no failure of the copy.
  support::MemoryAdapter& adapter = support::OpenMemoryLink();
  platform::InjectFault(HostCall::kFclose, 1);
  BootCopy(boot_file.c_str(), support::LinkHandle(), support::TestReports());
  EXPECT_TRUE(platform::FaultFired());
  EXPECT_EQ(adapter.output, image);
  support::CloseMemoryLink();
}

// ---- the link socket

// A stream on a socketpair whose peer's first bytes are ready before the stream reads.
std::unique_ptr<platform::LinkStream> ConnectedStream(const Bytes& first_bytes, wire::UniqueFd& peer) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  peer.Reset(fds[1]);
  ::send(peer.Get(), first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
  return platform::MakeSocketStream(wire::UniqueFd(fds[0]), false, false);
}

TEST(LinkSocketFaults, AFailedReadOrWriteLosesTheCableAndNothingWaitsForEver) {
  // DATA "ab", then credit for 10 bytes.
  const Bytes wire = {1, 2, 0, 'a', 'b', 4, 4, 0, 10, 0, 0, 0};
  wire::UniqueFd peer;
  uint8_t byte = 0;
  {
    platform::InjectFault(HostCall::kSocketRead, 1);
    auto stream = ConnectedStream(wire, peer);
    stream->Refresh();
    EXPECT_FALSE(stream->InputReady());
    EXPECT_TRUE(platform::FaultFired());
    EXPECT_TRUE(stream->Lost());
    EXPECT_FALSE(stream->OutputReady());
  }
  {
    // The read succeeds; the write of the first output byte fails (the first write
    // is the credit granted at connection).
    platform::InjectFault(HostCall::kSocketWrite, 2);
    auto stream = ConnectedStream(wire, peer);
    stream->Refresh();
    ASSERT_EQ(stream->Take(&byte, 1), 1u);
    EXPECT_EQ(byte, 'a');
    ASSERT_TRUE(stream->OutputReady());
    const uint8_t x = 'x';
    EXPECT_EQ(stream->Put(&x, 1), 1u);
    ASSERT_EQ(stream->Take(&byte, 1), 1u);  // hands the output over first, and the send fails
    EXPECT_EQ(byte, 'b');
    EXPECT_TRUE(platform::FaultFired());
    EXPECT_TRUE(stream->Lost());
    EXPECT_FALSE(stream->OutputReady());
  }
  platform::InjectFault(HostCall::kAny, 0);
}

}  // namespace
