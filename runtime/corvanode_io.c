/* File descriptors and the host's services over the runtime, for the retargets. */
#include "corvanode_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#ifdef __linux__
#include <unistd.h>
#endif

#ifndef CN_IO_ENVIRONMENT_ROOM
#define CN_IO_ENVIRONMENT_ROOM 4096
#endif

enum { kNoStream = -1, kNoReason = -2, kEnvironmentValue = 1020, kReasonText = 64 };

static struct cn_link server;
/* The server's stream of each descriptor, kNoStream where none is open. */
static int32_t streams[CN_IO_FILES];
/* A stream of the server's whose error indicator is set, kNoStream before it is made
 * and kNoReason where it cannot be: see reason_of. */
static int32_t reason_stream;
static char environment_value[kEnvironmentValue];
/* Each name getenv gave, with its value, one after another: "name\0value\0". */
static char environment_kept[CN_IO_ENVIRONMENT_ROOM];
static size_t environment_used;

void cn_io_init(cn_send_fn send, cn_receive_fn receive, void *user) {
  int fd;
  cn_init(&server, send, receive, user);
  for (fd = 0; fd < CN_IO_FILES; ++fd) streams[fd] = fd <= CN_STDERR ? fd : kNoStream;
  reason_stream = kNoStream;
  environment_used = 0;
}

struct cn_link *cn_io_link(void) { return &server; }

/* ---- why the host refused */

static int same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* The host's messages for the errors its file requests meet, as this library numbers
 * them: the host's own numbers need not be ours. */
static const struct {
  const char *text;
  int number;
} host_errors[] = {
    {"No such file or directory", ENOENT}, {"Permission denied", EACCES},
    {"File exists", EEXIST},               {"Is a directory", EISDIR},
    {"Not a directory", ENOTDIR},          {"No space left on device", ENOSPC},
    {"Too many open files", EMFILE},       {"Read-only file system", EROFS},
    {"File name too long", ENAMETOOLONG},  {"Operation not permitted", EPERM},
    {"Device or resource busy", EBUSY},    {"Directory not empty", ENOTEMPTY},
    {"Invalid argument", EINVAL},          {"Input/output error", EIO},
    {"Invalid cross-device link", EXDEV},  {"Too many levels of symbolic links", ELOOP},
    {"File too large", EFBIG},             {"Text file busy", ETXTBSY},
};

/* 1 when stream's error indicator is set, with the host's message for the last
 * refusal in text[kReasonText]. */
static int host_error(int32_t stream, char text[kReasonText]) {
  int32_t number;
  int set = 0;
  return cn_error(&server, stream, &set, &number, text, kReasonText) == CN_OK && set;
}

/* The server keeps the host's error of the last request the host refused, whichever
 * stream it came from, and SP.ERROR gives it on any stream whose error indicator is
 * set. So before the first request the host may refuse, a stream is made whose
 * indicator stays set for the run: the folder "." opened to read, which every host
 * opens and none reads as a file. Without it, or for a message not in the table,
 * errno is the fallback. */
static void make_reason_stream(void) {
  char text[kReasonText];
  uint8_t byte;
  size_t got;
  int32_t stream;
  if (reason_stream != kNoStream) return;
  reason_stream = kNoReason;
  if (cn_open(&server, ".", CN_BINARY, CN_READ, &stream) != CN_OK) return;
  cn_read(&server, stream, &byte, 1, &got);
  if (host_error(stream, text)) reason_stream = stream;
  else cn_close(&server, stream);
}

static int reason_of(int fallback) {
  char text[kReasonText];
  size_t k;
  if (reason_stream < 0 || !host_error(reason_stream, text)) return fallback;
  for (k = 0; k < sizeof host_errors / sizeof host_errors[0]; ++k) {
    if (same_text(text, host_errors[k].text)) return host_errors[k].number;
  }
  return fallback;
}

/* errno for a call that did not succeed; a refusal asks the host why, else refused. */
static int fail(cn_result result, int refused) {
  switch (result) {
    case CN_TOO_LONG: errno = ENAMETOOLONG; break;
    case CN_UNKNOWN: errno = ENOSYS; break;
    case CN_REFUSED: errno = reason_of(refused); break;
    default: errno = EIO; break;
  }
  return -1;
}

static int stream_of(int fd, int32_t *stream) {
  if (fd < 0 || fd >= CN_IO_FILES || streams[fd] == kNoStream) {
    errno = EBADF;
    return 0;
  }
  *stream = streams[fd];
  return 1;
}

/* ---- descriptors */

/* The mode of the one fopen that gives these flags. */
static int mode_of(int flags, cn_open_mode *mode) {
  int access = flags & O_ACCMODE;
  int read_write = access == O_RDWR;
  if (access == O_RDONLY) *mode = CN_READ;
  else if (flags & O_APPEND) *mode = read_write ? CN_APPEND_UPDATE : CN_APPEND;
  else if (flags & O_TRUNC) *mode = read_write ? CN_WRITE_UPDATE : CN_WRITE;
  else if (read_write) *mode = CN_READ_UPDATE;
  else return 0; /* write-only without truncating or appending: no fopen mode says it */
  return 1;
}

int cn_io_open(const char *name, int flags) {
  cn_open_mode mode;
  cn_result result;
  int32_t stream;
  int fd;
  if (!mode_of(flags, &mode)) {
    errno = EINVAL;
    return -1;
  }
  for (fd = CN_STDERR + 1; fd < CN_IO_FILES && streams[fd] != kNoStream; ++fd) continue;
  if (fd == CN_IO_FILES) {
    errno = EMFILE;
    return -1;
  }
  if (name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  make_reason_stream();
  /* Binary, so that the bytes on the host are the program's own. */
  result = cn_open(&server, name, CN_BINARY, mode, &stream);
  if (result != CN_OK) return fail(result, ENOENT);
  streams[fd] = stream;
  return fd;
}

long cn_io_read(int fd, void *buffer, size_t count) {
  uint8_t *at = (uint8_t *)buffer;
  size_t total = 0;
  int32_t stream;
  if (!stream_of(fd, &stream)) return -1;
  while (total < count) {
    size_t piece = count - total, got = 0;
    cn_result result;
    if (stream == CN_STDIN) piece = 1;
    else if (piece > CN_MAX_READ) piece = CN_MAX_READ;
    result = cn_read(&server, stream, at + total, piece, &got);
    if (result != CN_OK) return total > 0 ? (long)total : fail(result, EACCES);
    total += got;
    if (got < piece || stream == CN_STDIN) break;
  }
  return (long)total;
}

long cn_io_write(int fd, const void *bytes, size_t count) {
  const uint8_t *at = (const uint8_t *)bytes;
  size_t total = 0;
  int32_t stream;
  if (!stream_of(fd, &stream)) return -1;
  while (total < count) {
    size_t piece = count - total, written = 0;
    cn_result result;
    if (piece > CN_MAX_WRITE) piece = CN_MAX_WRITE;
    result = cn_write(&server, stream, at + total, piece, &written);
    if (result != CN_OK) return total > 0 ? (long)total : fail(result, EACCES);
    total += written;
    if (written < piece) break;
  }
  if (total == 0 && count > 0) {
    errno = EIO;
    return -1;
  }
  return (long)total;
}

long cn_io_lseek(int fd, long offset, int whence) {
  cn_origin origin = whence == SEEK_SET ? CN_FROM_START : whence == SEEK_CUR ? CN_FROM_CURRENT : CN_FROM_END;
  int32_t stream, position;
  cn_result result;
  if (!stream_of(fd, &stream)) return -1;
  if (stream <= CN_STDERR) {
    errno = ESPIPE;
    return -1;
  }
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || offset != (int32_t)offset) {
    errno = EINVAL;
    return -1;
  }
  result = cn_seek(&server, stream, (int32_t)offset, origin);
  if (result == CN_OK) result = cn_tell(&server, stream, &position);
  return result == CN_OK ? (long)position : fail(result, EINVAL);
}

int cn_io_close(int fd) {
  int32_t stream;
  cn_result result;
  if (!stream_of(fd, &stream)) return -1;
  /* The server's standard streams stay open for the server's own use. */
  if (stream <= CN_STDERR) {
    cn_flush(&server, stream);
    streams[fd] = kNoStream;
    return 0;
  }
  streams[fd] = kNoStream;
  result = cn_close(&server, stream);
  return result == CN_OK ? 0 : fail(result, EACCES);
}

int cn_io_isatty(int fd) {
  int32_t stream;
  if (!stream_of(fd, &stream)) return 0;
  return stream <= CN_STDERR;
}

/* ---- the host */

int cn_io_unlink(const char *name) {
  cn_result result;
  make_reason_stream();
  result = cn_remove(&server, name);
  return result == CN_OK ? 0 : fail(result, ENOENT);
}

int cn_io_rename(const char *old_name, const char *new_name) {
  cn_result result;
  make_reason_stream();
  result = cn_rename(&server, old_name, new_name);
  return result == CN_OK ? 0 : fail(result, EACCES);
}

static size_t text_length(const char *text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}

/* The kept copy of name's value, made if there is none with this value and room. */
static char *kept_value(const char *name, const char *value, size_t value_length) {
  size_t at = 0, name_length = text_length(name), k;
  char *record;
  while (at < environment_used) {
    char *kept_name = environment_kept + at, *kept = kept_name + text_length(kept_name) + 1;
    if (same_text(kept_name, name) && same_text(kept, value)) return kept;
    at = (size_t)(kept - environment_kept) + text_length(kept) + 1;
  }
  if (name_length + value_length + 2 > sizeof environment_kept - environment_used) return 0;
  record = environment_kept + environment_used;
  for (k = 0; k <= name_length; ++k) record[k] = name[k];
  for (k = 0; k <= value_length; ++k) record[name_length + 1 + k] = value[k];
  environment_used += name_length + value_length + 2;
  return record + name_length + 1;
}

char *cn_io_getenv(const char *name) {
  size_t length;
  char *kept;
  if (cn_getenv(&server, name, environment_value, sizeof environment_value, &length) != CN_OK) return 0;
  kept = kept_value(name, environment_value, length);
  return kept ? kept : environment_value;
}

int cn_io_gettimeofday(struct timeval *now) {
  int32_t local, utc;
  cn_result result = cn_time(&server, &local, &utc);
  if (result != CN_OK) return fail(result, EACCES);
  now->tv_sec = (time_t)utc;
  now->tv_usec = 0;
  return 0;
}

int cn_io_system(const char *command) {
  int32_t status = -1;
  cn_result result = cn_system(&server, command ? command : "", &status);
  if (result != CN_OK) return fail(result, EACCES);
  return (int)status;
}

int cn_io_arguments(const char *name, char *line, size_t size, char **argv, int max) {
  size_t length = 0, k = 0;
  int argc = 0;
  if (max < 2) return 0;
  argv[argc++] = (char *)name;
  switch (cn_command(&server, 0, line, size, &length)) {
    case CN_OK: case CN_NO_ROOM: break; /* a line cut to size keeps its first words */
    default: length = 0;
  }
  while (k < length && argc < max - 1) {
    while (k < length && line[k] == ' ') line[k++] = '\0';
    if (k == length) break;
    argv[argc++] = line + k;
    while (k < length && line[k] != ' ') ++k;
  }
  if (k < length) line[k] = '\0';
  argv[argc] = 0;
  return argc;
}

#ifdef __GNUC__
__attribute__((weak))
#endif
void cn_io_park(void) {
  for (;;) {
#if defined(__arm__) || defined(__aarch64__)
    __asm__ volatile("wfi");
#endif
  }
}

void cn_io_exit(int status) {
  cn_exit(&server, (int32_t)status);
#ifdef __linux__
  _exit(status);
#else
  cn_io_park();
#endif
}
