/* picolibc's stdio on torvane: stdin, stdout and stderr as FILE objects over the
 * server's standard streams, and the POSIX calls its fopen, fread, fwrite, fseek,
 * fclose, remove and exit make (open, read, write, lseek, close, unlink, _exit), with
 * rename, getenv, gettimeofday (and so time) and system from the host.
 *
 * Link with -Wl,--wrap=fdopen: picolibc's exit() flushes no stream, so this file keeps
 * each stream fopen makes (through fdopen) and flushes them, and stdout and stderr, as
 * exit() runs the program's destructors. And picolibc 1.8's fgets gives NULL for a
 * last line without a line end, losing it: the fgets here gives the line.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "corvanode_io.h"

/* ---- the standard streams: a line at a time to the server */

enum { kLine = 256 };

struct line_buffer {
  int fd;
  size_t used;
  char bytes[kLine];
};

static struct line_buffer out_line = {CN_STDOUT, 0, {0}}, error_line = {CN_STDERR, 0, {0}};

static int drain(struct line_buffer *line) {
  long written = line->used > 0 ? cn_io_write(line->fd, line->bytes, line->used) : 0;
  int complete = written == (long)line->used;
  line->used = 0;
  return complete ? 0 : EOF;
}

static int put_line(char c, struct line_buffer *line) {
  line->bytes[line->used++] = c;
  if (c == '\n' || line->used == kLine) return drain(line) == 0 ? (unsigned char)c : EOF;
  return (unsigned char)c;
}

static int put_out(char c, FILE *file) {
  (void)file;
  return put_line(c, &out_line);
}

static int put_error(char c, FILE *file) {
  (void)file;
  return put_line(c, &error_line);
}

static int flush_out(FILE *file) {
  (void)file;
  return drain(&out_line);
}

static int flush_error(FILE *file) {
  (void)file;
  return drain(&error_line);
}

/* What was written without a line end is shown before the program waits for input. */
static int get_in(FILE *file) {
  unsigned char c;
  (void)file;
  drain(&out_line);
  drain(&error_line);
  return cn_io_read(CN_STDIN, &c, 1) == 1 ? c : EOF;
}

static FILE standard_input = FDEV_SETUP_STREAM(0, get_in, 0, _FDEV_SETUP_READ);
static FILE standard_output = FDEV_SETUP_STREAM(put_out, 0, flush_out, _FDEV_SETUP_WRITE);
static FILE standard_error = FDEV_SETUP_STREAM(put_error, 0, flush_error, _FDEV_SETUP_WRITE);
FILE *const stdin = &standard_input;
FILE *const stdout = &standard_output;
FILE *const stderr = &standard_error;

/* ---- the streams fopen makes, flushed at exit */

FILE *__real_fdopen(int fd, const char *mode);
static FILE *opened[CN_IO_FILES];

FILE *__wrap_fdopen(int fd, const char *mode) {
  FILE *file = __real_fdopen(fd, mode);
  if (file && fd >= 0 && fd < CN_IO_FILES) opened[fd] = file;
  return file;
}

static void __attribute__((destructor)) flush_at_exit(void) {
  int fd;
  for (fd = 0; fd < CN_IO_FILES; ++fd) {
    if (opened[fd]) fflush(opened[fd]);
  }
  drain(&out_line);
  drain(&error_line);
}

/* ---- the POSIX calls */

int open(const char *name, int flags, ...) { return cn_io_open(name, flags); }
ssize_t read(int fd, void *buffer, size_t count) { return cn_io_read(fd, buffer, count); }
ssize_t write(int fd, const void *bytes, size_t count) { return cn_io_write(fd, bytes, count); }
off_t lseek(int fd, off_t offset, int whence) { return cn_io_lseek(fd, (long)offset, whence); }

int close(int fd) {
  if (fd >= 0 && fd < CN_IO_FILES) opened[fd] = 0;
  return cn_io_close(fd);
}

int unlink(const char *name) { return cn_io_unlink(name); }
int rename(const char *old_name, const char *new_name) { return cn_io_rename(old_name, new_name); }
char *getenv(const char *name) { return cn_io_getenv(name); }
int system(const char *command) { return cn_io_system(command); }
void _exit(int status) { cn_io_exit(status); }

int gettimeofday(struct timeval *restrict now, void *restrict zone) {
  (void)zone;
  return cn_io_gettimeofday(now);
}

/* ---- fgets, whole to the last line */

char *fgets(char *line, int size, FILE *file) {
  int used = 0, c = 0;
  if (size <= 0) return NULL;
  while (used < size - 1 && (c = fgetc(file)) != EOF) {
    line[used++] = (char)c;
    if (c == '\n') break;
  }
  if (used == 0) return NULL;
  line[used] = '\0';
  return line;
}
