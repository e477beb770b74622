// The boot file copy and the peek of an analysed root corvanode, with their progress
// line in a file and on a terminal, and the peeked memory served by SP.CORE.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/boot_file.h"
#include "tests/e2e/fixture.h"
#include "tests/support/helpers.h"
#include "wire/tags.h"

namespace {

using corvanode::Body;
using corvanode::Bytes;
using e2e::Outcome;
using e2e::RunOptions;
using e2e::Torvane;
using e2e::BootFile;
using e2e::Pattern;

// Goes back to the first column, overwrites the progress text and its spinner with spaces, and
// goes back again.
constexpr const char* kBlankLine = "\r                           \r";

// Waits for torvane's end to close first, so bytes still on their way are not missed. What an
// earlier Read took is no longer in the inbox: the oversize peek test reads 2048 requests and then
// expects nothing here.
Bytes Received(Torvane& torvane) {
  torvane.cable().WaitClosed(e2e::kLimit);
  return torvane.cable().inbox();
}

// ---- boot ----

TEST(BootCopy, CopiesTheFileInChunksAndTracesThem) {
  struct Case {
    size_t size;
    const char* trace;
  };
  // An empty file traces no chunk at all, only the total. 8193 is one byte more than a chunk, so
  // the remainder travels as a chunk of its own: 8192 + 1.
  const Case cases[] = {
      {0, "(booted 0 bytes) "},
      {8193, "(8192) (1) (booted 8193 bytes) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes content = Pattern(c.size);
    BootFile file(content);
    Torvane torvane(file.Run({"/sc", "boot.bin", "/sz"}));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);  // a run that did not serve
    EXPECT_NE(outcome.out.find(c.trace), std::string::npos) << outcome.out;
    EXPECT_EQ(Received(torvane), content);
  }
}

TEST(BootCopy, TheProgressLineInAFileSaysOk) {
  BootFile file(Pattern(20000));
  Torvane torvane(file.Run({"/sc", "boot.bin", "/si"}));
  Outcome outcome = torvane.Wait();
  // Output that is not a terminal gets no spinner characters or backspaces, so the whole text can
  // be compared.
  EXPECT_EQ(outcome.out, "Booting root corvanode...ok\n");
  EXPECT_EQ(Received(torvane).size(), 20000u);
}

TEST(BootCopy, TheProgressLineOnATerminalSpinsOncePerChunkAndIsBlanked) {
  BootFile file(Pattern(20000));  // three chunks
  Torvane torvane(file.Run({"/sc", "boot.bin", "/si"}, {.terminal = true}));
  Outcome outcome = torvane.Wait();
  // The chunks are 8192, 8192 and 3616 bytes. Each prints one spinner character and a backspace,
  // so the next character, or the blanking, lands on top of it.
  EXPECT_NE(outcome.out.find(std::string("Booting root corvanode...|\b/\b-\b") + kBlankLine), std::string::npos)
      << outcome.out;
}

TEST(BootCopy, ALinkThatStopsTakingBytesNamesTheFirstByteRefused) {
  BootFile file(Pattern(30000));
  // The credit runs out inside the third chunk, which starts at byte 16384. The report must
  // therefore count the bytes taken within a chunk, not just whole chunks. Bytes count from 0, so
  // with 0 to 19999 taken the first one refused is 20000.
  Torvane torvane(file.Run({"/sc", "boot.bin"}, {.credit = 20000}));
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, support::Report("unable to write byte 20000 to the boot link"));
  EXPECT_EQ(Received(torvane), Bytes(Pattern(20000)));
}

TEST(BootCopy, AMissingFileIsNamed) {
  Torvane torvane({.args = {"/sc", "nothing.bin"}});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, support::Report("cannot find boot file \"nothing.bin\""));
}

// A '/' inside a name ends it only where an option begins, so host paths reach the copy.
TEST(BootCopy, AFileNamedByItsPathIsCopied) {
  Bytes content = Pattern(300);
  e2e::BootFile file(content);
  // This run does not go through BootFile::Run, which would copy the file into torvane's folder as
  // boot.bin and leave the path untested.
  const std::filesystem::path source = file.path();
  // Both folders are made in the same temporary directory.
  const std::string relative = "../" + source.parent_path().filename().string() + "/boot.bin";
  for (const std::string& name : {source.string(), relative}) {
    SCOPED_TRACE(name);
    Torvane torvane({.args = {"/sz", "/sc", name, "hi/there"}});
    Outcome outcome = torvane.Wait();
    // The doctored line has lost /sz, /sc and the file name, but keeps the program's own argument
    // with its slash.
    EXPECT_NE(outcome.out.find("(doctored line is \"hi/there\") "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("(using \"" + name + "\" as the boot file) "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("(booted 300 bytes) "), std::string::npos) << outcome.out;
    EXPECT_EQ(Received(torvane), content);
  }
}

TEST(BootCopy, AFileThatCannotBeReadEndsTheRun) {
  Torvane torvane({.args = {"/sc", "."}});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  // The folder exists, so the report is about reading, not finding, and adds the system's reason.
  EXPECT_EQ(outcome.out, support::Report("cannot read boot file \".\" (Is a directory)"));
  EXPECT_EQ(Received(torvane), Bytes{});
}

TEST(BootCopy, ACableLostInAChunkNamesTheFirstByteNotTaken) {
  BootFile file(Pattern(200));
  Torvane torvane(file.Run({"/sc", "boot.bin"}, {.credit = 100}));
  // Without this wait the hang-up could overtake some of the 100 credited bytes, and the report
  // could name an earlier byte. Unlike the run that only lacks credit, this one loses the cable
  // itself.
  ASSERT_TRUE(torvane.cable().WaitForBytes(100, e2e::kLimit));
  torvane.cable().HangUp();
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, support::Report("unable to write byte 100 to the boot link"));
}

TEST(BootCopy, BootResetsCopiesAndServesTheBootedProgram) {
  Bytes content = Pattern(100);
  BootFile file(content);
  Torvane torvane(file.Run({"/sb", "boot.bin"}));
  EXPECT_EQ(torvane.cable().Read(content.size(), e2e::kLimit), content);
  EXPECT_EQ(torvane.cable().lines(), (Bytes{0, 0, 1, 0}));  // a reset pulse before the copy
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagExit).Int32(5)), Bytes{0});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 5);
  EXPECT_EQ(outcome.out, "Booting root corvanode...ok\n");
  EXPECT_EQ(outcome.err, "");  // a first request that comes at once needs no notice
}

// A first request that is slow to come after a boot is said once on standard error,
// and the program that answers late is served all the same.
TEST(BootCopy, ASlowFirstRequestIsSaidOnceAndStillServed) {
  Bytes content = Pattern(100);
  BootFile file(content);
  Torvane torvane(file.Run({"/sb", "boot.bin"}));
  EXPECT_EQ(torvane.cable().Read(content.size(), e2e::kLimit), content);
  std::this_thread::sleep_for(std::chrono::milliseconds(7500));
  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagExit).Int32(5)), Bytes{0});
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 5);
  EXPECT_EQ(outcome.err,
            "torvane: booted, and no request for 5 s; still waiting for the network program's first request\n");
}

// On a raw link, where an emulator that loads the program itself never answers the
// boot, the notice names /ss alone, and why it fits an ELF file.
TEST(BootCopy, ASlowFirstRequestOnARawLinkNamesServingAlone) {
  BootFile file(Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0});
  RunOptions options = file.Run({"/sb", "boot.bin"}, e2e::WithLink("exec:sleep 30"));
  options.terminal = true;
  Torvane torvane(options);
  ASSERT_TRUE(torvane.WaitForOutput("still waiting", e2e::kLimit + std::chrono::seconds(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  torvane.Signal(SIGTERM);
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 2);
  const std::string kNotice =
      "torvane: booted, and no request for 5 s (nothing comes back on a raw link, and boot.bin is an ELF file, which "
      "an emulator loads itself): if the far side runs the program on its own, serve it with /ss alone, without /sb; "
      "still waiting";
  EXPECT_NE(outcome.out.find(kNotice), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find(kNotice), outcome.out.rfind(kNotice)) << outcome.out;
}

// ---- peek ----

constexpr uint32_t kMemoryBottom = 0x80000000;

// The word the processor holds at an address.
Bytes WordAt(uint32_t address) {
  // The product wraps at 32 bits, which unsigned arithmetic allows. The multiplier is odd, so
  // different addresses give different words and a word served from the wrong place shows. Address
  // 0x80000000 gives 0x80000000, sent low byte first as 0, 0, 0, 0x80.
  uint32_t value = address * 2654435761u;
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// Builds the bytes SP.CORE should serve from the same words AnswerPeeks sends. The size should be
// a multiple of 4, as whole words are appended: 5 would give 8 bytes.
Bytes Memory(size_t size) {
  Bytes memory;
  for (size_t offset = 0; offset < size; offset += 4) {
    Bytes word = WordAt(kMemoryBottom + static_cast<uint32_t>(offset));
    memory.insert(memory.end(), word.begin(), word.end());
  }
  return memory;
}

// Answers `words` peek requests as an analysed processor does; returns the requests.
std::vector<Bytes> AnswerPeeks(corvanode::Cable& cable, size_t words) {
  std::vector<Bytes> requests;
  while (requests.size() < words) {
    // A request is one command byte and a four-byte address. If none comes within the limit the
    // loop ends with a short list, so callers check its size before relying on the peek being
    // complete.
    std::optional<Bytes> request = cable.Read(5, e2e::kLimit);
    if (!request) break;
    requests.push_back(*request);
    uint32_t address = 0;
    std::memcpy(&address, request->data() + 1, 4);  // little-endian host
    // The request is already recorded when its answer fails to go out, so the list can hold one
    // more request than was answered.
    if (!cable.SendData(WordAt(address))) break;
  }
  return requests;
}

TEST(Peek, ReadsTheBottomOfMemoryWordByWordAndServesIt) {
  Torvane torvane({.args = {"/sa", "/ss"}});
  // 2048 words of 4 bytes make the 8192 bytes that are served below.
  std::vector<Bytes> requests = AnswerPeeks(torvane.cable(), 2048);
  ASSERT_EQ(requests.size(), 2048u);
  EXPECT_EQ(requests[0], (Bytes{1, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(requests[1], (Bytes{1, 0x04, 0x00, 0x00, 0x80}));
  // The last word starts at offset 2047 * 4 = 8188, or 0x1FFC, and its address is sent low byte
  // first.
  EXPECT_EQ(requests[2047], (Bytes{1, 0xFC, 0x1F, 0x00, 0x80}));
  EXPECT_EQ(torvane.cable().lines(), (Bytes{0, 2, 3, 2, 0}));  // a reset pulse under analyse

  const Bytes memory = Memory(8192);
  struct Case {
    int32_t offset;
    int16_t length;
    int count;  // bytes served, or -1 for result 129
  };
  // At offset 8190 only 8192 - 8190 = 2 of the 16 bytes exist, and the reply is cut to them.
  // Offset 8192 is already past the end, while length 0 succeeds with an empty slice. 65552 is
  // 65536 + 16, so an offset cut to 16 bits would wrongly succeed as 16.
  const Case cases[] = {
      {0, 16, 16}, {8190, 16, 2}, {8192, 1, -1}, {-1, 1, -1}, {0, -1, -1}, {0, 0, 0}, {65552, 1, -1}, {100, 919, 919},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    std::optional<Bytes> reply = torvane.Request(Body().Byte(wire::kTagCore).Int32(c.offset).Int16(c.length));
    ASSERT_TRUE(reply);
    if (c.count < 0) {
      EXPECT_EQ(*reply, Bytes{129});
      continue;
    }
    Bytes expected = Body().Byte(0).Slice(std::span(memory).subspan(static_cast<size_t>(c.offset), c.count)).bytes();
    EXPECT_EQ(*reply, expected);
  }

  // The largest reply: a 1022-byte body, sent as 1024 bytes exactly.
  ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagCore).Int32(0).Int16(1019).bytes())));
  // The frame's length word is 0x03FE = 1022, then come result 0 and the slice length 0x03FB =
  // 1019: 1 + 2 + 1019 = 1022. The raw bytes are read here so that the length word is checked as
  // well.
  Bytes frame = {0xFE, 0x03, 0, 0xFB, 0x03};
  frame.insert(frame.end(), memory.begin(), memory.begin() + 1019);
  EXPECT_EQ(torvane.cable().Read(1024, e2e::kLimit), frame);

  EXPECT_EQ(torvane.Request(Body().Byte(wire::kTagExit).Int32(0)), Bytes{0});
  EXPECT_EQ(torvane.Wait().status, 0);
}

TEST(Peek, ARequestForMoreThanAReplyHoldsEndsTheRun) {
  struct Case {
    int32_t offset;
    int16_t length;
  };
  // 1020 is one byte too many, since 3 + 1020 = 1023 exceeds the 1022-byte body. The 30000 is
  // first cut to the 8192 - 100 = 8092 bytes that remain, which is still too much.
  for (const Case& c : {Case{0, 1020}, Case{100, 30000}}) {
    SCOPED_TRACE(c.length);
    Torvane torvane({.args = {"/sa", "/ss"}});
    ASSERT_EQ(AnswerPeeks(torvane.cable(), 2048).size(), 2048u);
    // Sent without Request, because no reply will come.
    ASSERT_TRUE(torvane.cable().SendData(corvanode::Frame(Body().Byte(wire::kTagCore).Int32(c.offset).Int16(c.length).bytes())));
    Outcome outcome = torvane.Wait();
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.out, support::Report("internal error, oversize packet write back"));
    EXPECT_TRUE(Received(torvane).empty());  // no part of it went out
  }
}

TEST(Peek, AProcessorThatStopsAnsweringNamesTheWord) {
  Torvane torvane({.args = {"/sa", "/ss"}});
  // Words 0 to 9 are answered and the cable stays open, so the peek can only end by timing out on
  // word 10.
  EXPECT_EQ(AnswerPeeks(torvane.cable(), 10).size(), 10u);
  Outcome outcome = torvane.Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.out, support::Report("timed out in peek of word 10"));
}

TEST(Peek, TheProgressLineInAFileSaysOk) {
  // Without /ss the run ends after the peek, so no exit request is needed.
  Torvane torvane({.args = {"/sa", "/si"}});
  ASSERT_EQ(AnswerPeeks(torvane.cable(), 2048).size(), 2048u);
  EXPECT_EQ(torvane.Wait().out, "Peeking root corvanode...ok\n");
}

TEST(Peek, TheProgressLineOnATerminalTurnsEvery64Words) {
  Torvane torvane({.args = {"/sa", "/sp", "1", "/si"}, .terminal = true});
  // With /sp 1 the peek asks for 256 words, or 1024 bytes. One turn for every 64 words gives the
  // four spinner characters expected below.
  ASSERT_EQ(AnswerPeeks(torvane.cable(), 256).size(), 256u);
  Outcome outcome = torvane.Wait();
  // This spinner turns the other way from the boot copy's: the backslash comes second here, the
  // slash there.
  EXPECT_NE(outcome.out.find(std::string("Peeking root corvanode...|\b\\\b-\b/\b") + kBlankLine), std::string::npos)
      << outcome.out;
}

}  // namespace
