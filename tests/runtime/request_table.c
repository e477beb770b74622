/* The runtime's whole request table against the real torvane: every request at least
 * once, with its refusals and its limits, over a Unix socket to a torvane that
 * listens on a raw link. Run in torvane's folder as
 *
 *   request_table SOCKET
 *
 * with torvane started as `torvane /ss alpha beta` (the command line it checks), the
 * keys "kp" on its standard input and RT_PROBE="probe value" in its environment. Each
 * failed check is printed; the run asks torvane for status 42 when all passed and 1
 * otherwise, and ends with 0 or 1 itself. Built for this machine, and cross-built for a
 * big-endian one to run under qemu-user. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "corvanode_rt.h"

/* Raised by CHECK and read at the end of main, where it decides both the status asked of torvane
   and this program's own. */
static int failures;

/* A failed check is printed and counted but does not stop the run, so one run can report several
   failures. The condition is evaluated once, and since && stops at the first false part, an output
   value is looked at only after its call gave the expected result. The do/while (0) makes the
   macro one statement, usable in an if without braces. */
#define CHECK(condition)                                                     \
  do {                                                                       \
    if (!(condition)) {                                                      \
      fprintf(stderr, "request_table.c:%d: failed: %s\n", __LINE__, #condition); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

/* user points at the descriptor in main. MSG_NOSIGNAL turns a send to a closed peer into an error
   return; without it SIGPIPE would by default end the run before any failure is counted. */
static long socket_send(void *user, const uint8_t *bytes, size_t count) {
  return (long)send(*(int *)user, bytes, count, MSG_NOSIGNAL);
}

/* Hands recv's result on unchanged: a count that may be smaller than bound, 0 once the peer has
   closed, or -1 on error. */
static long socket_receive(void *user, uint8_t *bytes, size_t bound) {
  return (long)recv(*(int *)user, bytes, bound, 0);
}

/* Keeps trying while torvane may still be starting: 200 tries with 50 ms between them, so about
   ten seconds before it gives up with -1. The caller owns the descriptor returned. */
static int dial(const char *path) {
  struct sockaddr_un address;
  int tries;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  /* The copy stops one byte short of the array, and the memset has zeroed that last byte, so the
     path stays terminated; a longer path is cut off. */
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  for (tries = 0; tries < 200; ++tries) {
    /* Each try takes a new socket, because POSIX leaves a socket's state unspecified after a
       failed connect. */
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    usleep(50000);
  }
  return -1;
}

/* The one link the checks share. What one function leaves behind, on the host or in torvane, is
   there for the next. */
static struct cn_link server;

/* ---- streams and files */

static void writes_a_file(void) {
  int32_t stream = -1, position = 0;
  size_t written = 9;
  CHECK(cn_open(&server, "out.txt", CN_TEXT, CN_WRITE, &stream) == CN_OK);
  CHECK(stream > 2);
  CHECK(cn_puts(&server, stream, "first line") == CN_OK);
  CHECK(cn_write(&server, stream, "bytes\n", 6, &written) == CN_OK && written == 6);
  CHECK(cn_put_block(&server, stream, "block\n", 6, &written) == CN_OK && written == 6);
  /* The two calls differ on an empty count: a block of nothing is refused, a write of nothing
     succeeds. Both must set written to 0, here over the 6 left by the call before. */
  CHECK(cn_put_block(&server, stream, "", 0, &written) == CN_REFUSED && written == 0);
  CHECK(cn_write(&server, stream, "", 0, &written) == CN_OK && written == 0);
  CHECK(cn_flush(&server, stream) == CN_OK);
  /* cn_puts adds the line end itself: 10 + 1 bytes, then 6 and 6, make 23. */
  CHECK(cn_tell(&server, stream, &position) == CN_OK && position == 23);
  CHECK(cn_close(&server, stream) == CN_OK);
  CHECK(cn_close(&server, stream) == CN_REFUSED);
}

static void reads_it_back(void) {
  char line[80], data[100];
  int32_t stream = -1, position = 0, number = 0;
  size_t length = 0, got = 0;
  int set = -1;
  CHECK(cn_open(&server, "out.txt", CN_BINARY, CN_READ, &stream) == CN_OK);
  /* The line end is taken from the stream but not stored, so the length is 10, not 11. */
  CHECK(cn_gets(&server, stream, line, sizeof line, &length) == CN_OK && length == 10 && strcmp(line, "first line") == 0);
  /* A buffer of four holds three bytes: the rest of the line comes next. */
  CHECK(cn_gets(&server, stream, line, 4, &length) == CN_OK && strcmp(line, "byt") == 0);
  CHECK(cn_gets(&server, stream, line, sizeof line, &length) == CN_OK && strcmp(line, "es") == 0);
  /* 17 of the 23 bytes are consumed here and no read has yet come up short, so the indicator is
     still clear. */
  CHECK(cn_eof(&server, stream, &set) == CN_OK && set == 0);
  /* A read that comes back short has met the end of the file. */
  CHECK(cn_read(&server, stream, data, sizeof data, &got) == CN_OK && got == 6 && memcmp(data, "block\n", 6) == 0);
  CHECK(cn_eof(&server, stream, &set) == CN_OK && set == 1);
  CHECK(cn_read(&server, stream, data, sizeof data, &got) == CN_OK && got == 0);
  /* At the end of the file a block read is refused, where the plain read above succeeds with a
     count of 0. */
  CHECK(cn_get_block(&server, stream, data, sizeof data, &got) == CN_REFUSED && got == 0);
  CHECK(cn_gets(&server, stream, line, sizeof line, &length) == CN_REFUSED);
  CHECK(cn_seek(&server, stream, 0, CN_FROM_END) == CN_OK);
  CHECK(cn_tell(&server, stream, &position) == CN_OK && position == 23);
  /* Offset 6 is the "l" of "line". The seek must also clear the end-of-file indicator set earlier. */
  CHECK(cn_seek(&server, stream, 6, CN_FROM_START) == CN_OK);
  CHECK(cn_eof(&server, stream, &set) == CN_OK && set == 0);
  CHECK(cn_get_block(&server, stream, data, 4, &got) == CN_OK && got == 4 && memcmp(data, "line", 4) == 0);
  /* An origin outside the enumeration is refused and must not move the stream: the four bytes read
     from offset 6 leave it at 10. */
  CHECK(cn_seek(&server, stream, 0, (cn_origin)4) == CN_REFUSED);
  CHECK(cn_tell(&server, stream, &position) == CN_OK && position == 10);
  CHECK(cn_error(&server, stream, &set, &number, line, sizeof line) == CN_OK && set == 0);
  /* Writing to a stream opened for reading sets its error indicator. */
  CHECK(cn_write(&server, stream, "x", 1, &got) == CN_OK && got == 0);
  CHECK(cn_error(&server, stream, &set, &number, line, sizeof line) == CN_OK && set == 1);
  /* The number and text from the host are compared with this program's own EBADF and strerror, so
     both sides must number and word the error alike. */
  CHECK(number == EBADF && strcmp(line, strerror(EBADF)) == 0);
  CHECK(cn_close(&server, stream) == CN_OK);
}

/* access looks at the files directly, not over the link, which is why the program must run in
   torvane's folder. It uses up the out.txt of writes_a_file and leaves neither name behind. */
static void names_on_the_host(void) {
  int32_t stream = -1;
  CHECK(cn_open(&server, "no/such/file", CN_TEXT, CN_READ, &stream) == CN_REFUSED);
  CHECK(cn_rename(&server, "out.txt", "moved.txt") == CN_OK);
  CHECK(access("moved.txt", F_OK) == 0 && access("out.txt", F_OK) != 0);
  CHECK(cn_rename(&server, "out.txt", "again.txt") == CN_REFUSED);
  CHECK(cn_remove(&server, "moved.txt") == CN_OK);
  CHECK(access("moved.txt", F_OK) != 0);
  CHECK(cn_remove(&server, "moved.txt") == CN_REFUSED);
}

/* The largest counts go in one request; one more is refused before anything is sent. */
static void limits_of_one_frame(void) {
  static char big[1100], name[1100];
  int32_t stream = -1;
  size_t count = 0;
  memset(big, 'x', sizeof big);
  CHECK(cn_open(&server, "big.bin", CN_BINARY, CN_WRITE_UPDATE, &stream) == CN_OK);
  CHECK(cn_write(&server, stream, big, CN_MAX_WRITE, &count) == CN_OK && count == CN_MAX_WRITE);
  CHECK(cn_write(&server, stream, big, CN_MAX_WRITE + 1, &count) == CN_TOO_LONG && count == 0);
  CHECK(cn_put_block(&server, stream, big, CN_MAX_WRITE, &count) == CN_OK && count == CN_MAX_WRITE);
  /* Besides going back to the start, this is the repositioning C requires between writing and
     reading on an update stream. */
  CHECK(cn_seek(&server, stream, 0, CN_FROM_START) == CN_OK);
  /* The two writes above left enough bytes for a full read. They are again 'x', so big still holds
     no NUL before the one placed below. */
  CHECK(cn_read(&server, stream, big, CN_MAX_READ, &count) == CN_OK && count == CN_MAX_READ);
  CHECK(cn_read(&server, stream, big, CN_MAX_READ + 1, &count) == CN_TOO_LONG);
  CHECK(cn_get_block(&server, stream, big, CN_MAX_READ + 1, &count) == CN_TOO_LONG);
  CHECK(cn_close(&server, stream) == CN_OK);
  CHECK(cn_remove(&server, "big.bin") == CN_OK);
  /* A text of 1015 bytes is the longest line; 1016 is not sent. */
  big[CN_MAX_WRITE + 1] = '\0';
  CHECK(cn_puts(&server, CN_STDERR, big) == CN_TOO_LONG);
  /* A name of 1017 bytes fits SP.OPEN (tag, count, name, type, mode), 1018 does not. */
  memset(name, 'n', sizeof name);
  name[1017] = '\0';
  /* CN_REFUSED rather than CN_TOO_LONG shows that the request was sent and the host turned it
     down. It takes 1 + 2 + 1017 + 1 + 1 = 1022 bytes. */
  CHECK(cn_open(&server, name, CN_TEXT, CN_READ, &stream) == CN_REFUSED);
  name[1017] = 'n';
  name[1018] = '\0';
  CHECK(cn_open(&server, name, CN_TEXT, CN_READ, &stream) == CN_TOO_LONG);
}

/* ---- host */

static void asks_the_host(void) {
  char value[600];
  size_t length = 0;
  int32_t local = 0, utc = 0, status = -1;
  long now = (long)time(0);
  uint8_t key = 0;
  int waiting = -1;
  struct cn_identity identity;
  CHECK(cn_getenv(&server, "RT_PROBE", value, sizeof value, &length) == CN_OK && length == 11);
  CHECK(strcmp(value, "probe value") == 0);
  /* Four bytes hold three characters and the NUL: the value is cut to "pro", still terminated, and
     the result tells of the cut. */
  CHECK(cn_getenv(&server, "RT_PROBE", value, 4, &length) == CN_NO_ROOM && strcmp(value, "pro") == 0);
  CHECK(cn_getenv(&server, "RT_UNSET", value, sizeof value, &length) == CN_REFUSED && value[0] == '\0');
  CHECK(cn_getenv(&server, "", value, sizeof value, &length) == CN_REFUSED);
  CHECK(cn_time(&server, &local, &utc) == CN_OK && utc >= now - 5 && utc <= now + 5);
  CHECK(cn_system(&server, "exit 3", &status) == CN_OK && status == 3);
  CHECK(cn_system(&server, "", &status) == CN_OK && status != 0);
  CHECK(cn_command(&server, 0, value, sizeof value, &length) == CN_OK && strcmp(value, "alpha beta") == 0);
  CHECK(cn_command(&server, 1, value, sizeof value, &length) == CN_OK && strstr(value, "/ss alpha beta") != 0);
  /* Standard input holds just "kp", so the order matters: cn_get_key takes the 'k' and cn_poll_key
     the 'p'. After that the first is refused and the second succeeds with nothing waiting. */
  CHECK(cn_get_key(&server, &key) == CN_OK && key == 'k');
  CHECK(cn_poll_key(&server, &waiting, &key) == CN_OK && waiting == 1 && key == 'p');
  CHECK(cn_get_key(&server, &key) == CN_REFUSED);
  CHECK(cn_poll_key(&server, &waiting, &key) == CN_OK && waiting == 0);
  CHECK(cn_core(&server, 0, value, 16, &length) == CN_REFUSED);
  CHECK(cn_id(&server, &identity) == CN_OK && identity.version == 14 && identity.host == 1);
  CHECK(identity.os == 1 && identity.board == 1);
}

static void the_dos_extension(void) {
  struct cn_registers in, out;
  struct cn_segments segments;
  uint8_t memory[16], value = 0;
  size_t count = 0;
  int carry = -1;
  static const uint8_t unknown_sub_tag[] = {50, 6}, unknown_tag[] = {99};
  const uint8_t *reply = 0;
  CHECK(cn_dos_read_registers(&server, &segments) == CN_OK && segments.ds == segments.ss);
  /* Written and read back at the same segment and offset, so the bytes must persist in torvane
     between requests. */
  CHECK(cn_dos_send_block(&server, 0x3000, 0x0100, "hello", 5, &count) == CN_OK && count == 5);
  CHECK(cn_dos_receive_block(&server, 0x3000, 0x0100, memory, 5, &count) == CN_OK && count == 5);
  CHECK(memcmp(memory, "hello", 5) == 0);
  CHECK(cn_dos_receive_block(&server, 0x3000, 0x0100, memory, CN_MAX_READ + 1, &count) == CN_TOO_LONG);
  memset(&in, 0, sizeof in);
  in.ax = 0x3000;
  in.cs = 0x1111;
  in.ss = 0x2222;
  CHECK(cn_dos_call_interrupt(&server, 0x21, &in, &out, &carry) == CN_OK && carry == 0);
  CHECK(out.ax == 5 && out.cs == 0x1111 && out.ss == 0x2222);
  /* A call that fails inside the interrupt is still CN_OK as a request: the failure shows in carry
     and ax, while bx comes back as sent. */
  in.ax = 0xEE00;
  in.bx = 0x1234;
  CHECK(cn_dos_call_interrupt(&server, 0x21, &in, &out, &carry) == CN_OK && carry == 1 && out.ax == 1);
  CHECK(out.bx == 0x1234);
  /* The value written is not kept: the read that follows gives 0xFF, not 1. */
  CHECK(cn_dos_port_write(&server, 0x3F8, 1) == CN_OK);
  CHECK(cn_dos_port_read(&server, 0x3F8, &value) == CN_OK && value == 0xFF);
  /* Sent raw, since tags torvane does not know need a request built by hand. The exchange itself
     succeeds; the refusal is the single reply byte 1. */
  CHECK(cn_exchange(&server, unknown_sub_tag, sizeof unknown_sub_tag, &reply, &count) == CN_OK);
  CHECK(count == 1 && reply[0] == 1);
  CHECK(cn_exchange(&server, unknown_tag, sizeof unknown_tag, &reply, &count) == CN_OK);
  CHECK(count == 1 && reply[0] == 1);
}

int main(int argc, char **argv) {
  size_t written = 0;
  int fd;
  /* Status 2 sets a run that never started apart from one with failed checks, which ends with 1. */
  if (argc != 2) {
    fprintf(stderr, "usage: request_table SOCKET\n");
    return 2;
  }
  fd = dial(argv[1]);
  if (fd < 0) {
    fprintf(stderr, "request_table: connect %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  /* The link keeps using fd through this pointer, so fd must outlive the last request; it is
     closed only after cn_exit. */
  cn_init(&server, socket_send, socket_receive, &fd);
  CHECK(cn_write(&server, CN_STDOUT, "hello from the runtime\n", 23, &written) == CN_OK && written == 23);
  /* The first three go in this order because they share out.txt: written, read back, then renamed
     and removed. */
  writes_a_file();
  reads_it_back();
  names_on_the_host();
  limits_of_one_frame();
  asks_the_host();
  the_dos_extension();
  /* Checked before cn_exit, so that a lost link still counts towards the status sent. */
  CHECK(!server.lost);
  if (cn_exit(&server, failures ? 1 : 42) != CN_OK) {
    fprintf(stderr, "request_table: SP.EXIT: %s\n", "no reply");
    return 1;
  }
  close(fd);
  return failures ? 1 : 0;
}
