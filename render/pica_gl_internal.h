// The OpenGL renderer's entries that the renderer interface forwards to while
// OpenGL presents: each twin keeps the contract of its pica_vk_ entry.
#pragma once

#include <atomic>
#include <cstdint>

struct PicaVertexOut;

// -1 undecided, 0 off, 1 on; pica_gl_init writes 0 at its start, 1 on success.
extern std::atomic<int> pica_gl_state;
inline bool pica_gl_active() { return pica_gl_state.load(std::memory_order_relaxed) == 1; }

// The OpenGL twins of the interface's settings words.
extern std::atomic<int> pica_gl_scale_requested;  // 1..10
extern std::atomic<int> pica_gl_aniso;            // at least 1
extern std::atomic<int> pica_gl_preload_on;       // gates zum_gl_programs.bin
extern int pica_gl_gpu_vs_on;                     // decided by pica_gl_init

int pica_gl_init();  // 0 on
int pica_gl_gpu_vertex_shaders();
void pica_gl_draw(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                  const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                  int mode);
void pica_gl_flush();
void pica_gl_fill(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel);
void pica_gl_before_fill(uint32_t start, uint32_t end);
void pica_gl_forget_range(uint32_t start, uint32_t end);
void pica_gl_write_back_range(uint32_t start, uint32_t end);
void pica_gl_write_back_all();
void pica_gl_retire_write_backs();
void pica_gl_mark_depth_read(uint32_t start, uint32_t end);
void pica_gl_invalidate_captures(uint32_t start, uint32_t end);
int pica_gl_texture_copy(uint32_t source, uint32_t destination, uint32_t size,
                         uint32_t input_line, uint32_t output_line);
int pica_gl_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags);
int pica_gl_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                            uint32_t output_size, uint32_t flags);
void pica_gl_set_resolution(int factor, int aniso);
void pica_gl_set_preload(int on);
int pica_gl_program_count();  // 0 while OpenGL is off
void pica_gl_save_cache_now();
void pica_gl_reset_after_load();

// Of the OpenGL program table and its compile worker.
int pica_gl_ready_programs();    // linked so far
int pica_gl_unsaved_programs();  // 1 when the table has entries not in the file
void pica_gl_save_program_cache();
