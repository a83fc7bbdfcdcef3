// The vertex-shader translator: PICA vertex programs to GLSL, for both
// renderers. Module state, used only by the thread that draws (it holds the
// PICA lock).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// One block of code that becomes one GLSL function in the structured form.
struct VsgenRange {
  uint16_t start;
  uint16_t end;  // exclusive
  int8_t depth;  // deepest nesting level it was analysed at
  uint8_t has_jumps;
};
static_assert(sizeof(VsgenRange) == 6);

constexpr int VSGEN_MAX_RANGES = 512;
constexpr int VSGEN_MAX_PENDING = 64;
constexpr int VSGEN_MAX_DEPTH = 8;
// Words one vertex may run in a translated shader before it stops with its
// outputs as they stand (the CPU interpreter's limit).
constexpr uint32_t VSGEN_WORK_BUDGET = 1u << 16;

// Fields of a flow-control word.
enum : uint32_t {
  VSGEN_BREAK = 0x20, VSGEN_NOP, VSGEN_END, VSGEN_BREAKC, VSGEN_CALL, VSGEN_CALLC, VSGEN_CALLU,
  VSGEN_IFU, VSGEN_IFC, VSGEN_LOOP, VSGEN_EMIT, VSGEN_SETEMIT, VSGEN_JMPC, VSGEN_JMPU,
};
inline uint32_t vsgen_opcode(uint32_t w) { return w >> 26; }
inline uint32_t vsgen_target(uint32_t w) { return (w >> 10) & 0xFFF; }
inline uint32_t vsgen_count(uint32_t w) { return w & 0xFF; }
// Low 16 bits of register 0x2BA.
uint32_t vsgen_entry_point();

// Forward-jump targets of one scan. The analysis and the text share it, so
// the text splits its guards exactly where the analysis accepted targets:
// targets are never removed, a repeated target takes no second place.
struct VsgenPending {
  uint16_t targets[VSGEN_MAX_PENDING];
  int count = 0;
  bool add(uint32_t t);  // false when full
  bool contains(uint32_t t) const;
  uint32_t next_after(uint32_t p) const;  // UINT32_MAX when none
  bool any_between(uint32_t low, uint32_t high) const;  // exclusive
};

extern VsgenRange vsgen_ranges[VSGEN_MAX_RANGES];
extern int vsgen_range_count;
// Why the last structured analysis failed; null after a success.
extern const char* vsgen_failure;

// Label pass of the dispatcher form.
extern uint8_t vsgen_visited[4096];
extern uint8_t vsgen_label[4096];
extern int vsgen_uses_stack;

// The structured analysis of the whole program from the entry point: 0, or
// -1 with vsgen_failure set.
int vsgen_analyse();
int vsgen_analyse_range(uint32_t start, uint32_t end, int depth);
// 0, or -1 when the entry point is 4096 or more.
int vsgen_label_pass();

// Both write the whole shader into the output text; 0, or -1 without text.
int vsgen_emit_structured();
int vsgen_emit_dispatcher();

// The form chooser. clip_z: the OpenGL dialect's CLIP_Z macro body; null or
// empty for the Vulkan dialect. Returns 0 with the text written, or -1
// ("not generated"); *label names the form or why the structured one failed.
int vsgen_translate(const char* clip_z, const char** label);
// The text of the last translation, valid until the next one.
const char* vsgen_text(uint32_t* length);

void vsgen_append(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vsgen_emit_instruction(uint32_t word);
void vsgen_operand(char* out, size_t size, uint32_t index, uint32_t swizzle, int negate,
                   uint32_t address_index);
void vsgen_condition(char* out, size_t size, uint32_t word);
void vsgen_write_dest(uint32_t dest, uint32_t mask, const char* expression);
void vsgen_emit_range_body(uint32_t start, uint32_t end);
void vsgen_emit_outputs();

// ZUM_VSGEN_FLAT, read once: the dispatcher form always.
int vsgen_flat_switch();

// Tests: the allocator behind the output text (null restores realloc), the
// switch cache, and the form chosen as ZUM_VSGEN_FLAT would, without the
// environment (which a driver's threads read while it runs: a test that set
// it then could free the array under them). Reset reads the switch again.
void vsgen_set_allocator_for_tests(void* (*grow)(void*, size_t));
void vsgen_reset_switches_for_tests();
void vsgen_choose_flat_for_tests(int flat);

// ---------------------------------------------------------------------------
// Shader keys, the identity and the module table (vsgen_module.cpp). The
// drawing thread translates and compiles; the table accessors take the table
// lock and may be called from any thread.
// ---------------------------------------------------------------------------
typedef struct VkDevice_T* VkDevice;
typedef struct VkShaderModule_T* VkShaderModule;

// "vsgen <first 24 characters of the translator's version> O<level>[ flat]",
// the text both cache files carry; the buffer is reused by every call.
const char* vsgen_identity();
// OpenGL: 0 with the text of the current shader in the OpenGL dialect (clip_z
// the CLIP_Z macro body; valid until the next translation), -1 without one.
// Nothing is compiled, counted or stored.
int vsgen_glsl_for_gl(const char* clip_z, const char** text, uint32_t* length);
// The module of a key: the table's when it has the key (null while pending or
// failed), else one made from the given SPIR-V, which must look like SPIR-V.
VkShaderModule vsgen_module_for_key(VkDevice device, uint64_t key, const void* spirv,
                                    size_t size);
// 1 and the key of the entry holding this non-null module, else 0.
int vsgen_key_of_module(VkShaderModule module, uint64_t* key);
int vsgen_module_count();
// 1 and entry i's fields when it holds SPIR-V (the entries a cache saves).
int vsgen_module_at(int i, uint64_t* key, const void** spirv, size_t* size);
// The body of the two background compile threads; its argument is the
// shaderc set-up the starter copied for it.
void* vsgen_compile_thread(void* setup);

// Tests: the table emptied (its modules handed to destroy) and every switch
// and the shaderc state forgotten; the library names tried; the allocator of
// jobs and SPIR-V copies; the thread starter; jobs waiting.
void vsgen_module_reset_for_tests(void (*destroy)(VkShaderModule));
void vsgen_set_shaderc_names_for_tests(const char* const* names);
void vsgen_set_module_allocator_for_tests(void* (*alloc)(size_t));
void vsgen_set_thread_starter_for_tests(int (*start)(pthread_t*, void* (*)(void*), void*));
int vsgen_pending_jobs_for_tests();
