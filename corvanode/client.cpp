// Typed requests of the server protocol over a cable, and their decoded replies.
#include "corvanode/client.h"

#include <algorithm>
#include <type_traits>

#include "wire/cable.h"

namespace corvanode {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the time left until the deadline, never below zero, so a deadline already passed becomes a
// read that does not wait. The cast drops fractions: 0.7 ms left counts as 0.
Milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()), Milliseconds(0));
}

// A PC memory address travels as one INT32: the offset in its low half, the segment
// in its high half.
int64_t Segmented(uint16_t segment, uint16_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(segment) << 16 | offset);
}

int64_t Number(const FieldValue& value) { return std::get<int64_t>(value); }
const std::string& Text(const FieldValue& value) { return std::get<std::string>(value); }

// The row of a request that wire/requests.h describes; every typed call's is.
const wire::RequestDescription& Described(uint8_t tag, uint8_t sub_tag) { return *wire::FindDescription(tag, sub_tag); }

}  // namespace

Bytes LayOut(const wire::RequestDescription& described, const FieldValues& values) {
  Body body;
  body.Byte(described.tag);
  if (described.sub_tag != wire::kNoSubTag) body.Byte(described.sub_tag);
  for (size_t k = 0; k < described.request.size(); ++k) {
    const wire::FieldDescription& field = described.request[k];
    const FieldValue& value = values.at(k);
    if (field.role == wire::Role::kLengthOf) {
      body.Slice(Text(values.at(k + 1)));
      ++k;
    } else if (field.type == wire::FieldType::kRest) {
      body.Raw(std::span(reinterpret_cast<const uint8_t*>(Text(value).data()), Text(value).size()));
    } else if (wire::IsBytes(field.type)) {
      body.Slice(Text(value));
    } else if (wire::FixedWidth(field.type) == 1) {
      body.Byte(static_cast<uint8_t>(Number(value)));
    } else if (wire::FixedWidth(field.type) == 2) {
      body.Int16(static_cast<int16_t>(Number(value)));
    } else {
      body.Int32(static_cast<int32_t>(Number(value)));
    }
  }
  return body.bytes();
}

FieldValues ReadReplyFields(const wire::RequestDescription& described, std::span<const uint8_t> reply_body) {
  BodyReader reader(reply_body);
  reader.Byte();  // the result
  FieldValues fields;
  for (const wire::FieldDescription& field : described.reply) {
    if (field.type == wire::FieldType::kRest) {
      std::string rest;
      while (reader.left() > 0) rest += static_cast<char>(reader.Byte());
      fields.emplace_back(std::move(rest));
    } else if (wire::IsBytes(field.type)) {
      fields.emplace_back(reader.Slice());
    } else if (wire::FixedWidth(field.type) == 1) {
      fields.emplace_back(int64_t{reader.Byte()});
    } else if (wire::FixedWidth(field.type) == 2) {
      fields.emplace_back(int64_t{reader.Int16()});
    } else {
      fields.emplace_back(int64_t{reader.Int32()});
    }
  }
  return fields;
}

// The client holds only a reference, so the cable must outlive it.
Client::Client(Cable& cable, CreditMode mode, Milliseconds limit) : cable_(cable), mode_(mode), limit_(limit) {}

// Pays for the next part of a reply, called by Exchange just before it reads that part. False
// means the credit message could not be sent, not that the cap ran out.
bool Client::Grant(size_t bytes) {
  if (mode_ == CreditMode::kCallerGrants) return true;
  uint32_t grant = static_cast<uint32_t>(bytes);
  if (credit_cap_) {
    // The cap is a budget that shrinks with each grant. With 5 left, the length word takes 2, and
    // a 10-byte body then gets only the remaining 3.
    grant = std::min(grant, *credit_cap_);
    *credit_cap_ -= grant;
  }
  // A used-up budget sends no message and still counts as success; the read that follows then
  // waits until its limit for bytes that lack credit.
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

std::optional<DescribedReply> Client::Request(const wire::RequestDescription& described, const FieldValues& values) {
  std::optional<Bytes> reply_body = Exchange(LayOut(described, values));
  if (!reply_body) return std::nullopt;
  DescribedReply reply;
  reply.result = reply_body->empty() ? 0 : (*reply_body)[0];
  reply.fields = ReadReplyFields(described, *reply_body);
  return reply;
}

template <typename T, typename Take>
std::optional<T> Client::Call(uint8_t tag, uint8_t sub_tag, const FieldValues& values, Take take) {
  std::optional<DescribedReply> described = Request(Described(tag, sub_tag), values);
  if (!described) return std::nullopt;
  T reply;
  reply.result = described->result;
  take(described->fields, reply);
  return reply;
}

std::optional<Reply> Client::ResultCall(uint8_t tag, uint8_t sub_tag, const FieldValues& values) {
  return Call<Reply>(tag, sub_tag, values, [](const FieldValues&, Reply&) {});
}

std::optional<DataReply> Client::DataCall(uint8_t tag, uint8_t sub_tag, const FieldValues& values) {
  return Call<DataReply>(tag, sub_tag, values, [](const FieldValues& f, DataReply& reply) { reply.data = Text(f[0]); });
}

std::optional<CountReply> Client::CountCall(uint8_t tag, uint8_t sub_tag, const FieldValues& values) {
  return Call<CountReply>(tag, sub_tag, values, [](const FieldValues& f, CountReply& reply) {
    reply.count = static_cast<int16_t>(Number(f[0]));
  });
}

// ---- streams and files

namespace {
constexpr uint8_t kNo = wire::kNoSubTag;
std::string Str(std::string_view text) { return std::string(text); }
}  // namespace

std::optional<OpenReply> Client::Open(std::string_view name, uint8_t type, uint8_t mode) {
  const FieldValues values{Str(name), int64_t{type}, int64_t{mode}};
  return Call<OpenReply>(kTagOpen, kNo, values, [](const FieldValues& f, OpenReply& reply) {
    reply.stream = static_cast<int32_t>(Number(f[0]));
  });
}

std::optional<Reply> Client::Close(int32_t stream) { return ResultCall(kTagClose, kNo, {int64_t{stream}}); }

std::optional<DataReply> Client::Read(int32_t stream, int16_t count) {
  return DataCall(kTagRead, kNo, {int64_t{stream}, int64_t{count}});
}

std::optional<DataReply> Client::GetBlock(int32_t stream, int16_t count) {
  return DataCall(kTagGetBlock, kNo, {int64_t{stream}, int64_t{count}});
}

std::optional<CountReply> Client::Write(int32_t stream, std::string_view bytes) {
  return CountCall(kTagWrite, kNo, {int64_t{stream}, Str(bytes)});
}

std::optional<CountReply> Client::PutBlock(int32_t stream, std::string_view bytes) {
  return CountCall(kTagPutBlock, kNo, {int64_t{stream}, Str(bytes)});
}

std::optional<DataReply> Client::Gets(int32_t stream, int16_t limit) {
  return DataCall(kTagGets, kNo, {int64_t{stream}, int64_t{limit}});
}

std::optional<Reply> Client::Puts(int32_t stream, std::string_view text) {
  return ResultCall(kTagPuts, kNo, {int64_t{stream}, Str(text)});
}

std::optional<Reply> Client::Flush(int32_t stream) { return ResultCall(kTagFlush, kNo, {int64_t{stream}}); }

std::optional<Reply> Client::Seek(int32_t stream, int32_t offset, int32_t origin) {
  return ResultCall(kTagSeek, kNo, {int64_t{stream}, int64_t{offset}, int64_t{origin}});
}

std::optional<TellReply> Client::Tell(int32_t stream) {
  return Call<TellReply>(kTagTell, kNo, {int64_t{stream}}, [](const FieldValues& f, TellReply& reply) {
    reply.position = static_cast<int32_t>(Number(f[0]));
  });
}

std::optional<Reply> Client::Eof(int32_t stream) { return ResultCall(kTagEof, kNo, {int64_t{stream}}); }

std::optional<ErrorReply> Client::Error(int32_t stream) {
  return Call<ErrorReply>(kTagError, kNo, {int64_t{stream}}, [](const FieldValues& f, ErrorReply& reply) {
    reply.number = static_cast<int32_t>(Number(f[0]));
    reply.message = Text(f[1]);
  });
}

std::optional<Reply> Client::Remove(std::string_view name) { return ResultCall(kTagRemove, kNo, {Str(name)}); }

std::optional<Reply> Client::Rename(std::string_view old_name, std::string_view new_name) {
  return ResultCall(kTagRename, kNo, {Str(old_name), Str(new_name)});
}

// ---- host

std::optional<KeyReply> Client::GetKey() {
  return Call<KeyReply>(kTagGetKey, kNo, {}, [](const FieldValues& f, KeyReply& reply) {
    reply.key = static_cast<uint8_t>(Number(f[0]));
  });
}

std::optional<KeyReply> Client::PollKey() {
  return Call<KeyReply>(kTagPollKey, kNo, {}, [](const FieldValues& f, KeyReply& reply) {
    reply.key = static_cast<uint8_t>(Number(f[0]));
  });
}

std::optional<DataReply> Client::GetEnv(std::string_view name) { return DataCall(kTagGetEnv, kNo, {Str(name)}); }

std::optional<TimeReply> Client::Time() {
  return Call<TimeReply>(kTagTime, kNo, {}, [](const FieldValues& f, TimeReply& reply) {
    reply.local = static_cast<int32_t>(Number(f[0]));
    reply.utc = static_cast<int32_t>(Number(f[1]));
  });
}

std::optional<SystemReply> Client::System(std::string_view command) {
  return Call<SystemReply>(kTagSystem, kNo, {Str(command)}, [](const FieldValues& f, SystemReply& reply) {
    reply.status = static_cast<int32_t>(Number(f[0]));
  });
}

std::optional<Reply> Client::Exit(int32_t status) { return ResultCall(kTagExit, kNo, {int64_t{status}}); }

std::optional<DataReply> Client::Command(uint8_t selector) { return DataCall(kTagCommand, kNo, {int64_t{selector}}); }

std::optional<DataReply> Client::Core(int32_t offset, int16_t length) {
  return DataCall(kTagCore, kNo, {int64_t{offset}, int64_t{length}});
}

std::optional<IdReply> Client::Id() {
  return Call<IdReply>(kTagId, kNo, {}, [](const FieldValues& f, IdReply& reply) {
    reply.version = static_cast<uint8_t>(Number(f[0]));
    reply.host = static_cast<uint8_t>(Number(f[1]));
    reply.os = static_cast<uint8_t>(Number(f[2]));
    reply.board = static_cast<uint8_t>(Number(f[3]));
  });
}

// ---- the DOS extension

std::optional<CountReply> Client::SendBlock(uint16_t segment, uint16_t offset, std::string_view bytes) {
  return CountCall(kTagDos, kDosSendBlock, {Segmented(segment, offset), int64_t{0}, Str(bytes)});
}

std::optional<DataReply> Client::ReceiveBlock(uint16_t segment, uint16_t offset, uint16_t length) {
  return DataCall(kTagDos, kDosReceiveBlock, {Segmented(segment, offset), int64_t{length}});
}

std::optional<InterruptReply> Client::CallInterrupt(uint16_t number, const Registers& in) {
  FieldValues values{int64_t{number}};
  for (int32_t value : {in.ax, in.bx, in.cx, in.dx, in.di, in.si, in.cs, in.ds, in.es, in.ss})
    values.emplace_back(int64_t{value});
  return Call<InterruptReply>(kTagDos, kDosCallInterrupt, values, [](const FieldValues& f, InterruptReply& reply) {
    reply.carry = Number(f[0]) != 0;
    Registers& out = reply.registers;
    size_t k = 1;
    for (int32_t* field : {&out.ax, &out.bx, &out.cx, &out.dx, &out.di, &out.si, &out.cs, &out.ds, &out.es, &out.ss})
      *field = static_cast<int32_t>(Number(f[k++]));
  });
}

std::optional<SegmentReply> Client::ReadRegisters() {
  return Call<SegmentReply>(kTagDos, kDosReadRegisters, {}, [](const FieldValues& f, SegmentReply& reply) {
    reply.cs = static_cast<int32_t>(Number(f[0]));
    reply.ds = static_cast<int32_t>(Number(f[1]));
    reply.es = static_cast<int32_t>(Number(f[2]));
    reply.ss = static_cast<int32_t>(Number(f[3]));
  });
}

std::optional<Reply> Client::PortWrite(uint16_t port, uint8_t value) {
  return ResultCall(kTagDos, kDosPortWrite, {int64_t{port}, int64_t{value}});
}

std::optional<PortReply> Client::PortRead(uint16_t port) {
  return Call<PortReply>(kTagDos, kDosPortRead, {int64_t{port}}, [](const FieldValues& f, PortReply& reply) {
    reply.value = static_cast<uint8_t>(Number(f[0]));
  });
}

// Every request of wire/requests.def has its typed call, named as the row names it: a
// row without one stops the build here.
#define CN_REQUEST(Name, ...) \
  static_assert(std::is_member_function_pointer_v<decltype(&Client::Name)>, "no typed call Client::" #Name);
#define CN_DOS_REQUEST CN_REQUEST
#include "wire/requests.def"

std::optional<RawReply> Client::Request(const Bytes& body) {
  std::optional<Bytes> reply_body = Exchange(Body().Raw(body).bytes());
  if (!reply_body) return std::nullopt;
  RawReply reply;
  BodyReader reader(*reply_body);
  reply.result = reader.Byte();
  while (reader.left() > 0) reply.body.push_back(reader.Byte());
  return reply;
}

}  // namespace corvanode
