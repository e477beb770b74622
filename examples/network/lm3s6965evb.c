/* QEMU's lm3s6965evb (Stellaris, Cortex-M3): its first UART (a PL011, the QEMU serial
 * port 0) as the link to torvane, for the start-up of board.c. The UART's receive FIFO
 * holds 16 bytes. */
#include "board.h"

#define UART0 ((volatile uint32_t *)0x4000C000u)
enum {
  kData = 0x00 / 4, kFlags = 0x18 / 4, kIntegerBaud = 0x24 / 4, kFractionBaud = 0x28 / 4,
  kLineControl = 0x2C / 4, kControl = 0x30 / 4, kInterruptMask = 0x38 / 4, kInterruptClear = 0x44 / 4,
};
enum { kReceiveEmpty = 1u << 4, kTransmitFull = 1u << 5 };
enum { kFifoEnable = 1u << 4, kEightBits = 3u << 5 };
enum { kUartEnable = 1u << 0, kTransmitEnable = 1u << 8, kReceiveEnable = 1u << 9 };
enum { kReceiveInterrupt = 1u << 4, kReceiveTimeout = 1u << 6 };

const unsigned board_uart_irq = 5; /* UART0 */

void board_uart_start(void) {
  UART0[kControl] = 0;
  UART0[kIntegerBaud] = 1; /* QEMU does not pace the line */
  UART0[kFractionBaud] = 0;
  UART0[kLineControl] = kEightBits | kFifoEnable;
  UART0[kInterruptClear] = 0x7FF;
  UART0[kInterruptMask] = kReceiveInterrupt | kReceiveTimeout;
  UART0[kControl] = kUartEnable | kTransmitEnable | kReceiveEnable;
}

void board_uart_put(uint8_t byte) {
  while (UART0[kFlags] & kTransmitFull) continue;
  UART0[kData] = byte;
}

int board_uart_take(uint8_t *byte) {
  if (UART0[kFlags] & kReceiveEmpty) return 0;
  *byte = (uint8_t)UART0[kData];
  return 1;
}
