// One PICA draw on the Vulkan renderer: the game layer's wide-screen and
// one-screen adjustments, the triangle list, how vertices reach the GPU, the
// uniform blocks, textures, tables and program, the pipeline, and a
// DrawRecord appended to the open batch (its commands are recorded when the
// batch's draws are flushed).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "render/pica_draw_common.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"


namespace {

// These sizes serve as copy length, comparison length and descriptor range alike, so each block
// struct has to fit inside its size.
constexpr uint32_t VS_BYTES = 2048, FS_BYTES = 2304;
// Bytes copied from the start of PicaLookupTables and PicaShaderMemory; the same numbers are the
// ranges bound for the draw.
constexpr uint32_t LUT_BYTES = 0x6200, PROGRAM_BYTES = 0x4200;

using VsDrawBlock = PicaVsDrawBlock;
using DrawBlock = PicaDrawBlock;

struct Switches {
  int read = 0;
  int cpu_fetch = 0, sync_pipes = 0;
  // Draws between early submissions. Zero turns them off, and so does a ZUM_VK_KICK that does not
  // start with a number, since strtoul then gives 0.
  uint32_t kick = 200;
  int projlog_depth = -1, projlog_flat = -1;
} g_sw;

void read_draw_switches() {
  if (g_sw.read) return;
  g_sw.read = 1;
  g_sw.cpu_fetch = getenv("ZUM_VK_CPU_FETCH") ? 1 : 0;
  g_sw.sync_pipes = getenv("ZUM_VK_SYNC_PIPES") ? 1 : 0;
  if (const char* v = getenv("ZUM_VK_KICK")) g_sw.kick = uint32_t(strtoul(v, nullptr, 10));
}

// Scratch kept from draw to draw, so the vectors keep their capacity and a new uniform block can
// be compared with the one last uploaded.
struct DrawState {
  // One entry for each possible slot number, which is why pica_vk_record_draw turns away slots of
  // 65536 and above before using it.
  std::vector<uint32_t> map = std::vector<uint32_t>(65536);
  std::vector<uint32_t> triangles;
  std::vector<uint32_t> indices;  // vertex numbers of the triangles' corners
  std::vector<float> attributes;  // CPU-fetched, 4 floats per attribute
  PicaViewTransform view;
  float world_projection = 0;
  alignas(16) uint8_t vs[VS_BYTES] = {};
  alignas(16) uint8_t fs[FS_BYTES] = {};
  uint8_t last_vs[VS_BYTES] = {}, last_fs[FS_BYTES] = {};
  // Offsets in the uniform ring; -1 means that there is no upload to reuse.
  int64_t last_vs_at = -1, last_fs_at = -1;
  int64_t lut_at = 0, program_at = 0;  // this batch's uploads
  uint32_t blocks_serial = 0;
  int bloom_said = 0;
  VkPhysicalDeviceLimits limits{};
  int have_limits = 0;
} g;

// Diagnostic counts of the two projlog paths and the cull check.
struct ProjCounts {
  uint32_t none = 0, native = 0, widened = 0, lines = 0, since_summary = 0;
  uint64_t last_summary_ns = 0;
};
struct ProjLog {
  ProjCounts depth, flat;
  uint32_t last_transfers = 0;
  float last_p11 = 0, last_aspect = 0;
} g_proj;
struct CullCheck {
  uint32_t world = 0, beside = 0, partly = 0;
  uint64_t last_ns = 0;
} g_cull;

PicaVkWarning g_no_fit, g_ring;

// A negative cache means the environment has not been asked yet; afterwards the answer stays
// fixed.
bool env_on(int* cache, const char* name) {
  if (*cache < 0) *cache = getenv(name) ? 1 : 0;
  return *cache != 0;
}

float draw_f24(uint32_t v) { return pica_float24_to_float(v); }

// Shifting left by 22 puts bit 9 in the sign position, and the shift back spreads it: 0x1FF gives
// 511, 0x200 gives -512 and 0x3FF gives -1.
int32_t signed10(uint32_t v) { return int32_t(v << 22) >> 22; }

// Room in one of the open batch's rings; -1 when full.
int64_t ring_alloc(int ring, uint64_t align, uint64_t size) {
  HostRing& r = pica_vk_batch.ring[ring];
  // Rounds up to the alignment, which must be a power of two: a fill of 300 with alignment 256
  // gives 512. The fill moves only on success, so a refused request takes no room.
  uint64_t at = (r.fill + align - 1) & ~(align - 1);
  if (at + size > r.size) return -1;
  r.fill = at + size;
  return int64_t(at);
}

uint8_t* ring_ptr(int ring, int64_t at) { return pica_vk_batch.ring[ring].mapped + at; }

uint64_t draw_now_ns() { return pica_vk_now_ns(); }

// Prints and clears the counts once more than after_s seconds have gone by. The first call finds
// no earlier time, so it drops what was counted and only starts the clock.
void projlog_summary(ProjCounts& c, const char* what, double after_s) {
  uint64_t now = draw_now_ns();
  if (double(now - c.last_summary_ns) * 1e-9 <= after_s) return;
  if (c.last_summary_ns != 0)
    fprintf(stderr, "projlog: %s%u none, %u the 3DS's, %u widened\n", what, c.none, c.native,
            c.widened);
  c.none = c.native = c.widened = c.since_summary = 0;
  c.last_summary_ns = now;
}

// Sorts a draw by its aspect: 0 is no projection found, 5:3 (about 1.667) counts as native and
// 16:9 (about 1.778) as widened.
void projlog_count(ProjCounts& c, float aspect) {
  if (aspect == 0) {
    ++c.none;
  } else if (aspect > 1.7f) {
    ++c.widened;
  } else {
    ++c.native;
  }
}

void projlog_depth(float aspect) {
  ProjCounts& c = g_proj.depth;
  projlog_count(c, aspect);
  // At most two dumps between summaries and 40 until the state is reset; the summary clears
  // since_summary but not lines.
  if (aspect == 0 && c.since_summary++ < 2 && c.lines < 40) {
    ++c.lines;
    fprintf(stderr, "projlog: none, shader %x, c84-c91:", PicaRegisterFile[0x2BA] & 0xFFFF);
    for (int i = 84; i <= 91; ++i)
      fprintf(stderr, " (%g %g %g %g)", double(PicaFloatUniforms[i][0]),
              double(PicaFloatUniforms[i][1]), double(PicaFloatUniforms[i][2]),
              double(PicaFloatUniforms[i][3]));
    fputc('\n', stderr);
  }
  projlog_summary(c, "", 0.5);
  uint32_t transfers = pica_bottom_transfer_count.load(std::memory_order_relaxed);
  // The bottom-screen transfer count stands in for a frame number here: the search below runs at
  // most once per value, and not while a frame is being rerun.
  if (fi_rerun_active.load(std::memory_order_relaxed) || aspect <= 0 ||
      transfers == g_proj.last_transfers)
    return;
  g_proj.last_transfers = transfers;
  // Looks for a perspective matrix among four consecutive uniforms: -1 in z of the fourth row,
  // zero x and positive y in the first, negative x in the second. The last start, 92, reads up to
  // uniform 95.
  for (int r = 0; r <= 92; ++r) {
    const float(*c4)[4] = PicaFloatUniforms;
    if (c4[r + 3][2] != -1 || !(c4[r][1] > 0) || !(c4[r + 1][0] < 0) || c4[r][0] != 0) continue;
    float p11 = c4[r][1];
    // Prints only when the projection or aspect has changed. The angle is twice the arctangent of
    // 1/P11 in degrees, so a P11 of 1 reads as 90.
    if (std::fabs(p11 - g_proj.last_p11) > 1e-4f || std::fabs(aspect - g_proj.last_aspect) > 1e-4f) {
      fprintf(stderr, "projlog: frame %u P11 %.4f aspect %.4f (field of view %.2f)\n", transfers,
              double(p11), double(aspect), 57.29578 * 2 * std::atan(1.0 / double(p11)));
      g_proj.last_p11 = p11;
      g_proj.last_aspect = aspect;
    }
    break;
  }
}

// Classifies a draw by the span of y/w over its vertices: 1.2 to 1.5 lies wholly beside the view,
// 0.5 to 1.5 partly. The view runs from -1 to 1.
void cull_check(const PicaVertexOut* v, const uint32_t* slots, int distinct) {
  float lo = INFINITY, hi = -INFINITY;
  for (int i = 0; i < distinct; ++i) {
    const PicaVertexOut& p = v[slots[i]];
    // One vertex at or behind the eye leaves the whole draw uncounted, as its y/w would mean
    // nothing. The negated test also catches NaN.
    if (!(p.pos[3] > 1e-6f)) return;
    float y = p.pos[1] / p.pos[3];
    lo = std::fmin(lo, y);
    hi = std::fmax(hi, y);
  }
  ++g_cull.world;
  if (hi < -1 || lo > 1) {
    ++g_cull.beside;
  } else if (lo < -1 || hi > 1) {
    ++g_cull.partly;
  }
  uint64_t now = draw_now_ns();
  if (double(now - g_cull.last_ns) * 1e-9 > 2.0 && g_cull.world) {
    fprintf(stderr, "cullcheck: %u world draws, %u wholly beside the game's view, %u partly\n",
            g_cull.world, g_cull.beside, g_cull.partly);
    g_cull.world = g_cull.beside = g_cull.partly = 0;
    g_cull.last_ns = now;
  }
}

void projlog_depth_draw(const PicaVertexOut* v, const uint32_t* slots, int distinct, float A) {
  static int projlog_depth_on = -1;
  // Draws shaded on the GPU come without vertices, so there are no positions to check for them.
  if (v && getenv("ZUM_QM_CULLCHECK")) cull_check(v, slots, distinct);
  if (env_on(&projlog_depth_on, "ZUM_QM_PROJLOG")) projlog_depth(A);
}

void projlog_flat_draw(float A) {
  static int projlog_flat_on = -1;
  if (env_on(&projlog_flat_on, "ZUM_QM_PROJLOG")) {
    projlog_count(g_proj.flat, A);
    projlog_summary(g_proj.flat, "no depth: ", 1.0);
  }
}

// Step 1: the view transform of the one-screen layout; false drops the draw.
bool single_screen(const PicaVertexOut* v, const uint32_t* slots, int distinct, int count) {
  static const PicaViewDiagnostics diagnostics = {projlog_depth_draw, projlog_flat_draw};
  return pica_view_transform(&g.view, &g.world_projection, v, slots, distinct, count,
                             &diagnostics);
}

void build_fs_block() {
  const ListedTextures& listed = pica_vk_listed_textures;
  uint32_t address = 0;
  int stage = pica_fill_draw_block(reinterpret_cast<DrawBlock*>(g.fs), listed.address,
                                   listed.count, &address);
  if (stage >= 0 && !g.bloom_said) {
    g.bloom_said = 1;
    fprintf(stderr, "pica_vk: bloom at %d%% (glow pass: texture %08x, combiner stage %d)\n",
            int(std::floor(qm_listed_texture_alpha() * 100 + 0.5f)), address, stage);
  }
}

// The 16 fields of VsDraw other than the attribute records.
void build_vs_block() { pica_fill_vs_draw_block(reinterpret_cast<VsDrawBlock*>(g.vs), g.view.xf); }

// Step 18: the pipeline of the key, drawn around or compiled at once.
VkPipeline choose_pipeline(const PipelineKey& key, bool need_now) {
  // Tries in order the finished pipeline of the exact key, one compiled here when the draw cannot
  // wait, and the generic one. A null result makes the caller drop the draw.
  PipelineRecord* e = pica_vk_find_or_queue_pipeline(key, need_now ? 1 : 0, 0);
  // The acquire load comes before the read of the handle, so the handle is looked at only once the
  // state says it is finished.
  if (e && e->state.load(std::memory_order_acquire) == 1) return e->pipeline;
  if (e && need_now) {
    // An earlier draw may have compiled this key on the spot already. That handle is kept apart
    // from e->pipeline, which is read only in state 1, and serves until that state is reached.
    if (e->spot_pipeline) return e->spot_pipeline;
    double since;
    const char* before = native_set_activity(1, "compiling a pipeline it needs at once", &since);
    uint64_t start = draw_now_ns();
    VkPipeline p = pica_vk_create_pipeline(key);
    native_put_activity(1, before, since);
    e->spot_pipeline = p;
    pica_vk_note_spot_compile(double(draw_now_ns() - start) * 1e-6);
    if (getenv("ZUM_VK_PIPE_TRACE"))
      fprintf(stderr, "vk: pipeline compiled on the spot for target %08x\n",
              pica_vk_targets.colour ? pica_vk_targets.colour->address : 0);
    return p;
  }
  // With this constant at zero there is no generic variant to fall back on.
  if (key.spec[SC_ON] == 0) return VK_NULL_HANDLE;
  PipelineKey generic = key;
  // Clears bytes 20 to 171 of the key, so that keys differing only there share one generic
  // pipeline. The numbers depend on the layout of PipelineKey and must change with it.
  memset(reinterpret_cast<uint8_t*>(&generic) + 20, 0, 152);
  PipelineRecord* ge = pica_vk_find_or_queue_pipeline(generic, 0, 1);
  if (ge && ge->state.load(std::memory_order_acquire) == 1) return ge->pipeline;
  return VK_NULL_HANDLE;
}

// The viewport of the registers at the factor in use; false when it is not
// one Vulkan can take (zero, negative or non-finite sizes).
bool draw_viewport(const RenderTarget* colour, VkViewport* out) {
  (void)colour;
  const uint32_t* r = PicaRegisterFile;
  float s = float(pica_vk_scale);
  // The registers hold half the width and height: a half width of 200 at factor 2 gives a viewport
  // 800 wide.
  float hw = draw_f24(r[0x041]), hh = draw_f24(r[0x043]);
  float x = float(signed10(r[0x068] & 0x3FF)), y = float(signed10((r[0x068] >> 16) & 0x3FF));
  // Written as negated comparisons so that NaN is refused along with zero and negative sizes.
  if (!(hw > 0) || !(hh > 0) || !std::isfinite(hw) || !std::isfinite(hh)) return false;
  // The device limits are asked for once and kept until pica_vk_reset_draw_state.
  if (!g.have_limits) {
    VkPhysicalDeviceProperties p;
    pica_vk_fn.GetPhysicalDeviceProperties(pica_vk.physical, &p);
    g.limits = p.limits;
    g.have_limits = 1;
  }
  const VkPhysicalDeviceLimits& l = g.limits;
  *out = {x * s, y * s, std::fmin(2 * hw * s, float(l.maxViewportDimensions[0])),
          std::fmin(2 * hh * s, float(l.maxViewportDimensions[1])), 0.0f, 1.0f};
  // Inside the bounds range, which the corner and size must respect.
  float lo = l.viewportBoundsRange[0], hi = l.viewportBoundsRange[1];
  // The corner is raised to the lower bound, then pulled back until its far edge fits: with an
  // upper bound of 8191, a width of 800 and x at 8000, x becomes 7391.
  out->x = std::fmin(std::fmax(out->x, lo), hi - out->width);
  out->y = std::fmin(std::fmax(out->y, lo), hi - out->height);
  return true;
}

// Starts from the whole scaled target, narrows it to the registers' rectangle, then to the fitted
// HUD box. A rectangle that ends up inside out becomes an empty extent rather than a huge unsigned
// one.
VkRect2D draw_scissor(const RenderTarget* colour, const VkViewport& vp) {
  const uint32_t* r = PicaRegisterFile;
  int32_t s = pica_vk_scale;
  int32_t w = int32_t(colour->width), h = int32_t(colour->height);
  VkRect2D sc{{0, 0}, {uint32_t(w * s), uint32_t(h * s)}};
  if (r[0x065] & 3) {
    int32_t x0 = int32_t(r[0x066] & 0x3FF), y0 = int32_t((r[0x066] >> 16) & 0x3FF);
    int32_t x1 = int32_t(r[0x067] & 0x3FF), y1 = int32_t((r[0x067] >> 16) & 0x3FF);
    // The second corner is inclusive, so it is held to the last column, and 1 is added when the
    // size is formed: 40 to 279 at factor 2 gives offset 80 and width 480.
    if (x1 >= w) x1 = w - 1;
    if (y1 >= h) y1 = h - 1;
    sc.offset = {x0 * s, y0 * s};
    sc.extent = {x1 < x0 ? 0u : uint32_t((x1 - x0 + 1) * s), y1 < y0 ? 0u : uint32_t((y1 - y0 + 1) * s)};
  }
  if (g.view.hud_fit) {
    float fx = 1, fy = 1;
    qm_hud_fit_factors(&fx, &fy);
    if (fx < 1 || fy < 1) {
      float hw = draw_f24(r[0x041]), hh = draw_f24(r[0x043]);
      // Back to unscaled pixels, the unit of the half sizes read from the registers.
      float X = vp.x / float(s), Y = vp.y / float(s);
      // Shrinks the box about the viewport's centre: with X at 0, a half width of 200, fx of 0.75
      // and factor 1 it runs from 50 to 350. Floor and ceil round outwards, so partly covered edge
      // pixels stay in.
      int32_t left = int32_t(std::floor((X + (1 - fx) * hw) * float(s)));
      int32_t right = int32_t(std::ceil((X + (1 + fx) * hw) * float(s)));
      int32_t top = int32_t(std::floor((Y + (1 - fy) * hh) * float(s)));
      int32_t bottom = int32_t(std::ceil((Y + (1 + fy) * hh) * float(s)));
      // Intersects with the rectangle found so far. The zero matters because Vulkan does not
      // accept a negative scissor offset.
      left = std::max({left, sc.offset.x, 0});
      top = std::max({top, sc.offset.y, 0});
      right = std::min(right, sc.offset.x + int32_t(sc.extent.width));
      bottom = std::min(bottom, sc.offset.y + int32_t(sc.extent.height));
      sc.offset = {left, top};
      sc.extent = {right > left ? uint32_t(right - left) : 0u,
                   bottom > top ? uint32_t(bottom - top) : 0u};
    }
  }
  return sc;
}

// Carries out a kick that pica_vk_record_draw asked for earlier, at a point where the draws have
// to be flushed anyway.
void flush_and_maybe_kick() {
  PicaVkBatch& b = pica_vk_batch;
  pica_vk_flush_draws();
  if (b.kick_wanted && b.open && b.pair <= 30) pica_vk_kick_batch();
}

}  // namespace

void pica_vk_plan_fetch(const uint32_t* input_indices, int distinct, bool try_gpu,
                        PicaGlFetch* out) {
  PicaAttributeStream entries[48];
  float defaults[16][4];
  // The two arrays are filled only when try_gpu is set; otherwise the count of -1 tells the
  // planner that there is no layout.
  int count = try_gpu ? pica_attribute_layout(entries, defaults) : -1;
  pica_gl_plan_fetch(out, entries, count, defaults, pica_attribute_count(), input_indices, distinct,
                     try_gpu);
}

// Takes shaded vertices, or null for vertices when the GPU is to shade. Everything that can fail
// for want of room is reserved before anything is copied, so a draw that does not fit can start
// over on a fresh batch.
void pica_vk_record_draw(const PicaVertexOut* vertices, const uint32_t* input_indices,
                         const uint32_t* slots, int distinct, const uint32_t* elements, int count,
                         int mode) {
  read_draw_switches();
  PicaVkBatch& b = pica_vk_batch;
  PicaVkTargets& t = pica_vk_targets;
  if (!single_screen(vertices, slots, distinct, count)) return;
  if (pica_overlay_key_box(vertices, slots, distinct)) return;
  // Checked before the slots and the map are indexed; the map has 65536 entries.
  if (distinct < 0 || distinct > 65536) return;
  for (int i = 0; i < distinct; ++i)
    if (slots[i] >= 65536) return;  // beyond the map
  const bool cpu_shaded = vertices != nullptr;

  bool ended_under = false;
  // The first pass uses the open batch and the second a new one. Only a failed reservation reaches
  // the second pass; every other way out returns.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // If the batch already ended during the first pass, ending again would submit the new one
      // with nothing gained.
      if (!ended_under) pica_vk_end_batch_timed();
      // The remembered offsets point into the ended batch's ring, so both blocks must be uploaded
      // again.
      g.last_vs_at = g.last_fs_at = -1;
    }
    if (pica_vk_setup_targets() != 0) return;
    // Read after the targets are set up, so that the comparison below notices only a batch change
    // that happens later in this pass.
    const uint32_t serial = b.serial;
    if (count < 3) return;
    int tri = pica_triangle_list(count, mode, &g.triangles);
    if (tri == 0) return;
    // Every element must name one of this draw's vertices.
    if (!pica_corner_vertices(g.triangles, elements, slots, distinct, g.map.data(), &g.indices))
      return;

    // Step 7: the vertex path.
    int n = pica_attribute_count();
    VkShaderModule module = pica_vk.module[PICA_VK_MODULE_PASSTHROUGH];
    int gpu_shaded = 0;
    PicaGlFetch plan{};
    PipelineKey key;
    if (!cpu_shaded) {
      gpu_shaded = 1;
      // The shader lookup may include a translation; only calls longer than half a millisecond are
      // noted as slow.
      uint64_t start = draw_now_ns();
      VkShaderModule translated = vsgen_module_for_draw(pica_vk.device);
      double ms = double(draw_now_ns() - start) * 1e-6;
      if (ms > 0.5) {
        b.slow.vertex_shaders++;
        b.slow.vertex_shader_ms += ms;
      }
      // The interpreter is the default for GPU shading. The translated shader replaces it only
      // when its pipeline is ready or waiting for it was asked for, so a new shader does not hold
      // the draw up.
      module = pica_vk.module[PICA_VK_MODULE_INTERPRETER];
      if (translated) {
        pica_vk_build_pipeline_key(&key, translated, 1);
        if (g_sw.sync_pipes || pica_vk_pipeline_ready(key)) module = translated;
      }
      // Fetching on the GPU is tried only with the translated module; the interpreter is given
      // attributes already loaded by the CPU.
      pica_vk_plan_fetch(input_indices, distinct, translated && module == translated && !g_sw.cpu_fetch,
                         &plan);
    }

    // Steps 8-9: the uniform blocks.
    uint32_t attr_bytes = 0;
    if (gpu_shaded) {
      build_vs_block();
      VsDrawBlock* vb = reinterpret_cast<VsDrawBlock*>(g.vs);
      // The fetch plan goes in after the general fill and before the comparison below, so a
      // changed plan alone is enough to cause a new upload.
      memcpy(vb->fa, plan.fa, sizeof vb->fa);
      memcpy(vb->fdef, plan.fdef, sizeof vb->fdef);
      attr_bytes = plan.data_size;
      vb->perm[2] = uint32_t(n);
      vb->perm[3] = 0;
    }
    build_fs_block();

    // Step 10: reuse of identical blocks within the batch.
    bool same_batch = b.open && g.blocks_serial == b.serial;
    // A block is written again when its bytes differ from the last upload or the batch serial has
    // moved on since a draw last got this far.
    bool upload_vs = gpu_shaded && !(same_batch && g.last_vs_at >= 0 &&
                                     memcmp(g.vs, g.last_vs, VS_BYTES) == 0);
    bool upload_fs = !(same_batch && g.last_fs_at >= 0 && memcmp(g.fs, g.last_fs, FS_BYTES) == 0);

    // Step 11: ring space.
    bool retry = false;
    // The block offsets begin as the previous ones, so a skipped upload binds the earlier copy.
    int64_t attr_at = -1, vs_at = g.last_vs_at, vert_at = -1, index_at, fs_at = g.last_fs_at;
    if (gpu_shaded) {
      // At least 16 bytes are taken even without attributes, because a descriptor range may not be
      // empty; the record below uses the same minimum.
      attr_at = ring_alloc(PICA_VK_RING_STORAGE2, 256, attr_bytes ? attr_bytes : 16);
      if (upload_vs) vs_at = ring_alloc(PICA_VK_RING_UNIFORM, 256, VS_BYTES);
      retry |= attr_at < 0 || vs_at < 0;
    } else {
      vert_at = ring_alloc(PICA_VK_RING_VERTEX, 16, uint64_t(sizeof(PicaVertexOut)) * distinct);
      retry |= vert_at < 0;
    }
    index_at = ring_alloc(PICA_VK_RING_INDEX, 4, 4 * uint64_t(tri));
    if (upload_fs) fs_at = ring_alloc(PICA_VK_RING_UNIFORM, 256, FS_BYTES);
    retry |= index_at < 0 || fs_at < 0;

    // Step 12: textures.
    VkDescriptorImageInfo images[3];
    // Both are cleared before the units are resolved and read after it: the first leads to a
    // flush, the second is counted as routes taken.
    pica_vk_draw_samples_target = 0;
    pica_vk_draw_copies_chosen = 0;
    for (int u = 0; u < 3 && !retry; ++u) retry |= pica_vk_resolve_texture_unit(u, &images[u]) != 0;
    // An image handed over for destruction can end the batch (its list full
    // on the last pair): the targets and ring room taken so far belong to
    // that batch, so the draw starts again on the new one.
    if (b.serial != serial) {
      ended_under = true;
      retry = true;
    }

    // Step 13: tables, program, vertices and indices.
    if (!retry && int64_t(PicaLookupTables.generation.load()) != b.lut_generation) {
      // The tables are copied once per batch unless their generation changes; draws in between
      // bind the same offset.
      int64_t at = ring_alloc(PICA_VK_RING_STORAGE1, 256, LUT_BYTES);
      if (at < 0) {
        retry = true;
      } else {
        memcpy(ring_ptr(PICA_VK_RING_STORAGE1, at), &PicaLookupTables, LUT_BYTES);
        b.lut_generation = PicaLookupTables.generation.load();
        g.lut_at = at;
      }
    }
    if (!retry && gpu_shaded &&
        int64_t(PicaShaderMemory.generation.load()) != b.program_generation) {
      int64_t at = ring_alloc(PICA_VK_RING_STORAGE3, 256, PROGRAM_BYTES);
      if (at < 0) {
        retry = true;
      } else {
        // Only GPU-shaded draws bring the program up to date, so a batch may have none; the record
        // then binds offset 0.
        memcpy(ring_ptr(PICA_VK_RING_STORAGE3, at), &PicaShaderMemory, PROGRAM_BYTES);
        b.program_generation = PicaShaderMemory.generation.load();
        g.program_at = at;
      }
    }
    if (retry) {
      // No record has been appended yet, so starting over cannot leave the draw in twice.
      if (pass == 0) continue;
      pica_vk_warn(g_no_fit, "pica_vk: draw does not fit an empty batch, dropped\n");
      return;
    }
    if (cpu_shaded) {
      PicaVertexOut* out = reinterpret_cast<PicaVertexOut*>(ring_ptr(PICA_VK_RING_VERTEX, vert_at));
      // Gathers the scattered slots into a dense run, so that corner number i in the index list
      // finds vertex i.
      for (int i = 0; i < distinct; ++i) out[i] = vertices[slots[i]];
      pica_widescreen_adjust_vertices(out, distinct, &g.view.note);
      if (!g.view.identity() && distinct > 0) {
        for (int i = 0; i < distinct; ++i) {
          // The shift is multiplied by w so that it survives the perspective divide: x 1, w 2,
          // scale 0.5 and shift 0.25 give 1, which divides to 0.5, the same as 0.5 * 0.5 + 0.25.
          // GPU shading gets the same four numbers through its block.
          out[i].pos[0] = out[i].pos[0] * g.view.xf[0] + out[i].pos[3] * g.view.xf[2];
          out[i].pos[1] = out[i].pos[1] * g.view.xf[1] + out[i].pos[3] * g.view.xf[3];
        }
      }
    } else {
      uint8_t* attrs = ring_ptr(PICA_VK_RING_STORAGE2, attr_at);
      if (plan.gpu) {
        // Copies the raw guest bytes of each buffer in use to its packed place, leaving the
        // attribute decoding to the shader.
        for (int k = 0; k < 12; ++k)
          if (plan.used >> k & 1)
            memcpy(attrs + plan.buffer_packed[k], guest_ptr(plan.buffer_start[k]),
                   plan.buffer_length[k]);
      } else if (distinct > 0) {
        // Four floats per attribute per vertex: 100 vertices with 3 attributes make 1200 floats,
        // 4800 bytes. The plan's data_size may not be larger, as it is the length copied from
        // here.
        g.attributes.resize(size_t(distinct) * size_t(n) * 4);
        pica_load_vertices(input_indices, distinct,
                           reinterpret_cast<float(*)[4]>(g.attributes.data()));
        memcpy(attrs, g.attributes.data(), size_t(attr_bytes));
      }
      if (upload_vs) {
        memcpy(ring_ptr(PICA_VK_RING_UNIFORM, vs_at), g.vs, VS_BYTES);
        memcpy(g.last_vs, g.vs, VS_BYTES);
        g.last_vs_at = vs_at;
      }
    }
    uint32_t* idx = reinterpret_cast<uint32_t*>(ring_ptr(PICA_VK_RING_INDEX, index_at));
    // The plan is zeroed for CPU-shaded draws, so they take the dense numbering below.
    if (plan.gpu) {
      // The packed buffers begin at the lowest vertex used, so guest numbers are made relative to
      // it: vertex 500 with a minimum of 480 becomes 20.
      for (int k = 0; k < tri; ++k) idx[k] = input_indices[g.indices[size_t(k)]] - plan.min;
    } else {
      memcpy(idx, g.indices.data(), sizeof(uint32_t) * size_t(tri));
    }

    // Step 15.
    if (upload_fs) {
      memcpy(ring_ptr(PICA_VK_RING_UNIFORM, fs_at), g.fs, FS_BYTES);
      memcpy(g.last_fs, g.fs, FS_BYTES);
      g.last_fs_at = fs_at;
    }
    g.blocks_serial = b.serial;

    // Steps 16-18: the pipeline.
    pica_vk_build_pipeline_key(&key, module, gpu_shaded);
    RenderTarget* colour = t.colour;
    uint32_t frame = gsp_top_frame_count.load(std::memory_order_relaxed);
    // Counts consecutive frames in which the target is drawn, once per frame: frames 10, 11 and 12
    // give 3, and after a gap at 13, frame 14 starts again at 1.
    if (colour->run_frame == frame) {
    } else if (colour->run_frame + 1 == frame && colour->frame_run > 0) {
      ++colour->frame_run;
    } else {
      colour->frame_run = 1;
    }
    colour->run_frame = frame;
    // A target smaller than 320 by 240 pixels, in its first seven frames of a run, gets its
    // pipeline compiled at once instead of a generic one or a dropped draw.
    bool need_now = g_sw.sync_pipes || (colour->frame_run <= 7 && colour->width * colour->height < 76800);
    VkPipeline pipeline = choose_pipeline(key, need_now);
    if (!pipeline) return;

    // Steps 19-20: flushes.
    if (pica_vk_draw_samples_target) {
      pica_vk_draw_samples_target = 0;
      flush_and_maybe_kick();
    }
    RenderTarget* depth = t.depth;
    if (depth) {
      // One depth buffer used with two colour targets within a flush generation needs a flush
      // between them. The generation is read again afterwards, as the flush may have moved it on.
      if (depth->pass_generation == b.flush_generation && depth->paired_colour != colour)
        flush_and_maybe_kick();
      depth->pass_generation = b.flush_generation;
      depth->paired_colour = colour;
    }

    // Step 21: the record.
    VkViewport viewport;
    // Tested before the record is appended, so a refused viewport leaves no half-filled record in
    // the list.
    if (!draw_viewport(colour, &viewport)) return;
    DrawRecord* rec = pica_vk_append_draw();
    if (!rec) return;
    rec->colour = colour;
    rec->depth = depth;
    rec->pipeline = pipeline;
    rec->viewport = viewport;
    rec->scissor = draw_scissor(colour, viewport);
    uint32_t blend = PicaRegisterFile[0x103];
    // The lowest byte is the first constant; a byte of 0x80 becomes 128/255, about 0.502.
    for (int i = 0; i < 4; ++i) rec->blend_constants[i] = float((blend >> (8 * i)) & 0xFF) / 255.0f;
    DepthStencilState ds;
    pica_vk_depth_stencil_state(&ds);
    rec->cull_mode = ds.cull_mode;
    rec->depth_compare_op = ds.depth_compare_op;
    rec->depth_test = ds.depth_test;
    rec->depth_write = ds.depth_write;
    rec->gpu_shaded = uint8_t(gpu_shaded);
    rec->stencil_test = ds.stencil_test;
    rec->stencil_reference = ds.stencil_reference;
    rec->stencil_compare_mask = ds.stencil_compare_mask;
    rec->stencil_write_mask = ds.stencil_write_mask;
    rec->stencil_compare_op = ds.stencil_compare_op;
    rec->stencil_fail_op = ds.stencil_fail_op;
    rec->stencil_depth_fail_op = ds.stencil_depth_fail_op;
    rec->stencil_pass_op = ds.stencil_pass_op;
    HostRing* ring = b.ring;
    rec->buffers[0] = {ring[PICA_VK_RING_UNIFORM].buffer, VkDeviceSize(g.last_fs_at), FS_BYTES};
    rec->buffers[1] = {ring[PICA_VK_RING_STORAGE1].buffer, VkDeviceSize(g.lut_at), LUT_BYTES};
    rec->buffers[2] = {ring[PICA_VK_RING_UNIFORM].buffer,
                       VkDeviceSize(gpu_shaded ? g.last_vs_at : 0), VS_BYTES};
    rec->buffers[3] = {ring[PICA_VK_RING_STORAGE3].buffer,
                       VkDeviceSize(b.program_generation >= 0 ? g.program_at : 0), PROGRAM_BYTES};
    rec->buffers[4] = {ring[PICA_VK_RING_STORAGE2].buffer, VkDeviceSize(gpu_shaded ? attr_at : 0),
                       gpu_shaded && attr_bytes ? attr_bytes : 16};
    for (int u = 0; u < 3; ++u) rec->images[u] = images[u];
    rec->vertex_offset = cpu_shaded ? uint64_t(vert_at) : 0;
    rec->index_offset = uint64_t(index_at);
    rec->index_count = uint32_t(tri);
    colour->drawn_serial = b.serial;
    // A depth buffer the game reads is downloaded at the end of every batch
    // that draws it.
    if (depth) depth->drawn_serial = b.serial;
    PicaVkStats& st = pica_vk_stats;
    st.draws.fetch_add(1, std::memory_order_relaxed);
    st.indices.fetch_add(uint64_t(tri), std::memory_order_relaxed);
    st.vertices.fetch_add(uint64_t(distinct), std::memory_order_relaxed);
    for (int i = 0; i < pica_vk_draw_copies_chosen; ++i) pica_route_taken(PICA_ROUTE_COPY_SAMPLED);

    // Step 22: long batches go to the GPU early.
    uint32_t every = g_sw.kick;
    // With the default of 200, the 200th draw only asks for a kick, which waits for the next flush
    // made here; if none comes, the 800th draw kicks regardless. Past pair 30 neither happens.
    if (every != 0 && b.open && ++b.draws_since_kick >= every && b.pair <= 30) {
      if (b.draws_since_kick >= 4 * every) {
        pica_vk_kick_batch();
      } else {
        b.kick_wanted = 1;
      }
    }
    return;
  }
}

// Returns the module's state to its starting values, so the next draw reads the environment
// switches and device limits afresh.
void pica_vk_reset_draw_state() {
  g.last_vs_at = g.last_fs_at = -1;
  g.blocks_serial = 0;
  g.world_projection = 0;
  g.bloom_said = 0;
  g.have_limits = 0;
  g_sw = Switches{};
  g_proj = ProjLog{};
  g_cull = CullCheck{};
  g_no_fit.count.store(0);
  pica_vk_listed_textures = ListedTextures{};
}
