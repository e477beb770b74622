/* newlib's stdio on torvane: the system calls its stdio makes (_open, _read, _write,
 * _lseek, _close, _fstat, _isatty, _unlink, _exit, _sbrk for its buffers), with
 * rename, getenv, _gettimeofday (and so time) and system from the host.
 *
 * newlib's exit() flushes every stream itself. Its stdio buffer is 1024 bytes, more
 * than one read (1019) or one write (1015) carries: _read and _write split each call
 * into as many requests as it takes. _fstat and _isatty call the standard streams
 * character devices, so that newlib buffers stdout by lines.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include "corvanode_io.h"

int _open(const char *name, int flags, int mode) {
  (void)mode;
  return cn_io_open(name, flags);
}

int _read(int fd, char *buffer, int count) { return (int)cn_io_read(fd, buffer, (size_t)count); }
int _write(int fd, const char *bytes, int count) { return (int)cn_io_write(fd, bytes, (size_t)count); }
int _lseek(int fd, int offset, int whence) { return (int)cn_io_lseek(fd, offset, whence); }
int _close(int fd) { return cn_io_close(fd); }
int _isatty(int fd) { return cn_io_isatty(fd); }

int _fstat(int fd, struct stat *status) {
  status->st_mode = cn_io_isatty(fd) ? S_IFCHR : S_IFREG;
  status->st_blksize = 0;
  return 0;
}

int _unlink(const char *name) { return cn_io_unlink(name); }
int rename(const char *old_name, const char *new_name) { return cn_io_rename(old_name, new_name); }
char *getenv(const char *name) { return cn_io_getenv(name); }
int system(const char *command) { return cn_io_system(command); }
void _exit(int status) { cn_io_exit(status); }

int _gettimeofday(struct timeval *now, void *zone) {
  (void)zone;
  return cn_io_gettimeofday(now);
}

/* What crti and crtn give on a system: nothing to run before main or after exit. */
void _init(void) {}
void _fini(void) {}

/* No processes and no signals on the network's processors. */
int _getpid(void) { return 1; }

int _kill(int pid, int signal) {
  (void)pid;
  (void)signal;
  errno = EINVAL;
  return -1;
}

/* The heap runs from the end of the program's data to the bottom of the stack, as the
 * board's linker script gives them. */
extern char __heap_start[], __heap_end[];

void *_sbrk(ptrdiff_t increment) {
  static char *brk = __heap_start;
  char *old = brk;
  if (increment > __heap_end - brk || increment < __heap_start - brk) {
    errno = ENOMEM;
    return (void *)-1;
  }
  brk += increment;
  return old;
}
