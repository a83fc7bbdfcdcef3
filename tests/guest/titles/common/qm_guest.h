// What every title shares: svc calls, IPC requests to the system services,
// and "game:" report lines through OutputDebugString.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint32_t r[6];
} SvcRegs;

// svc.S: each loads r0-r5 from regs, issues its svc and stores r0-r5 back.
void qm_svc_control_memory(SvcRegs* regs);
void qm_svc_query_memory(SvcRegs* regs);
void qm_svc_create_thread(SvcRegs* regs);
void qm_svc_exit_thread(SvcRegs* regs);
void qm_svc_sleep_thread(SvcRegs* regs);
void qm_svc_get_thread_priority(SvcRegs* regs);
void qm_svc_set_thread_priority(SvcRegs* regs);
void qm_svc_create_mutex(SvcRegs* regs);
void qm_svc_release_mutex(SvcRegs* regs);
void qm_svc_create_semaphore(SvcRegs* regs);
void qm_svc_release_semaphore(SvcRegs* regs);
void qm_svc_create_event(SvcRegs* regs);
void qm_svc_signal_event(SvcRegs* regs);
void qm_svc_clear_event(SvcRegs* regs);
void qm_svc_create_timer(SvcRegs* regs);
void qm_svc_set_timer(SvcRegs* regs);
void qm_svc_cancel_timer(SvcRegs* regs);
void qm_svc_create_memory_block(SvcRegs* regs);
void qm_svc_map_memory_block(SvcRegs* regs);
void qm_svc_create_address_arbiter(SvcRegs* regs);
void qm_svc_arbitrate_address(SvcRegs* regs);
void qm_svc_close_handle(SvcRegs* regs);
void qm_svc_wait_synchronization1(SvcRegs* regs);
void qm_svc_wait_synchronization_n(SvcRegs* regs);
void qm_svc_duplicate_handle(SvcRegs* regs);
void qm_svc_get_system_tick(SvcRegs* regs);
void qm_svc_get_system_info(SvcRegs* regs);
void qm_svc_connect_to_port(SvcRegs* regs);
void qm_svc_send_sync_request(SvcRegs* regs);
void qm_svc_get_process_id(SvcRegs* regs);
void qm_svc_get_thread_id(SvcRegs* regs);
void qm_svc_get_resource_limit_values(SvcRegs* regs);
void qm_svc_break(SvcRegs* regs);
void qm_svc_output_debug_string(SvcRegs* regs);
void qm_svc_unimplemented(SvcRegs* regs);  // svc 0x26, which the kernel lacks
uint32_t qm_tls(void);
void qm_thumb_output_debug_string(const char* text, uint32_t length);

#define RESULT_TIMEOUT 0x09401BFEu
#define RESULT_INVALID_HANDLE 0xD8E007F7u
#define CURRENT_THREAD 0xFFFF8000u
#define TICKS_PER_SECOND 268111856ull

// Plain calls built on the stubs. Those that make a handle return the
// result code and store the handle.
uint32_t svc_create_thread(uint32_t* handle, void (*entry)(uint32_t), uint32_t arg, void* stack_top,
                           int32_t priority, int32_t processor);
void svc_sleep_ns(int64_t ns);
uint32_t svc_create_event(uint32_t* handle, uint32_t reset_type);
uint32_t svc_create_mutex(uint32_t* handle, int locked);
uint32_t svc_create_semaphore(uint32_t* handle, int32_t initial, int32_t maximum);
uint32_t svc_create_timer(uint32_t* handle, uint32_t reset_type);
uint32_t svc_create_address_arbiter(uint32_t* handle);
uint32_t svc_signal_event(uint32_t handle);
uint32_t svc_clear_event(uint32_t handle);
uint32_t svc_release_mutex(uint32_t handle);
uint32_t svc_release_semaphore(int32_t* old_count, uint32_t handle, int32_t count);
uint32_t svc_set_timer(uint32_t handle, int64_t initial_ns, int64_t interval_ns);
uint32_t svc_cancel_timer(uint32_t handle);
uint32_t svc_arbitrate_address(uint32_t arbiter, uint32_t address, uint32_t type, int32_t value,
                               int64_t timeout_ns);
uint32_t svc_wait1(uint32_t handle, int64_t timeout_ns);
uint32_t svc_wait_n(int32_t* index, const uint32_t* handles, int32_t count, int wait_all,
                    int64_t timeout_ns);
uint32_t svc_close_handle(uint32_t handle);
uint64_t svc_get_system_tick(void);
uint32_t svc_connect_to_port(uint32_t* handle, const char* name);
uint32_t svc_send_sync_request(uint32_t session);
uint32_t svc_map_memory_block(uint32_t handle, uint32_t address);
void svc_output(const char* text, uint32_t length);
void svc_break(uint32_t reason);

// Text.
size_t qm_strlen(const char* s);
int qm_memcmp(const void* a, const void* b, size_t n);
int qm_strcmp(const char* a, const char* b);
// A small printf: %d %u %x %X %s %c %%, with width and zero padding, and
// the length modifiers l and ll for %d %u %x.
int qm_vformat(char* out, size_t size, const char* fmt, va_list ap);
int qm_format(char* out, size_t size, const char* fmt, ...);
// One report line: "game: " + the formatted text.
void say(const char* fmt, ...);

// sin(x) in single precision from its series, for titles without a C library.
float qm_sine(float x);

// IPC: the 64-word command buffer of the calling thread.
static inline uint32_t* ipc_buffer(void) { return (uint32_t*)(uintptr_t)(qm_tls() + 0x80); }
// Sends the request already in the buffer; the reply's result word, or the
// svc's own result when the svc itself failed.
uint32_t ipc_request(uint32_t session);

// srv:
uint32_t srv_init(void);  // connects and registers; 0 or the failing result
uint32_t srv_get_service(uint32_t* handle, const char* name);

// cfg: GetConfigInfoBlk2, size bytes of configuration block `block` written
// by the service at address.
uint32_t cfg_get_config_block(uint32_t cfg, uint32_t block, uint32_t address, uint32_t size);
