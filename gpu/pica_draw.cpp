// The draw entry: every PICA draw comes here. It works out the target, turns
// the draw's indices into its distinct vertices, and either hands the draw to
// the hardware renderer to shade on the GPU or shades the vertices here (on
// the worker pool when there are many) for the renderer or the software path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "gpu/gpu_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

PicaDrawSet g_pica_draw;
PicaSwTarget pica_sw_target;

namespace {

struct DrawSwitches {
  bool skip_texture;
  uint32_t skip_texture_address;
  long skip_first, skip_last;  // skip_first -1: no range
  unsigned long skip_dump;     // 0: the range is left out
  bool vk_trace;
};

DrawSwitches read_draw_switches() {
  DrawSwitches s{};
  const char* t = getenv("ZUM_SKIP_TEX");
  if (t && *t) {
    s.skip_texture = true;
    s.skip_texture_address = uint32_t(strtoul(t, nullptr, 16));
  }
  s.skip_first = -1;
  if (const char* k = getenv("ZUM_SKIP")) {
    char* end;
    long a = strtol(k, &end, 10);
    if (end != k && a >= 0) {
      s.skip_first = s.skip_last = a;
      if (*end == '-') s.skip_last = strtol(end + 1, nullptr, 10);
    }
  }
  if (const char* d = getenv("ZUM_SKIP_DUMP")) s.skip_dump = strtoul(d, nullptr, 10);
  s.vk_trace = getenv("ZUM_VK_TRACE") != nullptr;
  return s;
}

struct DrawState {
  DrawSwitches switches = read_draw_switches();
  uint32_t skip_frame = 0, skip_number = 0;  // draws numbered within each top-screen swap
  bool bad_target_noted = false, bad_index_noted = false, geometry_noted = false;
  // Cut draws are told at most once a second, with the count of those since.
  bool cut_told = false;
  double cut_told_at = 0;
  uint32_t cuts_untold = 0;
};
DrawState g_state;
double (*g_now)() = native_now_seconds;

const PicaDrawCalls kRealCalls = {
    pica_vk_enabled,        pica_vk_gpu_vertex_shaders,
    pica_vk_prepare_draw,   pica_vk_draw,
    pica_is_flat_top_draw,  qm_single_screen_active,
    pica_hud_box_count,     qm_world_map_shown,
    pica_projection_aspect, pica_hud_box_match,
    pica_draw_debug,        pica_sw_setup_triangle,
    pica_rasterize_job,
};
const PicaDrawCalls* g_calls = &kRealCalls;

// Draws numbered a to b within a swap are left out, or with ZUM_SKIP_DUMP
// drawn with the dump flag in that one swap. 1 when the draw is left out.
bool skipped(PicaDrawSet& d) {
  const DrawSwitches& sw = g_state.switches;
  const uint32_t* r = PicaRegisterFile;
  uint32_t number = 0;
  if (sw.skip_first >= 0) {
    uint32_t frame = gsp_top_frame_count.load(std::memory_order_relaxed);
    if (frame != g_state.skip_frame) {
      g_state.skip_frame = frame;
      g_state.skip_number = 0;
    }
    number = g_state.skip_number++;
  }
  if (sw.skip_texture && r[0x085] == sw.skip_texture_address) return true;
  if (sw.skip_first < 0 || long(number) < sw.skip_first || long(number) > sw.skip_last) {
    return false;
  }
  if (sw.skip_dump == 0) return true;
  if (g_state.skip_frame == sw.skip_dump) {
    fprintf(stderr, "skipdump: frame %u draw %d\n", g_state.skip_frame, int(number));
    d.dump = 1;
  }
  return false;
}

PicaSwTarget work_out_target() {
  const uint32_t* r = PicaRegisterFile;
  PicaSwTarget t;
  t.color = pica_guest_address((uint64_t(r[0x11D]) * 8) & 0x7FFFFFF8u);
  t.depth = pica_guest_address((uint64_t(r[0x11C]) * 8) & 0x7FFFFFF8u);
  t.depth_format = r[0x116] & 3;
  t.color_format = (r[0x117] >> 16) & 7;
  if (t.color_format > 4) t.color_format = 0;
  t.cull = r[0x040] & 3;
  t.width = r[0x11E] & 0x7FF;
  t.height = ((r[0x11E] >> 12) & 0x3FF) + 1;
  return t;
}

uint32_t next_stamp(PicaDrawSet& d) {
  if (++d.stamp == 0) {
    memset(d.stamps, 0, sizeof d.stamps);
    d.stamp = 1;
  }
  return d.stamp;
}

// The index list and the distinct vertices; false when the draw is dropped.
bool decode_indices(PicaDrawSet& d, int indexed, uint32_t count, uint32_t first) {
  const uint32_t* r = PicaRegisterFile;
  const uint32_t stamp = next_stamp(d);
  d.count = count;
  if (!indexed) {
    for (uint32_t i = 0; i < count; ++i) {
      d.indices[i] = i;
      d.numbers[i] = first + i;
      d.slots[i] = i;
    }
    d.distinct = count;
    return true;
  }
  const uint64_t physical = uint64_t(r[0x227] & 0x0FFFFFFF) + uint64_t(r[0x200]) * 8;
  const uint32_t address = pica_guest_address(physical);
  if (address == 0) {
    if (!g_state.bad_index_noted) {
      g_state.bad_index_noted = true;
      fprintf(stderr, "pica: draw dropped, index buffer at %08llx outside memory (0x227=%08x)\n",
              (unsigned long long)physical, r[0x227]);
    }
    return false;
  }
  // Both windows end far below the top of the guest space, so 128 KiB of
  // indices past their start stay inside it.
  const uint8_t* p = guest_ptr(address);
  const bool wide = r[0x227] >> 31;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index;
    if (wide) {
      uint16_t v;
      memcpy(&v, p + 2 * size_t(i), 2);
      index = v;
    } else {
      index = p[i];
    }
    d.indices[i] = index;
    if (d.stamps[index] != stamp) {
      d.stamps[index] = stamp;
      d.numbers[n] = index;
      d.slots[n++] = index;
    }
  }
  d.distinct = n;
  return true;
}

// In the one-screen layout a world-map draw whose first vertex lands in a HUD
// box must be shaded here, so that the renderer can move it with the box.
bool hud_box_draw(const PicaDrawCalls& c, const PicaDrawSet& d) {
  const uint32_t* r = PicaRegisterFile;
  if (!c.single_screen_active() || c.hud_box_count() <= 0) return false;
  if (!(r[0x107] & 1) || (r[0x100] & 3) == 3) return false;
  if (pica_float24_to_float(r[0x041]) != 120.0f || pica_float24_to_float(r[0x043]) != 200.0f) {
    return false;
  }
  if (pica_replay_active() || d.distinct == 0 || !c.world_map_shown()) return false;
  const float a = c.projection_aspect();
  float l;
  if (a > 1.7f && a < 8.0f) {
    l = 0.6f * a;
  } else if (a > 1.6f && a <= 1.7f) {
    l = 1.0f;
  } else {
    return false;
  }
  PicaVertexOut v;
  pica_shade_vertex(&v, d.numbers[0]);
  if (!(v.pos[3] > 1e-6f)) return false;
  const float x = l * v.pos[0] / v.pos[3], y = l * l * v.pos[1] / v.pos[3];
  const float box[4] = {x, x, y, y};
  float dx = 0, dy = 0;
  return c.hud_box_match(&dx, &dy, box) != 0;
}

// A draw cut after the distinct vertex at `last` keeps the vertices up to it
// and the indices before the first that needs a later one.
void cut_after(PicaDrawSet& d, uint32_t last) {
  if (last + 1 >= d.distinct) return;
  const uint32_t first_dropped = d.slots[last + 1];
  uint32_t kept = 0;
  while (kept < d.count && d.indices[kept] != first_dropped) ++kept;
  d.count = kept;
  d.distinct = last + 1;
}

// A stopped vertex program, or a draw cut by the total, is told at most once
// a second, so that a game that keeps cutting draws leaves a trace without
// flooding the log.
void tell_cut(const PicaDrawCut& cut, uint32_t count, uint32_t kept) {
  DrawState& g = g_state;
  const double now = g_now();
  if (g.cut_told && now - g.cut_told_at < 1.0) {
    ++g.cuts_untold;
    return;
  }
  char since[64] = "";
  if (g.cuts_untold > 0) {
    snprintf(since, sizeof since, "; %u more cut since the last line", g.cuts_untold);
  }
  const uint32_t entry = PicaRegisterFile[0x2BA] & 0xFFFF;
  const unsigned list = g_pica_run.lists.load(std::memory_order_relaxed);
  if (cut.at == PICA_CUT_BY_TOTAL) {
    fprintf(stderr,
            "pica: a draw's vertex shaders ran %llu words (entry %03x), past the %u a draw may "
            "run; the draw (list %u) keeps %u of its %u vertices%s\n",
            (unsigned long long)cut.words, entry, PICA_DRAW_SHADER_WORDS, list, kept, count, since);
  } else {
    fprintf(stderr,
            "pica: a vertex shader ran %u words for one vertex (entry %03x, at %03x) and was "
            "stopped; the draw (list %u) keeps %u of its %u vertices%s\n",
            PICA_SHADER_STEP_LIMIT, entry, cut.at, list, kept, count, since);
  }
  g.cut_told = true;
  g.cut_told_at = now;
  g.cuts_untold = 0;
}

// Triangles of the index list's positions, set up in primitive order.
void set_up_triangles(const PicaDrawCalls& c, const PicaDrawSet& d, int mode) {
  const uint32_t n = d.count;
  const PicaVertexOut* v = d.shaded;
  const uint32_t* i = d.indices;
  if (n < 3) return;
  switch (mode) {
    case 1:  // strip: every other triangle turned back to the strip's winding
      for (uint32_t k = 2; k < n; ++k) {
        if (k & 1) {
          c.setup_triangle(&v[i[k - 1]], &v[i[k - 2]], &v[i[k]]);
        } else {
          c.setup_triangle(&v[i[k - 2]], &v[i[k - 1]], &v[i[k]]);
        }
      }
      break;
    case 2:  // fan
      for (uint32_t k = 1; k + 1 < n; ++k) c.setup_triangle(&v[i[0]], &v[i[k]], &v[i[k + 1]]);
      break;
    default:
      for (uint32_t k = 0; k + 2 < n; k += 3)
        c.setup_triangle(&v[i[k]], &v[i[k + 1]], &v[i[k + 2]]);
      break;
  }
}

}  // namespace

void pica_draw(int indexed) {
  PicaDrawSet& d = g_pica_draw;
  const PicaDrawCalls& c = *g_calls;
  const uint32_t* r = PicaRegisterFile;
  d.dump = 0;
  if (skipped(d)) return;

  if (r[0x229] & 3) {
    pica_vk_stats.geometry_shader_draws.fetch_add(1, std::memory_order_relaxed);
    if (g_state.switches.vk_trace && !g_state.geometry_noted) {
      g_state.geometry_noted = true;
      fprintf(stderr, "sw: geometry-shader draw: 0x229=%08x topo=%u n=%u\n", r[0x229],
              (r[0x25E] >> 8) & 3, r[0x228]);
    }
  }

  const PicaSwTarget target = work_out_target();
  if (target.width == 0 || target.color == 0) {
    if (!g_state.bad_target_noted) {
      g_state.bad_target_noted = true;
      fprintf(stderr, "pica: draw dropped, bad target 0x11D=%08x 0x11E=%08x\n", r[0x11D], r[0x11E]);
    }
    return;
  }

  const bool immediate = g_pica_immediate.drawing != 0;
  const uint32_t count = immediate ? g_pica_immediate.count : r[0x228];
  if (count > PICA_DRAW_MAX) return;
  if (!decode_indices(d, indexed && !immediate, count, immediate ? 0 : r[0x22A])) return;

  const int topology = int((r[0x25E] >> 8) & 3);
  const int mode = topology == 3 ? 0 : topology;

  const int hardware = c.vk_enabled();
  if (hardware && c.vk_gpu_vertex_shaders() && c.vk_prepare_draw() && !c.is_flat_top_draw() &&
      (!pica_replay_active() || pica_replay_in_draw_pass()) && !hud_box_draw(c, d)) {
    c.draw_debug(int(count), topology, 0);
    c.vk_draw(nullptr, d.numbers, d.slots, int(d.distinct), d.indices, int(count), mode);
    return;
  }

  pica_shade_plan(&d.plan);
  d.stopped_at.store(UINT32_MAX, std::memory_order_relaxed);
  d.words.store(0, std::memory_order_relaxed);
  if (d.distinct > PICA_SHADE_ALONE_MAX && pica_pool_workers() > 1) {
    pica_pool_run(pica_shade_vertices_job);
  } else {
    pica_shade_vertices_job(0, 1);
  }
  PicaDrawCut cut;
  const bool cut_short = pica_shade_vertices_finish(&cut);
  g_pica_run.shader_words.fetch_add(d.words.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
  if (cut_short) {
    cut_after(d, cut.last);
    // A draw past the total that lost no vertex is not worth a line.
    if (d.count < count || cut.at != PICA_CUT_BY_TOTAL) tell_cut(cut, count, d.count);
  }

  c.draw_debug(int(d.count), topology, 1);
  if (hardware) {
    c.vk_draw(d.shaded, d.numbers, d.slots, int(d.distinct), d.indices, int(d.count), mode);
    return;
  }
  // The touch frame's replays measure and leave out draws here as the
  // hardware renderer's draw does.
  if (pica_replay_active() && pica_overlay_key_box(d.shaded, d.slots, int(d.distinct))) return;
  pica_sw_target = target;
  pica_sw_queue.count.store(0, std::memory_order_relaxed);
  set_up_triangles(c, d, mode);
  if (pica_sw_queue.count.load(std::memory_order_relaxed) > 0) pica_pool_run(c.rasterize_job);
}

void pica_set_draw_calls(const PicaDrawCalls* calls) { g_calls = calls ? calls : &kRealCalls; }
void pica_draw_set_clock_for_tests(double (*now)()) { g_now = now ? now : native_now_seconds; }
const PicaDrawCalls& pica_draw_calls() { return *g_calls; }

void pica_draw_reset_for_tests() {
  g_state = DrawState{};
  g_calls = &kRealCalls;
  g_now = native_now_seconds;
  PicaDrawSet& d = g_pica_draw;
  d.count = d.distinct = 0;
  d.stamp = 0;
  memset(d.stamps, 0, sizeof d.stamps);
  d.dump = 0;
  pica_bookkeeping_reset_for_tests();
}
