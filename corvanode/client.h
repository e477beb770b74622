// A program on the corvanode network, as the server sees it: one call that makes any
// request of the server protocol by its description (wire/requests.h), laying out its
// fields and reading its reply's, and over it a typed call for each request, each
// sending one request frame over a Cable and decoding the reply.
//
//   corvanode::Client client(*cable);
//   auto opened = client.Open("notes.txt", corvanode::kText, corvanode::kWrite);
//   if (opened && opened->ok()) client.Puts(opened->stream, "first line");
//   client.Exit(0);
//
// Every call gives nullopt when the link failed: the server closed the cable, or no
// whole reply came within the client's limit. Otherwise it gives the reply, whose
// `result` is the server's result byte (kOk, kFailed for a refused file or host
// request, kUnknown for a tag or DOS sub-request the server has no handler for). The
// reply's other fields are those of a successful reply and read 0 or empty when the
// server left them out; the byte counts of Read, GetBlock, Write, PutBlock and
// SendBlock are there whatever the result.
//
// Credit: with CreditMode::kPerReply (the default) the client grants exactly the
// bytes of each reply as it reads it: the length word, then the body. CapCredit
// bounds what it will grant from then on, so that the server stalls in a reply just
// as it would with a processor that stops taking bytes. With kCallerGrants the
// caller has granted credit itself and the client grants none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanode/corvanode.h"
#include "wire/requests.h"
#include "wire/tags.h"

namespace corvanode {

// ---- request tags and result bytes

// The tags, DOS sub-tags, open types and modes, seek origins and limits are the wire's
// own: corvanode::kTagOpen, corvanode::OpenMode and so on name what wire/tags.h declares.
using namespace wire;

inline constexpr uint8_t kOk = kResultSuccess;
inline constexpr uint8_t kUnknown = kResultUnknown;
inline constexpr uint8_t kFailed = kResultFailure;

// Streams 0, 1 and 2 are the server's standard input, output and error.
inline constexpr int32_t kStdin = 0, kStdout = 1, kStderr = 2;

// ---- replies

struct Reply {
  uint8_t result = 0;
  bool ok() const { return result == kOk; }
};
struct OpenReply : Reply { int32_t stream = 0; };
struct CountReply : Reply { int16_t count = 0; };         // Write, PutBlock, SendBlock
struct DataReply : Reply { std::string data; };           // Read, GetBlock, Gets, GetEnv, Command, Core, ReceiveBlock
struct TellReply : Reply { int32_t position = 0; };
struct ErrorReply : Reply { int32_t number = 0; std::string message; };
struct KeyReply : Reply { uint8_t key = 0; };
struct TimeReply : Reply { int32_t local = 0; int32_t utc = 0; };
struct SystemReply : Reply { int32_t status = 0; };
struct IdReply : Reply { uint8_t version = 0, host = 0, os = 0, board = 0; };
struct PortReply : Reply { uint8_t value = 0; };

// The registers of DOS.CALLINTERRUPT, each carried as an INT32 of which the server
// uses the low 16 bits.
struct Registers {
  int32_t ax = 0, bx = 0, cx = 0, dx = 0, di = 0, si = 0, cs = 0, ds = 0, es = 0, ss = 0;
};
struct InterruptReply : Reply {
  bool carry = false;
  Registers registers;
};
struct SegmentReply : Reply { int32_t cs = 0, ds = 0, es = 0, ss = 0; };
// Any request: the reply body after its result byte.
struct RawReply : Reply { Bytes body; };

// A field's value in a described request or reply: a number, or the bytes of a slice
// or of the body's rest.
using FieldValue = std::variant<int64_t, std::string>;
using FieldValues = std::vector<FieldValue>;
// A described request's reply: a value for each of its description's reply fields,
// 0 or empty where the reply left it out.
struct DescribedReply : Reply { FieldValues fields; };

// The body of a described request: its tag (and sub-tag), then one value a field, in
// order, each number cut to its field's width. A field that is the length of the next
// takes that field's length, whatever its value says.
Bytes LayOut(const wire::RequestDescription& described, const FieldValues& values);
// The fields of a reply body after its result, as its description reads them.
FieldValues ReadReplyFields(const wire::RequestDescription& described, std::span<const uint8_t> reply_body);

enum class CreditMode { kPerReply, kCallerGrants };

class Client {
 public:
  explicit Client(Cable& cable, CreditMode mode = CreditMode::kPerReply, Milliseconds limit = Milliseconds(60000));

  // Grants at most bytes more credit from now on; nullopt lifts the cap.
  void CapCredit(std::optional<uint32_t> bytes) { credit_cap_ = bytes; }
  // Called once in an exchange whose reply has not begun after patience, with the
  // limit it waits up to; a side that tells its user what it waits for sets it.
  using SlowReply = std::function<void(Milliseconds limit)>;
  void OnSlowReply(Milliseconds patience, SlowReply say) {
    patience_ = patience;
    slow_reply_ = std::move(say);
  }
  // How long the calls from now on wait for their replies.
  void SetReplyLimit(Milliseconds limit) { limit_ = limit; }

  // Sends a request with this body (padded to six bytes) and gives the reply body.
  std::optional<Bytes> Exchange(const Bytes& request);
  // The frames of the latest exchange, as they went over the link.
  const Bytes& request_frame() const { return request_frame_; }
  const Bytes& reply_frame() const { return reply_frame_; }

  // ---- streams and files
  std::optional<OpenReply> Open(std::string_view name, uint8_t type, uint8_t mode);
  std::optional<Reply> Close(int32_t stream);
  std::optional<DataReply> Read(int32_t stream, int16_t count);
  std::optional<DataReply> GetBlock(int32_t stream, int16_t count);
  std::optional<CountReply> Write(int32_t stream, std::string_view bytes);
  std::optional<CountReply> PutBlock(int32_t stream, std::string_view bytes);
  // The line without its line end.
  std::optional<DataReply> Gets(int32_t stream, int16_t limit);
  // Writes text and a line end.
  std::optional<Reply> Puts(int32_t stream, std::string_view text);
  std::optional<Reply> Flush(int32_t stream);
  std::optional<Reply> Seek(int32_t stream, int32_t offset, int32_t origin);
  std::optional<TellReply> Tell(int32_t stream);
  // kOk when the stream's end-of-file indicator is set, kFailed when it is not.
  std::optional<Reply> Eof(int32_t stream);
  // kOk with the host's errno and its text when the stream's error indicator is set.
  std::optional<ErrorReply> Error(int32_t stream);
  std::optional<Reply> Remove(std::string_view name);
  std::optional<Reply> Rename(std::string_view old_name, std::string_view new_name);

  // ---- host
  std::optional<KeyReply> GetKey();
  std::optional<KeyReply> PollKey();
  std::optional<DataReply> GetEnv(std::string_view name);
  std::optional<TimeReply> Time();
  // An empty command asks whether the host has a command interpreter.
  std::optional<SystemReply> System(std::string_view command);
  // After its reply the server ends with this status (kExitRequestedSuccess gives 0, kExitRequestedFailure 1).
  std::optional<Reply> Exit(int32_t status);
  // Selector 0: the command line less the server's own options; any other: the whole line.
  std::optional<DataReply> Command(uint8_t selector);
  // Bytes of the root processor's memory as the server peeked them before the boot.
  std::optional<DataReply> Core(int32_t offset, int16_t length);
  std::optional<IdReply> Id();

  // ---- the DOS extension; a PC memory address is a segment and an offset
  std::optional<CountReply> SendBlock(uint16_t segment, uint16_t offset, std::string_view bytes);
  std::optional<DataReply> ReceiveBlock(uint16_t segment, uint16_t offset, uint16_t length);
  std::optional<InterruptReply> CallInterrupt(uint16_t number, const Registers& registers);
  std::optional<SegmentReply> ReadRegisters();
  std::optional<Reply> PortWrite(uint16_t port, uint8_t value);
  std::optional<PortReply> PortRead(uint16_t port);

  // Any request body; for tags and layouts the typed calls do not cover.
  std::optional<RawReply> Request(const Bytes& body);
  // Any described request, laid out from one value a field (LayOut).
  std::optional<DescribedReply> Request(const wire::RequestDescription& described, const FieldValues& values);

 private:
  bool Grant(size_t bytes);
  // Makes the request of that tag (and sub-tag) from values and gives its reply as a
  // T: its result, then what take reads of the reply's fields.
  template <typename T, typename Take>
  std::optional<T> Call(uint8_t tag, uint8_t sub_tag, const FieldValues& values, Take take);
  std::optional<DataReply> DataCall(uint8_t tag, uint8_t sub_tag, const FieldValues& values);
  std::optional<CountReply> CountCall(uint8_t tag, uint8_t sub_tag, const FieldValues& values);
  std::optional<Reply> ResultCall(uint8_t tag, uint8_t sub_tag, const FieldValues& values);

  Cable& cable_;
  CreditMode mode_;
  Milliseconds limit_;
  std::optional<uint32_t> credit_cap_;
  Milliseconds patience_{0};
  SlowReply slow_reply_;
  Bytes request_frame_;
  Bytes reply_frame_;
};

}  // namespace corvanode
