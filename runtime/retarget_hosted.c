/* glibc's stdio on torvane, for a network program built with the host's own compiler
 * and run as a Linux process whose standard input and output are the link, raw bytes
 * both ways (torvane /sl exec:./prog /ss ARGS):
 *
 *   gcc -Iruntime prog.c runtime/retarget_hosted.c runtime/corvanode_io.c \
 *       runtime/corvanode_rt.c @runtime/retarget_hosted.options -o prog
 *
 * glibc cannot be given other system calls as newlib and picolibc can, so the program's
 * own calls are redirected when it is linked: retarget_hosted.options wraps main,
 * fopen, remove, rename, getenv, time and system (-Wl,--wrap=), and the FILE objects
 * that fopen gives and stdin, stdout and stderr are fopencookie streams over the
 * server's streams, so that glibc's own fread, fgets, printf, fseek and fclose work on
 * them unchanged. The program's source needs nothing of torvane. clock() stays the
 * process's own processor time, which no request carries.
 *
 * exit() flushes every stream, asks torvane to end with the status and ends the
 * process with it; a process that ends without exit (_exit, a signal) leaves torvane
 * to find the link closed. Before main, the link moves to descriptors of its own, and
 * 0 and 1 become /dev/null and the process's standard error, so that nothing written
 * past stdio (a library's write(1, ...)) reaches the link.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "corvanode_io.h"

enum { kArguments = 32 };

static int link_in = -1, link_out = -1;

static long link_send(void *user, const uint8_t *bytes, size_t count) {
  ssize_t sent;
  (void)user;
  while ((sent = write(link_out, bytes, count)) < 0 && errno == EINTR) continue;
  return (long)sent;
}

static long link_receive(void *user, uint8_t *bytes, size_t bound) {
  ssize_t got;
  (void)user;
  while ((got = read(link_in, bytes, bound)) < 0 && errno == EINTR) continue;
  return (long)got;
}

/* The link on descriptors of its own; 0 and 1 no longer reach it. */
static int take_link(void) {
  int null_fd;
  link_in = fcntl(0, F_DUPFD_CLOEXEC, 3);
  link_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (link_in < 0 || link_out < 0 || null_fd < 0) return 0;
  if (dup2(null_fd, 0) < 0 || dup2(2, 1) < 0) return 0;
  close(null_fd);
  return 1;
}

/* ---- FILE objects over the server's streams: the cookie is the descriptor */

static int descriptor(void *cookie) { return (int)(intptr_t)cookie; }

static ssize_t read_stream(void *cookie, char *buffer, size_t size) {
  /* What was written without a line end is shown before the program waits for input. */
  if (descriptor(cookie) == CN_STDIN) {
    fflush(stdout);
    fflush(stderr);
  }
  return cn_io_read(descriptor(cookie), buffer, size);
}

static ssize_t write_stream(void *cookie, const char *bytes, size_t size) {
  long written = cn_io_write(descriptor(cookie), bytes, size);
  return written < 0 ? 0 : written;
}

static int seek_stream(void *cookie, off64_t *offset, int whence) {
  long position = cn_io_lseek(descriptor(cookie), (long)*offset, whence);
  if (position < 0) return -1;
  *offset = position;
  return 0;
}

static int close_stream(void *cookie) { return cn_io_close(descriptor(cookie)); }

static const cookie_io_functions_t stream_functions = {read_stream, write_stream, seek_stream, close_stream};

static FILE *stream_file(int fd, const char *mode, int buffering) {
  FILE *file = fopencookie((void *)(intptr_t)fd, mode, stream_functions);
  if (file && buffering != _IOFBF) setvbuf(file, 0, buffering, BUFSIZ);
  return file;
}

/* ---- the calls the program makes */

/* The open(2) flags of an fopen mode: r, w or a, then + and b in any order. */
static int flags_of(const char *mode) {
  int flags, update = 0;
  const char *at;
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
  }
  for (at = mode + 1; *at; ++at) {
    if (*at == '+') update = 1;
    else if (*at != 'b') return -1;
  }
  if (update) return flags | O_RDWR;
  return flags | (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

FILE *__wrap_fopen(const char *name, const char *mode) {
  int flags = flags_of(mode), fd;
  FILE *file;
  if (flags < 0) {
    errno = EINVAL;
    return 0;
  }
  fd = cn_io_open(name, flags);
  if (fd < 0) return 0;
  file = stream_file(fd, mode, _IOFBF);
  if (!file) cn_io_close(fd);
  return file;
}

FILE *__wrap_fopen64(const char *name, const char *mode) { return __wrap_fopen(name, mode); }
int __wrap_remove(const char *name) { return cn_io_unlink(name); }
int __wrap_rename(const char *old_name, const char *new_name) { return cn_io_rename(old_name, new_name); }
char *__wrap_getenv(const char *name) { return cn_io_getenv(name); }
int __wrap_system(const char *command) { return cn_io_system(command); }

time_t __wrap_time(time_t *now) {
  struct timeval clock_now;
  time_t seconds = cn_io_gettimeofday(&clock_now) == 0 ? clock_now.tv_sec : (time_t)-1;
  if (now) *now = seconds;
  return seconds;
}

/* ---- the run: main with torvane's command line, exit with its status */

/* Registered before main, so run after the program's own atexit functions; glibc
 * then ends the process with the status. */
static void end_run(int status, void *unused) {
  (void)unused;
  fflush(0);
  cn_exit(cn_io_link(), (int32_t)status);
}

int __real_main(int argc, char **argv, char **environment);

int __wrap_main(int argc, char **argv, char **environment) {
  static char line[CN_MAX_BODY];
  static char *arguments[kArguments];
  const char *name = argc > 0 ? argv[0] : "network-program";
  if (!take_link()) {
    perror("the link on standard input and output");
    return 127;
  }
  cn_io_init(link_send, link_receive, 0);
  stdin = stream_file(CN_STDIN, "r", _IOLBF);
  stdout = stream_file(CN_STDOUT, "w", _IOLBF);
  stderr = stream_file(CN_STDERR, "w", _IONBF);
  if (!stdin || !stdout || !stderr || on_exit(end_run, 0) != 0) return 127;
  argc = cn_io_arguments(name, line, sizeof line, arguments, kArguments);
  return __real_main(argc, arguments, environment);
}
