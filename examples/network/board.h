/* What each board's file gives the common start-up and link of board.c: its UART,
 * driven by the receive interrupt, and the number of that interrupt.
 *
 * The link waits for a byte by spinning a little on the UART and then sleeping in wfi
 * until the UART's receive interrupt, whose handler moves what has come into a small
 * ring; an emulator whose program waits for the host thus costs its host nothing. */
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

/* The UART's receive interrupt (its number in the NVIC, below 32). */
extern const unsigned board_uart_irq;

/* Sets the UART up for the link: 8 data bits, the receive interrupt enabled at the
 * UART (board.c enables it in the NVIC), and whatever the UART needs so that its
 * emulator hands it the first byte at once. */
void board_uart_start(void);
/* Sends a byte, waiting for room. */
void board_uart_put(uint8_t byte);
/* Takes a received byte and gives 1, or gives 0 when none has come; taking the last
 * one clears the UART's receive interrupt. */
int board_uart_take(uint8_t *byte);

#endif
