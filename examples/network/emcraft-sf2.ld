/* QEMU's emcraft-sf2 (SmartFusion2 M2S010, Cortex-M3): the program in the 256 KiB of
 * eNVM seen at 0, its data, heap and stack in the 64 KiB of eSRAM at 0x20000000.
 * The sections are those of board.ld (link with -L and this folder). */
MEMORY
{
  flash (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  ram (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
STACK_SIZE = 8K;

INCLUDE board.ld
