/* QEMU's lm3s6965evb (Stellaris LM3S6965, Cortex-M3): the program in the 256 KiB of
 * flash at 0, its data, heap and stack in the 64 KiB of SRAM at 0x20000000.
 * The sections are those of board.ld (link with -L and this folder). */
MEMORY
{
  flash (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  ram (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
STACK_SIZE = 8K;

INCLUDE board.ld
