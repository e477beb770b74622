// The C runtime for network programs: its request layouts against the one description
// of the requests, and its calls against a link of scripted replies, down to the
// replies no server should send; and the retargets' stdio layer over such a link.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include "runtime/corvanode_io.h"
#include "runtime/corvanode_rt.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the layouts and limits are the wire's

// The runtime's character for each field type: its width, or a slice, or the rest.
char LayoutCode(wire::FieldType type) {
  switch (type) {
    case wire::FieldType::kByte:
    case wire::FieldType::kFileType:
    case wire::FieldType::kOpenMode:
    case wire::FieldType::kSelector:
    case wire::FieldType::kKey: return '1';
    case wire::FieldType::kInt16: return '2';
    case wire::FieldType::kInt32:
    case wire::FieldType::kStream:
    case wire::FieldType::kOrigin:
    case wire::FieldType::kRegister:
    case wire::FieldType::kAddress: return '4';
    case wire::FieldType::kText:
    case wire::FieldType::kData: return 's';
    case wire::FieldType::kRest: return 'r';
  }
  return '?';
}

std::string Layout(std::span<const wire::FieldDescription> fields) {
  std::string codes;
  for (const wire::FieldDescription& field : fields) codes += LayoutCode(field.type);
  return codes;
}

TEST(RuntimeLayouts, EveryRequestIsLaidOutAsTheWireDescribesIt) {
  ASSERT_EQ(std::size(wire::kRequestDescriptions), static_cast<size_t>(CN_REQUEST_COUNT));
  for (const cn_layout& layout : cn_layouts) {
    const wire::RequestDescription* described = wire::FindDescription(layout.tag, layout.sub_tag);
    ASSERT_NE(described, nullptr) << layout.name;
    EXPECT_EQ(described->sub_tag, layout.sub_tag) << layout.name;
    EXPECT_STREQ(described->name, layout.name);
    EXPECT_EQ(Layout(described->request), layout.request) << layout.name;
    EXPECT_EQ(Layout(described->reply), layout.reply) << layout.name;
  }
}

TEST(RuntimeLayouts, LimitsAndFieldValuesAreTheWires) {
  static_assert(CN_MIN_REQUEST == wire::kMinRequestLength && CN_MAX_BODY == wire::kMaxBodyLength);
  static_assert(CN_MAX_READ == wire::kMaxReadCount && CN_MAX_WRITE == wire::kMaxWriteCount);
  static_assert(CN_MAX_GETS_LIMIT == wire::kMaxReadCount + 1);
  static_assert(CN_MAX_SEND_BLOCK == wire::kMaxBodyLength - 8);
  // Unary plus: the values as numbers, since the enums are of two languages.
  static_assert(+CN_BINARY == +wire::kBinary && +CN_TEXT == +wire::kText);
  static_assert(+CN_READ == +wire::kRead && +CN_WRITE == +wire::kWrite && +CN_APPEND == +wire::kAppend);
  static_assert(+CN_READ_UPDATE == +wire::kReadUpdate && +CN_WRITE_UPDATE == +wire::kWriteUpdate &&
                +CN_APPEND_UPDATE == +wire::kAppendUpdate);
  static_assert(+CN_FROM_START == +wire::kFromStart && +CN_FROM_CURRENT == +wire::kFromCurrent &&
                +CN_FROM_END == +wire::kFromEnd);
  static_assert(CN_EXIT_SUCCESS == wire::kExitRequestedSuccess && CN_EXIT_FAILURE == wire::kExitRequestedFailure);
  static_assert(CN_NO_SUB_TAG == wire::kNoSubTag);
}

// ---- calls over a scripted link

// Takes what is sent; gives the reply bytes a few at a time (as a UART would), and
// fails once they are used up.
struct ScriptedLink {
  Bytes sent;
  Bytes replies;
  size_t given = 0;
  size_t piece = 3;

  static long Send(void* user, const uint8_t* bytes, size_t count) {
    auto* self = static_cast<ScriptedLink*>(user);
    size_t taken = std::min<size_t>(count, 5);
    self->sent.insert(self->sent.end(), bytes, bytes + taken);
    return static_cast<long>(taken);
  }
  static long Receive(void* user, uint8_t* bytes, size_t bound) {
    auto* self = static_cast<ScriptedLink*>(user);
    size_t count = std::min({bound, self->piece, self->replies.size() - self->given});
    std::memcpy(bytes, self->replies.data() + self->given, count);
    self->given += count;
    return static_cast<long>(count);
  }
};

Bytes Frame(Bytes body) {
  Bytes frame = {static_cast<uint8_t>(body.size() & 0xFF), static_cast<uint8_t>(body.size() >> 8)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

struct Fixture {
  ScriptedLink script;
  cn_link link{};
  Fixture() { cn_init(&link, ScriptedLink::Send, ScriptedLink::Receive, &script); }
  void Reply(const Bytes& body) {
    Bytes frame = Frame(body);
    script.replies.insert(script.replies.end(), frame.begin(), frame.end());
  }
};

TEST(RuntimeCalls, RequestsGoOutAsTheirBytesPaddedToSix) {
  Fixture f;
  int32_t stream = 0;
  f.Reply({0, 7, 0, 0, 0});
  EXPECT_EQ(cn_open(&f.link, "ab", CN_TEXT, CN_WRITE, &stream), CN_OK);
  EXPECT_EQ(stream, 7);
  EXPECT_EQ(f.script.sent, Frame({10, 2, 0, 'a', 'b', 2, 2}));

  f.script.sent.clear();
  f.Reply({0});
  EXPECT_EQ(cn_seek(&f.link, 0x12345678, -2, CN_FROM_END), CN_OK);
  EXPECT_EQ(f.script.sent, Frame({17, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}));

  f.script.sent.clear();
  f.Reply({0, 0xFF, 0xFF, 0xFF, 0xFF});
  int32_t position = 0;
  EXPECT_EQ(cn_tell(&f.link, 1, &position), CN_OK);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(f.script.sent, Frame({18, 1, 0, 0, 0, 0}));

  f.script.sent.clear();
  f.Reply({0, 0x34, 0x12});
  size_t stored = 0;
  EXPECT_EQ(cn_dos_send_block(&f.link, 0x3000, 0x0100, "hi", 2, &stored), CN_BAD_REPLY);  // 0x1234 of 2
  EXPECT_EQ(f.script.sent, Frame({50, 0, 0x00, 0x01, 0x00, 0x30, 2, 0, 'h', 'i'}));
}

// Replies that no server should send are reported, and nothing lands past the
// caller's buffer; a length word that no reply has loses the link for good.
TEST(RuntimeCalls, MalformedRepliesAreReportedAndNeverOverrunABuffer) {
  struct Case {
    const char* name;
    Bytes reply;
    cn_result expected;
    std::function<cn_result(cn_link*, char* buffer)> call;
  };
  auto read4 = [](cn_link* link, char* buffer) {
    size_t got = 0;
    return cn_read(link, 3, buffer, 4, &got);
  };
  auto getenv4 = [](cn_link* link, char* buffer) {
    size_t length = 0;
    return cn_getenv(link, "HOME", buffer, 4, &length);
  };
  auto gets4 = [](cn_link* link, char* buffer) {
    size_t length = 0;
    return cn_gets(link, 3, buffer, 4, &length);
  };
  auto write2 = [](cn_link* link, char*) {
    size_t written = 0;
    return cn_write(link, 3, "ab", 2, &written);
  };
  auto close3 = [](cn_link* link, char*) { return cn_close(link, 3); };
  const Case cases[] = {
      {"read: more data than asked", {0, 5, 0, 'a', 'b', 'c', 'd', 'e'}, CN_BAD_REPLY, read4},
      {"read: a count past the body", {0, 9, 0, 'a'}, CN_BAD_REPLY, read4},
      {"read: a negative count", {0, 0xFF, 0xFF}, CN_BAD_REPLY, read4},
      {"read: a byte after the fields", {0, 1, 0, 'a', 'z'}, CN_BAD_REPLY, read4},
      {"read: the count cut short", {0, 1}, CN_BAD_REPLY, read4},
      {"gets: a line longer than the limit", {0, 4, 0, 'a', 'b', 'c', 'd'}, CN_BAD_REPLY, gets4},
      {"write: more written than sent", {0, 3, 0}, CN_BAD_REPLY, write2},
      {"close: a result no reply has", {7}, CN_BAD_REPLY, close3},
      {"close: the unknown result with fields", {1, 0}, CN_BAD_REPLY, close3},
      {"close: the unknown result", {1}, CN_UNKNOWN, close3},
      {"close: refused", {129}, CN_REFUSED, close3},
      {"getenv: a value longer than the buffer", {0, 5, 0, 'v', 'a', 'l', 'u', 'e'}, CN_NO_ROOM, getenv4},
  };
  for (const Case& c : cases) {
    Fixture f;
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    f.Reply(c.reply);
    EXPECT_EQ(c.call(&f.link, buffer), c.expected) << c.name;
    EXPECT_EQ(std::string(buffer + 4, 4), "####") << c.name;
    EXPECT_EQ(f.link.lost, 0) << c.name;  // the whole reply was read: the frames are in step
  }

  Fixture cut;
  char value[4];
  cut.Reply({0, 5, 0, 'v', 'a', 'l', 'u', 'e'});
  EXPECT_EQ(getenv4(&cut.link, value), CN_NO_ROOM);
  EXPECT_STREQ(value, "val");
}

TEST(RuntimeCalls, ALostFrameLosesTheLink) {
  const Bytes impossible[] = {{0, 0}, {0xFF, 0x03}, {0xFF, 0xFF}, {3, 0, 0, 1}};  // the last stops short
  for (const Bytes& words : impossible) {
    Fixture f;
    f.script.replies = words;
    int32_t position = 0;
    EXPECT_EQ(cn_tell(&f.link, 1, &position), CN_LINK_FAILED);
    EXPECT_EQ(f.link.lost, 1);
    size_t sent = f.script.sent.size();
    f.Reply({0, 1, 0, 0, 0});
    EXPECT_EQ(cn_tell(&f.link, 1, &position), CN_LINK_FAILED);
    EXPECT_EQ(f.script.sent.size(), sent);  // nothing more goes out
  }
}

TEST(RuntimeCalls, ArgumentsTooLongForOneRequestAreNotSent) {
  Fixture f;
  std::string name(1018, 'n');
  std::vector<char> data(2000, 'd');
  int32_t stream = 0;
  size_t count = 0;
  EXPECT_EQ(cn_open(&f.link, name.c_str(), CN_TEXT, CN_READ, &stream), CN_TOO_LONG);
  EXPECT_EQ(cn_write(&f.link, 1, data.data(), CN_MAX_WRITE + 1, &count), CN_TOO_LONG);
  EXPECT_EQ(cn_read(&f.link, 1, data.data(), CN_MAX_READ + 1, &count), CN_TOO_LONG);
  EXPECT_EQ(cn_dos_send_block(&f.link, 0, 0, data.data(), CN_MAX_SEND_BLOCK + 1, &count), CN_TOO_LONG);
  EXPECT_EQ(cn_rename(&f.link, std::string(509, 'a').c_str(), std::string(509, 'b').c_str()), CN_TOO_LONG);
  EXPECT_EQ(cn_exchange(&f.link, nullptr, 0, nullptr, &count), CN_TOO_LONG);
  EXPECT_TRUE(f.script.sent.empty());
  // One byte shorter fits.
  f.Reply({0});
  EXPECT_EQ(cn_rename(&f.link, std::string(508, 'a').c_str(), std::string(509, 'b').c_str()), CN_OK);
  EXPECT_EQ(f.script.sent.size(), 2u + wire::kMaxBodyLength);
}

TEST(RuntimeCalls, IndicatorsAnswerNotSetWithTheFailureResult) {
  Fixture f;
  int set = -1;
  int32_t number = -1;
  char message[16];
  f.Reply({129});
  f.Reply({0});
  f.Reply({0, 9, 0, 0, 0, 3, 0, 'b', 'a', 'd'});
  EXPECT_EQ(cn_eof(&f.link, 3, &set), CN_OK);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(cn_eof(&f.link, 3, &set), CN_OK);
  EXPECT_EQ(set, 1);
  EXPECT_EQ(cn_error(&f.link, 3, &set, &number, message, sizeof message), CN_OK);
  EXPECT_EQ(set, 1);
  EXPECT_EQ(number, 9);
  EXPECT_STREQ(message, "bad");
}

}  // namespace

namespace {

// ---- the stdio layer of the retargets over a scripted link

struct IoFixture {
  ScriptedLink script;
  IoFixture() { cn_io_init(ScriptedLink::Send, ScriptedLink::Receive, &script); }
  void Reply(const Bytes& body) {
    Bytes frame = Frame(body);
    script.replies.insert(script.replies.end(), frame.begin(), frame.end());
  }
  void ErrorReply(int32_t number, const std::string& text) {
    Bytes body = {0, static_cast<uint8_t>(number), 0, 0, 0, static_cast<uint8_t>(text.size()), 0};
    body.insert(body.end(), text.begin(), text.end());
    Reply(body);
  }
  void ValueReply(const std::string& value) {
    Bytes body = {0, static_cast<uint8_t>(value.size() & 0xFF), static_cast<uint8_t>(value.size() >> 8)};
    body.insert(body.end(), value.begin(), value.end());
    Reply(body);
  }
  // The stream "." whose read leaves its error indicator set, as a host gives it.
  void ReasonStream() {
    Reply({0, 3, 0, 0, 0});  // SP.OPEN(".") gives stream 3
    Reply({0, 0, 0});        // SP.READ: no bytes
    ErrorReply(21, "Is a directory");
  }
  // The tag of each request sent, in order.
  std::vector<int> Tags() const {
    std::vector<int> tags;
    for (size_t at = 0; at + 2 < script.sent.size(); at += 2 + (script.sent[at] | script.sent[at + 1] << 8))
      tags.push_back(script.sent[at + 2]);
    return tags;
  }
};

// errno is the C library's number for the host's message, whatever number the host
// gives; a message it does not know, or a host that gives none, leaves the call's own.
TEST(RuntimeIo, ARefusedOpenTakesItsErrnoFromTheHostsReason) {
  struct Case {
    const char* message;
    int expected;
  } cases[] = {
      {"Permission denied", EACCES},      {"No such file or directory", ENOENT}, {"Is a directory", EISDIR},
      {"Read-only file system", EROFS},   {"Too many open files", EMFILE},       {"No space left on device", ENOSPC},
      {"Not a directory", ENOTDIR},       {"File exists", EEXIST},               {"Wrong medium type", ENOENT},
  };
  for (const Case& c : cases) {
    IoFixture f;
    f.ReasonStream();
    f.Reply({129});
    f.ErrorReply(99, c.message);
    errno = 0;
    EXPECT_EQ(cn_io_open("data.txt", O_WRONLY | O_CREAT | O_TRUNC), -1) << c.message;
    EXPECT_EQ(errno, c.expected) << c.message;
    EXPECT_EQ(f.Tags(), (std::vector<int>{10, 12, 20, 10, 20})) << c.message;
  }
}

TEST(RuntimeIo, AHostThatKeepsNoReasonLeavesEachCallItsOwnErrno) {
  IoFixture f;
  f.Reply({0, 3, 0, 0, 0});  // "." opens, and reads without an error
  f.Reply({0, 0, 0});
  f.Reply({129});            // SP.ERROR: not set
  f.Reply({0});              // SP.CLOSE of "."
  f.Reply({129});            // the open
  f.Reply({129});            // the rename
  EXPECT_EQ(cn_io_open("data.txt", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cn_io_rename("a", "b"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(f.Tags(), (std::vector<int>{10, 12, 20, 11, 10, 22}));
}

TEST(RuntimeIo, GetenvKeepsEachNamesValueForTheRun) {
  IoFixture f;
  f.ValueReply("one");
  f.ValueReply("two");
  f.ValueReply("one");
  f.ValueReply("uno");
  f.Reply({129});
  const char* one = cn_io_getenv("ONE");
  const char* two = cn_io_getenv("TWO");
  ASSERT_TRUE(one && two);
  EXPECT_STREQ(one, "one");
  EXPECT_STREQ(two, "two");
  EXPECT_EQ(cn_io_getenv("ONE"), one);
  const char* changed = cn_io_getenv("ONE");
  EXPECT_STREQ(changed, "uno");
  EXPECT_STREQ(one, "one");
  EXPECT_EQ(cn_io_getenv("UNSET"), nullptr);
  EXPECT_STREQ(two, "two");
}

// Past the room for kept values, a value comes in the one buffer that the next such
// value overwrites, and the kept ones stay as they were.
TEST(RuntimeIo, GetenvPastItsRoomReusesOneBuffer) {
  IoFixture f;
  const std::string big(1000, 'v');
  std::vector<const char*> kept;
  for (int k = 0; k < 4; ++k) {
    f.ValueReply(big + char('0' + k));
    kept.push_back(cn_io_getenv(("BIG" + std::to_string(k)).c_str()));
  }
  f.ValueReply(big + 'x');
  const char* over = cn_io_getenv("OVER");
  f.ValueReply(big + 'y');
  EXPECT_EQ(cn_io_getenv("OVER_TOO"), over);
  EXPECT_EQ(std::string(over), big + 'y');
  for (int k = 0; k < 4; ++k) EXPECT_EQ(std::string(kept[k]), big + char('0' + k)) << k;
}

}  // namespace
