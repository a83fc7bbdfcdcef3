@ uint32_t guest_mix(uint32_t a, uint32_t b): the high and low words of a*b
@ folded together, plus clz(a | 1), xor the byte-reversed b; also adds the
@ result to guest_mix_counter with an exclusive load/store loop.
        .syntax unified
        .arm
        .text
        .global guest_mix
        .type   guest_mix, %function
guest_mix:
        push    {r4, r5, lr}
        umull   r2, r3, r0, r1
        eor     r2, r2, r3
        orr     r4, r0, #1
        clz     r4, r4
        add     r2, r2, r4
        rev     r5, r1
        eor     r2, r2, r5
        ldr     r3, =guest_mix_counter
1:      ldrex   r4, [r3]
        add     r4, r4, r2
        strex   r5, r4, [r3]
        cmp     r5, #0
        bne     1b
        mov     r0, r2
        pop     {r4, r5, pc}
        .ltorg
