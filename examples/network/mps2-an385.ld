/* QEMU's mps2-an385 (Cortex-M3): the program in the 4 MiB at 0, its data, heap and
 * stack in the 4 MiB at 0x20000000.
 * The sections are those of board.ld (link with -L and this folder). */
MEMORY
{
  flash (rx) : ORIGIN = 0x00000000, LENGTH = 4M
  ram (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
STACK_SIZE = 16K;

INCLUDE board.ld
