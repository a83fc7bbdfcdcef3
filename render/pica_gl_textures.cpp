// Textures of the OpenGL draw: each sampled unit becomes a GL texture and a
// sampler object. A target drawn in the open batch or a transfer's copy slot
// is sampled as it stands on the GPU; anything else comes from the cache of
// decoded textures, hashed once per frame stamp and uploaded again only when
// its guest bytes changed, with the texture packs' pictures and the game's
// icon sheets on top.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "video/video_gl.h"

extern PFNGLSAMPLERPARAMETERFVPROC pica_gl_sampler_parameterfv;

namespace {

struct TextureEntry {
  uint32_t address, width, height, format, levels;
  uint32_t texture;
  uint64_t hash;
  uint32_t check_stamp;
  uint64_t pack_key;
  uint32_t pack_texture;
  uint32_t extra_levels;
  int32_t pack_pending;  // the packs' pending word
  int32_t icon_sheet;
  uint32_t icon_generation;
  uint32_t dump_run;
  uint32_t last_use;  // frame stamp; what eviction looks at
};

// Entries are dropped when unused for long, or the least recently used ones
// when the cache is full, so that a long session does not keep every texture
// it ever saw on the GPU.
struct TextureCache {
  std::vector<TextureEntry> entries;
  std::unordered_map<uint64_t, uint32_t> index;
  uint32_t max_entries = 8192;
  uint32_t idle_stamps = 1u << 16;
  uint32_t next_sweep = 0;
} g_cache;

struct UnitFacts {
  int pack;  // the unit shows a pack's picture
  int copy;  // ... a copy slot's image
  uint32_t extra_levels;
};
UnitFacts g_units[3];

uint32_t g_samplers[65536];

const uint32_t BITS[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};

// Registers of units 0-2: border, size, parameters, level, address, format.
const uint16_t UNIT_REGS[3][6] = {{0x081, 0x082, 0x083, 0x084, 0x085, 0x08E},
                                  {0x091, 0x092, 0x093, 0x094, 0x095, 0x096},
                                  {0x099, 0x09A, 0x09B, 0x09C, 0x09D, 0x09E}};

bool texture_span_overlaps(uint32_t a, uint64_t a_size, uint32_t b, uint64_t b_size) {
  return uint64_t(a) < uint64_t(b) + b_size && uint64_t(b) < uint64_t(a) + a_size;
}

void gl_remove_entry(uint32_t i) {
  std::vector<TextureEntry>& e = g_cache.entries;
  TextureEntry& victim = e[i];
  pica_gl_delete_texture(&victim.texture);
  pica_gl_delete_texture(&victim.pack_texture);
  g_cache.index.erase(
      pica_texture_cache_key(victim.address, victim.width, victim.height, victim.format, victim.levels));
  uint32_t last = uint32_t(e.size() - 1);
  if (i != last) {
    e[i] = e[last];
    const TextureEntry& m = e[i];
    g_cache.index[pica_texture_cache_key(m.address, m.width, m.height, m.format, m.levels)] = i;
  }
  e.pop_back();
}

// Drops entries idle for longer than the limit; when still full, the least
// recently used down to seven eighths. Never one used at this frame stamp.
void gl_trim_cache() {
  const uint32_t now = pica_gl_frame_stamp;
  const bool full = g_cache.entries.size() >= g_cache.max_entries;
  if (!full && int32_t(now - g_cache.next_sweep) < 0) return;
  g_cache.next_sweep = now + 1024;
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (age, entry)
  for (uint32_t i = 0; i < g_cache.entries.size(); ++i) {
    uint32_t age = now - g_cache.entries[i].last_use;
    if (age != 0) order.push_back({age, i});
  }
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  size_t count = g_cache.entries.size();
  const size_t goal = full ? size_t(g_cache.max_entries) / 8 * 7 : count;
  std::vector<uint32_t> victims;
  for (const auto& o : order) {
    if (o.first < g_cache.idle_stamps && count <= goal) break;
    victims.push_back(o.second);
    --count;
  }
  std::sort(victims.rbegin(), victims.rend());  // the swaps then move only survivors
  for (uint32_t i : victims) gl_remove_entry(i);
}

const uint8_t* guest(uint32_t address) { return guest_ptr(address); }

void gl_offer_dump(TextureEntry& e, uint32_t run) {
  e.dump_run = run;
  pica_vk_packs.dump(guest(e.address), e.width, e.height, e.format, e.hash);
}

// Decodes every level into the entry's texture, asks the packs for a
// replacement and finds icon sheets.
void gl_upload(TextureEntry& e) {
  const PicaVkTexturePacks& packs = pica_vk_packs;
  const uint8_t* bytes = guest(e.address);
  e.icon_sheet = packs.icon_sheet_match(bytes, e.width, e.height, e.format);
  e.icon_generation = packs.icons_generation();
  pica_gl_delete_texture(&e.pack_texture);
  e.extra_levels = 0;
  e.pack_pending = 0;
  e.pack_key = packs.active() ? packs.lookup(bytes, e.width, e.height, e.format, e.hash,
                                             &e.pack_pending)
                              : 0;
  pica_gl_bind_upload_unit(e.texture);
  uint64_t offset = 0;
  for (uint32_t k = 0; k < e.levels; ++k) {
    uint32_t w = e.width >> k, h = e.height >> k;
    uint8_t* staging = pica_gl_staging(uint64_t(w) * h * 4);
    if (!staging) break;
    pica_decode_texture(uint32_t(e.address + offset), int(e.format), int(w), int(h),
                        reinterpret_cast<uint32_t*>(staging));
    if (k == 0 && e.icon_sheet) packs.icon_sheet_redraw(e.icon_sheet, staging, w, h);
    video_gl.TexSubImage2D(GL_TEXTURE_2D, GLint(k), 0, 0, GLsizei(w), GLsizei(h), GL_RGBA,
                           GL_UNSIGNED_BYTE, staging);
    offset += uint64_t(w) * h * BITS[e.format] / 8;
  }
  pica_vk_stats.texture_uploads.fetch_add(1, std::memory_order_relaxed);
  uint32_t run = packs.dump_run();
  if (run) gl_offer_dump(e, run);
}

// The pack's picture as a texture once the packs have it ready.
void fetch_pack_picture(TextureEntry& e) {
  const PicaVkTexturePacks& packs = pica_vk_packs;
  const uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  int r = packs.fetch(e.pack_key, 0, nullptr, &pixels, &w, &h);
  if (r < 0 || r == 2) {
    // No picture, or a premade texture this renderer never asked for.
    e.pack_key = 0;
    return;
  }
  if (r == 0 || !pixels || !w || !h) return;
  int extra = pica_vk_replacement_extra_levels(e.width, e.height, w, h);
  uint32_t levels = pica_vk_replacement_levels(extra, int(e.levels), w, h);
  e.pack_texture = pica_gl_create_texture_levels(w, h, 0, int(levels));
  const uint8_t* source = pixels;
  if (e.icon_sheet) {
    if (uint8_t* staging = pica_gl_staging(uint64_t(w) * h * 4)) {
      memcpy(staging, pixels, size_t(w) * h * 4);
      packs.icon_sheet_redraw(e.icon_sheet, staging, w, h);
      source = staging;
    }
  }
  pica_gl_bind_upload_unit(e.pack_texture);
  video_gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), GL_RGBA,
                         GL_UNSIGNED_BYTE, source);
  if (levels > 1) video_gl.GenerateMipmap(GL_TEXTURE_2D);
  packs.uploaded(e.pack_key);
  pica_vk_stats.texture_uploads.fetch_add(1, std::memory_order_relaxed);
  e.extra_levels = uint32_t(extra);
}

uint32_t cached_texture(int unit, uint32_t address, uint32_t w, uint32_t h, uint32_t format,
                        uint32_t levels, uint32_t size) {
  const PicaVkTexturePacks& packs = pica_vk_packs;
  const uint64_t key = pica_texture_cache_key(address, w, h, format, levels);
  auto found = g_cache.index.find(key);
  TextureEntry* e;
  if (found != g_cache.index.end()) {
    e = &g_cache.entries[found->second];
    bool again = false;
    if (e->check_stamp != pica_gl_frame_stamp) {
      e->check_stamp = pica_gl_frame_stamp;
      uint64_t hash = pica_gl_hash_guest_memory(address, size);
      if (hash != e->hash) {
        e->hash = hash;
        again = true;
      }
    }
    if (e->icon_sheet && e->icon_generation != packs.icons_generation()) again = true;
    if (again) {
      gl_upload(*e);
    } else {
      if (e->pack_pending)
        e->pack_key = packs.lookup(guest(address), w, h, format, e->hash, &e->pack_pending);
      uint32_t run = packs.dump_run();
      if (run && e->dump_run != run) gl_offer_dump(*e, run);
    }
  } else {
    gl_trim_cache();
    TextureEntry added{};
    added.address = address;
    added.width = w;
    added.height = h;
    added.format = format;
    added.levels = levels;
    added.texture = pica_gl_create_texture_levels(w, h, 0, int(levels));
    added.hash = pica_gl_hash_guest_memory(address, size);
    added.check_stamp = pica_gl_frame_stamp;
    uint32_t index = uint32_t(g_cache.entries.size());
    g_cache.entries.push_back(added);
    g_cache.index[key] = index;
    e = &g_cache.entries[index];
    gl_upload(*e);
  }
  e->last_use = pica_gl_frame_stamp;
  if (e->pack_key && !e->pack_texture) fetch_pack_picture(*e);
  if (e->pack_texture) {
    g_units[unit].extra_levels = e->extra_levels;
    g_units[unit].pack = 1;
    return e->pack_texture;
  }
  return e->texture;
}

}  // namespace

uint32_t pica_gl_texture_for_unit(int unit, int* conflict) {
  if (unit < 0 || unit > 2) return pica_gl_objects.white_texture;
  g_units[unit] = UnitFacts{};
  const uint16_t* reg = UNIT_REGS[unit];
  const uint32_t address = pica_vk_guest_address((PicaRegisterFile[reg[4]] & 0x0FFFFFFF) * 8);
  const uint32_t size_reg = PicaRegisterFile[reg[1]];
  const uint32_t w = (size_reg >> 16) & 0x7FF, h = size_reg & 0x7FF;
  const uint32_t format = PicaRegisterFile[reg[5]] & 0xF;
  if (!address || !w || !h || format > 13) return pica_gl_objects.white_texture;
  const uint32_t levels =
      uint32_t(pica_vk_texture_levels(w, h, (PicaRegisterFile[reg[3]] >> 16) & 0xF));
  uint64_t size64 = 0;
  for (uint32_t k = 0; k < levels; ++k) size64 += uint64_t(w >> k) * (h >> k) * BITS[format] / 8;
  // A texture that would run past the guest space is not read at all.
  if (!guest_range_ok(address, size64)) return pica_gl_objects.white_texture;
  const uint32_t size = uint32_t(size64);

  // A target this batch draws into is sampled as it stands on the GPU.
  if (pica_gl_target_count > 0 && pica_gl_batch_has_draws) {
    for (int i = 0; i < pica_gl_target_count; ++i) {
      PicaGlTarget& t = pica_gl_targets[i];
      if (t.depth || t.drawn_stamp != pica_gl_batch_stamp ||
          !texture_span_overlaps(t.address, pica_gl_target_size(t), address, size))
        continue;
      if (t.address == address && t.width == w && t.height == h && t.format == format &&
          &t != pica_gl_current_colour)
        return t.texture;
      *conflict = 1;
      return 0;
    }
  }
  if (levels == 1) {
    for (PicaGlCopySlot& s : pica_gl_copy_slots) {
      if (!s.valid || s.address != address || s.width != w || s.height != h || s.format != format)
        continue;
      // Its texture is clear where the copy wrote nothing (gap columns, rows
      // past its last): the guest's bytes there are the texture's.
      if (s.write_width != s.width || s.write_height != s.height) break;
      if (!pica_gl_copy_slot_in_sync(&s)) break;
      if (s.texture) {
        g_units[unit].copy = 1;
        return s.texture;
      }
      break;
    }
  }
  pica_gl_finish_readbacks_in_range(address, address + size, nullptr);
  return cached_texture(unit, address, w, h, format, levels, size);
}

int pica_gl_unit_chose_copy(int unit) { return unit >= 0 && unit <= 2 ? g_units[unit].copy : 0; }

uint32_t pica_gl_sampler_key(int unit) {
  if (unit < 0 || unit > 2) return 0;
  const uint16_t* reg = UNIT_REGS[unit];
  PicaVkSamplerInputs in{};
  // Two wrap bits an axis here: bits 10 and 14 are not part of the mode.
  in.params = PicaRegisterFile[reg[2]] & ~0x4400u;
  in.lod = PicaRegisterFile[reg[3]];
  in.border = PicaRegisterFile[reg[0]];
  in.extra_levels = int(g_units[unit].extra_levels);
  in.replaced = g_units[unit].pack;
  in.smooth_packs = in.replaced ? pica_vk_packs.smooth_packs() : 0;
  in.aniso = pica_gl_aniso.load(std::memory_order_relaxed);
  in.device_aniso = pica_gl_max_anisotropy;
  return pica_vk_sampler_key(in);
}

uint32_t pica_gl_sampler_for_unit(int unit) {
  const uint32_t key = pica_gl_sampler_key(unit);
  uint32_t& sampler = g_samplers[key];
  if (sampler) return sampler;
  static const GLint WRAP[4] = {GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_REPEAT,
                                GL_MIRRORED_REPEAT};
  static const GLint MIN[4] = {GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST_MIPMAP_LINEAR,
                               GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_LINEAR};
  GLuint s = 0;
  video_gl.GenSamplers(1, &s);
  video_gl.SamplerParameteri(s, GL_TEXTURE_MAG_FILTER, (key >> 4) & 1 ? GL_LINEAR : GL_NEAREST);
  video_gl.SamplerParameteri(s, GL_TEXTURE_MIN_FILTER, MIN[((key >> 5) & 1) * 2 + ((key >> 6) & 1)]);
  video_gl.SamplerParameteri(s, GL_TEXTURE_WRAP_S, WRAP[key & 3]);
  video_gl.SamplerParameteri(s, GL_TEXTURE_WRAP_T, WRAP[(key >> 2) & 3]);
  video_gl.SamplerParameterf(s, GL_TEXTURE_MAX_LOD, float((key >> 7) & 0xF));
  if (pica_gl_sampler_parameterfv) {
    static const float BORDER[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
    pica_gl_sampler_parameterfv(s, GL_TEXTURE_BORDER_COLOR,
                                BORDER[key & 0x800 ? 1 : key & 0x1000 ? 2 : 0]);
  }
  if (uint32_t a = (key >> 13) & 7)
    video_gl.SamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY,
                               std::min(pica_gl_max_anisotropy, float(1u << a)));
  sampler = s;
  return s;
}

void pica_gl_reset_textures() {
  for (TextureEntry& e : g_cache.entries) e.check_stamp = 0;
}

uint32_t pica_gl_texture_cache_count() { return uint32_t(g_cache.entries.size()); }

void pica_gl_set_texture_cache_limits(uint32_t max_entries, uint32_t idle_stamps) {
  g_cache.max_entries = max_entries ? max_entries : 8192;
  g_cache.idle_stamps = idle_stamps ? idle_stamps : 1u << 16;
  g_cache.next_sweep = pica_gl_frame_stamp;
}

void pica_gl_release_textures() {
  while (!g_cache.entries.empty()) gl_remove_entry(uint32_t(g_cache.entries.size() - 1));
  for (uint32_t& s : g_samplers) {
    if (s) video_gl.DeleteSamplers(1, &s);
    s = 0;
  }
  for (UnitFacts& u : g_units) u = UnitFacts{};
}
