// One PICA draw on the OpenGL renderer, issued at once on the GX thread: the
// one-screen layout's transform, the touch frame's key box, the render
// targets (with the change of 3D resolution and depth windows), the texture
// units, the triangle list, the program and vertex path, the draw data, the
// fixed-function state and one indexed draw.
#include "render/pica_gl_draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "render/pica_draw_common.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "video/video_gl.h"

namespace {

// Kept from one draw to the next: the vectors so that their memory is reused, samplers and
// vertex_array as a record of what this code last bound. The record holds only while nothing else
// changes those bindings.
struct GlDrawState {
  std::vector<uint32_t> map = std::vector<uint32_t>(65536);
  std::vector<uint32_t> triangles, corners;
  PicaViewTransform view;
  float world_projection = 0;
  // Counts up with each target a draw takes, so the larger of two targets' use_order is the more
  // recent use. A draw's depth target gets the number after its colour target's.
  uint32_t use_order = 0;
  uint32_t samplers[3] = {};
  uint32_t vertex_array = 0;
} g;

// The registers hold addresses in units of 8 bytes: 0x03000000 becomes 0x18000000. The mask drops
// bit 31 of the product.
uint32_t guest_of(uint32_t reg) { return pica_vk_guest_address((reg * 8) & 0x7FFFFFF8u); }

// Every GPU copy of guest memory goes, as at a reset; read-backs still owed
// to the guest are settled first (landed, or held where the game wrote
// since), so no transfer result or screen picture is lost.
void change_resolution(int factor) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_RESOLUTION);
  if (pica_gl_context_current()) {
    for (PicaGlCopySlot& s : pica_gl_copy_slots) pica_gl_copy_slot_settle(&s);
    // The range test is an overlap, so this range takes in the captures at whatever address.
    pica_gl_finish_captures_in_range(0, 0xFFFFFFFFu);
    for (int i = 0; i < pica_gl_target_count; ++i) pica_gl_target_settle(&pica_gl_targets[i]);
  }
  pica_gl_reset_pending.store(1);
  pica_gl_process_reset();
  fprintf(stderr, "pica_gl: 3D resolution %dx\n", factor);
  // Changed only after the settling, which works on textures made at the old scale; depth_window's
  // copy relies on its source and window sharing one scale.
  pica_gl_scale = factor;
}

// The larger depth target that holds a window's bytes, or none.
PicaGlTarget* window_source(uint32_t address, uint32_t width, uint32_t height, uint32_t format) {
  // A tile is 8x8 pixels stored together, 64 * b bytes: 256 at 4 bytes a pixel.
  const uint64_t b = pica_gl_pixel_bytes(format, 1), tile = 64 * b;
  const uint64_t size = uint64_t(width) * height * b;
  PicaGlTarget* best = nullptr;
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    // Windows are themselves copies, so they never serve as a source for another one.
    if (!t.depth || t.window || !t.texture || t.format != format) continue;
    // Passed over only when it is no larger in either direction; one that is wider but shorter
    // goes on to the byte-range test.
    if (width >= t.width && height >= t.height) continue;
    // The source must start strictly before the window, and its rows must be whole tiles for the
    // tile arithmetic in depth_window to hold.
    if (t.address >= address || t.width % 8) continue;
    // Summed in 64 bits, so an end past the 32-bit range does not wrap round and fail or pass by
    // accident.
    if (uint64_t(t.address) + uint64_t(t.height) * t.width * b < uint64_t(address) + size) continue;
    // The copy moves whole tiles, so the window has to begin on a tile boundary of the source.
    if ((address - t.address) % tile) continue;
    if (!best || t.use_order > best->use_order) best = &t;
  }
  return best;
}

// A depth buffer inside a larger one already on the GPU, copied out of it
// tile row by tile row; none when no source holds it.
PicaGlTarget* depth_window(uint32_t address, uint32_t width, uint32_t height, uint32_t format) {
  PicaGlTarget* source = window_source(address, width, height, format);
  if (!source) return nullptr;
  PicaGlTarget* window = nullptr;
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    // The address is left out of the match: one window target serves each place of the same size
    // and format, and is refilled from the source on each call.
    if (t.window && t.depth && t.width == width && t.height == height && t.format == format) {
      window = &t;
      break;
    }
  }
  if (!window) {
    window = pica_gl_find_or_create_target(address, width, height, format, 1);
    if (!window) return nullptr;
    window->window = 1;
    // The new target may have taken the source's place in the table.
    source = window_source(address, width, height, format);
    // With the source gone there is nothing to copy; the caller falls back to an ordinary depth
    // target.
    if (!source) return nullptr;
  }
  window->address = address;
  // The window's contents come from the copy below and not from guest memory, and a clear left
  // over from its last use must not apply to them.
  window->in_sync = 1;
  window->deferred_clear = 0;
  window->sync_stamp = pica_gl_frame_stamp;
  pica_gl_sync_target(source);
  pica_gl_open_write_masks();

  const VideoGlApi& gl = video_gl;
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_objects.framebuffers[0]);
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                          source->texture, 0);
  // Only depth and stencil are attached. Some GL versions count a framebuffer as incomplete when
  // its read or draw buffer names an empty colour attachment, so both are set to none.
  gl.ReadBuffer(GL_NONE);
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, pica_gl_objects.framebuffers[1]);
  gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                          window->texture, 0);
  gl.DrawBuffer(GL_NONE);
  // The bindings were changed behind the tracked value, so it is reset to make the next user bind
  // its framebuffer again.
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;

  const int32_t s = pica_gl_scale;
  const uint32_t b = pica_gl_pixel_bytes(format, 1);
  // The window's first tile, counted in the source's tile order: 7168 bytes in at 4 bytes a pixel
  // is tile 28.
  const uint32_t t0 = (address - source->address) / (64 * b);
  const uint32_t ws = source->width / 8, wc = width / 8, rows = height / 8;
  for (uint32_t r = 0; r < rows; ++r) {
    // Guest memory starts with the top tile row while GL counts y from the bottom, so row 0 goes
    // to height - 8.
    const int32_t y0 = int32_t(height - 8 - 8 * r) * s, y1 = y0 + 8 * s;
    for (uint32_t c = 0; c < wc;) {
      const uint32_t t = t0 + r * wc + c, q = t / ws, m = t % ws;
      // A window row can cross the end of a source row, so it is copied in runs. With ws 32, wc 8
      // and t0 28, row 0 takes tiles 28-31 of source row 0, then tiles 0-3 of source row 1.
      const uint32_t run = std::min(wc - c, ws - m);
      const int32_t sy0 = int32_t(source->height - 8 * q - 8) * s;
      // Both rectangles have the same size, so nothing is resampled; GL accepts only GL_NEAREST
      // for depth and stencil.
      gl.BlitFramebuffer(int32_t(m * 8) * s, sy0, int32_t((m + run) * 8) * s, sy0 + 8 * s,
                         int32_t(c * 8) * s, y0, int32_t((c + run) * 8) * s, y1,
                         GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
      c += run;
    }
  }
  // Left attached, a deleted texture would live on in these framebuffers.
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
  gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
  return window;
}

bool same_targets(uint32_t colour, uint32_t width, uint32_t height, uint32_t format,
                  uint32_t depth, uint32_t depth_format) {
  const PicaGlTarget* c = pica_gl_current_colour;
  const PicaGlTarget* d = pica_gl_current_depth;
  if (!pica_gl_batch_has_draws || !c || c->address != colour || c->width != width ||
      c->height != height || c->format != format)
    return false;
  // Depth size needs no test: set_up_targets makes the depth target with the colour target's size,
  // which matched above. A zero address means no depth buffer and matches only when none is
  // current.
  return (!depth && !d) || (d && d->address == depth && d->format == depth_format);
}

// Step 3: the draw's colour and depth targets current and in sync; false
// leaves without drawing.
bool set_up_targets() {
  const uint32_t* r = PicaRegisterFile;
  // Height is stored less one: 0x13F0F0 gives width 240 and height 320.
  const uint32_t width = r[0x11E] & 0x7FF, height = ((r[0x11E] >> 12) & 0x3FF) + 1;
  const uint32_t colour_address = guest_of(r[0x11D]), depth_address = guest_of(r[0x11C]);
  uint32_t format = (r[0x117] >> 16) & 7;
  if (format > 4) format = 0;
  const uint32_t depth_format = r[0x116] & 3;
  if (width == 0 || colour_address == 0) return false;
  // Leaving here also keeps depth_window from copying the source again over depth the batch has
  // already drawn into the window.
  if (same_targets(colour_address, width, height, format, depth_address, depth_format))
    return true;

  // The first draw of a batch takes a new 3D resolution and times the batch.
  if (!pica_gl_batch_has_draws) {
    const int requested = pica_gl_scale_requested.load(std::memory_order_relaxed);
    if (requested != pica_gl_scale) change_resolution(requested);
    // The query ring keeps one entry unused, so that equal read and write positions mean empty.
    // When it is full the batch simply goes untimed.
    if (!pica_gl_query_open &&
        (pica_gl_query_write + 1) % PICA_GL_QUERIES != pica_gl_query_read) {
      video_gl.BeginQuery(GL_TIME_ELAPSED, pica_gl_objects.queries[pica_gl_query_write]);
      pica_gl_query_open = 1;
    }
  }
  pica_gl_batch_has_draws = 1;
  PicaGlTarget* colour =
      pica_gl_find_or_create_target(colour_address, width, height, format, 0);
  // A full table gives the depth buffer an older target's place: never the
  // colour target's, made or found a moment ago.
  pica_gl_current_colour = colour;
  pica_gl_current_depth = nullptr;
  PicaGlTarget* depth = nullptr;
  if (depth_address) {
    // Windows are copied by 8x8 tiles, so other sizes go straight to a target of their own.
    if (width % 8 == 0 && height % 8 == 0)
      depth = depth_window(depth_address, width, height, depth_format);
    if (!depth) depth = pica_gl_find_or_create_target(depth_address, width, height, depth_format, 1);
  }
  if (!colour || (depth_address && !depth)) {
    // Both are cleared so that same_targets cannot match a half-made pair at the next draw.
    pica_gl_current_colour = pica_gl_current_depth = nullptr;
    return false;
  }
  pica_gl_current_colour = colour;
  pica_gl_current_depth = depth;
  colour->use_stamp = pica_gl_batch_stamp;
  colour->use_order = ++g.use_order;
  if (depth) {
    depth->use_stamp = pica_gl_batch_stamp;
    depth->use_order = ++g.use_order;
  }
  pica_gl_sync_target(colour);
  if (depth) pica_gl_sync_target(depth);
  pica_vk_stats.passes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void bind_textures(const uint32_t textures[3]) {
  const VideoGlApi& gl = video_gl;
  for (int u = 0; u < 3; ++u) {
    if (pica_gl_unit_textures[u] != textures[u]) {
      if (pica_gl_active_unit != GL_TEXTURE0 + uint32_t(u)) {
        gl.ActiveTexture(GL_TEXTURE0 + uint32_t(u));
        pica_gl_active_unit = GL_TEXTURE0 + uint32_t(u);
      }
      gl.BindTexture(GL_TEXTURE_2D, textures[u]);
      pica_gl_unit_textures[u] = textures[u];
    }
    // Looked up even when the texture is unchanged, since the same texture may be sampled with
    // other settings. BindSampler takes the plain unit number and ignores the active unit.
    const uint32_t sampler = pica_gl_sampler_for_unit(u);
    if (g.samplers[u] != sampler) {
      gl.BindSampler(GLuint(u), sampler);
      g.samplers[u] = sampler;
    }
  }
}

void bind_vertex_array(uint32_t vertex_array) {
  // The record starts at 0, which is also GL's initial binding.
  if (g.vertex_array == vertex_array) return;
  video_gl.BindVertexArray(vertex_array);
  g.vertex_array = vertex_array;
}

}  // namespace

// Null vertices mean the GPU runs the vertex shader. Targets come before textures, because a
// texture lookup is checked against the current targets; the data is written before state and
// bindings, so a draw dropped on the way issues nothing.
void pica_gl_record_draw(const PicaVertexOut* vertices, const uint32_t* input_indices,
                         const uint32_t* slots, int unique, const uint32_t* elements, int count,
                         int mode) {
  if (!pica_gl_active()) return;
  if (!pica_gl_gx_entry()) return;
  const bool cpu_shaded = vertices != nullptr;
  if (!cpu_shaded && !pica_gl_gpu_vs_on) return;
  if (!pica_view_transform(&g.view, &g.world_projection, vertices, slots, unique, count, nullptr))
    return;
  // The touch frame's replays measure, group and leave out draws here, as in
  // the Vulkan draw.
  if (pica_overlay_key_box(vertices, slots, unique)) return;

  uint32_t textures[3];
  int copies = 0;  // units that chose a copy slot's image
  // Two tries, with attempt going 2 then 1. A conflict at 2 flushes and starts over, targets
  // included, since the flush ends the batch they were set up for; a conflict at 1 drops the draw.
  for (int attempt = 2;; --attempt) {
    if (!set_up_targets()) return;
    bool conflict = false;
    copies = 0;
    // Stops at the first conflict. The later entries of textures stay unset, but the loop then
    // either runs again or returns.
    for (int u = 0; u < 3 && !conflict; ++u) {
      textures[u] = pica_gl_objects.white_texture;
      // Bit u enables unit u: a value of 5 in the low bits turns on units 0 and 2, and unit 1
      // keeps the white texture.
      if (!(PicaRegisterFile[0x080] >> u & 1)) continue;
      const double start = pica_gl_prof ? pica_gl_now_ms() : 0;
      int hit = 0;
      textures[u] = pica_gl_texture_for_unit(u, &hit);
      if (pica_gl_prof) pica_gl_profile_add(PICA_GL_PROF_TEXTURES, start);
      conflict = hit != 0;
      copies += pica_gl_unit_chose_copy(u);
    }
    if (!conflict) break;
    if (attempt == 1) {
      fprintf(stderr, "pica_gl: a draw's texture overlaps its own target, dropped\n");
      return;
    }
    pica_gl_flush();
  }
  // Tested only here, so a draw too short for one triangle still makes its targets current.
  if (count < 3) return;

  const int index_count = pica_triangle_list(count, mode, &g.triangles);
  if (!pica_corner_vertices(g.triangles, elements, slots, unique, g.map.data(), &g.corners))
    return;

  const PicaGlDrawProgram program = pica_gl_choose_program(cpu_shaded);
  PicaGlFetch fetch;
  if (!cpu_shaded) pica_gl_plan_draw_fetch(&fetch, program.kind, input_indices, unique);

  PicaGlDrawInput in{};
  in.vertices = vertices;
  in.input_indices = input_indices;
  in.slots = slots;
  in.unique = unique;
  in.corners = g.corners.data();
  in.index_count = index_count;
  in.kind = program.kind;
  // fetch is filled in only for the GPU path, so the CPU path passes null instead of an unset
  // plan.
  in.fetch = cpu_shaded ? nullptr : &fetch;
  in.view = &g.view;
  in.listed = pica_gl_listed_textures.address;
  in.listed_count = pica_gl_listed_textures.count;
  PicaGlDrawPlace place;
  if (pica_gl_put_draw_data(in, &place) != 0) return;

  PicaGlTarget* colour = pica_gl_current_colour;
  PicaGlTarget* depth = pica_gl_current_depth;
  PicaGlState state;
  pica_gl_fixed_function_state(&state, colour, depth, program.program, pica_gl_scale,
                               g.view.hud_fit);

  const double start = pica_gl_prof ? pica_gl_now_ms() : 0;
  pica_gl_apply_state(state);
  bind_textures(textures);
  // With an index buffer bound, GL reads this pointer argument as a byte offset into it.
  const void* offset = reinterpret_cast<const void*>(uintptr_t(place.index_offset));
  if (cpu_shaded) {
    bind_vertex_array(pica_gl_objects.cpu_vao);
    // GL adds base_vertex to each index: with a base of 100, index 2 reads vertex 102.
    video_gl.DrawElementsBaseVertex(GL_TRIANGLES, index_count, GL_UNSIGNED_INT, offset,
                                    place.base_vertex);
  } else {
    bind_vertex_array(pica_gl_objects.gpu_vao);
    video_gl.DrawElements(GL_TRIANGLES, index_count, GL_UNSIGNED_INT, offset);
  }
  if (pica_gl_prof) pica_gl_profile_add(PICA_GL_PROF_STATE_DRAW, start);

  // use_stamp was set when the targets were chosen; drawn_stamp is set only now, so a draw dropped
  // in between leaves it alone.
  colour->drawn_stamp = pica_gl_batch_stamp;
  if (depth) depth->drawn_stamp = pica_gl_batch_stamp;
  PicaVkStats& st = pica_vk_stats;
  st.draws.fetch_add(1, std::memory_order_relaxed);
  st.vertices.fetch_add(uint64_t(unique), std::memory_order_relaxed);
  st.indices.fetch_add(uint64_t(index_count), std::memory_order_relaxed);
  // Counted after the draw is issued, once per unit, so retries and dropped draws add nothing.
  for (int i = 0; i < copies; ++i) pica_route_taken(PICA_ROUTE_COPY_SAMPLED);
}

void pica_gl_draw(const PicaVertexOut* vertices, const uint32_t* input_indices,
                  const uint32_t* slots, int unique, const uint32_t* elements, int count,
                  int mode) {
  if (!pica_gl_prof) {
    pica_gl_record_draw(vertices, input_indices, slots, unique, elements, count, mode);
    return;
  }
  const double start = pica_gl_now_ms();
  pica_gl_record_draw(vertices, input_indices, slots, unique, elements, count, mode);
  // This time includes what pica_gl_record_draw books under textures and state, so the three
  // figures overlap and must not be summed.
  pica_gl_profile_add(PICA_GL_PROF_DRAWS, start);
}

void pica_gl_reset_draw() {
  pica_gl_forget_program_upload();
}

int pica_gl_start() { return pica_gl_init(); }
