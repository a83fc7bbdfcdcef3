@ A game thread that reaches the frame limiter at 0x156450, and two functions
@ for the host to call there: one in ARM state, one in Thumb state. Each
@ callee writes its arguments out and then changes every register it can.
@
@ guest_main(0) returns the address of the callee table {ARM, Thumb | 1}.
@ guest_main(1) gives the registers, flags, VFP registers and FPSCR values of
@ their own, calls the limiter with r0 = 41 and returns its result.
        .syntax unified
        .arm
        .text
        .global guest_main
        .type   guest_main, %function
guest_main:
        cmp     r0, #0
        bne     1f
        adr     r0, callees
        bx      lr
1:      push    {r4-r11, lr}
        vpush   {d8-d15}
        ldr     r12, =before_values
        vldmia  r12, {s0-s31}
        ldr     r12, =0x01400000        @ flush to zero, round towards +infinity
        vmsr    fpscr, r12
        ldr     r4, =0x44444444
        ldr     r5, =0x55555555
        ldr     r6, =0x66666666
        ldr     r7, =0x77777777
        ldr     r8, =0x88888888
        ldr     r9, =0x99999999
        ldr     r10, =0xAAAAAAAA
        ldr     r11, =0xBBBBBBBB
        ldr     r1, =0x11111111
        ldr     r2, =0x22222222
        ldr     r3, =0x33333333
        mov     r0, #41
        ldr     r12, =0x156450
        msr     APSR_nzcvq, #0x90000000 @ N and V
        blx     r12
        vpop    {d8-d15}
        pop     {r4-r11, pc}

callees:
        .word   arm_callee
        .word   thumb_callee

        .global arm_callee
        .type   arm_callee, %function
arm_callee:
        ldr     r12, =0x00610000
        str     r0, [r12]
        str     r1, [r12, #4]
        vstr    s0, [r12, #8]
        ldr     r12, =after_values
        vldmia  r12, {s0-s31}
        ldr     r12, =0xF3C0001F
        vmsr    fpscr, r12
        msr     APSR_nzcvq, #0x60000000 @ Z and C
        mov     r0, #0xA0
        mov     r1, #0xA1
        mov     r2, #0xA2
        mov     r3, #0xA3
        mov     r4, #0xA4
        mov     r5, #0xA5
        mov     r6, #0xA6
        mov     r7, #0xA7
        mov     r8, #0xA8
        mov     r9, #0xA9
        mov     r10, #0xAA
        mov     r11, #0xAB
        mov     r12, #0xAC
        bx      lr
        .ltorg

        .thumb
        .global thumb_callee
        .thumb_func
        .type   thumb_callee, %function
thumb_callee:
        ldr     r2, =0x00610010
        str     r0, [r2]
        str     r1, [r2, #4]
        movs    r0, #0xB0
        movs    r1, #0xB1
        movs    r2, #0xB2
        movs    r3, #0xB3
        movs    r4, #0xB4
        movs    r5, #0xB5
        movs    r6, #0xB6
        movs    r7, #0xB7
        mov     r8, r0
        mov     r9, r1
        mov     r10, r2
        mov     r11, r3
        mov     r12, r4
        cmp     r0, r0                  @ Z and C
        bx      lr
        .align  2
        .ltorg

        .data
        .align  2
before_values:
        .rept   32
        .word   0x3F800000 + (. - before_values) / 4
        .endr
after_values:
        .rept   32
        .word   0xBF000000 + (. - after_values) / 4
        .endr
