/* Guest programs are flat images loaded at 0x00100000. */
ENTRY(_start)
SECTIONS
{
  . = 0x00100000;
  .text : { KEEP(*(.text.start)) *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(4);
  __bss_start = .;
  .bss : { *(.bss .bss.* COMMON) }
  . = ALIGN(4);
  __bss_end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.ARM.attributes) }
}
