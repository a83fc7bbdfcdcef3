// Everything a draw reads on the GPU, put into the one draw-data buffer: the
// Draw and VsDraw blocks, the vertices or attributes, and the indices. The
// buffer is either mapped for good (four parts, each reused only after its
// fence) or a stream buffer orphaned when full (each draw assembled in a
// staging buffer and copied in). The lookup tables and the program memory
// have buffers of their own, uploaded when the front end changed them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "render/pica_draw_common.h"
#include "render/pica_gl_draw.h"
#include "runtime/runtime.h"
#include "video/video_gl.h"

PicaGlDrawRing pica_gl_ring;

namespace {

constexpr uint64_t kLutBytes = 0x6200, kProgramBytes = 0x4200;
constexpr uint64_t kVertexBytes = sizeof(PicaVertexOut);
constexpr uint64_t kFenceWaitNs = 5000000000ull;
// Draw, VsDraw, the alignment of the vertices and of the attributes, and
// the attribute bytes reserved for a draw that has none.
constexpr uint64_t kFixedNeed = PICA_GL_DRAW_BYTES + PICA_GL_VS_DRAW_BYTES + 88 + 256 + 16;
static_assert(kFixedNeed == 4440);

uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

void say_dropped() { fprintf(stderr, "pica_gl: a draw's data does not fit, dropped\n"); }

// Buffer textures hold on to the storage they were given; an orphaned
// buffer is attached to them again.
void attach_buffer_textures() {
  const VideoGlApi& gl = video_gl;
  PicaGlDrawRing& r = pica_gl_ring;
  gl.ActiveTexture(GL_TEXTURE5);
  gl.BindTexture(GL_TEXTURE_BUFFER, r.attr_texture);
  gl.TexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, r.buffer);
  gl.ActiveTexture(GL_TEXTURE6);
  gl.BindTexture(GL_TEXTURE_BUFFER, r.raw_texture);
  gl.TexBuffer(GL_TEXTURE_BUFFER, GL_R32UI, r.buffer);
  pica_gl_active_unit = GL_TEXTURE6;
}

// Room for need bytes at the write position; false drops the draw.
bool make_room(uint64_t need) {
  const VideoGlApi& gl = video_gl;
  PicaGlDrawRing& r = pica_gl_ring;
  if (r.map) {
    const uint64_t part = r.size / 4;
    if (need > part) return say_dropped(), false;
    if (r.write + need > uint64_t(r.part + 1) * part) {
      if (r.fences[r.part]) gl.DeleteSync(r.fences[r.part]);
      r.fences[r.part] = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
      r.generation++;
      r.part = (r.part + 1) % 4;
      r.write = uint64_t(r.part) * part;
      if (GLsync f = r.fences[r.part]) {
        // Past the wait the part is written all the same: a stuck driver
        // must not stop the game.
        gl.ClientWaitSync(f, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNs);
        gl.DeleteSync(f);
        r.fences[r.part] = nullptr;
      }
    }
    return true;
  }
  if (need > r.size) return say_dropped(), false;
  if (r.write + need > r.size) {
    gl.BufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(r.size), nullptr, GL_STREAM_DRAW);
    r.generation++;
    r.write = 0;
    attach_buffer_textures();
  }
  return true;
}

void upload_tables(bool gpu_shaded) {
  const VideoGlApi& gl = video_gl;
  PicaGlDrawRing& r = pica_gl_ring;
  if (gpu_shaded) {
    const uint32_t g = PicaShaderMemory.generation.load(std::memory_order_relaxed);
    if (r.program_generation != int64_t(g)) {
      gl.BindBuffer(GL_TEXTURE_BUFFER, pica_gl_objects.program_buffer);
      gl.BufferSubData(GL_TEXTURE_BUFFER, 0, GLsizeiptr(kProgramBytes), &PicaShaderMemory);
      r.program_generation = g;
    }
  }
  const uint32_t g = PicaLookupTables.generation.load(std::memory_order_relaxed);
  if (r.lut_generation != int64_t(g)) {
    gl.BindBuffer(GL_TEXTURE_BUFFER, pica_gl_objects.lut_buffer);
    gl.BufferSubData(GL_TEXTURE_BUFFER, 0, GLsizeiptr(kLutBytes), &PicaLookupTables);
    r.lut_generation = g;
  }
}

// The copied vertices with the layout's adjustments and the view transform.
void write_vertices(uint8_t* out, const PicaGlDrawInput& in) {
  PicaVertexOut* v = reinterpret_cast<PicaVertexOut*>(out);
  for (int i = 0; i < in.unique; ++i) v[i] = in.vertices[in.slots[i]];
  pica_widescreen_adjust_vertices(v, in.unique, &in.view->note);
  if (in.view->identity() || in.unique == 0) return;
  const float* xf = in.view->xf;
  for (int i = 0; i < in.unique; ++i) {
    v[i].pos[0] = v[i].pos[0] * xf[0] + v[i].pos[3] * xf[2];
    v[i].pos[1] = v[i].pos[1] * xf[1] + v[i].pos[3] * xf[3];
  }
}

void write_attributes(uint8_t* out, const PicaGlDrawInput& in) {
  const PicaGlFetch& f = *in.fetch;
  if (!f.gpu) {
    if (in.unique > 0)
      pica_load_vertices(in.input_indices, in.unique, reinterpret_cast<float(*)[4]>(out));
    return;
  }
  for (int b = 0; b < 12; ++b) {
    if (!(f.used >> b & 1)) continue;
    // Never past the end of the guest space, whatever the plan says.
    uint64_t length = f.buffer_length[b];
    const uint64_t room = (1ull << 32) - f.buffer_start[b];
    if (length > room) length = room;
    memcpy(out + f.buffer_packed[b], guest_ptr(f.buffer_start[b]), length);
  }
}

void copy_in(const uint8_t* bytes, uint64_t start, uint64_t size) {
  const VideoGlApi& gl = video_gl;
  void* p = gl.MapBufferRange(
      GL_COPY_WRITE_BUFFER, GLintptr(start), GLsizeiptr(size),
      GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT | GL_MAP_UNSYNCHRONIZED_BIT);
  if (p) {
    memcpy(p, bytes, size);
    gl.UnmapBuffer(GL_COPY_WRITE_BUFFER);
  } else {
    gl.BufferSubData(GL_COPY_WRITE_BUFFER, GLintptr(start), GLsizeiptr(size), bytes);
  }
}

void bind_range(GLuint point, int64_t* bound, uint64_t offset, uint64_t size) {
  if (*bound == int64_t(offset)) return;
  video_gl.BindBufferRange(GL_UNIFORM_BUFFER, point, pica_gl_ring.buffer, GLintptr(offset),
                           GLsizeiptr(size));
  *bound = int64_t(offset);
}

}  // namespace

PicaGlDrawLayout pica_gl_draw_layout(uint64_t write, uint64_t align, bool reuse_draw,
                                     bool cpu_shaded, uint64_t unique, uint64_t attribute_bytes,
                                     uint64_t index_count) {
  PicaGlDrawLayout l{};
  l.draw = round_up(write, align);
  const uint64_t after_draw = reuse_draw ? write : l.draw + PICA_GL_DRAW_BYTES;
  uint64_t data_end;
  if (cpu_shaded) {
    l.vertices = round_up(after_draw, kVertexBytes);
    data_end = l.vertices + kVertexBytes * unique;
    l.start = reuse_draw ? l.vertices : l.draw;
  } else {
    l.vs_draw = round_up(after_draw, align);
    l.attributes = round_up(l.vs_draw + PICA_GL_VS_DRAW_BYTES, 256);
    data_end = l.attributes + (attribute_bytes ? attribute_bytes : 16);
    l.start = reuse_draw ? l.vs_draw : l.draw;
  }
  l.indices = round_up(data_end, 4);
  l.end = l.indices + 4 * index_count;
  return l;
}

uint64_t pica_gl_draw_need(uint64_t align, bool cpu_shaded, uint64_t unique,
                           uint64_t attribute_bytes, uint64_t index_count) {
  return 4 * index_count + 3 * align + kFixedNeed + (cpu_shaded ? 0 : attribute_bytes) +
         (cpu_shaded ? kVertexBytes * unique : 0);
}

void pica_gl_ring_use(uint32_t buffer, uint64_t size, void* map, uint32_t attr_texture,
                      uint32_t raw_texture) {
  PicaGlDrawRing& r = pica_gl_ring;
  for (GLsync& f : r.fences) {
    if (f) video_gl.DeleteSync(f);
    f = nullptr;
  }
  r.buffer = buffer;
  r.size = size;
  r.map = static_cast<uint8_t*>(map);
  r.attr_texture = attr_texture;
  r.raw_texture = raw_texture;
  r.write = 0;
  r.part = 0;
  r.generation++;
  r.last_draw_at = -1;
  r.bound_draw = r.bound_vs = -1;
  video_gl.BindBuffer(GL_COPY_WRITE_BUFFER, buffer);
}

void pica_gl_forget_program_upload() { pica_gl_ring.program_generation = -1; }

int pica_gl_put_draw_data(const PicaGlDrawInput& in, PicaGlDrawPlace* out) {
  PicaGlDrawRing& r = pica_gl_ring;
  if (!r.buffer) {
    const PicaGlObjects& o = pica_gl_objects;
    pica_gl_ring_use(o.draw_buffer, o.draw_buffer_size, o.draw_map, o.attr_texture,
                     o.raw_texture);
  }
  const bool cpu_shaded = in.vertices != nullptr;
  alignas(16) PicaVsDrawBlock vs;
  if (!cpu_shaded) pica_fill_vs_draw_block(&vs, in.view->xf);
  upload_tables(!cpu_shaded);

  alignas(16) PicaDrawBlock draw;
  pica_fill_draw_block(&draw, in.listed, in.listed_count, nullptr);

  const uint64_t align = uint64_t(pica_gl_ubo_align);
  const uint64_t attribute_bytes = cpu_shaded ? 0 : in.fetch->data_size;
  const uint64_t unique = uint64_t(in.unique), indices = uint64_t(in.index_count);
  if (!make_room(pica_gl_draw_need(align, cpu_shaded, unique, attribute_bytes, indices)))
    return -1;
  const bool reuse = r.last_draw_at >= 0 && r.last_draw_generation == r.generation &&
                     memcmp(r.last_draw, &draw, PICA_GL_DRAW_BYTES) == 0;
  const PicaGlDrawLayout l =
      pica_gl_draw_layout(r.write, align, reuse, cpu_shaded, unique, attribute_bytes, indices);

  // Straight into the mapping, or into staging at (offset - start).
  uint8_t* staging = nullptr;
  if (!r.map && !(staging = pica_gl_staging(l.end - l.start))) return -1;
  auto at = [&](uint64_t offset) { return r.map ? r.map + offset : staging + (offset - l.start); };
  if (!reuse) {
    memcpy(at(l.draw), &draw, PICA_GL_DRAW_BYTES);
    memcpy(r.last_draw, &draw, PICA_GL_DRAW_BYTES);
    r.last_draw_at = int64_t(l.draw);
    r.last_draw_generation = r.generation;
  }
  if (cpu_shaded) {
    write_vertices(at(l.vertices), in);
  } else {
    write_attributes(at(l.attributes), in);
    memcpy(vs.fa, in.fetch->fa, sizeof vs.fa);
    memcpy(vs.fdef, in.fetch->fdef, sizeof vs.fdef);
    vs.perm[2] = uint32_t(pica_attribute_count());
    // The base in the units of the buffer texture the shader reads.
    vs.perm[3] = uint32_t(in.kind == 1 ? l.attributes / 16 : l.attributes / 4);
    memcpy(at(l.vs_draw), &vs, PICA_GL_VS_DRAW_BYTES);
  }
  uint32_t* idx = reinterpret_cast<uint32_t*>(at(l.indices));
  if (!cpu_shaded && in.fetch->gpu) {
    const uint32_t min = in.fetch->min;
    for (int k = 0; k < in.index_count; ++k) idx[k] = in.input_indices[in.corners[k]] - min;
  } else {
    memcpy(idx, in.corners, 4 * indices);
  }
  if (!r.map) {
    const double start = pica_gl_prof ? pica_gl_now_ms() : 0;
    copy_in(staging, l.start, l.end - l.start);
    if (pica_gl_prof) pica_gl_profile_add(PICA_GL_PROF_UPLOADS, start);
  }

  r.write = l.end;
  bind_range(0, &r.bound_draw, uint64_t(r.last_draw_at), PICA_GL_DRAW_BYTES);
  if (!cpu_shaded) bind_range(1, &r.bound_vs, l.vs_draw, PICA_GL_VS_DRAW_BYTES);
  out->index_offset = l.indices;
  out->base_vertex = cpu_shaded ? int32_t(l.vertices / kVertexBytes) : 0;
  return 0;
}
