/* Memory map of the MPS2 boards AN385 (Cortex-M3) and AN386 (Cortex-M4) as
 * qemu models them: 4 MiB of SSRAM at 0 (here the flash: code, constants,
 * and the data the tests load, which the program reads in place) and
 * 4 MiB of SSRAM at 0x20000000 (the RAM: .data, .bss and the stack).
 * FLASH_ORIGIN/RAM_ORIGIN may be given with --defsym (the example's
 * application runs from further up in both). */
FLASH_ORIGIN = DEFINED(FLASH_ORIGIN) ? FLASH_ORIGIN : 0x00000000;
RAM_ORIGIN = DEFINED(RAM_ORIGIN) ? RAM_ORIGIN : 0x20000000;
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x4000;

MEMORY
{
  FLASH (rx)  : ORIGIN = FLASH_ORIGIN, LENGTH = 4M - FLASH_ORIGIN
  RAM   (rwx) : ORIGIN = RAM_ORIGIN, LENGTH = 0x20400000 - RAM_ORIGIN
}

ENTRY(reset_handler)

SECTIONS
{
  .text : ALIGN(4)
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  . = ALIGN(4);
  _data_load = .;

  /* No symbol inside: an empty .data is left out, and with it any load
   * address outside flash (a raw image of the program then ends at its
   * code). */
  .data : AT(_data_load) ALIGN(4) { *(.data .data.*) } > RAM
  _data_start = ADDR(.data);
  _data_end = ADDR(.data) + SIZEOF(.data);
  .bss (NOLOAD) : ALIGN(4)
  {
    _bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > RAM
  .stack (NOLOAD) : ALIGN(8)
  {
    _stack_bottom = .;
    . += STACK_SIZE;
    _stack_top = .;
  } > RAM
}
