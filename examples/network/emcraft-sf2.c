/* QEMU's emcraft-sf2 (SmartFusion2, Cortex-M3): its first UART (MSS UART0, a 16550
 * with its registers a word apart, the QEMU serial port 0) as the link to torvane, for
 * the start-up of board.c. The receive FIFO holds 16 bytes and interrupts at 14, or
 * when bytes have waited there for four characters' time. */
#include "board.h"

#define UART0 ((volatile uint32_t *)0x40000000u)
enum { kData = 0, kDivisorLow = 0, kInterruptEnable = 1, kDivisorHigh = 1, kFifoControl = 2 };
enum { kLineControl = 3, kModemControl = 4, kLineStatus = 5 };
enum { kDataReady = 1u << 0, kTransmitEmpty = 1u << 5 };
enum { kDivisorLatch = 1u << 7, kEightBits = 3u };
enum { kFifoEnable = 1u << 0, kClearReceive = 1u << 1, kClearTransmit = 1u << 2, kTrigger14 = 3u << 6 };
enum { kReceiveInterrupt = 1u << 0 };
enum { kTerminalReady = 1u << 0, kRequestToSend = 1u << 1, kOut2 = 1u << 3 };

const unsigned board_uart_irq = 10; /* MSS UART0 */

void board_uart_start(void) {
  UART0[kLineControl] = kDivisorLatch;
  UART0[kDivisorLow] = 1; /* the fastest line, whose character time sets the FIFO's time-out */
  UART0[kDivisorHigh] = 0;
  UART0[kLineControl] = kEightBits;
  UART0[kFifoControl] = kFifoEnable | kClearReceive | kClearTransmit | kTrigger14;
  UART0[kModemControl] = kTerminalReady | kRequestToSend | kOut2;
  UART0[kInterruptEnable] = kReceiveInterrupt;
}

void board_uart_put(uint8_t byte) {
  while (!(UART0[kLineStatus] & kTransmitEmpty)) continue;
  UART0[kData] = byte;
}

int board_uart_take(uint8_t *byte) {
  if (!(UART0[kLineStatus] & kDataReady)) return 0;
  *byte = (uint8_t)UART0[kData];
  return 1;
}
