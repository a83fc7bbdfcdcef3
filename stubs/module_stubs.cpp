// Native module and run loop placeholders: no guest code can run yet.
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"
#include "stubs/recorder.h"

// Always fails with 1, after saying why on stderr.
int native_load_module(const char*) {
  stub_record("native_load_module");
  fprintf(stderr, "native: cannot load the native code: the module loader is not built\n");
  return 1;
}
void native_read_jit_entries(const char*) { stub_record("native_read_jit_entries"); }
// Null for every address, in step with native_has_entry, which answers 0 for every address.
NativeHostFn native_find_entry(uint32_t, int) { return nullptr; }
int native_has_entry(uint32_t) { return 0; }
void native_apply_code_mods(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  stub_record("native_apply_code_mods");
}
void native_init_guest_cpu(GuestThread*, uint32_t) {}
// Never comes back to the caller, since native_guest_fatal aborts the process.
void native_run_guest(GuestThread* t) { native_guest_fatal(t, "the run loop is not built"); }
int native_add_hook(uint32_t, NativeHookFn) { return -1; }
void native_set_gx_enqueue_hook(uint32_t, NativeHookFn) {}
// The reason is printed as it is given, so why must not be null; stderr is flushed because abort
// need not do so.
void native_guest_fatal(GuestThread*, const char* why) {
  fprintf(stderr, "native: fatal: %s\n", why);
  fflush(stderr);
  abort();
}
void native_print_call(GuestThread*) {}
void native_frame_hook() {}
