/* The calls a C library's stdio makes of its system, carried out by torvane: file
 * descriptors over the server's streams, and the host's environment, clock, commands
 * and exit. The retargets for picolibc (retarget_picolibc.c) and newlib
 * (retarget_newlib.c) give these the names each library calls; a board's start-up
 * gives the link once, before main:
 *
 *   cn_io_init(uart_send, uart_receive, 0);
 *
 * The one link and the descriptor table are this layer's own state: a C library's
 * hooks take no context. Failures set errno as the C library defines it; where the
 * host refused, errno is the host's reason (ENOENT, EACCES, EEXIST, EISDIR, ENOTDIR,
 * ENOSPC, EMFILE, EROFS and the like), asked with SP.ERROR. For that the first open,
 * remove or rename opens the folder "." as a stream of the server's that stays open for
 * the run. A reason the host cannot give leaves one errno for each call: ENOENT for
 * open and unlink, EINVAL for lseek, EACCES for the others.
 */
#ifndef CORVANODE_IO_H
#define CORVANODE_IO_H

#include <stddef.h>
#include <stdint.h>

#include "corvanode_rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptors 0, 1 and 2 are the server's standard streams; files take 3 and up. */
enum { CN_IO_FILES = 16 };

void cn_io_init(cn_send_fn send, cn_receive_fn receive, void *user);
struct cn_link *cn_io_link(void);

/* As open(2), read(2), write(2), lseek(2) and close(2). A read or write larger than
 * one request carries goes as several; descriptor 0 reads a byte a request, so that
 * a read never waits for more than the host's input holds. */
int cn_io_open(const char *name, int flags);
long cn_io_read(int fd, void *buffer, size_t count);
long cn_io_write(int fd, const void *bytes, size_t count);
long cn_io_lseek(int fd, long offset, int whence);
int cn_io_close(int fd);
/* 1 for the standard streams, which the libraries then buffer by lines. */
int cn_io_isatty(int fd);

int cn_io_unlink(const char *name);
int cn_io_rename(const char *old_name, const char *new_name);
/* The host's value of name, null when unset. Each name's value is kept for the run
 * (a name asked again gives the same storage while its value is the same), in
 * CN_IO_ENVIRONMENT_ROOM bytes (4096 unless defined when this file is compiled); a
 * value that no longer fits is given in a buffer that the next such value overwrites. */
char *cn_io_getenv(const char *name);
/* As gettimeofday(2), to the second; zone is not looked at. */
struct timeval;
int cn_io_gettimeofday(struct timeval *now);
/* As system(3): a null command asks whether there is a command interpreter. */
int cn_io_system(const char *command);
/* The program's arguments: argv[0] is name, the rest the words of the command line
 * torvane passes on (its own options left out), split at blanks in line[size]; at
 * most max - 1 of them, and argv[argc] is null. Gives argc. */
int cn_io_arguments(const char *name, char *line, size_t size, char **argv, int max);
/* Where the processor waits for ever once SP.EXIT is sent: asleep in wfi on an Arm
 * core. A board gives its own (with its interrupts off) where the compiler knows weak
 * symbols. */
#ifdef __GNUC__
__attribute__((noreturn))
#endif
void cn_io_park(void);
/* Asks torvane to end with status and ends, the caller having flushed stdio: a Linux
 * process with that status, a processor parked in cn_io_park. */
#ifdef __GNUC__
__attribute__((noreturn))
#endif
void cn_io_exit(int status);

#ifdef __cplusplus
}
#endif

#endif
