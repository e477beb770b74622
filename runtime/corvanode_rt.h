/* The requests of torvane's server protocol as C functions, for a program on the
 * corvanode network: C99, freestanding, no allocation and no state but the link the
 * caller gives each call.
 *
 *   static struct cn_link link;
 *   cn_init(&link, uart_send, uart_receive, 0);
 *   int32_t stream;
 *   if (cn_open(&link, "notes.txt", CN_TEXT, CN_WRITE, &stream) == CN_OK) {
 *     cn_puts(&link, stream, "first line");
 *     cn_close(&link, stream);
 *   }
 *   cn_exit(&link, 0);
 *
 * The link is two functions of the program: send bytes, receive at most a bound of
 * bytes. Each call sends one request frame (a length word that counts body bytes
 * only, least significant byte first, then the body) and reads the one reply frame.
 * Every field is put and taken byte by byte, little-endian, so the processor's byte
 * order and word size do not matter.
 */
#ifndef CORVANODE_RT_H
#define CORVANODE_RT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- limits of one frame */

enum {
  CN_MIN_REQUEST = 6,     /* a shorter request body is padded with zeros to this */
  CN_MAX_BODY = 1022,     /* the longest body either way */
  CN_MAX_READ = 1019,     /* the most bytes one read reply carries (result, count, data) */
  CN_MAX_WRITE = 1015,    /* the most bytes one write request carries (tag, stream, count, data) */
  CN_MAX_GETS_LIMIT = 1020 /* a line of at most 1019 bytes and its terminator */
};

/* ---- what a call gives */

typedef enum cn_result {
  CN_OK = 0,       /* the server did it */
  CN_REFUSED,      /* the server refused or could not (result 129) */
  CN_UNKNOWN,      /* the server has no handler for the request (result 1) */
  CN_TOO_LONG,     /* an argument does not fit one request: nothing was sent */
  CN_NO_ROOM,      /* the reply's data did not fit the caller's buffer: it holds what did */
  CN_BAD_REPLY,    /* a reply shorter or longer than its fields, or with a result no reply has */
  CN_LINK_FAILED   /* the link failed or a reply's length word was impossible: the link is lost */
} cn_result;

/* The name of a result, for messages. */
const char *cn_result_name(cn_result result);

/* ---- the link */

/* Sends up to count bytes and gives how many went, or a negative number when the
 * link failed. Receives between 1 and bound bytes into bytes and gives how many
 * came, or 0 or a negative number when the link failed. Either may block. */
typedef long (*cn_send_fn)(void *user, const uint8_t *bytes, size_t count);
typedef long (*cn_receive_fn)(void *user, uint8_t *bytes, size_t bound);

struct cn_link {
  cn_send_fn send;
  cn_receive_fn receive;
  void *user;
  int lost;  /* set once a frame was lost: the two sides cannot fall back into step */
  uint8_t frame[2 + CN_MAX_BODY];
};

void cn_init(struct cn_link *link, cn_send_fn send, cn_receive_fn receive, void *user);

/* ---- field values */

enum { CN_STDIN = 0, CN_STDOUT = 1, CN_STDERR = 2 };
typedef enum cn_file_type { CN_BINARY = 1, CN_TEXT = 2 } cn_file_type;
typedef enum cn_open_mode {
  CN_READ = 1,         /* "r" */
  CN_WRITE = 2,        /* "w" */
  CN_APPEND = 3,       /* "a" */
  CN_READ_UPDATE = 4,  /* "r+" */
  CN_WRITE_UPDATE = 5, /* "w+" */
  CN_APPEND_UPDATE = 6 /* "a+" */
} cn_open_mode;
typedef enum cn_origin { CN_FROM_START = 1, CN_FROM_CURRENT = 2, CN_FROM_END = 3 } cn_origin;

/* SP.EXIT's own spellings of success and failure: the server ends with 0 and 1. */
#define CN_EXIT_SUCCESS ((int32_t)999999999)
#define CN_EXIT_FAILURE ((int32_t)-999999999)

/* ---- streams and files
 * Names and texts are NUL-terminated. Every count is checked against the frame before
 * anything is sent. */

cn_result cn_open(struct cn_link *link, const char *name, cn_file_type type, cn_open_mode mode, int32_t *stream);
cn_result cn_close(struct cn_link *link, int32_t stream);
/* Reads at most count (up to CN_MAX_READ) bytes; *got says how many came, 0 at the end
 * of the file. cn_get_block is the same but CN_REFUSED when none came. */
cn_result cn_read(struct cn_link *link, int32_t stream, void *buffer, size_t count, size_t *got);
cn_result cn_get_block(struct cn_link *link, int32_t stream, void *buffer, size_t count, size_t *got);
/* Writes count (up to CN_MAX_WRITE) bytes; *written says how many the host took.
 * cn_put_block is the same but CN_REFUSED when none were. */
cn_result cn_write(struct cn_link *link, int32_t stream, const void *bytes, size_t count, size_t *written);
cn_result cn_put_block(struct cn_link *link, int32_t stream, const void *bytes, size_t count, size_t *written);
/* One line, without its line end, NUL-terminated in line[size]: at most size - 1 bytes
 * (and at most 1019). A line cut at size - 1 carries on at the next call.
 * CN_REFUSED at the end of the file. */
cn_result cn_gets(struct cn_link *link, int32_t stream, char *line, size_t size, size_t *length);
/* Writes text (at most CN_MAX_WRITE bytes) and a line end. */
cn_result cn_puts(struct cn_link *link, int32_t stream, const char *text);
cn_result cn_flush(struct cn_link *link, int32_t stream);
cn_result cn_seek(struct cn_link *link, int32_t stream, int32_t offset, cn_origin origin);
cn_result cn_tell(struct cn_link *link, int32_t stream, int32_t *position);
/* *set is 1 when the stream's indicator is set, 0 when it is not; the call is CN_OK
 * either way. With the error indicator set, *number is the host's errno and message
 * (message[size], NUL-terminated) its text; message may be null when size is 0. */
cn_result cn_eof(struct cn_link *link, int32_t stream, int *set);
cn_result cn_error(struct cn_link *link, int32_t stream, int *set, int32_t *number, char *message, size_t size);
cn_result cn_remove(struct cn_link *link, const char *name);
cn_result cn_rename(struct cn_link *link, const char *old_name, const char *new_name);

/* ---- host */

cn_result cn_get_key(struct cn_link *link, uint8_t *key);
/* *waiting is 1 with the key in *key when one was waiting, else 0; CN_OK either way. */
cn_result cn_poll_key(struct cn_link *link, int *waiting, uint8_t *key);
/* The variable's value, NUL-terminated in value[size]; CN_REFUSED when it is not set. */
cn_result cn_getenv(struct cn_link *link, const char *name, char *value, size_t size, size_t *length);
/* Seconds since 1970 in the host's local time and in UTC. */
cn_result cn_time(struct cn_link *link, int32_t *local, int32_t *utc);
/* An empty command asks whether the host has a command interpreter. */
cn_result cn_system(struct cn_link *link, const char *command, int32_t *status);
/* After its reply the server ends with status. */
cn_result cn_exit(struct cn_link *link, int32_t status);
/* whole 0: the command line less the server's own options; 1: the whole line. */
cn_result cn_command(struct cn_link *link, int whole, char *line, size_t size, size_t *length);
/* Bytes of the root processor's memory as the server peeked them before the boot;
 * CN_REFUSED when it did not peek or offset lies outside what it peeked. */
cn_result cn_core(struct cn_link *link, int32_t offset, void *buffer, size_t count, size_t *got);

struct cn_identity {
  uint8_t version, host, os, board;
};
cn_result cn_id(struct cn_link *link, struct cn_identity *identity);

/* ---- the DOS extension: the host PC's memory (a segment and an offset), its
 * software interrupts and its I/O ports */

enum { CN_MAX_SEND_BLOCK = 1014 };

struct cn_registers {
  uint16_t ax, bx, cx, dx, di, si, cs, ds, es, ss;
};
struct cn_segments {
  uint16_t cs, ds, es, ss;
};

cn_result cn_dos_send_block(struct cn_link *link, uint16_t segment, uint16_t offset, const void *bytes, size_t count,
                            size_t *stored);
cn_result cn_dos_receive_block(struct cn_link *link, uint16_t segment, uint16_t offset, void *buffer, size_t count,
                               size_t *got);
cn_result cn_dos_call_interrupt(struct cn_link *link, uint16_t number, const struct cn_registers *in,
                                struct cn_registers *out, int *carry);
cn_result cn_dos_read_registers(struct cn_link *link, struct cn_segments *segments);
cn_result cn_dos_port_write(struct cn_link *link, uint16_t port, uint8_t value);
cn_result cn_dos_port_read(struct cn_link *link, uint16_t port, uint8_t *value);

/* ---- any request
 * Sends body (padded to CN_MIN_REQUEST) and points *reply at the reply body in the
 * link's frame, valid until the next call; CN_OK means a reply came, whatever its
 * result byte. */
cn_result cn_exchange(struct cn_link *link, const uint8_t *body, size_t length, const uint8_t **reply,
                      size_t *reply_length);

/* ---- the layouts the calls send and take
 * One row a request: its tag, its DOS sub-tag (CN_NO_SUB_TAG for the others), its
 * name and its fields in order, a character each: '1' a byte, '2' an INT16, '4' an
 * INT32, 's' a slice (an INT16 count and that many bytes), 'r' the bytes to the end
 * of the body. The reply's fields come after its result byte. */

#define CN_NO_SUB_TAG 0xFF

struct cn_layout {
  uint8_t tag;
  uint8_t sub_tag;
  const char *name;
  const char *request;
  const char *reply;
};

/* CN_OPEN, CN_READ_BYTES, ... CN_DOS_PORT_READ: a row a request, in the order of the
 * requests' one description, ../wire/requests.def (installed beside this folder). */
enum cn_request {
#define CN_REQUEST(Name, tag, name, word, c_request, ...) c_request,
#define CN_DOS_REQUEST(Name, sub_tag, name, word, c_request, ...) c_request,
#include "../wire/requests.def"
  CN_REQUEST_COUNT
};

extern const struct cn_layout cn_layouts[CN_REQUEST_COUNT];

#ifdef __cplusplus
}
#endif

#endif
