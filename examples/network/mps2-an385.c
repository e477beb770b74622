/* QEMU's mps2-an385 (Cortex-M3): its first UART (CMSDK APB UART0, the QEMU serial
 * port 0) as the link to torvane, for the start-up of board.c. The UART holds one
 * received byte. */
#include "board.h"

#define UART0 ((volatile uint32_t *)0x40004000u)
enum { kData = 0, kState = 1, kControl = 2, kInterrupts = 3, kBaudDivider = 4 };
enum { kTransmitFull = 1u << 0, kReceiveFull = 1u << 1 };
enum { kTransmitEnable = 1u << 0, kReceiveEnable = 1u << 1, kReceiveInterruptEnable = 1u << 3 };
enum { kReceiveInterrupt = 1u << 1 };

const unsigned board_uart_irq = 0; /* UART0 receive */

void board_uart_start(void) {
  UART0[kBaudDivider] = 16; /* the least the UART takes; QEMU does not pace the line */
  UART0[kControl] = kTransmitEnable | kReceiveEnable | kReceiveInterruptEnable;
  /* QEMU's UART asks its serial port for input again only when its data register is
   * read: one that refused input while receive was still off would wait for the
   * emulator's next idle turn, a second later. Nothing has come yet, so nothing is
   * lost by the read. */
  if (!(UART0[kState] & kReceiveFull)) (void)UART0[kData];
}

void board_uart_put(uint8_t byte) {
  while (UART0[kState] & kTransmitFull) continue;
  UART0[kData] = byte;
}

int board_uart_take(uint8_t *byte) {
  if (!(UART0[kState] & kReceiveFull)) return 0;
  UART0[kInterrupts] = kReceiveInterrupt; /* cleared before the read: a byte after it raises it again */
  *byte = (uint8_t)UART0[kData];
  return 1;
}
