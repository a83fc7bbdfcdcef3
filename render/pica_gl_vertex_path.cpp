// How a GPU-shaded draw's vertices reach the vertex shader: the game's
// attribute bytes copied as they are (GPU fetch) when the layout and the index
// span allow it, else attributes converted to floats on the CPU (CPU fetch).
// Also the draw's no-depth-write flag and fragment key.
#include <cstring>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"

int pica_gl_no_depth_write() {
  const uint32_t* r = PicaRegisterFile;
  // Depth scale -1.0 (float24) and offset 0 with the w-buffer off: the
  // rasteriser's depth is the PICA's, and the fragment shader writes none.
  return (r[0x06D] & 1) && (r[0x04D] & 0xFFFFFF) == 0xBF0000 && (r[0x04E] & 0x7FFFFF) == 0;
}

uint64_t pica_gl_fragment_key(const uint32_t words[PICA_GL_WORDS], int no_depth_write) {
  uint64_t h = 0xcbf29ce484222325ull ^ uint64_t(no_depth_write ? 1 : 0);
  for (int i = 0; i < PICA_GL_WORDS; ++i) {
    h = (h ^ uint64_t(words[i])) * 0x100000001b3ull;
    h ^= h >> 31;
  }
  return h | (1ull << 63);
}

namespace {

void cpu_fetch(PicaGlFetch* out, int attributes, int unique) {
  out->gpu = 0;
  out->min = 0;
  out->used = 0;
  for (uint32_t i = 0; i < 12; ++i) {
    out->fa[i][0] = 16 * i;
    out->fa[i][1] = 16 * uint32_t(attributes);
    out->fa[i][2] = 0x143;
    out->fa[i][3] = 0;
  }
  memset(out->fdef, 0, sizeof out->fdef);
  out->data_size = 16 * uint32_t(attributes) * uint32_t(unique);
}

}  // namespace

void pica_gl_plan_fetch(PicaGlFetch* out, const PicaAttributeStream* entries, int entry_count,
                        const float defaults[][4], int attributes, const uint32_t* vertex_numbers,
                        int unique, bool try_gpu) {
  if (!try_gpu || entry_count < 0 || attributes > 12) return cpu_fetch(out, attributes, unique);
  uint32_t min = 0, max = 0;
  for (int k = 0; k < unique; ++k) {
    const uint32_t v = vertex_numbers[k];
    if (k == 0 || v < min) min = v;
    if (k == 0 || v > max) max = v;
  }
  // A sparse span would copy far more than the vertices drawn.
  if (unique > 0 && uint64_t(max) - min + 1 > 4 * uint64_t(unique) + 64)
    return cpu_fetch(out, attributes, unique);

  // Ranges in 64 bits: one that wraps or leaves the guest space is CPU fetch.
  uint64_t lo[12] = {}, hi[12] = {};
  uint16_t used = 0, seen = 0;
  for (int e = 0; e < entry_count; ++e) {
    const PicaAttributeStream& s = entries[e];
    const uint32_t size = s.type < 2 ? 1 : s.type == 2 ? 2 : 4;
    if (s.attribute >= 12 || s.loader >= 12 || (seen >> s.attribute & 1) || s.address % size ||
        s.stride % size)
      return cpu_fetch(out, attributes, unique);
    seen |= uint16_t(1u << s.attribute);
    const uint64_t a = uint64_t(s.address) + uint64_t(min) * s.stride;
    const uint64_t b = uint64_t(s.address) + uint64_t(max) * s.stride + uint64_t(size) * s.components;
    if (b > (1ull << 32)) return cpu_fetch(out, attributes, unique);
    if (!(used >> s.loader & 1)) {
      lo[s.loader] = a;
      hi[s.loader] = b;
    } else {
      if (a < lo[s.loader]) lo[s.loader] = a;
      if (b > hi[s.loader]) hi[s.loader] = b;
    }
    used |= uint16_t(1u << s.loader);
  }

  uint64_t packed = 0;
  for (int b = 0; b < 12; ++b) {
    if (!(used >> b & 1)) continue;
    const uint64_t start = lo[b] & ~uint64_t(3);
    const uint64_t length = (hi[b] + 3 - start) & ~uint64_t(3);
    out->buffer_start[b] = uint32_t(start);
    out->buffer_length[b] = uint32_t(length);
    out->buffer_packed[b] = uint32_t(packed);
    packed += length;
  }
  if (packed > 0xFFFFFFFFull) return cpu_fetch(out, attributes, unique);

  out->gpu = 1;
  out->min = min;
  out->used = used;
  out->data_size = uint32_t(packed);
  memset(out->fa, 0, sizeof out->fa);
  for (int e = 0; e < entry_count; ++e) {
    const PicaAttributeStream& s = entries[e];
    const uint32_t offset = min * s.stride + s.address + out->buffer_packed[s.loader] -
                            out->buffer_start[s.loader];
    out->fa[s.attribute][0] = offset;
    out->fa[s.attribute][1] = s.stride;
    out->fa[s.attribute][2] = 0x100u | (uint32_t(s.components) << 4) | s.type;
    out->fa[s.attribute][3] = 0;
  }
  for (int i = 0; i < 12; ++i) {
    if (i < attributes) {
      memcpy(out->fdef[i], defaults[i], sizeof out->fdef[i]);
    } else {
      out->fdef[i][0] = out->fdef[i][1] = out->fdef[i][2] = 0;
      out->fdef[i][3] = 1;
    }
  }
}
