// Typed requests of the server protocol over a cable, and their decoded replies.
#include "corvanode/client.h"

#include <algorithm>

#include "wire/cable.h"

namespace corvanode {

namespace {

using Clock = std::chrono::steady_clock;

Milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()), Milliseconds(0));
}

Body Tagged(uint8_t tag) { return std::move(Body().Byte(tag)); }
Body OnStream(uint8_t tag, int32_t stream) { return std::move(Body().Byte(tag).Int32(stream)); }
Body Dos(uint8_t sub_tag) { return std::move(Body().Byte(kTagDos).Byte(sub_tag)); }

// A PC memory address travels as one INT32: the offset in its low half, the segment
// in its high half.
int32_t Segmented(uint16_t segment, uint16_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(segment) << 16 | offset);
}

}  // namespace

Client::Client(Cable& cable, CreditMode mode, Milliseconds limit) : cable_(cable), mode_(mode), limit_(limit) {}

bool Client::Grant(size_t bytes) {
  if (mode_ == CreditMode::kCallerGrants) return true;
  uint32_t grant = static_cast<uint32_t>(bytes);
  if (credit_cap_) {
    grant = std::min(grant, *credit_cap_);
    *credit_cap_ -= grant;
  }
  return grant == 0 || cable_.GrantCredit(grant);
}

std::optional<Bytes> Client::Exchange(const Bytes& request) {
  request_frame_ = Frame(request);
  reply_frame_.clear();
  if (!cable_.SendData(request_frame_)) return std::nullopt;
  const auto deadline = Clock::now() + limit_;
  // The length word first, then exactly the body it announces.
  if (!Grant(2)) return std::nullopt;
  std::optional<Bytes> length_word = cable_.Read(2, slow_reply_ ? std::min(Left(deadline), patience_) : Left(deadline));
  if (!length_word && slow_reply_ && !cable_.closed() && Left(deadline) > Milliseconds(0)) {
    slow_reply_(limit_);
    length_word = cable_.Read(2, Left(deadline));
  }
  if (!length_word) return std::nullopt;
  const size_t length = wire::cable::GetLe16(length_word->data());
  // No reply is empty or longer than a body: such a word is not a reply's, and waiting
  // for that many bytes would only wait out the limit.
  if (length == 0 || length > static_cast<size_t>(wire::kMaxBodyLength)) return std::nullopt;
  if (!Grant(length)) return std::nullopt;
  std::optional<Bytes> body = cable_.Read(length, Left(deadline));
  if (!body) return std::nullopt;
  reply_frame_ = *length_word;
  reply_frame_.insert(reply_frame_.end(), body->begin(), body->end());
  return body;
}

template <typename T, typename Decode>
std::optional<T> Client::Call(const Body& body, Decode decode) {
  std::optional<Bytes> reply_body = Exchange(body.bytes());
  if (!reply_body) return std::nullopt;
  BodyReader reader(*reply_body);
  T reply;
  reply.result = reader.Byte();
  decode(reader, reply);
  return reply;
}

std::optional<Reply> Client::ResultCall(const Body& body) {
  return Call<Reply>(body, [](BodyReader&, Reply&) {});
}

std::optional<DataReply> Client::DataCall(const Body& body) {
  return Call<DataReply>(body, [](BodyReader& r, DataReply& reply) { reply.data = r.Slice(); });
}

std::optional<CountReply> Client::CountCall(const Body& body) {
  return Call<CountReply>(body, [](BodyReader& r, CountReply& reply) { reply.count = r.Int16(); });
}

// ---- streams and files

std::optional<OpenReply> Client::Open(std::string_view name, uint8_t type, uint8_t mode) {
  return Call<OpenReply>(Tagged(kTagOpen).Slice(name).Byte(type).Byte(mode),
                         [](BodyReader& r, OpenReply& reply) { reply.stream = r.Int32(); });
}

std::optional<Reply> Client::Close(int32_t stream) { return ResultCall(OnStream(kTagClose, stream)); }

std::optional<DataReply> Client::Read(int32_t stream, int16_t count) {
  return DataCall(OnStream(kTagRead, stream).Int16(count));
}

std::optional<DataReply> Client::GetBlock(int32_t stream, int16_t count) {
  return DataCall(OnStream(kTagGetBlock, stream).Int16(count));
}

std::optional<CountReply> Client::Write(int32_t stream, std::string_view bytes) {
  return CountCall(OnStream(kTagWrite, stream).Slice(bytes));
}

std::optional<CountReply> Client::PutBlock(int32_t stream, std::string_view bytes) {
  return CountCall(OnStream(kTagPutBlock, stream).Slice(bytes));
}

std::optional<DataReply> Client::Gets(int32_t stream, int16_t limit) {
  return DataCall(OnStream(kTagGets, stream).Int16(limit));
}

std::optional<Reply> Client::Puts(int32_t stream, std::string_view text) {
  return ResultCall(OnStream(kTagPuts, stream).Slice(text));
}

std::optional<Reply> Client::Flush(int32_t stream) { return ResultCall(OnStream(kTagFlush, stream)); }

std::optional<Reply> Client::Seek(int32_t stream, int32_t offset, int32_t origin) {
  return ResultCall(OnStream(kTagSeek, stream).Int32(offset).Int32(origin));
}

std::optional<TellReply> Client::Tell(int32_t stream) {
  return Call<TellReply>(OnStream(kTagTell, stream),
                         [](BodyReader& r, TellReply& reply) { reply.position = r.Int32(); });
}

std::optional<Reply> Client::Eof(int32_t stream) { return ResultCall(OnStream(kTagEof, stream)); }

std::optional<ErrorReply> Client::Error(int32_t stream) {
  return Call<ErrorReply>(OnStream(kTagError, stream), [](BodyReader& r, ErrorReply& reply) {
    reply.number = r.Int32();
    reply.message = r.Slice();
  });
}

std::optional<Reply> Client::Remove(std::string_view name) { return ResultCall(Tagged(kTagRemove).Slice(name)); }

std::optional<Reply> Client::Rename(std::string_view old_name, std::string_view new_name) {
  return ResultCall(Tagged(kTagRename).Slice(old_name).Slice(new_name));
}

// ---- host

std::optional<KeyReply> Client::GetKey() {
  return Call<KeyReply>(Tagged(kTagGetKey), [](BodyReader& r, KeyReply& reply) { reply.key = r.Byte(); });
}

std::optional<KeyReply> Client::PollKey() {
  return Call<KeyReply>(Tagged(kTagPollKey), [](BodyReader& r, KeyReply& reply) { reply.key = r.Byte(); });
}

std::optional<DataReply> Client::GetEnv(std::string_view name) { return DataCall(Tagged(kTagGetEnv).Slice(name)); }

std::optional<TimeReply> Client::Time() {
  return Call<TimeReply>(Tagged(kTagTime), [](BodyReader& r, TimeReply& reply) {
    reply.local = r.Int32();
    reply.utc = r.Int32();
  });
}

std::optional<SystemReply> Client::System(std::string_view command) {
  return Call<SystemReply>(Tagged(kTagSystem).Slice(command),
                           [](BodyReader& r, SystemReply& reply) { reply.status = r.Int32(); });
}

std::optional<Reply> Client::Exit(int32_t status) { return ResultCall(Tagged(kTagExit).Int32(status)); }

std::optional<DataReply> Client::Command(uint8_t selector) { return DataCall(Tagged(kTagCommand).Byte(selector)); }

std::optional<DataReply> Client::Core(int32_t offset, int16_t length) {
  return DataCall(Tagged(kTagCore).Int32(offset).Int16(length));
}

std::optional<IdReply> Client::Id() {
  return Call<IdReply>(Tagged(kTagId), [](BodyReader& r, IdReply& reply) {
    reply.version = r.Byte();
    reply.host = r.Byte();
    reply.os = r.Byte();
    reply.board = r.Byte();
  });
}

// ---- the DOS extension

std::optional<CountReply> Client::SendBlock(uint16_t segment, uint16_t offset, std::string_view bytes) {
  return CountCall(Dos(kDosSendBlock).Int32(Segmented(segment, offset)).Slice(bytes));
}

std::optional<DataReply> Client::ReceiveBlock(uint16_t segment, uint16_t offset, uint16_t length) {
  return DataCall(Dos(kDosReceiveBlock).Int32(Segmented(segment, offset)).Int16(static_cast<int16_t>(length)));
}

std::optional<InterruptReply> Client::CallInterrupt(uint16_t number, const Registers& in) {
  Body body = Dos(kDosCallInterrupt).Int16(static_cast<int16_t>(number));
  for (int32_t value : {in.ax, in.bx, in.cx, in.dx, in.di, in.si, in.cs, in.ds, in.es, in.ss}) body.Int32(value);
  return Call<InterruptReply>(body, [](BodyReader& r, InterruptReply& reply) {
    reply.carry = r.Byte() != 0;
    Registers& out = reply.registers;
    for (int32_t* field : {&out.ax, &out.bx, &out.cx, &out.dx, &out.di, &out.si, &out.cs, &out.ds, &out.es, &out.ss})
      *field = r.Int32();
  });
}

std::optional<SegmentReply> Client::ReadRegisters() {
  return Call<SegmentReply>(Dos(kDosReadRegisters), [](BodyReader& r, SegmentReply& reply) {
    reply.cs = r.Int32();
    reply.ds = r.Int32();
    reply.es = r.Int32();
    reply.ss = r.Int32();
  });
}

std::optional<Reply> Client::PortWrite(uint16_t port, uint8_t value) {
  return ResultCall(Dos(kDosPortWrite).Int16(static_cast<int16_t>(port)).Byte(value));
}

std::optional<PortReply> Client::PortRead(uint16_t port) {
  return Call<PortReply>(Dos(kDosPortRead).Int16(static_cast<int16_t>(port)),
                         [](BodyReader& r, PortReply& reply) { reply.value = r.Byte(); });
}

std::optional<RawReply> Client::Request(const Bytes& body) {
  return Call<RawReply>(Body().Raw(body), [](BodyReader& r, RawReply& reply) {
    while (r.left() > 0) reply.body.push_back(r.Byte());
  });
}

}  // namespace corvanode
