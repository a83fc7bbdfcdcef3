@ Entry of a guest program at 0x00100000, in ARM state.
@ The caller passes an argument in r0, a stack in sp and the return address
@ in lr; the program clears its .bss, calls guest_main(r0) and returns.
        .syntax unified
        .arm
        .section .text.start, "ax"
        .global _start
_start:
        push    {r4, lr}
        mov     r4, r0
        ldr     r1, =__bss_start
        ldr     r2, =__bss_end
        mov     r3, #0
1:      cmp     r1, r2
        strlo   r3, [r1], #4
        blo     1b
        mov     r0, r4
        bl      guest_main
        pop     {r4, pc}

@ Byte-wise memcpy and memset for compiler-made calls (no C library here).
        .text
        .global memcpy
        .type   memcpy, %function
memcpy:
        mov     r12, r0
1:      subs    r2, r2, #1
        ldrbhs  r3, [r1], #1
        strbhs  r3, [r12], #1
        bhs     1b
        bx      lr

        .global memset
        .type   memset, %function
memset:
        mov     r12, r0
1:      subs    r2, r2, #1
        strbhs  r1, [r12], #1
        bhs     1b
        bx      lr
        .ltorg
