/*
 * Runs the handlers of the file requests one at a time, without a link or a serving loop, and
 * compares the reply bytes, the trace text and the files left in a temporary folder with what is
 * expected. A test builds a request body, Call lays it in the shared packet buffer, runs the
 * handler and copies the reply out before the next request reuses the buffer. Streams stay open
 * from one request to the next, so the position, buffered bytes and end-of-file state that one
 * call leaves are what the next one meets, and the order of calls inside a test matters. The
 * fixture keeps a list of open handles and closes them at the end of each test.
 */
#include "services/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/syscalls.h"
#include "protocol/packet.h"
#include "protocol/request_table.h"
#include "report/trace.h"
#include "tests/file_request_cases.h"
#include "tests/open_mode_cases.h"
#include "tests/support/helpers.h"
#include "tests/support/packet_buffer.h"
#include "tests/support/temp_folder.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using support::Body;

// Lays the request into PacketBuffer as GetRequest would, padded to the six bytes a
// request never goes below, and returns the reply body the handler left.
Bytes Call(Handler handler, const Body& request) {
  support::LayPaddedRequest(request);
  support::Run(handler);
  // A reply holds at least its result byte, which callers such as Open index without looking at
  // the size first.
  EXPECT_GE(support::ReplyLength(), 1);
  EXPECT_LE(support::ReplyLength(), kMaxBodyLength);
  return support::ReplyBody();
}

// Returns what the handler prints to standard output with tracing on. The request is really
// carried out: a traced open leaves a stream open and a traced read moves the position, which
// later expectations have to count in.
std::string Traced(Handler handler, const Body& request) {
  support::TestReports().TraceOn = true;
  support::TestReports().Verbose = false;
  // Starting the capture makes host calls of its own that may set errno, so the value the test
  // left is put back before the handler runs.
  int saved_errno = errno;
  testing::internal::CaptureStdout();
  errno = saved_errno;
  Call(handler, request);
  std::string out = testing::internal::GetCapturedStdout();
  support::TestReports().TraceOn = false;
  return out;
}

using file_cases::Fail;
using file_cases::Moved;
using file_cases::Wrote;

Bytes Ok() { return {wire::kResultSuccess}; }

Body WithStream(uint8_t tag, uint32_t stream_id) { return Body().Byte(tag).Int32(static_cast<int32_t>(stream_id)); }

// A fresh folder and a list of open handles for each test. TearDown runs before the members are
// destroyed, so the streams are closed while the folder object still exists.
class FileRequests : public testing::Test {
 protected:
  void SetUp() override {
    support::TestReports().TraceOn = false;
    support::TestReports().Verbose = false;
  }
  // Members are constructed before SetUp runs, so these are given the flags before SetUp turns
  // them off.
  support::Restored<bool> trace_on_{support::TestReports().TraceOn};
  support::Restored<bool> verbose_{support::TestReports().Verbose};
  void TearDown() override {
    for (int handle : open_) Call(SpClose, WithStream(wire::kTagClose, handle));
    ForgetLostBytes();
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Make(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Content(const std::string& name) const { return support::Content(Path(name)); }
  // Looks at the name itself and does not follow a symbolic link, so a link whose target is gone
  // still counts as existing.
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Path(name))); }
  // Counts the entries directly in the folder, directories included, without going into them.
  int FileCount() const { return static_cast<int>(std::distance(fs::directory_iterator(dir_), {})); }

  // Opens by full name; the handle, or -1 when the reply is a failure.
  int Open(const std::string& full_name, int type, int mode) {
    Bytes reply = Call(SpOpen, Body().Byte(wire::kTagOpen).Slice(full_name).Byte(type).Byte(mode));
    if (reply[0] != 0) return -1;
    EXPECT_EQ(reply.size(), 5u);
    // The handle travels as four bytes, low byte first, and only the low 16 bits are used: handle
    // 3 comes back as 0, 3, 0, 0, 0. The two upper bytes must therefore be zero.
    EXPECT_EQ(reply[3], 0);
    EXPECT_EQ(reply[4], 0);
    int handle = reply[1] | reply[2] << 8;
    open_.push_back(handle);
    return handle;
  }
  Bytes Close(int handle) {
    // The list holds plain handles, so the upper half of the identifier is masked off first:
    // 0xABCD0003 takes 3 off the list. The handle goes whether or not the close succeeds, so
    // TearDown does not close it a second time.
    std::erase(open_, handle & 0xFFFF);
    return Call(SpClose, WithStream(wire::kTagClose, handle));
  }
  Bytes Read(int handle, int count, uint8_t tag = wire::kTagRead) { return Call(SpRead, WithStream(tag, handle).Int16(count)); }
  Bytes Write(int handle, const std::string& data) { return Call(SpWrite, WithStream(wire::kTagWrite, handle).Slice(data)); }
  // Origin 1 counts from the start, 2 from the current position and 3 from the end. A negative
  // offset is sent as its 32-bit pattern.
  Bytes Seek(int handle, int32_t offset, uint32_t origin) {
    return Call(SpSeek, WithStream(wire::kTagSeek, handle).Int32(static_cast<uint32_t>(offset)).Int32(origin));
  }
  Bytes Tell(int handle) { return Call(SpTell, WithStream(wire::kTagTell, handle)); }
  Bytes Gets(int handle, int limit) { return Call(SpGets, WithStream(wire::kTagGets, handle).Int16(limit)); }

  support::TempFolder folder_{"torvane-files"};
  const fs::path& dir_ = folder_.path();
  std::vector<int> open_;
};

// The reply SP.TELL gives for a position: the result byte, then 32 bits with the low byte first.
// Position 10 becomes 0, 10, 0, 0, 0.
Bytes Position(int32_t position) {
  auto bits = static_cast<uint32_t>(position);
  return {0, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 24)};
}

// ---- Open and close ----

TEST_F(FileRequests, EveryOpenModeBehavesAsItsTableCell) {
  // Both types are held to the same table, so the type must make no difference to what is read,
  // written or created.
  for (int type : {1, 2}) {
    for (const OpenModeCase& c : kOpenModeCases) {
      SCOPED_TRACE("type " + std::to_string(type) + " mode " + std::to_string(c.mode));
      Make("f", "abc");
      int handle = Open(Path("f"), type, c.mode);
      ASSERT_GE(handle, 3);
      // Asking for 10 bytes of a file of at most 3 takes the read to the end of the file. C lets a
      // write follow a read on an update stream without a seek only in that case, so a smaller
      // count would make the next line unreliable.
      EXPECT_EQ(Read(handle, 10), Moved(0, c.read));
      EXPECT_EQ(Write(handle, "XY"), Wrote(0, c.written));
      EXPECT_EQ(Close(handle), Ok());
      // Looked at only after the close, because written bytes may sit in the stream's buffer until
      // then.
      EXPECT_EQ(Content("f"), c.after);

      // The second half opens the same name with no file there. One table field answers both
      // questions: a mode that opens must have created the file, and a mode that refuses must not
      // have left one behind.
      fs::remove(Path("f"));
      int missing = Open(Path("f"), type, c.mode);
      EXPECT_EQ(missing >= 0, c.opens_missing);
      if (missing >= 0) Close(missing);
      EXPECT_EQ(Exists("f"), c.opens_missing);
    }
  }
}

TEST_F(FileRequests, RefusedOpensOpenNothingAndStillTraceTheirFields) {
  std::string name = Path("new");
  struct Case {
    const char* what;
    Body request;
    std::string trace;
  };
  // The name must not exist, or the last case would succeed. The traces end without an "(fd n)"
  // part, which a successful open adds. A name that starts with NUL is traced as empty, since a
  // name ends at its first NUL.
  const Case cases[] = {
      {"type 0", Body().Byte(wire::kTagOpen).Slice(name).Byte(0).Byte(2), "(\"" + name + "\") (type 0) (mode 2) "},
      {"type 3", Body().Byte(wire::kTagOpen).Slice(name).Byte(3).Byte(2), "(\"" + name + "\") (type 3) (mode 2) "},
      {"mode 0", Body().Byte(wire::kTagOpen).Slice(name).Byte(1).Byte(0), "(\"" + name + "\") (type 1) (mode 0) "},
      {"mode 7", Body().Byte(wire::kTagOpen).Slice(name).Byte(2).Byte(7), "(\"" + name + "\") (type 2) (mode 7) "},
      {"empty name", Body().Byte(wire::kTagOpen).Slice("").Byte(1).Byte(2), "(\"\") (type 1) (mode 2) "},
      {"name starts with NUL", Body().Byte(wire::kTagOpen).Slice(std::string("\0ab", 3)).Byte(1).Byte(2),
       "(\"\") (type 1) (mode 2) "},
      {"missing file for reading", Body().Byte(wire::kTagOpen).Slice(name).Byte(1).Byte(1),
       "(\"" + name + "\") (type 1) (mode 1) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each request is made twice, once for its trace and once for its reply. The empty folder
    // afterwards covers both, also for mode 2, which would have created the file had the other
    // fields been accepted.
    EXPECT_EQ(Traced(SpOpen, c.request), c.trace);
    EXPECT_EQ(Call(SpOpen, c.request), Fail());
    EXPECT_EQ(FileCount(), 0);
  }
}

TEST_F(FileRequests, NameEndsAtItsFirstNul) {
  // The explicit length keeps the NUL and the "d" behind it in the request. Built from the bare
  // literal, the string would be empty and the test would send a plain "ab".
  int handle = Open(Path("ab") + std::string("\0d", 2), 1, 2);
  ASSERT_GE(handle, 3);
  EXPECT_TRUE(Exists("ab"));
  EXPECT_EQ(FileCount(), 1);
}

TEST_F(FileRequests, HandlesAreOursLowestFreeFirstAndCloseOnce) {
  Make("a", "");
  std::string trace = Traced(SpOpen, Body().Byte(wire::kTagOpen).Slice(Path("a")).Byte(1).Byte(1));
  EXPECT_EQ(trace, "(\"" + Path("a") + "\") (type 1) (mode 1) (fd 3) ");
  // This stream was opened through Traced and not through Open, so it has to be put on the list by
  // hand for TearDown to close it.
  open_.push_back(3);
  int second = Open(Path("a"), 1, 1);
  int third = Open(Path("a"), 1, 1);
  EXPECT_EQ(second, 4);
  EXPECT_EQ(third, 5);
  // Only the low 16 bits of the identifier name the stream.
  EXPECT_EQ(Close(0xABCD0000 | 3), Ok());
  EXPECT_EQ(Close(3), Fail());
  // Streams 4 and 5 are still open, so getting 3 shows that a freed handle is given out again
  // before a higher one.
  EXPECT_EQ(Open(Path("a"), 1, 1), 3);
}

TEST_F(FileRequests, UnknownIdentifiersGetTheirFailureLayout) {
  Make("a", "abc");
  int handle = Open(Path("a"), 1, 4);
  Close(handle);
  // A handle that was valid until a moment ago, the largest 16-bit value, and a number that was
  // not given out. The four transfers answer 129 with a count of 0, the other requests with the
  // failure byte alone.
  for (uint32_t id : {static_cast<uint32_t>(handle), 0xFFFFu, 77u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Call(SpRead, WithStream(wire::kTagRead, id).Int16(5)), Wrote(129, 0));
    EXPECT_EQ(Call(SpGetBlock, WithStream(wire::kTagGetBlock, id).Int16(5)), Wrote(129, 0));
    EXPECT_EQ(Call(SpWrite, WithStream(wire::kTagWrite, id).Slice("xy")), Wrote(129, 0));
    EXPECT_EQ(Call(SpPutBlock, WithStream(wire::kTagPutBlock, id).Slice("xy")), Wrote(129, 0));
    EXPECT_EQ(Call(SpGets, WithStream(wire::kTagGets, id).Int16(80)), Fail());
    EXPECT_EQ(Call(SpPuts, WithStream(wire::kTagPuts, id).Slice("xy")), Fail());
    EXPECT_EQ(Call(SpFlush, WithStream(wire::kTagFlush, id)), Fail());
    EXPECT_EQ(Call(SpSeek, WithStream(wire::kTagSeek, id).Int32(0).Int32(1)), Fail());
    EXPECT_EQ(Call(SpTell, WithStream(wire::kTagTell, id)), Fail());
    EXPECT_EQ(Call(SpEof, WithStream(wire::kTagEof, id)), Fail());
    EXPECT_EQ(Call(SpError, WithStream(wire::kTagError, id)), Fail());
    EXPECT_EQ(Call(SpClose, WithStream(wire::kTagClose, id)), Fail());
  }
  // The closed handle could write while it was open, so unchanged content shows that the writes
  // through the stale identifier went nowhere.
  EXPECT_EQ(Content("a"), "abc");
}

// What goes wrong, counted, after the network program closes standard output.
int FaultsAfterClosingStandardOutput() {
  struct stat null_status, out_status;
  stat("/dev/null", &null_status);
  int faults = 0;
  // Each check adds 1 when it goes wrong, so the parent needs to compare only one number.
  faults += Call(SpClose, WithStream(wire::kTagClose, 1)) != Ok();
  fstat(1, &out_status);
  // st_rdev names the device behind a device file, so equal values mean descriptor 1 now leads to
  // /dev/null. Were it merely closed, the next open would be given number 1 and everything printed
  // would land in that file.
  faults += out_status.st_rdev != null_status.st_rdev;
  faults += Call(SpWrite, WithStream(wire::kTagWrite, 1).Slice("lost")) != Wrote(129, 0);
  // Descriptor 1 is still open on the host at this point, but to the requester the stream is gone,
  // so a second close must fail.
  faults += Call(SpClose, WithStream(wire::kTagClose, 1)) != Fail();
  support::TestReports().TraceOn = true;
  Call(SpFlush, WithStream(wire::kTagFlush, 2));  // its trace goes to stdout
  support::TestReports().TraceOn = false;
  faults += std::ferror(stdout) != 0;
  Bytes opened = Call(SpOpen, Body().Byte(wire::kTagOpen).Slice("/dev/null").Byte(1).Byte(2));
  // The result is tested first because a failure reply is one byte long and has no opened[1]. A
  // new stream on descriptor 1 would mix its data with what the process prints.
  faults += opened[0] != 0 || fileno(ResolveStream(opened[1])) == 1;
  return faults;
}

// Runs in a child, so that the test's own output stays.
TEST(StandardStreams, ClosedStandardOutputLeavesAValidStreamOnDevNull) {
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "faults=%d\n", FaultsAfterClosingStandardOutput());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "faults=0");
}

// ---- Byte transfer ----

TEST_F(FileRequests, ReadAndGetBlockDifferOnlyWhenNothingCameBack) {
  struct Case {
    const char* what;
    int count;
    std::string expected;
  };
  // The cases run in this order on one stream that has 60 of its 100 bytes behind it. The count of
  // 0 must leave the 40 q's for the second case, and the second case must use them up for the
  // third.
  const Case cases[] = {
      {"count 0", 0, ""},
      {"100 asked, 40 left", 100, std::string(40, 'q')},
      {"at end of file", 10, ""},
  };
  for (uint8_t tag : {12, 23}) {
    Make("f", std::string(60, 'p') + std::string(40, 'q'));
    int handle = Open(Path("f"), 1, 1);
    Read(handle, 60);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tag == 12 ? " SP.READ" : " SP.GETBLOCK"));
      // When no byte came back SP.GETBLOCK answers 129 and SP.READ answers 0, even if none was
      // asked for. A short transfer, 40 of 100, is a success for both.
      uint8_t result = tag == 23 && c.expected.empty() ? 129 : 0;
      EXPECT_EQ(Call(tag == 12 ? SpRead : SpGetBlock, WithStream(tag, handle).Int16(c.count)),
                Moved(result, c.expected));
    }
    Close(handle);
  }
}

TEST_F(FileRequests, ReadTracesAndFillsTheLargestReply) {
  std::string data;
  // Steps of 7 modulo 256 run through all 256 byte values before repeating, so a reply that starts
  // at the wrong place would not match.
  for (int i = 0; i < 1100; ++i) data += static_cast<char>(i * 7);
  Make("f", data);
  int handle = Open(Path("f"), 1, 1);
  // The identifier has a bit set above the low 16. The trace still shows fd 3, and the three bytes
  // read here are why the next read is expected to start at offset 3.
  EXPECT_EQ(Traced(SpGetBlock, WithStream(wire::kTagGetBlock, 0x10000 | handle).Int16(3)),
            "(fd 3) (request 3) (read 3) ");
  Bytes reply = Read(handle, 1019);
  EXPECT_EQ(reply, Moved(0, data.substr(3, 1019)));
  // One result byte, two count bytes and 1019 data bytes make 1022. The file has 1100 bytes, so
  // the count and not the end of the file sets the size.
  EXPECT_EQ(reply.size(), 1022u);
}

TEST_F(FileRequests, WriteAndPutBlockMoveEveryByteNulsIncluded) {
  int handle = Open(Path("f"), 1, 2);
  std::string data("a\0b\0\0c", 6);
  EXPECT_EQ(Traced(SpPutBlock, WithStream(wire::kTagPutBlock, handle).Slice(data)),
            "(fd 3) (6 bytes) (wrote 6) ");
  // A tag, four identifier bytes, two length bytes and 1015 data bytes make a request of 1022
  // bytes, the same size as the largest read reply.
  EXPECT_EQ(Write(handle, std::string(1015, 'z')), Wrote(0, 1015));
  EXPECT_EQ(Write(handle, ""), Wrote(0, 0));
  // An empty block is a failure for SP.PUTBLOCK, where SP.WRITE has just accepted it with a count
  // of 0.
  EXPECT_EQ(Call(SpPutBlock, WithStream(wire::kTagPutBlock, handle).Slice("")), Wrote(129, 0));
  Close(handle);
  EXPECT_EQ(Content("f"), data + std::string(1015, 'z'));
}

TEST_F(FileRequests, WriteToStandardOutputIsOutBeforeTheReply) {
  int pipe_ends[2];
  // Non-blocking, so that if the handler left the bytes in a buffer the read below returns at once
  // with an error and does not hang the test.
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
  // Anything already buffered for standard output has to leave before descriptor 1 is swapped, or
  // it would turn up in the pipe ahead of the expected text.
  std::fflush(stdout);
  int saved_out = dup(1);
  dup2(pipe_ends[1], 1);
  Bytes reply = Write(1, "no line end");
  char seen[64] = {};
  ssize_t got = read(pipe_ends[0], seen, sizeof seen);
  // The real standard output comes back before the first check after the swap, so that a failure
  // message is not written into the pipe.
  dup2(saved_out, 1);
  close(saved_out);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(reply, Wrote(0, 11));
  EXPECT_EQ(std::string(seen, got > 0 ? got : 0), "no line end");
}

TEST_F(FileRequests, WriteErrorsShowAsShortCountsAndInSpError) {
  // On Linux a write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
  int handle = Open("/dev/full", 1, 2);
  ASSERT_GE(handle, 3);
  EXPECT_EQ(Call(SpError, WithStream(wire::kTagError, handle)), Fail());
  // The stream buffers: the failure comes when a write fills the buffer.
  int moved = 1015;
  // Stops at the first short count. Twenty rounds offer 20 * 1015 = 20300 bytes, and the limit
  // keeps the loop from running on if no write ever comes up short.
  for (int i = 0; i < 20 && moved == 1015; ++i) {
    Bytes reply = Write(handle, std::string(1015, 'x'));
    moved = reply[1] | reply[2] << 8;
  }
  EXPECT_LT(moved, 1015);
  std::string text = std::strerror(ENOSPC);
  // The layout is the result, errno in four bytes, the text's length in two, then the text. The
  // text is taken from strerror, so the test does not depend on the host's wording.
  Bytes expected = {0, ENOSPC, 0, 0, 0, static_cast<uint8_t>(text.size()), 0};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(Traced(SpError, WithStream(wire::kTagError, handle)),
            "(fd " + std::to_string(handle) + ") (errno 28) (error \"" + text + "\") ");
  EXPECT_EQ(Call(SpError, WithStream(wire::kTagError, handle)), expected);
  // Few enough bytes to stay in the buffer, so it is the flush that has to push them to the device
  // and report the failure.
  Write(handle, "held");
  EXPECT_EQ(Call(SpFlush, WithStream(wire::kTagFlush, handle)), Fail());
}

// ---- Lines ----

TEST_F(FileRequests, GetsReadsLineByLine) {
  Make("f", file_cases::kGetsFile);
  int handle = Open(Path("f"), 2, 1);
  // Each step goes on from where the one before it stopped, so the steps cannot be reordered or
  // run alone.
  for (const file_cases::GetsStep& s : file_cases::GetsSteps()) {
    SCOPED_TRACE(s.limit);
    EXPECT_EQ(Gets(handle, s.limit), s.reply);
  }
  Seek(handle, 0, 1);
  EXPECT_EQ(Traced(SpGets, WithStream(wire::kTagGets, handle).Int16(80)), "(fd 3) (limit 80) (got 3) ");
  Make("long", std::string(1100, 'L'));
  int long_handle = Open(Path("long"), 1, 1);
  // The limit counts the closing NUL, as in fgets, so 1020 gives 1019 characters. The file has no
  // line end that could stop the line earlier.
  EXPECT_EQ(Gets(long_handle, 1020), Moved(0, std::string(1019, 'L')));
}

TEST_F(FileRequests, PutsWritesTheTextUpToANulAndALineEnd) {
  int handle = Open(Path("f"), 2, 2);
  EXPECT_EQ(Traced(SpPuts, WithStream(wire::kTagPuts, handle).Slice("")), "(fd 3) (0 bytes) ");
  EXPECT_EQ(Call(SpPuts, WithStream(wire::kTagPuts, handle).Slice(std::string("ab\0cd", 5))), Ok());
  EXPECT_EQ(Call(SpPuts, WithStream(wire::kTagPuts, handle).Slice(std::string(1015, 'w'))), Ok());
  Close(handle);
  // The leading line end is all that the empty text wrote. Of "ab\0cd" only "ab" arrives, and each
  // text is followed by one line end.
  EXPECT_EQ(Content("f"), "\nab\n" + std::string(1015, 'w') + "\n");

  int reading = Open(Path("f"), 2, 1);
  EXPECT_EQ(Call(SpPuts, WithStream(wire::kTagPuts, reading).Slice("x")), Fail());
}

// ---- Stream control ----

TEST_F(FileRequests, SeekFromEachOriginAndTell) {
  Make("f", "0123456789");
  int handle = Open(Path("f"), 1, 1);
  struct Case {
    int32_t offset;
    uint32_t origin;
    Bytes reply;
    int32_t position;  // after the seek, starting from position 5
  };
  // Worked from position 5 in a file of 10 bytes: 2 from origin 2 gives 7, and -1 from origin 3
  // gives 9. Origin 0x00010001 counts as 1, while 0x00040000 counts as 0 and is refused. Offsets
  // that would end before the start are refused too.
  const Case cases[] = {
      {3, 1, Ok(), 3},          {2, 2, Ok(), 7},  {-1, 3, Ok(), 9}, {0, 3, Ok(), 10},
      {3, 0x00010001, Ok(), 3},  // only the low 16 bits of the origin count
      {3, 0, Fail(), 5},        {3, 4, Fail(), 5}, {3, 0x00040000, Fail(), 5},
      {-20, 1, Fail(), 5},
      {INT32_MIN, 2, Fail(), 5}, {INT32_MAX, 1, Ok(), INT32_MAX},  // far beyond the end is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
    // Puts every case at position 5 first, so that a refused seek can be seen to have left the
    // position alone.
    ASSERT_EQ(Seek(handle, 5, 1), Ok());
    EXPECT_EQ(Seek(handle, c.offset, c.origin), c.reply);
    EXPECT_EQ(Tell(handle), Position(c.position));
  }
  // The trace prints the whole origin as a signed number, 0xFFFF0003 as -65533, although only its
  // low half, 3, is used for the seek.
  EXPECT_EQ(Traced(SpSeek, WithStream(wire::kTagSeek, handle).Int32(static_cast<uint32_t>(-4)).Int32(0xFFFF0003)),
            "(fd 3) (offset -4) (origin -65533) ");
  EXPECT_EQ(Traced(SpTell, WithStream(wire::kTagTell, handle)), "(fd 3) ");
}

TEST_F(FileRequests, TellRefusesAPositionAnInt32CannotCarry) {
  Make("big", "");
  // 3 << 30 is 3221225472, above the largest int32_t, 2147483647. Resizing sets the length without
  // writing data. The seek to the end still succeeds, and only reporting the position fails.
  fs::resize_file(Path("big"), 3ull << 30);
  int handle = Open(Path("big"), 1, 1);
  EXPECT_EQ(Seek(handle, 0, 3), Ok());
  EXPECT_EQ(Tell(handle), Fail());
}

TEST_F(FileRequests, EndOfFileIndicatorFollowsTheReads) {
  Make("f", "0123456789");
  int handle = Open(Path("f"), 1, 1);
  const Body eof = WithStream(wire::kTagEof, handle);
  EXPECT_EQ(Read(handle, 10), Moved(0, "0123456789"));
  // Reading exactly the 10 bytes there are does not set the indicator. It takes a read that finds
  // nothing more, and a successful seek clears it again.
  EXPECT_EQ(Call(SpEof, eof), Fail());
  EXPECT_EQ(Read(handle, 10), Moved(0, ""));
  EXPECT_EQ(Call(SpEof, eof), Ok());
  EXPECT_EQ(Seek(handle, 2, 1), Ok());
  EXPECT_EQ(Call(SpEof, eof), Fail());
}

TEST_F(FileRequests, FlushPutsBufferedBytesOnDisk) {
  int handle = Open(Path("f"), 1, 2);
  Write(handle, "held");
  // The file is read here through a second stream, which cannot see bytes still held in the first
  // one's buffer.
  EXPECT_EQ(Content("f"), "");
  EXPECT_EQ(Call(SpFlush, WithStream(wire::kTagFlush, handle)), Ok());
  EXPECT_EQ(Content("f"), "held");
}

// The error is the host's of the last host call a request was refused by, whichever
// request it was; what else sets errno in between changes nothing.
TEST_F(FileRequests, ErrorReportsTheLastRefusalOfAnyRequest) {
  Make("f", "abc");
  int handle = Open(Path("f"), 1, 1);
  EXPECT_EQ(Call(SpError, WithStream(wire::kTagError, handle)), Fail());
  // A refused SP.WRITE on a known stream still has result 0 and shows the failure only as a count
  // of 0. The 129 is for a stream that does not exist.
  EXPECT_EQ(Write(handle, "x"), Wrote(0, 0));  // a read-only stream
  auto error_reply = [](int error_number) {
    std::string text = std::strerror(error_number);
    Bytes reply = {0, static_cast<uint8_t>(error_number), 0, 0, 0, static_cast<uint8_t>(text.size()), 0};
    reply.insert(reply.end(), text.begin(), text.end());
    return reply;
  };
  // A misleading value: the reply must give the EBADF noted when the write was refused, not
  // whatever errno holds when SP.ERROR is served.
  errno = EACCES;
  EXPECT_EQ(Call(SpError, WithStream(wire::kTagError, handle)), error_reply(EBADF));
  EXPECT_EQ(Call(SpRemove, Body().Byte(wire::kTagRemove).Slice(Path("missing"))), Fail());
  EXPECT_EQ(Tell(handle), Position(0));  // no refusal: the error stays the last one
  EXPECT_EQ(Call(SpError, WithStream(wire::kTagError, handle)), error_reply(ENOENT));
}

// The reply carries the host's error of the request's own host call, and none for a
// refusal or a short read that was no host's: an end of file, an unknown stream, an
// empty name; nor does an earlier refusal's error linger into it.
TEST_F(FileRequests, EachReplyCarriesItsOwnHostCallsError) {
  Make("f", "ab\n");
  int handle = Open(Path("f"), 1, 1);
  struct Case {
    const char* what;
    Handler handler;
    Body request;
    platform::HostCall fault;  // kAny for none
    int host_error;
  };
  // The cases share one stream and depend on their order: the short read takes it to the end of
  // the file, where the next case finds no line. Cases expecting 0 come after ones that set an
  // error, so an error carried over would show.
  const Case cases[] = {
      {"open of a missing file", SpOpen, Body().Byte(wire::kTagOpen).Slice(Path("missing")).Byte(1).Byte(1),
       platform::HostCall::kAny, ENOENT},
      {"unknown stream", SpClose, WithStream(wire::kTagClose, 99), platform::HostCall::kAny, 0},
      {"read failing", SpGetBlock, WithStream(wire::kTagGetBlock, handle).Int16(2), platform::HostCall::kFread, EIO},
      {"gets failing", SpGets, WithStream(wire::kTagGets, handle).Int16(80), platform::HostCall::kFgets, EIO},
      {"read short at the end", SpRead, WithStream(wire::kTagRead, handle).Int16(100), platform::HostCall::kAny, 0},
      {"gets at the end", SpGets, WithStream(wire::kTagGets, handle).Int16(80), platform::HostCall::kAny, 0},
      {"empty name", SpRemove, Body().Byte(wire::kTagRemove).Slice(""), platform::HostCall::kAny, 0},
      {"remove of a missing file", SpRemove, Body().Byte(wire::kTagRemove).Slice(Path("missing")),
       platform::HostCall::kAny, ENOENT},
      {"write to a read-only stream", SpWrite, WithStream(wire::kTagWrite, handle).Slice("x"),
       platform::HostCall::kAny, EBADF},
      {"seek failing", SpSeek, WithStream(wire::kTagSeek, handle).Int32(0).Int32(1), platform::HostCall::kFseek, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::LayPaddedRequest(c.request);
    // Arming kAny would make the first host call of whatever kind fail, so a case without a fault
    // must skip this. The count of 0 below disarms it again.
    if (c.fault != platform::HostCall::kAny) platform::InjectFault(c.fault, 1);
    // Run is used directly here, because Call gives back only the reply's bytes and not the host
    // error kept beside them.
    EXPECT_EQ(support::Run(c.handler).HostError(), c.host_error);
    platform::InjectFault(c.fault, 0);
  }
}

// ---- Remove and rename ----

TEST_F(FileRequests, RemoveDeletesOnceAndRefusesEmptyNames) {
  Make("ab", "x");
  Make("keep", "x");
  EXPECT_EQ(Traced(SpRemove, Body().Byte(wire::kTagRemove).Slice(Path("ab") + std::string("\0d", 2))),
            "(\"" + Path("ab") + "\") ");
  EXPECT_FALSE(Exists("ab"));
  EXPECT_EQ(Call(SpRemove, Body().Byte(wire::kTagRemove).Slice(Path("ab"))), Fail());
  EXPECT_EQ(Call(SpRemove, Body().Byte(wire::kTagRemove).Slice("")), Fail());
  EXPECT_EQ(Call(SpRemove, Body().Byte(wire::kTagRemove).Slice(std::string("\0keep", 5))), Fail());
  EXPECT_TRUE(Exists("keep"));
}

TEST_F(FileRequests, RenameNeverReplacesAndRefusesEmptyNames) {
  Make("a", "A");
  Make("b", "B");
  auto rename = [](const std::string& from, const std::string& to) {
    return Body().Byte(wire::kTagRename).Slice(from).Slice(to);
  };
  // On POSIX a plain rename would replace "b" without a word, so both contents are checked after
  // the refusal.
  EXPECT_EQ(Call(SpRename, rename(Path("a"), Path("b"))), Fail());
  EXPECT_EQ(Content("a"), "A");
  EXPECT_EQ(Content("b"), "B");
  EXPECT_EQ(Call(SpRename, rename(Path("a"), "")), Fail());
  // With an empty old name the new name's length sits at offset 3.
  EXPECT_EQ(Traced(SpRename, rename("", Path("c"))), "(old \"\") (new \"" + Path("c") + "\") ");
  EXPECT_EQ(Traced(SpRename, rename(Path("a"), Path("c"))),
            "(old \"" + Path("a") + "\") (new \"" + Path("c") + "\") ");
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Content("c"), "A");
  EXPECT_EQ(Content("b"), "B");
}

// The road a file system without RENAME_NOREPLACE takes: link, then unlink.
TEST_F(FileRequests, RenameByLinkingKeepsExistingNames) {
  Make("a", "A");
  Make("b", "B");
  fs::create_directory(Path("d"));
  Make("d/inside", "I");
  fs::create_directory(Path("empty"));
  auto rename_by_linking = [this](const char* from, const char* to) {
    platform::InjectFault(platform::HostCall::kRenameat2, 1);
    int result = platform::RenameNoReplace(Path(from).c_str(), Path(to).c_str());
    // Without this check a renameat2 that did the work itself would let the test pass with the
    // linking path never entered.
    EXPECT_TRUE(platform::FaultFired()) << "renameat2 was not asked";
    return result;
  };

  // Cleared so that the first EEXIST must come from the call and not from something earlier.
  errno = 0;
  EXPECT_EQ(rename_by_linking("a", "b"), -1);
  EXPECT_EQ(errno, EEXIST);
  // Directories cannot be hard-linked on Linux, so they need a way of their own. A plain rename
  // would replace an empty directory, which is why the target here is empty and is checked further
  // down to be still empty.
  EXPECT_EQ(rename_by_linking("d", "empty"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(rename_by_linking("a", "d"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(rename_by_linking("missing", "m"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Content("a"), "A");
  EXPECT_EQ(Content("b"), "B");
  EXPECT_TRUE(fs::is_empty(Path("empty")));

  EXPECT_EQ(rename_by_linking("a", "c"), 0);
  // A directory moves to a free name together with what is in it.
  EXPECT_EQ(rename_by_linking("d", "e"), 0);
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("d"));
  EXPECT_EQ(Content("c"), "A");
  EXPECT_EQ(Content("e/inside"), "I");
}

// ---- Requests outside the protocol ----

// Each gets its failure reply and nothing moves, whatever the lengths say.
TEST_F(FileRequests, LengthsOutsideTheProtocolMoveNothing) {
  Make("f", "0123456789");
  Make("other", "O");
  int handle = Open(Path("f"), 1, 4);
  for (const file_cases::OutOfProtocolCase& c : file_cases::OutOfProtocolCases(handle, Path("g"), Path("other"))) {
    SCOPED_TRACE(c.what);
    // The cases carry different tags, so the handler is looked up in the request table by the
    // first byte of the body.
    EXPECT_EQ(Call(RowFor(c.request.bytes()[0], 0).handler, c.request), c.reply);
    // A position still at 0 shows that the request neither read nor wrote through the stream,
    // whatever its reply said.
    EXPECT_EQ(Tell(handle), Position(0));
  }
  Close(handle);
  EXPECT_EQ(Content("f"), "0123456789");
  EXPECT_EQ(Content("other"), "O");
  // Only "f" and "other" may be there: a third entry would mean that some case had created "g".
  EXPECT_EQ(FileCount(), 2);
}

}  // namespace
