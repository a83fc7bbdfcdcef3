// The parts of a draw that both hardware renderers compute the same way.
#include "render/pica_draw_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/game.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace {

// The reach last worked out, for the program generation and entry point.
struct DrawCommon {
  // Needed as a separate flag because zero is a possible generation and entry point.
  bool reach_known = false;
  uint32_t reach_generation = 0, reach_entry = 0, reach = 0;
};
DrawCommon g_common;

// Bounds on the walk of pica_vs_program_reach; past them it gives 4096.
constexpr size_t kReachBlocks = 1024;
// Sixteen times the 4096 words of shader memory, since a word can be walked again in each block
// that covers it.
constexpr uint32_t kReachWords = 1u << 16;

float f24(uint32_t v) { return pica_float24_to_float(v); }

}  // namespace

// Starts from the identity, which stays in place on each path that returns true without writing
// xf. There are three ways to a transform: depth-tested draws outside mode 3, mode 3 draws that
// share the last world projection, and flat draws without depth. False tells the caller to drop
// the draw.
bool pica_view_transform(PicaViewTransform* out, float* world_projection, const PicaVertexOut* v,
                         const uint32_t* slots, int distinct, int count,
                         const PicaViewDiagnostics* diagnostics) {
  *out = PicaViewTransform{};
  float* xf = out->xf;
  if (!qm_single_screen_active()) return true;
  const uint32_t* r = PicaRegisterFile;
  // The height field holds the height less one, so 319 stands for 320.
  uint32_t width = r[0x11E] & 0x7FF, height = ((r[0x11E] >> 12) & 0x3FF) + 1;
  if (width == 240 && height == 320) {
    // The candidate flag is only a hint; qm_skip_draw_stub decides whether the draw is left out.
    int candidate = count == 6 && (r[0x080] & 1) && (r[0x082] & 0x07FF07FF) == 0x04000200 &&
                    (r[0x08E] & 0xF) == 7;
    if (qm_skip_draw_stub(candidate)) return false;
  } else {
    qm_draw_note_stub();
  }
  // Draws without exactly these two values keep the identity.
  if (f24(r[0x041]) != 120.0f || f24(r[0x043]) != 200.0f) return true;
  const float(*c)[4] = PicaFloatUniforms;
  // A fourth row of 0, 0, -1, 0 makes clip w equal to minus z, which marks a perspective
  // projection.
  bool perspective = c[3][0] == 0 && c[3][1] == 0 && c[3][2] == -1 && c[3][3] == 0;
  float P = -c[1][0];
  bool depth = r[0x107] & 1;
  uint32_t mode = r[0x100] & 3;
  if (mode != 3 && depth) {
    float sx, sy;
    qm_top_hud_scale(&sx, &sy);
    float A = pica_projection_aspect();
    float f0, f1, shift;
    pica_widescreen_scale(&f0, &f1, &shift, A);
    sx *= f0;
    sy *= f1;
    if (diagnostics && diagnostics->depth_draw) diagnostics->depth_draw(v, slots, distinct, A);
    float ox, oy;
    qm_map_zoom_offset(&ox, &oy);
    if (perspective) {
      // Only perspective draws get the world scale. Their P is remembered so that later mode 3
      // draws can be matched to it.
      float s = qm_world_view_scale(P);
      sx *= s;
      sy *= s;
      *world_projection = P;
    }
    // Takes the final scale, so it has to come after all the factors of sx and sy.
    pica_widescreen_adjust(&ox, &oy, shift, sx, sy);
    float dx, dy;
    // The draw's own offset goes on top of the adjusted one. Without vertices this step is
    // skipped.
    if (v && pica_hud_draw_bounds(v, slots, distinct, &dx, &dy, std::fmax(shift, 1.0f))) {
      ox += dx;
      oy += dy;
    }
    xf[0] = sx, xf[1] = sy, xf[2] = ox, xf[3] = oy;
    return true;
  }
  float R = *world_projection;
  // Matches P to the remembered world projection within 0.1 %: for R = 2 the difference must be
  // under 0.002. R > 0 also rules out the case where no world draw has been remembered.
  if (mode == 3 && depth && perspective && R > 0 && std::fabs(P - R) < 0.001f * R) {
    xf[0] = xf[1] = qm_world_view_scale(P);
    return true;
  }
  if (!depth && v && pica_is_flat_top_draw()) {
    float sx = 1, sy = 1, ox = 0, oy = 0;
    // The layout's answer picks the path: 3 drops the draw, 1 and 2 take the transform it filled
    // in, and 1 also marks hud_fit. Otherwise the general scaling below decides, and it overwrites
    // sx, sy, ox and oy before using them.
    int k = pica_ui_layout_debug(v, slots, distinct, &sx, &sy, &ox, &oy, &out->note);
    if (k == 3) return false;
    if (k == 1 || k == 2) {
      xf[0] = sx, xf[1] = sy, xf[2] = ox, xf[3] = oy;
      out->hud_fit = k == 1;
      return true;
    }
    float A = pica_projection_aspect();
    if (diagnostics && diagnostics->flat_draw) diagnostics->flat_draw(A);
    float f0, f1, shift;
    pica_widescreen_scale(&f0, &f1, &shift, A);
    if (f0 != 1 || f1 != 1) {
      qm_top_hud_scale(&sx, &sy);
      sx *= f0;
      sy *= f1;
      qm_map_zoom_offset(&ox, &oy);
      pica_widescreen_adjust(&ox, &oy, shift, sx, sy);
      xf[0] = sx, xf[1] = sy, xf[2] = ox, xf[3] = oy;
    } else if (A > 1.6f) {
      float a, b, cc, d;
      qm_top_hud_scale(&a, &b);
      qm_hud_scale(&cc, &d);
      // With no widescreen scale, a flat draw is changed only above an aspect of 1.6 and when the
      // top HUD scale exceeds the plain HUD scale by more than 0.1 %.
      if (a > 1.001f * cc) {
        qm_map_zoom_offset(&ox, &oy);
        xf[0] = a, xf[1] = b, xf[2] = ox, xf[3] = oy;
      }
    }
  }
  return true;
}

int pica_fill_draw_block(PicaDrawBlock* d, const uint32_t* listed, int listed_count,
                         uint32_t* faded_address) {
  // Register n lands at d->r[n - 0x040]; the fade further down relies on this offset.
  memcpy(d->r, &PicaRegisterFile[0x040], sizeof d->r);
  for (int i = 0; i < 8; ++i) {
    const uint32_t* l = &PicaRegisterFile[0x140 + 16 * i];
    d->lpos[i][0] = pica_float16_to_float(l[4] & 0xFFFF);
    d->lpos[i][1] = pica_float16_to_float(l[4] >> 16);
    d->lpos[i][2] = pica_float16_to_float(l[5] & 0xFFFF);
    d->lpos[i][3] = 0;
    // Sign-extends a 13-bit field by shifting it to the top of the word and back, then scales it
    // so that 0x7FF becomes 1.0 and 0x1FFF becomes -1/2047.
    auto s13 = [](uint32_t v) { return float(int32_t(v << 19) >> 19) / 2047.0f; };
    d->lspot[i][0] = s13(l[6] & 0x1FFF);
    d->lspot[i][1] = s13((l[6] >> 16) & 0x1FFF);
    d->lspot[i][2] = s13(l[7] & 0x1FFF);
    d->lspot[i][3] = 0;
    d->latt[i][0] = pica_float20_to_float(l[0xA]);
    d->latt[i][1] = pica_float20_to_float(l[0xB]);
    d->latt[i][2] = d->latt[i][3] = 0;
  }
  d->misc[0] = f24(PicaRegisterFile[0x04D]);
  d->misc[1] = f24(PicaRegisterFile[0x04E]);
  d->misc[2] = d->misc[3] = 0;

  // The bloom fade of glow passes that sample listed transfer copies.
  if (listed_count <= 0) return -1;
  float f = qm_listed_texture_alpha();
  // Written as a negation so that a NaN also counts as no fade.
  if (!(f < 0.999f)) return -1;
  static const uint16_t ADDRESS[3] = {0x085, 0x095, 0x09D};
  // Six entries for five candidate stages: each stage also looks at the one after it, so the last
  // entry is read only as a successor.
  static const uint16_t STAGE[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
  int first = -1;
  for (int u = 0; u < 3; ++u) {
    if (!(PicaRegisterFile[0x080] & (1u << u))) continue;
    // The address register counts units of 8 bytes: 0x100 means 0x800.
    uint32_t a = pica_vk_guest_address(PicaRegisterFile[ADDRESS[u]] * 8);
    bool is_listed = false;
    for (int i = 0; i < listed_count; ++i) is_listed |= listed[i] == a;
    if (!is_listed) continue;
    for (int s = 0; s < 5; ++s) {
      const uint32_t* st = &PicaRegisterFile[STAGE[s]];
      uint32_t src0 = st[0] & 0xF, src1 = (st[0] >> 4) & 0xF;
      uint32_t next = PicaRegisterFile[STAGE[s + 1] + 2] & 0xF;
      // A stage qualifies if it modulates this unit's texture with the constant, in either operand
      // order, and the next stage combines by mode 2, 8 or 9. One operand must be the constant, so
      // a stage matches at most one unit and is never faded twice.
      bool glow = (st[2] & 0xF) == 1 &&
                  ((src0 == 3u + u && src1 == 14) || (src1 == 3u + u && src0 == 14)) &&
                  (next == 2 || next == 8 || next == 9);
      if (!glow) continue;
      // The fade changes the copy in the block, not the register file, so it does not build up
      // from draw to draw.
      uint32_t& constant = d->r[STAGE[s] + 3 - 0x040];
      // Only the three low bytes fade; the top byte is kept. With f = 0.5, 200 becomes 100 and 255
      // rounds to 128.
      for (int byte = 0; byte < 3; ++byte) {
        uint32_t v = (constant >> (8 * byte)) & 0xFF;
        v = uint32_t(std::floor(float(v) * std::fmax(f, 0.0f) + 0.5f));
        constant = (constant & ~(0xFFu << (8 * byte))) | (v & 0xFF) << (8 * byte);
      }
      // All matching stages are faded but only the first is reported. Units are the outer loop, so
      // a stage of unit 0 is reported ahead of an earlier stage of unit 1.
      if (first < 0) {
        first = s;
        if (faded_address) *faded_address = a;
      }
    }
  }
  return first;
}

uint32_t pica_vs_program_reach(uint32_t entry) {
  if (entry >= 4096) return 0;
  const uint32_t* program = PicaShaderMemory.program;
  // Each block (the whole program, or the body of a CALL, IF or LOOP) is
  // walked once, as [start, final): reaching or jumping to final or past it
  // ends the block, and the word after it is the caller's to walk.
  std::vector<uint32_t> blocks = {entry << 13 | 4096};
  bool tangled = false;
  // Queues a block unless it is empty or already known. Dropping duplicates is what ends recursive
  // calls and nested loops. Start and end are packed with 13 bits for the end, because 4096 itself
  // needs 13.
  auto open = [&](uint32_t start, uint32_t final_pc) {
    final_pc = std::min(final_pc, 4096u);
    if (start >= final_pc) return;
    const uint32_t block = start << 13 | final_pc;
    if (std::find(blocks.begin(), blocks.end(), block) != blocks.end()) return;
    if (blocks.size() == kReachBlocks)
      tangled = true;
    else
      blocks.push_back(block);
  };
  uint16_t walked_in[4096] = {};  // the block a word was walked in, counted from 1
  std::vector<uint32_t> paths;
  uint32_t reach = 0, words = 0;
  // Goes by index because open appends to the vector during the walk and may move its storage.
  for (size_t b = 0; b < blocks.size() && !tangled; ++b) {
    const uint32_t final_pc = blocks[b] & 0x1FFF;
    paths.assign(1, blocks[b] >> 13);
    while (!paths.empty()) {
      uint32_t pc = paths.back();
      paths.pop_back();
      // A word already seen in this block ends the path, which stops backward jumps. Another block
      // may walk it again, since its end can differ.
      while (pc < final_pc && walked_in[pc] != b + 1) {
        if (++words > kReachWords) return 4096;
        walked_in[pc] = uint16_t(b + 1);
        reach = std::max(reach, pc + 1);
        const uint32_t w = program[pc], op = w >> 26, target = (w >> 10) & 0xFFF, num = w & 0xFF;
        if (op == 0x20 || op == 0x22) break;  // BREAK, END
        if (op >= 0x24 && op <= 0x26) {       // CALL, CALLC, CALLU
          // The callee becomes a block of its own and the walk goes on after the call: target 100
          // with num 5 opens [100, 105).
          open(target, target + num);
        } else if (op == 0x27 || op == 0x28) {  // IFU, IFC
          // An IF at 10 with target 20 and num 5 opens [11, 20) and [20, 25), then the walk
          // resumes at 25, where both branches meet.
          open(pc + 1, target);
          open(target, target + num);
          pc = target + num;
          continue;
        } else if (op == 0x29) {  // LOOP
          // The target of a LOOP is the last word of its body, hence the + 1 for the end.
          open(pc + 1, target + 1);
          pc = target + 1;
          continue;
        } else if ((op == 0x2C || op == 0x2D) && target < final_pc) {  // JMPC, JMPU
          // Both outcomes are followed: the target is kept for later and the walk falls through to
          // the next word.
          paths.push_back(target);
        }
        ++pc;
      }
    }
  }
  return tangled ? 4096 : reach;
}

uint32_t pica_vs_entry_word() {
  const uint32_t entry = PicaRegisterFile[0x2BA] & 0xFFFF;
  const uint32_t generation = PicaShaderMemory.generation.load(std::memory_order_acquire);
  DrawCommon& g = g_common;
  // The walk is costly, so it is repeated only for a new program generation or entry point. The
  // generation was read before the walk, so a program replaced meanwhile is walked again on the
  // next call.
  if (!g.reach_known || g.reach_generation != generation || g.reach_entry != entry) {
    g.reach = pica_vs_program_reach(entry);
    g.reach_generation = generation;
    g.reach_entry = entry;
    g.reach_known = true;
  }
  // A reach of at most 4096 fits the high half: entry 16 with reach 100 gives 0x00640010.
  return entry | g.reach << 16;
}

void pica_draw_common_reset_for_tests() { g_common = DrawCommon{}; }

// Leaves fa, fdef and the last two words of perm untouched.
void pica_fill_vs_draw_block(PicaVsDrawBlock* b, const float xf[4]) {
  const uint32_t* r = PicaRegisterFile;
  memcpy(b->c, PicaFloatUniforms, sizeof b->c);
  b->ib[0] = r[0x2B0];
  b->ib[1] = pica_vs_entry_word();
  b->ib[2] = r[0x2BD];
  b->ib[3] = r[0x04F];
  for (int i = 0; i < 4; ++i) b->iu[i] = r[0x2B1 + i];
  b->perm[0] = r[0x2BB];
  b->perm[1] = r[0x2BC];
  for (int i = 0; i < 7; ++i) b->omap[i] = r[0x050 + i];
  b->omap[7] = 0;
  memcpy(b->xf, xf, sizeof b->xf);
}

int pica_triangle_list(int count, int mode, std::vector<uint32_t>* out) {
  out->clear();
  if (count < 3) return 0;
  if (mode == 1 || mode == 2) {
    // A strip or fan of count elements has count - 2 triangles: 5 elements give 9 numbers.
    out->resize(size_t(count - 2) * 3);
    uint32_t* t = out->data();
    for (uint32_t i = 2; i < uint32_t(count); ++i, t += 3) {
      if (mode == 2) {
        t[0] = 0, t[1] = i - 1, t[2] = i;
      } else if (i % 2 == 0) {
        t[0] = i - 2, t[1] = i - 1, t[2] = i;
      } else {
        // Odd strip triangles swap their first two corners to keep the winding: the one ending at
        // 3 is 2, 1, 3.
        t[0] = i - 1, t[1] = i - 2, t[2] = i;
      }
    }
  } else {
    // Leftover elements of an incomplete triangle are dropped: 7 elements give 6 numbers.
    out->resize(size_t(count / 3) * 3);
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = uint32_t(i);
  }
  return int(out->size());
}

// On failure out may already be partly filled, so it is usable only after true.
bool pica_corner_vertices(const std::vector<uint32_t>& triangles, const uint32_t* elements,
                          const uint32_t* slots, int distinct, uint32_t* map,
                          std::vector<uint32_t>* out) {
  if (distinct < 0 || distinct > 65536) return false;
  for (int i = 0; i < distinct; ++i) {
    if (slots[i] >= 65536) return false;
    map[slots[i]] = uint32_t(i);
  }
  out->resize(triangles.size());
  for (size_t k = 0; k < triangles.size(); ++k) {
    uint32_t slot = elements[triangles[k]];
    if (slot >= 65536) return false;
    uint32_t v = map[slot];
    // map is never cleared, so an entry may be left from an earlier draw. Looking the slot up
    // again through slots exposes such an entry.
    if (v >= uint32_t(distinct) || slots[v] != slot) return false;
    (*out)[k] = v;
  }
  return true;
}

bool pica_down_scale_exact_on_gpu(const GxPlan& plan, uint32_t in_w, uint32_t in_h, uint64_t held,
                                  int (*pending)(uint32_t start, uint32_t end)) {
  if (in_w % 16 || in_h % 16) return false;
  // Four bytes per pixel in, a quarter of that out: 64 x 32 reads 8192 bytes and writes 2048.
  const uint64_t in_bytes = uint64_t(in_w) * in_h * 4;
  // The GPU lands whole tiles: neither side may be cut short.
  if (uint64_t(plan.read.end) - plan.read.start != in_bytes ||
      uint64_t(plan.write.end) - plan.write.start != in_bytes / 4 || held > in_bytes)
    return false;
  if (held == in_bytes) return true;
  const uint32_t start = uint32_t(plan.read.start + held), end = plan.read.end;
  // Checked before the bytes are looked at, because a picture still on its way would make guest
  // memory out of date.
  if (pending(start, end)) return false;
  const uint8_t* g = guest_ptr(start);
  // A zero first byte, and every byte equal to the one after it, means that all are zero. The
  // range holds at least one byte, as held is less than in_bytes here.
  return g[0] == 0 && memcmp(g, g + 1, end - start - 1) == 0;
}
