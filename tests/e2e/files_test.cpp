// The stream and file-system requests, seen from the corvanode side, on real files in
// the fixture's folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanode/client.h"
#include "tests/e2e/fixture.h"
#include "tests/file_request_cases.h"
#include "tests/open_mode_cases.h"
#include "tests/support/helpers.h"
#include "wire/tags.h"

namespace {

namespace fs = std::filesystem;
using corvanode::Body;
using corvanode::Bytes;
using e2e::Torvane;
using support::Content;

using file_cases::Moved;
using file_cases::OnStream;
using file_cases::Wrote;

// Result bytes of the one-byte replies: 0 for done, 129 for refused. SP.EOF and SP.ERROR use the
// same pair to answer yes and no, so kFail from them is no failure.
const Bytes kOk = {0};
const Bytes kFail = {129};

// Type and mode go out as one byte each and unchecked, so a test can send values outside the
// protocol, such as type 3 or mode 7.
Body OpenBody(const std::string& name, int type, int mode) {
  return Body().Byte(wire::kTagOpen).Slice(name).Byte(static_cast<uint8_t>(type)).Byte(static_cast<uint8_t>(mode));
}
// The count travels as 16 bits. The tag parameter lets SP.READ and the block read share one
// request layout; WriteBody does the same for writing.
Body ReadBody(int handle, int count, wire::Tag tag = wire::kTagRead) { return OnStream(tag, handle).Int16(static_cast<int16_t>(count)); }
Body WriteBody(int handle, const std::string& data, wire::Tag tag = wire::kTagWrite) { return OnStream(tag, handle).Slice(data); }
// Origins as the seek cases below show them: 1 counts from the start, 2 from the current position,
// 3 from the end.
Body SeekBody(int handle, int32_t offset, int32_t origin) { return OnStream(wire::kTagSeek, handle).Int32(offset).Int32(origin); }
Body RenameBody(const std::string& from, const std::string& to) { return Body().Byte(wire::kTagRename).Slice(from).Slice(to); }

// The reply to SP.TELL: result 0, then the position in 32 bits.
Bytes Position(int32_t position) { return corvanode::Body().Byte(0).Int32(position).bytes(); }

// A missing reply is recorded as a failure and comes back as empty bytes. These equal none of the
// expected replies, so the caller's own comparison fails too and the test goes on without reading
// a missing value.
Bytes Ask(Torvane& torvane, const Body& body) {
  std::optional<Bytes> reply = torvane.Request(body);
  EXPECT_TRUE(reply.has_value()) << "no reply";
  return reply.value_or(Bytes{});
}

// The handle of the new stream, or -1 when the open was refused.
int Open(Torvane& torvane, const std::string& name, int type, int mode) {
  Bytes reply = Ask(torvane, OpenBody(name, type, mode));
  // A granted open is five bytes: result 0 and a 32-bit handle, low byte first, whose upper half
  // must be zero. {0, 3, 0, 0, 0} gives handle 3. The emptiness check comes first because reply[0]
  // needs a byte to read.
  if (reply != Bytes{} && reply[0] == 0 && reply.size() == 5 && reply[3] == 0 && reply[4] == 0)
    return reply[1] | reply[2] << 8;
  // Whatever is not a well-formed grant must be exactly the one-byte refusal. A malformed reply
  // therefore fails the test here, even where the caller expects -1.
  EXPECT_EQ(reply, kFail);
  return -1;
}

void Make(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
// The files in the run's folder beside the corvanode side's socket and its lock.
int FileCount(const Torvane& torvane) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(torvane.dir())) {
    const fs::path name = entry.path().filename();
    count += name != "link.sock" && name != "link.sock.lock";
  }
  return count;
}

// Ends the run with the given exit status and checks that the process really gave it.
void EndWith(Torvane& torvane, int32_t status) {
  e2e::Outcome outcome = e2e::Exit(torvane, status);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, status);
}

// ---- open and close ----

TEST(FileStreams, EveryOpenModeOnRealFiles) {
  Torvane torvane({.args = {"/ss"}});
  const std::string file = torvane.Path("f");
  for (int type : {1, 2}) {
    for (const OpenModeCase& c : kOpenModeCases) {
      SCOPED_TRACE("type " + std::to_string(type) + " mode " + std::to_string(c.mode));
      // Each round starts from the same three bytes, whatever the mode before it left behind or
      // removed.
      Make(file, "abc");
      int handle = Open(torvane, file, type, c.mode);
      ASSERT_GE(handle, 3);
      // Ten bytes are asked of a file of three at most, so a mode that can read reaches the end of
      // the file before the write that follows on the same stream.
      EXPECT_EQ(Ask(torvane, ReadBody(handle, 10)), Moved(0, c.read));
      EXPECT_EQ(Ask(torvane, WriteBody(handle, "XY")), Wrote(0, c.written));
      EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, handle)), kOk);
      // Looked at after the close, since written bytes may sit in the server's buffer until then.
      EXPECT_EQ(Content(file), c.after);

      // The same mode again with no file there: the open must succeed exactly for the modes that
      // create one, and a refused open must not leave a file behind.
      fs::remove(file);
      int missing = Open(torvane, file, type, c.mode);
      EXPECT_EQ(missing >= 0, c.opens_missing);
      EXPECT_EQ(fs::exists(file), c.opens_missing);
      if (missing >= 0) {
        EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, missing)), kOk);
      }
    }
  }
  EndWith(torvane, 0);
}

TEST(FileStreams, RefusedOpensStillTraceNameTypeAndMode) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  const std::string name = torvane.Path("new");
  struct Case {
    Body request;
    std::string shown;  // the trace items after "(SP.OPEN) "
  };
  // Types on either side of 1 and 2, modes 0 and 7, names that are empty or empty up to their NUL,
  // and last a valid request that fails on the host. All get the same refusal.
  const Case cases[] = {
      {OpenBody(name, 0, 2), "(\"" + name + "\") (type 0) (mode 2) "},
      {OpenBody(name, 3, 2), "(\"" + name + "\") (type 3) (mode 2) "},
      {OpenBody(name, 1, 0), "(\"" + name + "\") (type 1) (mode 0) "},
      {OpenBody(name, 2, 7), "(\"" + name + "\") (type 2) (mode 7) "},
      {OpenBody("", 1, 2), "(\"\") (type 1) (mode 2) "},
      {OpenBody(std::string("\0x", 2), 1, 2), "(\"\") (type 1) (mode 2) "},
      {OpenBody(name, 1, 1), "(\"" + name + "\") (type 1) (mode 1) "},  // no such file to read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Ask(torvane, c.request), kFail);
    // The trace ends with the reply's length and result: (1:129) is the one-byte refusal, while
    // the granted open below shows (5:0).
    EXPECT_TRUE(torvane.WaitForOutput("(SP.OPEN) " + c.shown + "(1:129) "));
  }
  // Several refused requests carried a mode that creates files, so an empty folder shows they were
  // turned down before the host file was touched.
  EXPECT_EQ(FileCount(torvane), 0);

  // A name holding a NUL is used up to it.
  int handle = Open(torvane, torvane.Path("ab") + std::string("\0cd", 3), 1, 2);
  // The first handle after the standard streams 0 to 2: the refused opens have used none up.
  EXPECT_EQ(handle, 3);
  EXPECT_TRUE(torvane.WaitForOutput("(mode 2) (fd 3) (5:0) "));
  EXPECT_TRUE(fs::exists(torvane.Path("ab")));
  EXPECT_EQ(FileCount(torvane), 1);
  EndWith(torvane, 0);
}

TEST(FileStreams, HandlesAreNeverStandardAndComeBackAfterAClose) {
  Torvane torvane({.args = {"/ss"}});
  const std::string file = torvane.Path("f");
  Make(file, "x");
  std::vector<int> handles;
  // Four opens of one file give four separate streams, numbered upwards from 3.
  for (int i = 0; i < 4; ++i) handles.push_back(Open(torvane, file, 1, 1));
  EXPECT_EQ(handles, (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, 0x7FFF0000 | 4)), kOk);  // the high bits are not looked at
  // A second close of 4 is refused, which shows that the request above closed stream 4 despite its
  // high bits.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, 4)), kFail);
  // A refused read answers 129 and a zero count with no data, the same three bytes as a refused
  // write, so Wrote describes it.
  EXPECT_EQ(Ask(torvane, ReadBody(4, 1)), Wrote(129, 0));
  // The freed number is handed out again; without reuse this would be 7.
  EXPECT_EQ(Open(torvane, file, 1, 1), 4);
  EndWith(torvane, 0);
}

// ---- byte transfer ----

TEST(FileStreams, ReadsAndBlocksAtTheEndAndAtCountZero) {
  Torvane torvane({.args = {"/ss"}});
  std::string data;
  // Since 13 is odd, the low byte of i * 13 runs through all 256 values before it repeats. The
  // data thus holds NULs and line ends, and a read from a slightly wrong offset does not match.
  for (int i = 0; i < 1140; ++i) data += static_cast<char>(i * 13);
  Make(torvane.Path("f"), data);
  int handle = Open(torvane, torvane.Path("f"), 1, 1);
  struct Step {
    wire::Tag tag;
    int count;
    Bytes reply;
  };
  // The steps share one stream, so each starts where the last one stopped: 1019 + 81 = 1100 of
  // 1140 bytes, then the 40 left. At count zero and at the end a read succeeds with no bytes,
  // while a block read fails. With result and count, 1019 bytes make 1022, and the length word
  // brings the frame to 1024.
  const Step steps[] = {
      {wire::kTagRead, 0, Moved(0, "")},
      {wire::kTagGetBlock, 0, Moved(129, "")},
      {wire::kTagRead, 1019, Moved(0, data.substr(0, 1019))},  // the largest reply
      {wire::kTagGetBlock, 81, Moved(0, data.substr(1019, 81))},
      {wire::kTagRead, 100, Moved(0, data.substr(1100))},  // 40 left
      {wire::kTagRead, 100, Moved(0, "")},
      {wire::kTagGetBlock, 100, Moved(129, "")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.tag) + " of " + std::to_string(s.count));
    EXPECT_EQ(Ask(torvane, ReadBody(handle, s.count, s.tag)), s.reply);
  }
  Make(torvane.Path("g"), std::string(60, 'p') + std::string(40, 'q'));
  int other = Open(torvane, torvane.Path("g"), 2, 1);
  EXPECT_EQ(Ask(torvane, ReadBody(other, 60)), Moved(0, std::string(60, 'p')));
  // A block read that gets some of its bytes still succeeds: 40 of 100 here. It fails when it gets
  // none.
  EXPECT_EQ(Ask(torvane, ReadBody(other, 100, wire::kTagGetBlock)), Moved(0, std::string(40, 'q')));
  EndWith(torvane, 0);
}

TEST(FileStreams, WritesCarryNulBytesAndStandardOutputIsOutBeforeTheReply) {
  Torvane torvane({.args = {"/ss"}});
  int handle = Open(torvane, torvane.Path("f"), 1, 2);
  // The length is given because a plain literal would end at its first NUL.
  const std::string data("a\0b\0\0c", 6);
  EXPECT_EQ(Ask(torvane, WriteBody(handle, data)), Wrote(0, 6));
  EXPECT_EQ(Ask(torvane, WriteBody(handle, data, wire::kTagPutBlock)), Wrote(0, 6));
  EXPECT_EQ(Ask(torvane, WriteBody(handle, "")), Wrote(0, 0));
  // An empty block write is refused although an empty write succeeds, as with the two kinds of
  // read.
  EXPECT_EQ(Ask(torvane, WriteBody(handle, "", wire::kTagPutBlock)), Wrote(129, 0));
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, handle)), kOk);
  EXPECT_EQ(Content(torvane.Path("f")), data + data);

  for (wire::Tag tag : {wire::kTagWrite, wire::kTagPutBlock}) {
    // The tag's number makes the two texts differ, so the wait for the second cannot be met by the
    // first.
    const std::string text = "no line end " + std::to_string(tag);
    EXPECT_EQ(Ask(torvane, WriteBody(1, text, tag)), Wrote(0, static_cast<int>(text.size())));
    // Seen before the next request is sent.
    EXPECT_TRUE(torvane.WaitForOutput(text));
  }
  EndWith(torvane, 0);
}

TEST(FileStreams, WriteErrorsGiveShortCountsAndTheHostsError) {
  Torvane torvane({.args = {"/ss"}});
  // On Linux /dev/full opens normally and fails each write with ENOSPC, which gives a full disk on
  // demand.
  int handle = Open(torvane, "/dev/full", 1, 2);
  ASSERT_GE(handle, 3);
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagError, handle)), kFail);
  // The stream buffers: the failure shows when a write fills the buffer.
  int moved = 1015;
  // 1015 bytes are the most one request carries: with tag, handle and slice length they make 1022.
  // The loop stops at the first short count, and its 20 rounds, about 20 kB, keep it from running
  // forever.
  for (int i = 0; i < 20 && moved == 1015; ++i) {
    Bytes reply = Ask(torvane, WriteBody(handle, std::string(1015, 'x'), wire::kTagPutBlock));
    ASSERT_EQ(reply.size(), 3u);
    // The count comes low byte first: 0xF7 and 0x03 are 247 + 768 = 1015, a full write.
    moved = reply[1] | reply[2] << 8;
  }
  EXPECT_LT(moved, 1015);
  // The stream keeps the host's error after the failed write: the reply carries its number and its
  // text, the latter compared with this process's own strerror.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagError, handle)),
            Body().Byte(0).Int32(ENOSPC).Slice(std::strerror(ENOSPC)).bytes());
  EndWith(torvane, 0);
}

// Standard output flushed after each write to stream 1 is where a refusal shows: the
// reply counts the bytes that reached the host, as a refused write does, and SP.ERROR
// names the error. A reader that went away must not kill the server.
TEST(StandardStreams, AWriteThatStandardOutputRefusesCountsWhatReachedIt) {
  struct Case {
    const char* name;
    const char* redirect;  // the shell's words before torvane is run with standard output there
    int error;
  };
  const Case cases[] = {
      {"/dev/full", "exec >/dev/full", ENOSPC},
      // A FIFO whose only reader is gone once standard output is open on it.
      {"a pipe whose reader has gone", "mkfifo out && exec 4<>out >out 4<&-", EPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Torvane torvane({.args = {"-c", std::string(c.redirect) + " && exec \"$0\" /ss", TORVANE_BINARY},
                     .program = "/bin/sh"});
    for (wire::Tag tag : {wire::kTagWrite, wire::kTagPutBlock}) {
      EXPECT_EQ(Ask(torvane, WriteBody(1, "refused", tag)), Wrote(tag == wire::kTagWrite ? 0 : 129, 0));
    }
    EXPECT_EQ(Ask(torvane, OnStream(wire::kTagError, 1)),
              Body().Byte(0).Int32(c.error).Slice(std::strerror(c.error)).bytes());
    EndWith(torvane, 6);
  }
}

// Standard output a file that fills up part of the way through a write (the file size
// limit standing in for a full disk): the counts add up to the bytes in the file.
TEST(StandardStreams, AStandardOutputFileThatFillsUpCountsTheBytesOnDisk) {
  Torvane torvane({.args = {"-c", "trap '' XFSZ && ulimit -f 4 && exec \"$0\" /ss >out", TORVANE_BINARY},
                   .program = "/bin/sh"});
  int acknowledged = 0;
  std::vector<int> counts;
  for (int k = 0; k < 6; ++k) {
    Bytes reply = Ask(torvane, WriteBody(1, std::string(1000, 'o')));
    ASSERT_EQ(reply.size(), 3u);
    counts.push_back(reply[1] | reply[2] << 8);
    acknowledged += counts.back();
  }
  const std::string written = Content(torvane.Path("out"));
  EXPECT_EQ(static_cast<size_t>(acknowledged), written.size());
  EXPECT_EQ(written, std::string(written.size(), 'o'));
  // One write went part of the way, the last took nothing.
  EXPECT_NE(written.size() % 1000, 0u);
  EXPECT_EQ(counts.back(), 0);
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagError, 1)), Body().Byte(0).Int32(EFBIG).Slice(std::strerror(EFBIG)).bytes());
  EndWith(torvane, 6);
}

// While serving, a write to a FIFO whose reader pauses waits for room as long as the
// pause lasts (the one-second limit is for the end of the run only), and every byte
// it counted arrives.
TEST(FileStreams, AWriteToAFifoWhoseReaderPausesWaitsAsLongAsItTakes) {
  Torvane torvane({.args = {"/ss"}});
  const std::string fifo = torvane.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  wire::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ::fcntl(reader.Get(), F_SETPIPE_SZ, 4096);
  const int handle = Open(torvane, fifo, 1, 2);
  ASSERT_EQ(handle, 3);
  // Writes until one waits: the FIFO and the server's buffer for it are full.
  const Body write = WriteBody(handle, std::string(1000, 'f'));
  size_t acknowledged = 0;
  while (acknowledged < 100000 && torvane.Request(write, std::chrono::milliseconds(200)) == Wrote(0, 1000)) {
    acknowledged += 1000;
  }
  ASSERT_LT(acknowledged, 100000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  size_t received = 0;
  std::thread drain([&] {
    pollfd entry{reader.Get(), POLLIN, 0};
    char chunk[4096];
    while (::poll(&entry, 1, 5000) > 0) {
      const ssize_t got = ::read(reader.Get(), chunk, sizeof chunk);
      if (got <= 0) break;
      received += static_cast<size_t>(got);
    }
  });
  EXPECT_EQ(corvanode::ReadReply(torvane.cable(), e2e::kLimit), Wrote(0, 1000));
  EndWith(torvane, 0);
  drain.join();
  EXPECT_EQ(received, acknowledged + 1000);
}

// ---- lines ----

TEST(FileStreams, LinesInAndOut) {
  Torvane torvane({.args = {"/ss"}});
  Make(torvane.Path("in"), file_cases::kGetsFile);
  int in = Open(torvane, torvane.Path("in"), 2, 1);
  // The steps run in order on one stream, each taking up the file where the one before it stopped.
  for (const file_cases::GetsStep& s : file_cases::GetsSteps()) {
    SCOPED_TRACE(s.limit);
    EXPECT_EQ(Ask(torvane, OnStream(wire::kTagGets, in).Int16(static_cast<int16_t>(s.limit))), s.reply);
  }

  int out = Open(torvane, torvane.Path("out"), 2, 2);
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagPuts, out).Slice("")), kOk);
  // SP.PUTS adds the line end itself and uses the text up to its NUL, so seven bytes sent become
  // "one" and a line end.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagPuts, out).Slice(std::string("one\0two", 7))), kOk);
  // A flush instead of a close: the lines must be in the file while the stream is still open.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagFlush, out)), kOk);
  EXPECT_EQ(Content(torvane.Path("out")), "\none\n");
  EndWith(torvane, 0);
}

// ---- stream control ----

TEST(FileStreams, SeekTellAndTheIndicators) {
  Torvane torvane({.args = {"/ss"}});
  Make(torvane.Path("f"), "0123456789");
  int handle = Open(torvane, torvane.Path("f"), 1, 1);
  struct Case {
    int32_t offset;
    int32_t origin;
    Bytes reply;
    int32_t position;  // after the seek, from position 5
  };
  // The file has ten bytes and each seek starts at 5: 2 from origin 2 gives 7, -2 from origin 3
  // gives 8. In 0x00020001 the low half is 1, so it counts from the start. Origins 0 and 4 are
  // refused and leave the position at 5.
  const Case cases[] = {
      {3, 1, kOk, 3},          {2, 2, kOk, 7},   {-2, 3, kOk, 8}, {0, 3, kOk, 10},
      {4, 0x00020001, kOk, 4},  // only the low 16 bits of the origin count
      {4, 0, kFail, 5},         {4, 4, kFail, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
    ASSERT_EQ(Ask(torvane, SeekBody(handle, 5, 1)), kOk);
    EXPECT_EQ(Ask(torvane, SeekBody(handle, c.offset, c.origin)), c.reply);
    EXPECT_EQ(Ask(torvane, OnStream(wire::kTagTell, handle)), Position(c.position));
  }

  ASSERT_EQ(Ask(torvane, SeekBody(handle, 0, 1)), kOk);
  EXPECT_EQ(Ask(torvane, ReadBody(handle, 10)), Moved(0, "0123456789"));
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagEof, handle)), kFail);  // the last byte, and no more, was read
  // This read finds nothing more, and that sets the end indicator.
  EXPECT_EQ(Ask(torvane, ReadBody(handle, 10)), Moved(0, ""));
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagEof, handle)), kOk);
  EXPECT_EQ(Ask(torvane, SeekBody(handle, 1, 1)), kOk);
  // The successful seek has cleared the end indicator.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagEof, handle)), kFail);
  // Running into the end of the file does not count as a stream error.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagError, handle)), kFail);
  EndWith(torvane, 0);
}

// ---- remove and rename ----

// The request deletes a host file: an empty directory is refused and stays, in a
// confined run too.
TEST(FileSystem, RemoveRefusesADirectory) {
  for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>(".")}) {
    SCOPED_TRACE(root ? "confined" : "unconfined");
    Torvane torvane({.args = {"/ss"}, .env = {{"TORVANE_ROOT", root}}});
    fs::create_directory(torvane.Path("empty"));
    EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagRemove).Slice("empty")), kFail);
    // The folder itself is checked as well as the reply, because C's remove deletes an empty
    // directory on POSIX systems.
    EXPECT_TRUE(fs::is_directory(torvane.Path("empty")));
    EndWith(torvane, 0);
  }
}

TEST(FileSystem, RemoveAndRenameOnRealFiles) {
  Torvane torvane({.args = {"/ss"}});
  const std::string a = torvane.Path("a"), b = torvane.Path("b"), c = torvane.Path("c");
  Make(a, "A");
  Make(b, "B");
  Make(c, "C");
  // c goes first: its name must be free for the rename near the end of the test.
  EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagRemove).Slice(c)), kOk);
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagRemove).Slice(c)), kFail);
  EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagRemove).Slice("")), kFail);
  EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagRemove).Slice(std::string("\0a", 2))), kFail);

  // On POSIX a plain rename would silently replace b, so both contents are compared afterwards.
  EXPECT_EQ(Ask(torvane, RenameBody(a, b)), kFail);  // never onto an existing name
  EXPECT_EQ(Ask(torvane, RenameBody(a, "")), kFail);
  EXPECT_EQ(Ask(torvane, RenameBody("", c)), kFail);
  EXPECT_EQ(Content(a), "A");
  EXPECT_EQ(Content(b), "B");
  EXPECT_FALSE(fs::exists(c));

  EXPECT_EQ(Ask(torvane, RenameBody(a, c)), kOk);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(Content(c), "A");
  // The name counts up to its NUL, so this removes b.
  EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagRemove).Slice(b + std::string("\0zz", 3))), kOk);
  EXPECT_FALSE(fs::exists(b));
  EndWith(torvane, 0);
}

// ---- requests outside the protocol ----

TEST(FileRequestsOutsideTheProtocol, GetTheirFailureReplyAndChangeNoFile) {
  Torvane torvane({.args = {"/ss"}});
  const std::string file = torvane.Path("f"), other = torvane.Path("other"), fresh = torvane.Path("fresh");
  Make(file, "0123456789");
  Make(other, "O");
  int handle = Open(torvane, file, 1, 4);
  for (const file_cases::OutOfProtocolCase& c : file_cases::OutOfProtocolCases(handle, fresh, other)) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(torvane, c.request), c.reply);
    // After each request the stream must still be open and at its start, so a request that moved
    // bytes before it was refused would be noticed here.
    EXPECT_EQ(Ask(torvane, OnStream(wire::kTagTell, handle)), Position(0));
  }
  // Closed before the contents are compared, so that a wrongly accepted write could not stay
  // hidden in the server's buffer.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, handle)), kOk);
  EXPECT_EQ(Content(file), "0123456789");
  EXPECT_EQ(Content(other), "O");
  // Only f and other remain: no request created the file named by fresh.
  EXPECT_EQ(FileCount(torvane), 2);
  EndWith(torvane, 0);
}

// ---- the standard streams ----

TEST(StandardStreams, ClosingStandardOutputEndsThePipeAndServingGoesOn) {
  Torvane torvane({.args = {"/ss", "/sz"}});
  // The low 16 bits are 1, so this closes standard output. The end of the pipe seen next means
  // that no copy of its descriptor is left open.
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, 0x10000 | 1)), kOk);
  EXPECT_TRUE(torvane.WaitForOutputEnd());
  EXPECT_EQ(Ask(torvane, WriteBody(1, "gone")), Wrote(129, 0));
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, 1)), kFail);
  // A file opened now never takes the place of standard output: the trace, still
  // written, goes nowhere near it.
  int handle = Open(torvane, torvane.Path("f"), 1, 2);
  EXPECT_EQ(Ask(torvane, WriteBody(handle, "data")), Wrote(0, 4));
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, handle)), kOk);
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, 2)), kOk);
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, 0)), kOk);
  EXPECT_EQ(Ask(torvane, ReadBody(0, 5)), Wrote(129, 0));
  EXPECT_EQ(Content(torvane.Path("f")), "data");
  // Tracing is on, so the requests that end the run would add to this text if the trace still
  // reached the pipe.
  std::string before_end = torvane.Output();
  EndWith(torvane, 7);
  EXPECT_EQ(torvane.Wait().out, before_end);
}

// With every descriptor in use, closing a standard stream needs none: the /dev/null
// that takes its place is held from the start.
TEST(StandardStreams, ClosingThemSucceedsWhenEveryDescriptorIsInUse) {
  // The shell lowers its own descriptor limit and then replaces itself with torvane, which
  // inherits the limit. After -c and the script, the next argument becomes $0, here the binary's
  // path.
  Torvane torvane({.args = {"-c", "ulimit -n 24 && exec \"$0\" /ss /sz", TORVANE_BINARY}, .program = "/bin/sh"});
  std::vector<int> handles;
  for (int k = 0; k < 30; ++k) {
    std::optional<Bytes> reply = torvane.Request(OpenBody("/dev/null", 1, 1));
    ASSERT_TRUE(reply);
    if ((*reply)[0] != 0) break;
    handles.push_back((*reply)[1] | (*reply)[2] << 8);
  }
  // 30 opens cannot fit under a limit of 24, so a loop that ran to its end would mean the limit
  // had not taken effect and the test proved nothing.
  ASSERT_LT(handles.size(), 30u) << "the descriptor limit was never reached";
  ASSERT_FALSE(handles.empty());
  for (int stream : {1, 0, 2}) EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, stream)), kOk) << stream;
  EXPECT_TRUE(torvane.WaitForOutputEnd());
  EXPECT_EQ(Ask(torvane, OnStream(wire::kTagClose, handles.back())), kOk);
  EndWith(torvane, 7);
}

// The reply to SP.EXIT still arrives before the process ends.
void ExitWithFive(Torvane& torvane) { EXPECT_EQ(Ask(torvane, Body().Byte(wire::kTagExit).Int32(5)), kOk); }
// A length word alone, low byte first: 0xD0 + 7 * 256 = 2000, more than the 1022 bytes of the
// largest request.
void SendOversizeLength(Torvane& torvane) { torvane.cable().SendData(Bytes{0xD0, 0x07}); }  // 2000
void HangUp(Torvane& torvane) { torvane.cable().HangUp(); }

// What the program wrote to a file it never closed is there after every end of the run.
TEST(StandardStreams, OpenFilesAreFlushedAtEveryEnd) {
  struct Case {
    const char* what;
    void (*end)(Torvane&);
    int status;
  };
  const Case cases[] = {
      {"SP.EXIT", ExitWithFive, 5},
      {"a fatal report", SendOversizeLength, 4},
      {"the cable lost", HangUp, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Torvane torvane({.args = {"/ss"}});
    int handle = Open(torvane, torvane.Path("kept"), 2, 2);
    EXPECT_EQ(Ask(torvane, WriteBody(handle, "unflushed")), Wrote(0, 9));
    EXPECT_EQ(Ask(torvane, OnStream(wire::kTagPuts, handle).Slice(" line")), kOk);
    // The file is still empty, so the text sits in the server's buffer and can reach the disk only
    // through the end of the run.
    EXPECT_EQ(Content(torvane.Path("kept")), "");
    c.end(torvane);
    e2e::Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(Content(torvane.Path("kept")), "unflushed line\n");
  }
}

}  // namespace
