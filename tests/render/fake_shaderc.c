/* A small library with shaderc's entry points for the translator's tests:
 * its compiles fail the way fake_shaderc_set_mode says. Built a second time
 * with FAKE_SHADERC_LACKS_BYTES, missing one entry point, and a third with
 * FAKE_SHADERC_UNRESOLVED, which needs a symbol nothing defines. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

static int mode; /* 0 compile error, 1 no result */
/* Made so far: the translator's compile threads make theirs at once. */
static atomic_int compilers = 0;
static int compiler_limit = 1 << 30;
static struct {
  int status;
} result = {1};
static int token;

void fake_shaderc_set_mode(int m, int limit) {
  mode = m;
  atomic_store(&compilers, 0);
  compiler_limit = limit;
}

void* shaderc_compiler_initialize(void) {
  return atomic_fetch_add(&compilers, 1) < compiler_limit ? &token : NULL;
}
void* shaderc_compile_options_initialize(void) { return &token; }
void shaderc_compile_options_set_optimization_level(void* o, int l) { (void)o, (void)l; }
void shaderc_compile_options_set_target_env(void* o, int e, uint32_t v) { (void)o, (void)e, (void)v; }
void* shaderc_compile_into_spv(void* c, const char* t, size_t n, int k, const char* f, const char* e,
                               void* o) {
  (void)c, (void)t, (void)n, (void)k, (void)f, (void)e, (void)o;
  return mode == 1 ? NULL : &result;
}
size_t shaderc_result_get_length(void* r) { (void)r; return 0; }
#ifndef FAKE_SHADERC_LACKS_BYTES
const char* shaderc_result_get_bytes(void* r) { (void)r; return NULL; }
#endif
int shaderc_result_get_compilation_status(void* r) { (void)r; return result.status; }
const char* shaderc_result_get_error_message(void* r) {
  (void)r;
  return "pica_vs_gen.vert:1: error: made to fail";
}
void shaderc_result_release(void* r) { (void)r; }

#ifdef FAKE_SHADERC_UNRESOLVED
/* Left for the loader, as Debian's libshaderc.so.1 leaves glslang's. */
extern void fake_shaderc_glslang_entry(void);
void (*fake_shaderc_uses_glslang(void))(void) { return fake_shaderc_glslang_entry; }
#endif
