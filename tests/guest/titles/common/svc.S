@ The titles' only door to the kernel: one stub per svc. Every stub takes a
@ pointer to six words, loads them into r0-r5, issues the svc and stores
@ r0-r5 back, so the C side reads whatever registers the svc answers in.
        .syntax unified
        .arm
        .text

        .macro SVC_STUB name, number
        .global \name
        .type   \name, %function
\name:
        push    {r4-r6, lr}
        mov     r6, r0
        ldm     r6, {r0-r5}
        svc     \number
        stm     r6, {r0-r5}
        pop     {r4-r6, pc}
        .endm

        SVC_STUB qm_svc_control_memory, 0x01
        SVC_STUB qm_svc_query_memory, 0x02
        SVC_STUB qm_svc_create_thread, 0x08
        SVC_STUB qm_svc_exit_thread, 0x09
        SVC_STUB qm_svc_sleep_thread, 0x0A
        SVC_STUB qm_svc_get_thread_priority, 0x0B
        SVC_STUB qm_svc_set_thread_priority, 0x0C
        SVC_STUB qm_svc_create_mutex, 0x13
        SVC_STUB qm_svc_release_mutex, 0x14
        SVC_STUB qm_svc_create_semaphore, 0x15
        SVC_STUB qm_svc_release_semaphore, 0x16
        SVC_STUB qm_svc_create_event, 0x17
        SVC_STUB qm_svc_signal_event, 0x18
        SVC_STUB qm_svc_clear_event, 0x19
        SVC_STUB qm_svc_create_timer, 0x1A
        SVC_STUB qm_svc_set_timer, 0x1B
        SVC_STUB qm_svc_cancel_timer, 0x1C
        SVC_STUB qm_svc_create_memory_block, 0x1E
        SVC_STUB qm_svc_map_memory_block, 0x1F
        SVC_STUB qm_svc_create_address_arbiter, 0x21
        SVC_STUB qm_svc_arbitrate_address, 0x22
        SVC_STUB qm_svc_close_handle, 0x23
        SVC_STUB qm_svc_wait_synchronization1, 0x24
        SVC_STUB qm_svc_wait_synchronization_n, 0x25
        SVC_STUB qm_svc_duplicate_handle, 0x27
        SVC_STUB qm_svc_get_system_tick, 0x28
        SVC_STUB qm_svc_get_system_info, 0x2A
        SVC_STUB qm_svc_connect_to_port, 0x2D
        SVC_STUB qm_svc_send_sync_request, 0x32
        SVC_STUB qm_svc_get_process_id, 0x35
        SVC_STUB qm_svc_get_thread_id, 0x37
        SVC_STUB qm_svc_get_resource_limit_values, 0x3A
        SVC_STUB qm_svc_break, 0x3C
        SVC_STUB qm_svc_output_debug_string, 0x3D
        SVC_STUB qm_svc_unimplemented, 0x26  @ no such svc: the hostile title's end

@ The thread's TLS; its IPC command buffer is at +0x80.
        .global qm_tls
        .type   qm_tls, %function
qm_tls:
        mrc     p15, 0, r0, c13, c0, 3
        bx      lr

@ OutputDebugString issued from Thumb state (text in r0, length in r1).
        .thumb
        .global qm_thumb_output_debug_string
        .type   qm_thumb_output_debug_string, %function
        .thumb_func
qm_thumb_output_debug_string:
        svc     0x3D
        bx      lr
