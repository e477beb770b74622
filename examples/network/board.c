/* Start-up and link for a Cortex-M board under QEMU, common to the boards of this
 * folder: the vector table, the copy of the data to RAM, picolibc's thread-local
 * block, and the link to torvane over the board's UART (board.h), received by its
 * interrupt into a ring. Then the program's main with the command line torvane
 * gives, and exit with what it returns; after SP.EXIT the core sleeps for good. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "board.h"
#include "corvanode_io.h"

/* ---- the NVIC */

#define NVIC_ENABLE (*(volatile uint32_t *)0xE000E100u)
#define NVIC_DISABLE (*(volatile uint32_t *)0xE000E180u)

static void interrupts_off(void) { __asm volatile("cpsid i" ::: "memory"); }
static void interrupts_on(void) { __asm volatile("cpsie i" ::: "memory"); }
/* Sleeps until an enabled interrupt is pending, even one that is masked now. */
static void sleep_for_interrupt(void) { __asm volatile("wfi" ::: "memory"); }

/* ---- the ring the receive interrupt fills */

enum { kRingSize = 256 }; /* a power of two */
static volatile uint8_t ring[kRingSize];
static volatile uint32_t ring_head, ring_tail; /* head: next to put; tail: next to take */

static int ring_empty(void) { return ring_head == ring_tail; }
static int ring_full(void) { return ring_head - ring_tail == kRingSize; }

/* Moves what the UART holds into the ring, as far as it has room. Called by the
 * interrupt, or with interrupts off. */
static void ring_fill(void) {
  uint8_t byte;
  while (!ring_full() && board_uart_take(&byte)) {
    ring[ring_head % kRingSize] = byte;
    ++ring_head;
  }
}

/* A full ring leaves the rest in the UART, whose interrupt stays raised: it is
 * masked until the link has taken from the ring, so no byte is lost. */
static void uart_interrupt(void) {
  ring_fill();
  if (ring_full()) NVIC_DISABLE = 1u << board_uart_irq;
}

/* ---- the link */

/* A reply comes within some milliseconds: the link spins that long on the ring (some
 * milliseconds of the emulator's time) before it sleeps, so that a busy link seldom
 * pays a wake-up. It looks at the UART itself only now and then: a UART whose FIFO
 * interrupts at a level leaves a reply's last bytes there for some characters' time,
 * and each look at a register holds up the emulator's thread that fills the UART. */
enum { kSpinsBeforeSleep = 2000000, kSpinsALook = 64 };

static long link_send(void *user, const uint8_t *bytes, size_t count) {
  size_t k;
  (void)user;
  for (k = 0; k < count; ++k) board_uart_put(bytes[k]);
  return (long)count;
}

/* Waits for the first byte, then takes what has come, up to bound. */
static long link_receive(void *user, uint8_t *bytes, size_t bound) {
  size_t got = 0;
  unsigned spins;
  (void)user;
  for (spins = 0; ring_empty(); ++spins) {
    if (spins % kSpinsALook != 0 && spins < kSpinsBeforeSleep) continue;
    interrupts_off();
    ring_fill();
    if (ring_empty() && spins >= kSpinsBeforeSleep) sleep_for_interrupt();
    interrupts_on();
  }
  while (got < bound && !ring_empty()) {
    bytes[got++] = ring[ring_tail % kRingSize];
    ++ring_tail;
  }
  NVIC_ENABLE = 1u << board_uart_irq;
  return (long)got;
}

/* After SP.EXIT, or a fault: nothing is left to do, and nothing wakes the core. */
void cn_io_park(void) {
  interrupts_off();
  NVIC_DISABLE = 0xFFFFFFFFu;
  for (;;) sleep_for_interrupt();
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
  board_uart_start();
  NVIC_ENABLE = 1u << board_uart_irq;
  cn_io_init(link_send, link_receive, 0);
  argc = cn_io_arguments("network-program", line, sizeof line, argv, sizeof argv / sizeof argv[0]);
  exit(main(argc, argv));
}

typedef void (*vector)(void);

/* Every external interrupt goes to the UART's handler: the UART's is the only one
 * enabled. */
#define UART4 uart_interrupt, uart_interrupt, uart_interrupt, uart_interrupt
__attribute__((section(".vectors"), used)) static const vector vectors[16 + 32] = {
    (vector)__stack, reset, cn_io_park, cn_io_park, cn_io_park, cn_io_park, cn_io_park, 0, 0, 0, 0,
    cn_io_park, cn_io_park, 0, cn_io_park, cn_io_park,
    UART4, UART4, UART4, UART4, UART4, UART4, UART4, UART4,
};
