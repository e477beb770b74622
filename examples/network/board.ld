/* The sections of the boards of this folder, for picolibc and newlib alike, included
 * by each board's script after its MEMORY (flash and ram) and its STACK_SIZE: the
 * program in flash, its data, heap and stack in ram; the thread-local block (picolibc's
 * errno) lies between the data and the bss. */
ENTRY(reset)

SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __fini_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } >flash
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } >flash

  .data : ALIGN(8) {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
  } >ram AT>flash
  __data_source = LOADADDR(.data);

  .tdata : ALIGN(8) {
    __tls_base = .;
    *(.tdata .tdata.*)
    . = ALIGN(8);
    __data_end = .;
  } >ram AT>flash
  __tdata_source = LOADADDR(.tdata);
  __tdata_size = SIZEOF(.tdata);

  .tbss (NOLOAD) : ALIGN(8) {
    *(.tbss .tbss.*)
    . = ALIGN(8);
  } >ram
  __tbss_offset = ADDR(.tbss) - ADDR(.tdata);
  __tbss_size = SIZEOF(.tbss);
  __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
  __arm32_tls_tcb_offset = MAX(8, __tls_align);

  /* The linker lets .tbss overlap what follows it; the bss starts after it. */
  .bss (NOLOAD) : ALIGN(8) {
    . = . + SIZEOF(.tbss);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } >ram

  __heap_start = __bss_end;
  __heap_end = ORIGIN(ram) + LENGTH(ram) - STACK_SIZE;
  __stack = ORIGIN(ram) + LENGTH(ram);
  end = __heap_start;
}
