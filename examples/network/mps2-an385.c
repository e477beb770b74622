/* Start-up and link for QEMU's mps2-an385: the vector table, the copy of the data to
 * RAM, picolibc's thread-local block, and the board's first UART (CMSDK APB UART0, the
 * QEMU serial port 0) polled as the link to torvane. Then the program's main with the
 * command line torvane gives, and exit with what it returns. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "corvanode_io.h"

/* ---- UART0 */

#define UART0 ((volatile uint32_t *)0x40004000u)
enum { kData = 0, kState = 1, kControl = 2, kBaudDivider = 4 };
enum { kTransmitFull = 1u << 0, kReceiveFull = 1u << 1, kTransmitEnable = 1u << 0, kReceiveEnable = 1u << 1 };

static void uart_start(void) {
  UART0[kBaudDivider] = 16; /* the least the UART takes; QEMU does not pace the line */
  UART0[kControl] = kTransmitEnable | kReceiveEnable;
}

static long uart_send(void *user, const uint8_t *bytes, size_t count) {
  size_t k;
  (void)user;
  for (k = 0; k < count; ++k) {
    while (UART0[kState] & kTransmitFull) continue;
    UART0[kData] = bytes[k];
  }
  return (long)count;
}

/* Waits for the first byte, then takes what has come, up to bound. */
static long uart_receive(void *user, uint8_t *bytes, size_t bound) {
  size_t got = 0;
  (void)user;
  while (!(UART0[kState] & kReceiveFull)) continue;
  while (got < bound && (UART0[kState] & kReceiveFull)) bytes[got++] = (uint8_t)UART0[kData];
  return (long)got;
}

/* ---- start-up */

extern char __data_start[], __data_end[], __data_source[], __bss_start[], __bss_end[], __stack[];
int main(int argc, char **argv);

#ifdef __PICOLIBC__
extern char __tls_base[];
void _init_tls(void *tls);
void _set_tls(void *tls);
#endif

void reset(void) {
  static char line[CN_MAX_BODY];
  static char *argv[32];
  char *to = __data_start;
  const char *from = __data_source;
  int argc;
  while (to < __data_end) *to++ = *from++;
  for (to = __bss_start; to < __bss_end; ++to) *to = 0;
#ifdef __PICOLIBC__
  _init_tls(__tls_base);
  _set_tls(__tls_base);
#endif
  uart_start();
  cn_io_init(uart_send, uart_receive, 0);
  argc = cn_io_arguments("network-program", line, sizeof line, argv, sizeof argv / sizeof argv[0]);
  exit(main(argc, argv));
}

static void halt(void) {
  for (;;) continue;
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))__stack, reset, halt, halt, halt, halt, halt, 0, 0, 0, 0, halt, halt, 0, halt, halt,
};
