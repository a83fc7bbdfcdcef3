// The OpenGL renderer's draw is not built yet: the renderer never starts, and
// each of its drawing entries only records that the interface forwarded to it.
#include <cstdarg>
#include <cstdio>

#include "render/pica_gl_internal.h"
#include "stubs/recorder.h"

namespace {
// The attribute makes the compiler check the arguments from the second on against the format. It
// stands on a separate declaration because GCC does not accept it there on a definition.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  // Cuts a longer text to fit and always terminates it, as stub_record needs.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  stub_record(line);
}
}  // namespace

// Stores state 0 before reporting failure with -1, so the state does not claim a running renderer.
int pica_gl_start() {
  pica_gl_state.store(0);
  record("pica_gl_start");
  return -1;
}
// The arrays are never read; the log shows only whether vertices were passed, then the counts and
// mode in decimal, as in "pica_gl_draw shaded 4 6 0".
void pica_gl_draw(const PicaVertexOut* vertices, const uint32_t*, const uint32_t*, int distinct,
                  const uint32_t*, int count, int mode) {
  record("pica_gl_draw %s %d %d %d", vertices ? "shaded" : "null", distinct, count, mode);
}
void pica_gl_flush() { record("pica_gl_flush"); }
// Addresses and value are logged in hex without a prefix, the byte count in decimal: a fill from
// 0x1000 to 0x2000 with 0xff and 4 gives "pica_gl_fill 1000 2000 ff 4".
void pica_gl_fill(uint32_t start, uint32_t end, uint32_t value, int bytes) {
  record("pica_gl_fill %x %x %x %d", start, end, value, bytes);
}
void pica_gl_before_fill(uint32_t start, uint32_t end) {
  record("pica_gl_before_fill %x %x", start, end);
}
void pica_gl_forget_range(uint32_t start, uint32_t end) {
  record("pica_gl_forget_range %x %x", start, end);
}
void pica_gl_write_back_range(uint32_t start, uint32_t end) {
  record("pica_gl_write_back_range %x %x", start, end);
}
void pica_gl_write_back_all() { record("pica_gl_write_back_all"); }
void pica_gl_retire_write_backs() { record("pica_gl_retire_write_backs"); }
void pica_gl_mark_depth_read(uint32_t start, uint32_t end) {
  record("pica_gl_mark_depth_read %x %x", start, end);
}
void pica_gl_invalidate_captures(uint32_t start, uint32_t end) {
  record("pica_gl_invalidate_captures %x %x", start, end);
}
// Returns 0 after recording and copies nothing; the display and screen transfers below answer the
// same way.
int pica_gl_texture_copy(uint32_t source, uint32_t destination, uint32_t size, uint32_t in_line,
                         uint32_t out_line) {
  record("pica_gl_texture_copy %x %x %x %x %x", source, destination, size, in_line, out_line);
  return 0;
}
int pica_gl_display_transfer(uint32_t input, uint32_t output, uint32_t in_size, uint32_t out_size,
                             uint32_t flags) {
  record("pica_gl_display_transfer %x %x %x %x %x", input, output, in_size, out_size, flags);
  return 0;
}
int pica_gl_screen_transfer(uint32_t input, uint32_t output, uint32_t in_size, uint32_t out_size,
                            uint32_t flags) {
  record("pica_gl_screen_transfer %x %x %x %x %x", input, output, in_size, out_size, flags);
  return 0;
}
void pica_gl_reset_after_load() { record("pica_gl_reset_after_load"); }

// A reset's reach into the texture cache, the screen captures and the draw,
// none of which exists yet.
void pica_gl_reset_textures() {}
// Leaves no line in the call log, unlike pica_gl_reset_after_load.
void pica_gl_reset_captures() {}
void pica_gl_reset_draw() {}
