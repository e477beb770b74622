/* The requests of the server protocol over the caller's link: each call lays out its
 * fields by its row of cn_layouts, exchanges one frame each way and takes the reply's
 * fields by the same row. */
#include "corvanode_rt.h"

/* The layouts come from the requests' description: each field's character is that of
 * its type. */
#define CN_LETTER_Byte "1"
/* The digit is also the field's width in bytes, which width_of reads back; a new type needs its
   letter here before a row can use it. */
#define CN_LETTER_FileType "1"
#define CN_LETTER_OpenMode "1"
#define CN_LETTER_Selector "1"
#define CN_LETTER_Key "1"
#define CN_LETTER_Int16 "2"
#define CN_LETTER_Int32 "4"
#define CN_LETTER_Stream "4"
#define CN_LETTER_Origin "4"
#define CN_LETTER_Register "4"
#define CN_LETTER_Address "4"
/* A text and a data field look alike on the link: a two-byte count, then the bytes. The text's
   terminating NUL is not sent. */
#define CN_LETTER_Text "s"
#define CN_LETTER_Data "s"
/* The rest goes without a count, so nothing but the end of the body marks where it stops, and it
   has to be the last field of its request. */
#define CN_LETTER_Rest "r"

static const char request_kNoFields[] = "";
static const char reply_kNoFields[] = "";
/* Each field becomes a one-character string literal and the compiler joins neighbouring literals,
   so a stream followed by data gives "4s". A type without a letter above leaves an undeclared
   name, which stops the build. */
#define CN_VALUE(name, type) CN_LETTER_##type
#define CN_FIELD(name, type, role, most, may_omit) CN_LETTER_##type
#define CN_REQUEST_FIELDS(array, fields) static const char request_##array[] = fields;
#define CN_REPLY_FIELDS(array, fields) static const char reply_##array[] = fields;
/* The enumerator keeps the extension's tag from this pass over the description for the DOS rows,
   which are laid out in the next pass. */
#define CN_EXTENSION(Name, tag) enum { extension_tag = tag };
#include "../wire/requests.def"

/* call picks its row by enum cn_request, so the rows have to stand in that enum's order. */
const struct cn_layout cn_layouts[CN_REQUEST_COUNT] = {
#define CN_REQUEST(Name, tag, name, word, c_request, c_call, request, reply, ...) \
  {tag, CN_NO_SUB_TAG, name, request_##request, reply_##reply},
#define CN_DOS_REQUEST(Name, sub_tag, name, word, c_request, c_call, request, reply, ...) \
  {extension_tag, sub_tag, name, request_##request, reply_##reply},
#include "../wire/requests.def"
};

/* kMaxFields is set by cn_dos_call_interrupt, whose reply has the carry and ten registers: 11
   fields. call clears that many entries of out whatever the request, so an out array must never be
   shorter, even for a reply of one field. */
enum { kResultSuccess = 0, kResultUnknown = 1, kResultFailure = 129, kMaxFields = 11 };

/* The names are string constants, not to be freed. A value outside the enum falls through to the
   question mark. */
const char *cn_result_name(cn_result result) {
  switch (result) {
    case CN_OK: return "ok";
    case CN_REFUSED: return "refused";
    case CN_UNKNOWN: return "unknown request";
    case CN_TOO_LONG: return "too long for one request";
    case CN_NO_ROOM: return "reply larger than the buffer";
    case CN_BAD_REPLY: return "malformed reply";
    case CN_LINK_FAILED: return "link failed";
  }
  return "?";
}

/* Needed before any other call on the link. It also clears lost, which transfer sets and nothing
   else here resets, so a failed link serves again only after a new cn_init, with both ends back in
   step. */
void cn_init(struct cn_link *link, cn_send_fn send, cn_receive_fn receive, void *user) {
  link->send = send;
  link->receive = receive;
  link->user = user;
  link->lost = 0;
}

/* ---- bytes */

static void copy_bytes(uint8_t *to, const uint8_t *from, size_t count) {
  while (count-- > 0) *to++ = *from++;
}

/* The length of text, or bound + 1 when it is longer than bound. */
static size_t text_length(const char *text, size_t bound) {
  /* At most bound + 1 characters are looked at. With bound 3, "abc" gives 3 and "abcdef" gives 4,
     without a look at what follows the fourth character. */
  size_t length = 0;
  while (length <= bound && text[length] != '\0') ++length;
  return length;
}

/* Puts count bytes of a reply into to[size] with a terminator; CN_NO_ROOM when they
 * had to be cut. */
static cn_result copy_text(char *to, size_t size, const uint8_t *from, size_t count, size_t *length) {
  cn_result result = CN_OK;
  /* No room even for the terminator: to is not touched and length is not set, so callers set their
     length to 0 beforehand. */
  if (size == 0) return count == 0 ? CN_OK : CN_NO_ROOM;
  /* One byte is kept for the terminator. With size 4 and count 5, three bytes and a NUL are
     stored, length becomes 3 and the result is CN_NO_ROOM. */
  if (count > size - 1) {
    count = size - 1;
    result = CN_NO_ROOM;
  }
  copy_bytes((uint8_t *)to, from, count);
  to[count] = '\0';
  if (length) *length = count;
  return result;
}

/* ---- the link */

static int send_all(struct cn_link *link, const uint8_t *bytes, size_t count) {
  /* The callback may take fewer bytes than offered and is then called again for the remainder. A
     return above count is treated as a failure, since the subtraction below would wrap round and
     the loop would run past the frame. */
  while (count > 0) {
    long sent = link->send(link->user, bytes, count);
    if (sent <= 0 || (size_t)sent > count) return 0;
    bytes += sent;
    count -= (size_t)sent;
  }
  return 1;
}

/* As send_all, the other way: the callback may give a part at a time, and it has to wait for input
   itself, because 0 counts as failure and not as "nothing yet". */
static int receive_all(struct cn_link *link, uint8_t *bytes, size_t count) {
  while (count > 0) {
    long got = link->receive(link->user, bytes, count);
    if (got <= 0 || (size_t)got > count) return 0;
    bytes += got;
    count -= (size_t)got;
  }
  return 1;
}

/* Sends the request body of length bytes that lies in the frame and reads the reply
 * into the frame. A reply's length word of 0 or above CN_MAX_BODY belongs to no reply:
 * the frames are out of step, and the link is lost from then on. */
static cn_result transfer(struct cn_link *link, size_t length, size_t *reply_length) {
  uint8_t *frame = link->frame;
  size_t reply;
  /* Tested before the frame is touched: after a broken exchange, the next bytes on the link could
     be the tail of an old reply and would be read as a new one. */
  if (link->lost) return CN_LINK_FAILED;
  while (length < CN_MIN_REQUEST) frame[2 + length++] = 0;
  /* The length word goes low byte first: a body of 300 bytes starts with 0x2C 0x01. It is written
     after the padding, so it counts the added zeros too. */
  frame[0] = (uint8_t)(length & 0xFF);
  frame[1] = (uint8_t)(length >> 8);
  /* The reply lands in the same frame as the request, so the request has to be sent whole before
     the first byte is read. The length word is read alone because it tells how many bytes follow. */
  if (!send_all(link, frame, 2 + length) || !receive_all(link, frame, 2)) goto lost;
  reply = (size_t)frame[0] | (size_t)frame[1] << 8;
  /* The length is checked before the body is read, which keeps the body inside the frame. */
  if (reply == 0 || reply > CN_MAX_BODY || !receive_all(link, frame + 2, reply)) goto lost;
  *reply_length = reply;
  return CN_OK;
lost:
  /* How much of a frame went across is unknown here, so there is no retry. */
  link->lost = 1;
  return CN_LINK_FAILED;
}

/* The raw exchange: CN_OK means that a reply arrived, not that the host did the request, as the
   result byte is left to the caller to read. The reply points into the link's frame and holds
   until the next request on this link. */
cn_result cn_exchange(struct cn_link *link, const uint8_t *body, size_t length, const uint8_t **reply,
                      size_t *reply_length) {
  cn_result result;
  /* An empty body has no tag to send, and shares the result of one that is too long. */
  if (length == 0 || length > CN_MAX_BODY) return CN_TOO_LONG;
  copy_bytes(link->frame + 2, body, length);
  result = transfer(link, length, reply_length);
  if (result == CN_OK) *reply = link->frame + 2;
  return result;
}

/* ---- fields by layout */

/* A field's value: a number, or bytes and their count for a slice or the rest. */
struct field {
  /* The layout's character decides which members count: number for a digit, bytes and length for s
     and r. In a reply, bytes points into the link's frame, so it must be copied out before the
     next request. */
  int32_t number;
  const uint8_t *bytes;
  size_t length;
};

/* The value is unsigned so that the shifts are well defined for negative numbers too: -2 at width
   4 goes as FE FF FF FF. Bits above the width are dropped. */
static void put_le(uint8_t *at, uint32_t value, int width) {
  int k;
  for (k = 0; k < width; ++k) at[k] = (uint8_t)(value >> (8 * k) & 0xFF);
}

static int32_t take_le(const uint8_t *at, int width) {
  uint32_t value = 0;
  int k;
  for (k = 0; k < width; ++k) value |= (uint32_t)at[k] << (8 * k);
  /* Two-byte values are signed: FF FF gives -1. One-byte values skip both conversions and stay
     within 0 to 255. */
  if (width == 2) return (int32_t)(int16_t)(uint16_t)value;
  /* Values above the int32_t range are made negative by arithmetic that cannot overflow:
     0xFFFFFFFE has the complement 1, which gives -1 - 1 = -2, and 0x80000000 gives the lowest
     int32_t. */
  if (width == 4 && value > 0x7FFFFFFFu) return -(int32_t)(~value) - 1;
  return (int32_t)value;
}

static int width_of(char type) { return type == '1' ? 1 : type == '2' ? 2 : 4; }

/* Lays out the request fields in the frame body; 0 when they do not fit. */
static size_t put_fields(struct cn_link *link, const struct cn_layout *layout, const struct field *in) {
  /* The first two bytes of the frame are left for the length word, which transfer fills in. */
  uint8_t *body = link->frame + 2;
  size_t at = 0;
  const char *type;
  body[at++] = layout->tag;
  if (layout->sub_tag != CN_NO_SUB_TAG) body[at++] = layout->sub_tag;
  for (type = layout->request; *type; ++type, ++in) {
    if (*type == 's' || *type == 'r') {
      size_t head = *type == 's' ? 2 : 0;
      /* Two comparisons, each subtracting only what is known to fit, so that nothing wraps. With
         10 bytes left, a slice of 9 passes the first and fails the second, because its two-byte
         count would bring it to 11. */
      if (in->length > CN_MAX_BODY - at || head > CN_MAX_BODY - at - in->length) return 0;
      if (head) put_le(body + at, (uint32_t)in->length, 2);
      copy_bytes(body + at + head, in->bytes, in->length);
      at += head + in->length;
    } else {
      int width = width_of(*type);
      if ((size_t)width > CN_MAX_BODY - at) return 0;
      put_le(body + at, (uint32_t)in->number, width);
      at += (size_t)width;
    }
  }
  /* The tag alone makes this at least 1, which leaves 0 free to mean "does not fit". */
  return at;
}

/* Takes the reply fields after the result byte; 0 when the body is not exactly them. */
static int take_fields(const struct cn_layout *layout, const uint8_t *body, size_t length, struct field *out) {
  size_t at = 1;
  const char *type;
  for (type = layout->reply; *type; ++type, ++out) {
    if (*type == 's') {
      int32_t count;
      /* at never passes length: transfer refuses an empty reply, and each step checks what is left
         before it moves on. The subtraction therefore cannot wrap. */
      if (length - at < 2) return 0;
      count = take_le(body + at, 2);
      at += 2;
      /* take_le reads two bytes as signed, so a count of 32768 or more comes out negative and is
         refused here. */
      if (count < 0 || (size_t)count > length - at) return 0;
      out->bytes = body + at;
      out->length = (size_t)count;
      at += (size_t)count;
    } else {
      size_t width = (size_t)width_of(*type);
      if (length - at < width) return 0;
      out->number = take_le(body + at, (int)width);
      at += width;
    }
  }
  /* Bytes left over after the last field make the reply malformed as well. */
  return at == length;
}

/* One request of the table: in holds its fields, out gets the reply's (left zero when
 * a refusal or an unknown-request reply carries none). */
static cn_result call(struct cn_link *link, enum cn_request which, const struct field *in, struct field *out) {
  const struct cn_layout *layout = &cn_layouts[which];
  const uint8_t *body = link->frame + 2;
  size_t length, reply_length, k;
  cn_result result;
  /* Cleared before anything can fail, so callers may read out after any result. bytes points at
     the body rather than at null, so that copying zero bytes from an absent slice has a valid
     source. */
  for (k = 0; k < kMaxFields; ++k) {
    out[k].number = 0;
    out[k].bytes = body;
    out[k].length = 0;
  }
  length = put_fields(link, layout, in);
  /* Nothing has been sent yet, so the link stays in step and usable. */
  if (length == 0) return CN_TOO_LONG;
  result = transfer(link, length, &reply_length);
  if (result != CN_OK) return result;
  switch (body[0]) {
    case kResultSuccess: result = CN_OK; break;
    case kResultFailure: result = CN_REFUSED; break;
    case kResultUnknown: return reply_length == 1 ? CN_UNKNOWN : CN_BAD_REPLY;
    default: return CN_BAD_REPLY;
  }
  /* A refusal is the result byte alone, or (reads and writes) with its fields. */
  if (result == CN_REFUSED && reply_length == 1) return result;
  /* A refusal with well-formed fields stays CN_REFUSED, and its fields are in out: read_into and
     write_from use this to report a part that was done. */
  return take_fields(layout, body, reply_length, out) ? result : CN_BAD_REPLY;
}

static struct field number_field(int32_t value) {
  struct field f = {0, 0, 0};
  f.number = value;
  return f;
}

/* Only the pointer is kept; the caller's bytes have to stay in place until call has copied them
   into the frame. */
static struct field bytes_field(const void *data, size_t length) {
  struct field f = {0, 0, 0};
  f.bytes = (const uint8_t *)data;
  f.length = length;
  return f;
}

/* A NUL-terminated text as a slice; its length is bound + 1 when it is longer than
 * bound, which no request fits. */
static struct field text_field(const char *value) { return bytes_field(value, text_length(value, CN_MAX_BODY)); }

/* ---- streams and files */

cn_result cn_open(struct cn_link *link, const char *name, cn_file_type type, cn_open_mode mode, int32_t *stream) {
  struct field in[3], out[kMaxFields];
  cn_result result;
  in[0] = text_field(name);
  in[1] = number_field((int32_t)type);
  in[2] = number_field((int32_t)mode);
  result = call(link, CN_OPEN, in, out);
  /* The caller's variable changes on success alone; the other calls that give back a number or a
     key do likewise unless they say otherwise. */
  if (result == CN_OK) *stream = out[0].number;
  return result;
}

static cn_result with_number(struct cn_link *link, enum cn_request which, int32_t stream) {
  struct field in[1], out[kMaxFields];
  in[0] = number_field(stream);
  return call(link, which, in, out);
}

cn_result cn_close(struct cn_link *link, int32_t stream) { return with_number(link, CN_CLOSE, stream); }
cn_result cn_flush(struct cn_link *link, int32_t stream) { return with_number(link, CN_FLUSH, stream); }

/* SP.READ, SP.GETBLOCK, SP.CORE and DOS.RECEIVEBLOCK: a number, a count, and back a
 * slice of at most count. */
static cn_result read_into(struct cn_link *link, enum cn_request which, int32_t first, void *buffer, size_t count,
                           size_t *got) {
  struct field in[2], out[kMaxFields];
  cn_result result;
  *got = 0;
  /* Checked before the count is narrowed to int32_t and before anything is sent. */
  if (count > CN_MAX_READ) return CN_TOO_LONG;
  in[0] = number_field(first);
  in[1] = number_field((int32_t)count);
  result = call(link, which, in, out);
  /* A refusal goes on, since the host may have read some bytes before its error: the caller then
     gets CN_REFUSED together with those bytes and their count. */
  if (result != CN_OK && result != CN_REFUSED) return result;
  /* This guards the caller's buffer: if 10 bytes were asked for and the reply holds 12, nothing is
     copied and got stays 0. */
  if (out[0].length > count) return CN_BAD_REPLY;
  copy_bytes((uint8_t *)buffer, out[0].bytes, out[0].length);
  *got = out[0].length;
  return result;
}

cn_result cn_read(struct cn_link *link, int32_t stream, void *buffer, size_t count, size_t *got) {
  return read_into(link, CN_READ_BYTES, stream, buffer, count, got);
}

cn_result cn_get_block(struct cn_link *link, int32_t stream, void *buffer, size_t count, size_t *got) {
  return read_into(link, CN_GET_BLOCK, stream, buffer, count, got);
}

/* SP.WRITE, SP.PUTBLOCK and DOS.SENDBLOCK: the fields, and back a count of at most count. */
static cn_result write_from(struct cn_link *link, enum cn_request which, const struct field *in, size_t count,
                            size_t *written) {
  struct field out[kMaxFields];
  cn_result result;
  *written = 0;
  result = call(link, which, in, out);
  if (result != CN_OK && result != CN_REFUSED) return result;
  /* The count must lie between 0 and what was sent, so that a caller may advance by it. If 40 of
     100 bytes were written before a refusal, the result is CN_REFUSED with written at 40. */
  if (out[0].number < 0 || (size_t)out[0].number > count) return CN_BAD_REPLY;
  *written = (size_t)out[0].number;
  return result;
}

static cn_result write_stream(struct cn_link *link, enum cn_request which, int32_t stream, const void *data,
                              size_t count, size_t *written) {
  struct field in[2];
  *written = 0;
  if (count > CN_MAX_WRITE) return CN_TOO_LONG;
  in[0] = number_field(stream);
  in[1] = bytes_field(data, count);
  return write_from(link, which, in, count, written);
}

cn_result cn_write(struct cn_link *link, int32_t stream, const void *data, size_t count, size_t *written) {
  return write_stream(link, CN_WRITE_BYTES, stream, data, count, written);
}

cn_result cn_put_block(struct cn_link *link, int32_t stream, const void *data, size_t count, size_t *written) {
  return write_stream(link, CN_PUT_BLOCK, stream, data, count, written);
}

cn_result cn_gets(struct cn_link *link, int32_t stream, char *line, size_t size, size_t *length) {
  struct field in[2], out[kMaxFields];
  /* As with fgets, the limit includes the terminator. For a line larger than one request allows,
     the smaller limit is asked for and the rest of the line is left to the next call. */
  size_t limit = size < CN_MAX_GETS_LIMIT ? size : CN_MAX_GETS_LIMIT;
  cn_result result;
  if (length) *length = 0;
  if (size == 0) return CN_NO_ROOM;
  in[0] = number_field(stream);
  in[1] = number_field((int32_t)limit);
  result = call(link, CN_GETS, in, out);
  if (result != CN_OK) return result;
  /* After this check the text is shorter than size, so copy_text has no need to cut it. */
  if (out[0].length > limit - 1) return CN_BAD_REPLY;
  return copy_text(line, size, out[0].bytes, out[0].length, length);
}

cn_result cn_puts(struct cn_link *link, int32_t stream, const char *line) {
  struct field in[2], out[kMaxFields];
  in[0] = number_field(stream);
  in[1] = text_field(line);
  /* text_field bounds the length by the whole body; a line is held to the limit of a write as
     well. */
  if (in[1].length > CN_MAX_WRITE) return CN_TOO_LONG;
  return call(link, CN_PUTS, in, out);
}

cn_result cn_seek(struct cn_link *link, int32_t stream, int32_t offset, cn_origin origin) {
  struct field in[3], out[kMaxFields];
  in[0] = number_field(stream);
  in[1] = number_field(offset);
  in[2] = number_field((int32_t)origin);
  return call(link, CN_SEEK, in, out);
}

cn_result cn_tell(struct cn_link *link, int32_t stream, int32_t *position) {
  struct field in[1], out[kMaxFields];
  cn_result result;
  in[0] = number_field(stream);
  result = call(link, CN_TELL, in, out);
  if (result == CN_OK) *position = out[0].number;
  return result;
}

/* SP.EOF, SP.ERROR and SP.POLLKEY answer "not set" with the failure result. */
static cn_result indicator(cn_result result, int *set) {
  *set = result == CN_OK;
  /* "Not set" becomes an ordinary answer: CN_OK with set at 0. After a real failure set is 0 too,
     so the result has to be looked at first. */
  return result == CN_REFUSED ? CN_OK : result;
}

cn_result cn_eof(struct cn_link *link, int32_t stream, int *set) {
  return indicator(with_number(link, CN_EOF, stream), set);
}

cn_result cn_error(struct cn_link *link, int32_t stream, int *set, int32_t *number_out, char *message, size_t size) {
  struct field in[1], out[kMaxFields];
  cn_result result;
  in[0] = number_field(stream);
  *number_out = 0;
  /* The message is a valid empty text on every early return. A null message needs size 0, because
     copy_text tests the size and not the pointer. */
  if (message && size > 0) message[0] = '\0';
  result = indicator(call(link, CN_ERROR, in, out), set);
  if (result != CN_OK || !*set) return result;
  *number_out = out[0].number;
  /* A message too long for the buffer gives CN_NO_ROOM, yet set, the number and the cut text are
     all valid by then. */
  return copy_text(message, size, out[1].bytes, out[1].length, 0);
}

cn_result cn_remove(struct cn_link *link, const char *name) {
  struct field in[1], out[kMaxFields];
  in[0] = text_field(name);
  return call(link, CN_REMOVE, in, out);
}

cn_result cn_rename(struct cn_link *link, const char *old_name, const char *new_name) {
  /* Both names share one frame, so two names that would each fit alone can together give
     CN_TOO_LONG. */
  struct field in[2], out[kMaxFields];
  in[0] = text_field(old_name);
  in[1] = text_field(new_name);
  return call(link, CN_RENAME, in, out);
}

/* ---- host */

cn_result cn_get_key(struct cn_link *link, uint8_t *key) {
  struct field out[kMaxFields];
  cn_result result = call(link, CN_GET_KEY, 0, out);
  if (result == CN_OK) *key = (uint8_t)out[0].number;
  return result;
}

cn_result cn_poll_key(struct cn_link *link, int *waiting, uint8_t *key) {
  struct field out[kMaxFields];
  cn_result result = indicator(call(link, CN_POLL_KEY, 0, out), waiting);
  /* key is left as it was when no key is waiting. */
  if (result == CN_OK && *waiting) *key = (uint8_t)out[0].number;
  return result;
}

/* SP.GETENV and SP.COMMAND: a text back into the caller's buffer. */
static cn_result text_call(struct cn_link *link, enum cn_request which, const struct field *in, char *value,
                           size_t size, size_t *length) {
  struct field out[kMaxFields];
  cn_result result;
  if (length) *length = 0;
  /* value is an empty text after any failure, provided it has room for the terminator. */
  if (size > 0) value[0] = '\0';
  result = call(link, which, in, out);
  if (result != CN_OK) return result;
  /* CN_NO_ROOM still leaves the start of the text in value and its length in length;
     cn_io_arguments relies on this to keep the first words of a long command line. */
  return copy_text(value, size, out[0].bytes, out[0].length, length);
}

cn_result cn_getenv(struct cn_link *link, const char *name, char *value, size_t size, size_t *length) {
  struct field in[1];
  in[0] = text_field(name);
  return text_call(link, CN_GETENV, in, value, size, length);
}

cn_result cn_command(struct cn_link *link, int whole, char *line, size_t size, size_t *length) {
  struct field in[1];
  /* Any nonzero whole goes as 1, so that a value such as 256 is not lost in a narrower field. */
  in[0] = number_field(whole ? 1 : 0);
  return text_call(link, CN_COMMAND, in, line, size, length);
}

cn_result cn_time(struct cn_link *link, int32_t *local, int32_t *utc) {
  struct field out[kMaxFields];
  cn_result result = call(link, CN_TIME, 0, out);
  if (result != CN_OK) return result;
  *local = out[0].number;
  *utc = out[1].number;
  return result;
}

cn_result cn_system(struct cn_link *link, const char *command, int32_t *status) {
  struct field in[1], out[kMaxFields];
  cn_result result;
  in[0] = text_field(command);
  /* status is written whatever the result: it is 0 when no reply fields came, because call clears
     out first. The result, not the status, tells whether the command was run. */
  result = call(link, CN_SYSTEM, in, out);
  *status = out[0].number;
  return result;
}

/* The reply is waited for as with any other request; Serve sends it before it returns, and serves
   nothing after it. */
cn_result cn_exit(struct cn_link *link, int32_t status) { return with_number(link, CN_EXIT, status); }

cn_result cn_core(struct cn_link *link, int32_t offset, void *buffer, size_t count, size_t *got) {
  return read_into(link, CN_CORE, offset, buffer, count, got);
}

cn_result cn_id(struct cn_link *link, struct cn_identity *identity) {
  struct field out[kMaxFields];
  cn_result result = call(link, CN_ID, 0, out);
  if (result != CN_OK) return result;
  identity->version = (uint8_t)out[0].number;
  identity->host = (uint8_t)out[1].number;
  identity->os = (uint8_t)out[2].number;
  identity->board = (uint8_t)out[3].number;
  return result;
}

/* ---- the DOS extension */

/* A PC memory address travels as one INT32: the segment in its high half. */
static struct field address(uint16_t segment, uint16_t offset) {
  /* The segment is widened before the shift, as a 16-bit value would be promoted to int and 0xB800
     shifted by 16 would overflow it. B800:0010 becomes 0xB8000010 and travels as 10 00 00 B8. */
  return number_field((int32_t)((uint32_t)segment << 16 | offset));
}

cn_result cn_dos_send_block(struct cn_link *link, uint16_t segment, uint16_t offset, const void *data, size_t count,
                            size_t *stored) {
  struct field in[3];
  *stored = 0;
  if (count > CN_MAX_SEND_BLOCK) return CN_TOO_LONG;
  in[0] = address(segment, offset);
  /* The count goes as a field of its own, besides the data. */
  in[1] = number_field((int32_t)count);
  in[2] = bytes_field(data, count);
  return write_from(link, CN_DOS_SEND_BLOCK, in, count, stored);
}

cn_result cn_dos_receive_block(struct cn_link *link, uint16_t segment, uint16_t offset, void *buffer, size_t count,
                               size_t *got) {
  return read_into(link, CN_DOS_RECEIVE_BLOCK, address(segment, offset).number, buffer, count, got);
}

cn_result cn_dos_call_interrupt(struct cn_link *link, uint16_t interrupt, const struct cn_registers *in,
                                struct cn_registers *out, int *carry) {
  /* The registers are copied here before the exchange, so in and out may be the same structure.
     given and taken have to keep one order, that of the request's and the reply's fields. */
  const uint16_t given[10] = {in->ax, in->bx, in->cx, in->dx, in->di, in->si, in->cs, in->ds, in->es, in->ss};
  uint16_t *const taken[10] = {&out->ax, &out->bx, &out->cx, &out->dx, &out->di,
                               &out->si, &out->cs, &out->ds, &out->es, &out->ss};
  struct field fields[11], replies[kMaxFields];
  cn_result result;
  int k;
  fields[0] = number_field(interrupt);
  for (k = 0; k < 10; ++k) fields[1 + k] = number_field(given[k]);
  result = call(link, CN_DOS_CALL_INTERRUPT, fields, replies);
  /* Without success, neither out nor carry is touched. */
  if (result != CN_OK) return result;
  *carry = replies[0].number != 0;
  /* Reply fields are signed numbers; the mask keeps the low 16 bits, so -1 becomes 0xFFFF. */
  for (k = 0; k < 10; ++k) *taken[k] = (uint16_t)(replies[1 + k].number & 0xFFFF);
  return result;
}

cn_result cn_dos_read_registers(struct cn_link *link, struct cn_segments *segments) {
  struct field out[kMaxFields];
  cn_result result = call(link, CN_DOS_READ_REGISTERS, 0, out);
  if (result != CN_OK) return result;
  segments->cs = (uint16_t)(out[0].number & 0xFFFF);
  segments->ds = (uint16_t)(out[1].number & 0xFFFF);
  segments->es = (uint16_t)(out[2].number & 0xFFFF);
  segments->ss = (uint16_t)(out[3].number & 0xFFFF);
  return result;
}

cn_result cn_dos_port_write(struct cn_link *link, uint16_t port, uint8_t value) {
  struct field in[2], out[kMaxFields];
  in[0] = number_field(port);
  in[1] = number_field(value);
  return call(link, CN_DOS_PORT_WRITE, in, out);
}

cn_result cn_dos_port_read(struct cn_link *link, uint16_t port, uint8_t *value) {
  struct field in[1], out[kMaxFields];
  cn_result result;
  in[0] = number_field(port);
  result = call(link, CN_DOS_PORT_READ, in, out);
  if (result == CN_OK) *value = (uint8_t)out[0].number;
  return result;
}

/* Every request has its typed call: a row of the description without one stops the
 * build here. */
#define CN_REQUEST(Name, tag, name, word, c_request, c_call, ...) +sizeof(&c_call)
#define CN_DOS_REQUEST(Name, sub_tag, name, word, c_request, c_call, ...) +sizeof(&c_call)
/* Each row adds the size of a pointer to its call. Naming a function that is not declared is an
   error, while sizeof does not evaluate its operand, so the check makes no code. The sum itself is
   of no use. */
enum {
  every_request_has_a_call = 0
#include "../wire/requests.def"
};
