// The OpenGL renderer's draw is not built yet: the renderer never starts, and
// the draw only records that the interface forwarded to it.
#include <cstdarg>
#include <cstdio>

#include "render/pica_gl_internal.h"
#include "stubs/recorder.h"

namespace {
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  stub_record(line);
}
}  // namespace

int pica_gl_start() {
  pica_gl_state.store(0);
  record("pica_gl_start");
  return -1;
}
void pica_gl_draw(const PicaVertexOut* vertices, const uint32_t*, const uint32_t*, int distinct,
                  const uint32_t*, int count, int mode) {
  record("pica_gl_draw %s %d %d %d", vertices ? "shaded" : "null", distinct, count, mode);
}
// A reset's reach into the draw, which does not exist yet.
void pica_gl_reset_draw() {}
