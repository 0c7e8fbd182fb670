/* Fixed layout of the panel application image.
 *
 * Code and constants run from 0x60000000 with the vector table first; the
 * load copy of the data follows the code directly; the data region at
 * 0x60800000 holds every variable, zero-initialised ones included, so the
 * zero-fill region is empty. The image as loaded is the code region and the
 * load copy back to back. */

ENTRY(ResetISR)

MEMORY
{
    CODE (rx)  : ORIGIN = 0x60000000, LENGTH = 8M
    DATA (rwx) : ORIGIN = 0x60800000, LENGTH = 64K
}

SECTIONS
{
    .isr_vector 0x60000000 :
    {
        _text = .;
        KEEP(*(.isr_vector))
        ASSERT(. == _text + 71 * 4, "the vector table must be 71 words");
    } > CODE

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > CODE

    .rodata :
    {
        *(.rodata .rodata.*)
    } > CODE

    /* Unwind index of library routines; exceptions are off in the image. */
    .ARM.exidx :
    {
        *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
    } > CODE

    /* Nothing may need constructors: these must stay empty. */
    .init_array : { *(.preinit_array .init_array .init_array.* .ctors .ctors.*) } > CODE
    ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed in the image")

    . = ALIGN(4);
    _etext = .;

    .data : AT(_etext)
    {
        _data = .;
        /* Widest alignment first, so that variables leave no gaps. */
        *(SORT_BY_ALIGNMENT(.data) SORT_BY_ALIGNMENT(.data.*))
        *(SORT_BY_ALIGNMENT(.bss) SORT_BY_ALIGNMENT(.bss.*) SORT_BY_ALIGNMENT(COMMON))
        . = ALIGN(4);
        _edata = .;
        _bss = .;
        _ebss = .;
    } > DATA

    /DISCARD/ : { *(.fini_array .fini_array.* .dtors .dtors.*) }
}
