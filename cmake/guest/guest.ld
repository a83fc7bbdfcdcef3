/* Guest programs are flat images loaded at 0x00100000. The writable data
   starts a page of its own after the code and read-only data: a title's dump
   declares the pages before it code (read-only on the console, and left out
   of a quick save) and those from it on its data segment. */
ENTRY(_start)
SECTIONS
{
  . = 0x00100000;
  .text : { KEEP(*(.text.start)) *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(4096);
  __data_start = .;
  .data : { *(.data .data.*) }
  __data_end = .;
  . = ALIGN(4);
  __bss_start = .;
  .bss : { *(.bss .bss.* COMMON) }
  . = ALIGN(4);
  __bss_end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.ARM.attributes) }
}
