// Textures of the Vulkan draw: each texture unit becomes an image view and a
// sampler. A render target drawn in the open batch or a transfer copy is
// sampled as it stands on the GPU; anything else goes through the cache of
// decoded textures, re-uploaded only when its guest bytes changed, with the
// texture packs' replacements and the game's icon sheets on top.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "mods/mods.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

// Raised to 1 by pica_vk_resolve_texture_view when a unit samples a target that the open batch has
// drawn into. Resolving a unit does not lower it, so it gathers over several units.
int pica_vk_draw_samples_target = 0;
// A running count rather than a flag: it grows by one each time the image of a transfer copy is
// chosen as the texture.
int pica_vk_draw_copies_chosen = 0;

// The rest of the code reaches the packs and the icon sheets through this table, so other
// functions can be put in place of the real ones. pica_vk_release_textures puts these defaults
// back.
PicaVkTexturePacks pica_vk_default_packs() {
  PicaVkTexturePacks p;
  p.active = TexturePacksActive;
  p.lookup = TexturePackLookup;
  p.fetch = TexturePackFetch;
  p.uploaded = TexturePackUploaded;
  p.dump = TexturePackDump;
  // Wrapped in a call so that each use reads the current run number, not the one from when the
  // table was filled.
  p.dump_run = [] { return TextureDumpGeneration.load(std::memory_order_relaxed); };
  p.icon_sheet_match = qm_icon_sheet_match;
  p.icon_sheet_redraw = qm_icon_sheet_redraw;
  p.icons_generation = [] { return uint32_t(qm_icons_generation()); };
  p.smooth_packs = qm_settings_smooth_packs;
  return p;
}
PicaVkTexturePacks pica_vk_packs = pica_vk_default_packs();

namespace {

// A decoded guest texture and what the packs and the game layer made of it.
struct TextureCacheEntry {
  // These five values make up the cache key. They must not change while the entry is cached,
  // because remove_entry rebuilds the key from them to find the index slot.
  uint32_t address, width, height;
  int32_t format, levels;
  GpuImage image;
  // Hash of the guest bytes the image was decoded from. A failed upload sets it to 0 so that the
  // next check reports a change.
  uint64_t hash;
  uint32_t page_generation;
  // The batch count at the last check of the guest bytes. While it equals pica_vk_batch.count the
  // bytes are not checked again.
  uint32_t check_count;
  // Serial of the batch that last used the entry. It guards the images against eviction and
  // against being overwritten while that batch is open.
  uint32_t use_serial, replacement_use_serial;
  // What the pack lookup returned for the current bytes; 0 means that no replacement is wanted or
  // that getting one failed.
  uint64_t replacement_key;
  GpuImage replacement;
  // How many more halvings the replacement has before it is down to the base size; added to the
  // sampler's highest level.
  int32_t extra_levels;
  // Filled by the pack lookup. While it is nonzero, each later use of the unchanged texture
  // repeats the lookup.
  int32_t lookup_pending;
  // The dump run this entry was last offered to, so that one run gets it once.
  uint32_t dump_run;
  int32_t icon_sheet;
  uint32_t icon_generation;
  uint64_t bytes;  // device memory of both images, for the budget
};

// A pack picture prepared outside any batch: the pixels wait in its own staging buffer and the
// image has no contents yet. It travels as a 64-bit handle, and whoever holds the handle owns both
// parts until make_replacement takes them over or release_premade frees them.
struct PremadeTexture {
  HostRing staging;
  GpuImage image;
  uint32_t levels;
};

uint64_t cache_key(uint32_t address, uint32_t width, uint32_t height, int32_t format,
                   int32_t levels) {
  return pica_texture_cache_key(address, width, height, uint32_t(format), uint32_t(levels));
}

// The entries lie without gaps and the index maps a key to a position. Adding or removing an entry
// can move others, so a reference or position must not be kept across either. The byte total must
// equal the sum of the entries' own byte counts.
struct TextureCache {
  std::vector<TextureCacheEntry> entries;
  std::unordered_map<uint64_t, uint32_t> index;  // key -> entry
  uint64_t bytes = 0;
  uint32_t max_entries = 0;  // 0: from the device at the first use
  uint64_t max_bytes = 512 * PICA_VK_MIB;
} g_cache;

// One slot for each possible 16-bit sampler key; null means not made yet. The slots are atomic so
// that a lookup needs no lock.
std::atomic<VkSampler> g_samplers[65536];
float g_device_aniso = -1;  // queried once

// Holds one decoded level at a time. It grows to the largest level seen and is reused from then
// on.
std::vector<uint8_t> g_scratch;
uint32_t g_dump_count = 0;
std::vector<uint64_t> g_trace_keys;
uint32_t g_texdbg_lines = 0;
PicaVkWarning g_no_sampler;

// Switches, read once (tests read them again through the reset).
struct TextureSwitches {
  int read = 0;
  // Both come from the same variable: the first keeps the decoding to one level, the second takes
  // the register's level limit out of the sampler key.
  int nomip_levels = 0, nomip_samplers = 0;
  int texdbg_on = 0;
  uint32_t texdbg = 0;
  int tex_trace = 0, texpack_trace = 0;
  int dump_all = 0;
  // Points into the environment's own text, so it is not freed here.
  const char* dump = nullptr;
} g_sw;

void read_texture_switches() {
  if (g_sw.read) return;
  g_sw.read = 1;
  g_sw.nomip_levels = g_sw.nomip_samplers = getenv("ZUM_VK_NOMIP") ? 1 : 0;
  if (const char* v = getenv("ZUM_VK_TEXDBG")) {
    g_sw.texdbg_on = 1;
    g_sw.texdbg = uint32_t(strtoul(v, nullptr, 16));
  }
  g_sw.tex_trace = getenv("ZUM_TEX_TRACE") ? 1 : 0;
  g_sw.texpack_trace = getenv("ZUM_TEXPACK_TRACE") ? 1 : 0;
  g_sw.dump = getenv("ZUM_VK_DUMPTEX");
  g_sw.dump_all = g_sw.dump && strcmp(g_sw.dump, "all") == 0;
}

// Bits per texel, indexed by the format number. A level takes width * height * bits / 8 guest
// bytes: 8x8 at 4 bits is 32 bytes. Formats 14 and 15 have no entry, so they must be turned away
// before this is indexed.
const uint32_t BITS[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};

// Registers of units 0-2: border, size, parameters, LOD, address, format.
const uint16_t UNIT_REGS[3][6] = {{0x081, 0x082, 0x083, 0x084, 0x085, 0x08E},
                                  {0x091, 0x092, 0x093, 0x094, 0x095, 0x096},
                                  {0x099, 0x09A, 0x09B, 0x09C, 0x09D, 0x09E}};

uint32_t max_entries() {
  if (g_cache.max_entries == 0) {
    // One allocation per image: stay well inside what the driver allows.
    VkPhysicalDeviceProperties p;
    pica_vk_fn.GetPhysicalDeviceProperties(pica_vk.physical, &p);
    // Half of the driver's allowance, held between 256 and 8192. A driver that allows 4096
    // allocations gives 2048 entries.
    uint32_t allowed = p.limits.maxMemoryAllocationCount / 2;
    g_cache.max_entries = allowed < 256 ? 256 : allowed > 8192 ? 8192 : allowed;
  }
  return g_cache.max_entries;
}

// Size of an RGBA8 image with its levels, no side falling below 1. For 64x32 with two levels this
// is 8192 + 2048 = 10240 bytes.
uint64_t image_bytes(uint32_t w, uint32_t h, uint32_t levels) {
  uint64_t n = 0;
  for (uint32_t l = 0; l < levels; ++l) n += uint64_t(std::max(1u, w >> l)) * std::max(1u, h >> l) * 4;
  return n;
}

// Recorded commands may still use the image, so its destruction is put off. Clearing the struct
// afterwards keeps the same handles from being handed over twice.
void defer(GpuImage* image) {
  pica_vk_defer_destroy(*image);
  *image = GpuImage{};
}

// Removes in constant time by moving the last entry into the hole, so the position of that one
// survivor changes.
void remove_entry(uint32_t i) {
  std::vector<TextureCacheEntry>& e = g_cache.entries;
  TextureCacheEntry& victim = e[i];
  defer(&victim.image);
  defer(&victim.replacement);
  // The byte count and the key must be taken from the victim before its slot is overwritten below,
  // since victim is a reference to that slot.
  g_cache.bytes -= victim.bytes;
  g_cache.index.erase(cache_key(victim.address, victim.width, victim.height, victim.format,
                                victim.levels));
  uint32_t last = uint32_t(e.size() - 1);
  if (i != last) {
    e[i] = e[last];
    const TextureCacheEntry& m = e[i];
    // The moved entry's key still points at its old position, which is about to vanish.
    g_cache.index[cache_key(m.address, m.width, m.height, m.format, m.levels)] = i;
  }
  e.pop_back();
}

// Beyond the budget, the entries unused the longest go (never one the open
// batch uses), down to seven eighths so that this is rare.
void trim_cache(uint64_t adding) {
  uint32_t limit = max_entries();
  // The entry count must be strictly below the limit because the caller is about to add one more.
  if (g_cache.entries.size() < limit && g_cache.bytes + adding <= g_cache.max_bytes) return;
  uint32_t serial = pica_vk_batch.serial;
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (last use, entry)
  order.reserve(g_cache.entries.size());
  for (uint32_t i = 0; i < g_cache.entries.size(); ++i) {
    const TextureCacheEntry& t = g_cache.entries[i];
    if (pica_vk_batch.open && (t.use_serial == serial || t.replacement_use_serial == serial))
      continue;
    // Oldest use first; entries last used by the same batch go in order of position.
    order.push_back({std::max(t.use_serial, t.replacement_use_serial), i});
  }
  std::sort(order.begin(), order.end());
  // With the default 512 MiB the goal is 448 MiB.
  uint64_t byte_goal = g_cache.max_bytes / 8 * 7;
  // A limit of 2048 gives a goal of 1792. The division comes first, so a limit below 8 gives 0 and
  // every entry the open batch does not use goes.
  size_t entry_goal = size_t(limit) / 8 * 7;
  std::vector<uint32_t> victims;
  size_t count = g_cache.entries.size();
  uint64_t bytes = g_cache.bytes + adding;
  for (const auto& o : order) {
    // Both goals must be met before it stops. If the list runs out first, the cache stays above
    // them, since what the open batch uses cannot go.
    if (count <= entry_goal && bytes <= byte_goal) break;
    victims.push_back(o.second);
    --count;
    bytes -= g_cache.entries[o.second].bytes;
  }
  // From the highest index down, so the swaps move only survivors.
  std::sort(victims.rbegin(), victims.rend());
  for (uint32_t i : victims) remove_entry(i);
}

// Gives 1 when the device lacks the feature, which pica_vk_sampler_key takes as no anisotropy at
// all.
float device_aniso() {
  if (g_device_aniso < 0) {
    VkPhysicalDeviceFeatures f{};
    pica_vk_fn.GetPhysicalDeviceFeatures(pica_vk.physical, &f);
    VkPhysicalDeviceProperties p;
    pica_vk_fn.GetPhysicalDeviceProperties(pica_vk.physical, &p);
    g_device_aniso = f.samplerAnisotropy ? p.limits.maxSamplerAnisotropy : 1.0f;
  }
  return g_device_aniso;
}

// Overlap of [a, a + n) with a render target's bytes.
bool target_overlaps(const RenderTarget& t, uint32_t a, uint32_t n) {
  // Worked out in 64 bits so that a range ending at the top of the 32-bit address space does not
  // wrap to a small end.
  uint64_t ta = t.address, te = ta + pica_vk_target_size(t);
  // Both ranges exclude their end, so a texture that starts right where a target stops does not
  // overlap it.
  return a < te && ta < uint64_t(a) + n;
}

// Prints each use of the one address given in ZUM_VK_TEXDBG, with the targets that share its
// bytes, up to 200 lines.
void print_texdbg(uint32_t address, uint32_t w, uint32_t h, int format, uint32_t size) {
  if (!g_sw.texdbg_on || address != g_sw.texdbg || g_texdbg_lines >= 200) return;
  ++g_texdbg_lines;
  fprintf(stderr, "vk tex %08x %ux%u fmt %d list %u batch %u:", address, w, h, format,
          pica_vk_batch.count, pica_vk_batch.serial);
  const PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    const RenderTarget& r = t.table[i];
    if (!r.image.image || !target_overlaps(r, address, size)) continue;
    fprintf(stderr, " [surf %08x %ux%u fmt %d depth %d dirty_batch %u%s]", r.address, r.width,
            r.height, r.format, r.is_depth, r.drawn_serial, &r == t.colour ? " current" : "");
  }
  fputc('\n', stderr);
}

// Prints one line for each new pairing of the current colour target with a texture, so a scene
// drawn over and over does not flood the output.
void print_trace(uint32_t address, uint32_t w, uint32_t h, int format, int levels, uint32_t size) {
  const RenderTarget* c = pica_vk_targets.colour;
  if (!g_sw.tex_trace || !c) return;
  uint64_t k = (uint64_t(h) << 8) ^ (uint64_t(format) << 4) ^ c->address ^ (uint64_t(w) << 20) ^
               (uint64_t(address) << 32);
  for (uint64_t s : g_trace_keys)
    if (s == k) return;
  // At 512 remembered pairings the trace falls silent, which also bounds the linear search above.
  if (g_trace_keys.size() >= 512) return;
  g_trace_keys.push_back(k);
  fprintf(stderr, "textrace: into %08x %ux%u: tex %08x %ux%u fmt %d levels %d", c->address,
          c->width, c->height, address, w, h, format, levels);
  const PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    const RenderTarget& r = t.table[i];
    if (!r.image.image || !target_overlaps(r, address, size)) continue;
    fprintf(stderr, " [target %08x %ux%u fmt %d depth %d dirty %u/%u]", r.address, r.width,
            r.height, r.format, r.is_depth, r.drawn_serial, pica_vk_batch.serial);
  }
  fputc('\n', stderr);
}

// Writes a decoded level as a PAM picture when ZUM_VK_DUMPTEX is "all" or its text contains the
// address as eight hex digits. At most 400 files are written for "all" and 64 otherwise.
void dump_texture(uint32_t address, uint32_t w, uint32_t h, const uint8_t* texels) {
  if (!g_sw.dump) return;
  char name[16];
  snprintf(name, sizeof name, "%08x", address);
  if (!g_sw.dump_all && !strstr(g_sw.dump, name)) return;
  if (g_dump_count >= (g_sw.dump_all ? 400u : 64u)) return;
  char path[64], tmp[72];
  snprintf(path, sizeof path, "tex_%s_%02u.pam", name, g_dump_count++);
  // The picture is written under a temporary name and renamed once complete, so a file ending in
  // .pam is never half written.
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "wb");
  if (!f) return;
  fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h);
  bool ok = true;
  // The last row goes out first, which turns the picture upside down relative to the texel buffer.
  for (uint32_t r = h; r-- > 0 && ok;) ok = fwrite(texels + size_t(r) * w * 4, 4, w, f) == w;
  // fclose stands first in the condition so that the file is closed even after a failed write; its
  // own result counts too, as buffered data may fail only here.
  ok = fclose(f) == 0 && ok;
  if (!ok || native_rename_file(tmp, path) != 0) remove(tmp);
}

// Orders one transfer after another on a single level. The layout stays GENERAL, so only the
// memory access is synchronised.
void image_barrier(VkCommandBuffer cb, VkImage image, uint32_t level, VkAccessFlags src,
                   VkAccessFlags dst) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
  pica_vk_fn.CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                0, 0, nullptr, 0, nullptr, 1, &b);
}

// The row length and image height are left at 0, which Vulkan reads as tightly packed rows of
// exactly w texels.
void copy_to_level(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkImage image,
                   uint32_t level, uint32_t w, uint32_t h) {
  VkBufferImageCopy c{};
  c.bufferOffset = offset;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
  c.imageExtent = {w, h, 1};
  pica_vk_fn.CmdCopyBufferToImage(cb, buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
}

// On success the image's first layout change is recorded in the batch's transfer commands, so the
// image is usable only if that batch runs. On failure whatever was half made is destroyed and -1
// returned.
int make_texture_image(GpuImage* out, uint32_t w, uint32_t h, uint32_t levels) {
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                            VK_IMAGE_USAGE_SAMPLED_BIT;
  if (pica_vk_create_image(out, w, h, levels, VK_FORMAT_R8G8B8A8_UNORM, usage,
                           VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
    pica_vk_destroy_image(out);
    return -1;
  }
  pica_vk_image_to_general(pica_vk_batch.transfer_cb, out->image, VK_IMAGE_ASPECT_COLOR_BIT);
  return 0;
}

// Returns null instead of throwing when memory runs out; upload then treats it like missing
// staging room. The next call may move the buffer or overwrite its contents.
uint8_t* scratch(size_t bytes) {
  if (g_scratch.size() < bytes) {
    try {
      g_scratch.resize(bytes);
    } catch (...) {
      return nullptr;
    }
  }
  return g_scratch.data();
}

void count_upload(uint64_t start_ns) {
  double ms = double(pica_vk_now_ns() - start_ns) * 1e-6;
  pica_vk_stats.texture_uploads.fetch_add(1, std::memory_order_relaxed);
  pica_vk_batch.slow.texture_uploads++;
  pica_vk_batch.slow.texture_upload_ms += ms;
}

// Run 0 means that no dump is going on.
void offer_dump(TextureCacheEntry& e, const uint8_t* bytes) {
  uint32_t run = pica_vk_packs.dump_run();
  if (run == 0 || run == e.dump_run) return;
  e.dump_run = run;
  pica_vk_packs.dump(bytes, e.width, e.height, uint32_t(e.format), e.hash);
}

// Decodes every level into the upload room and records the copies; false
// when there is no room (the draw then retries after a batch end).
bool upload(TextureCacheEntry& e) {
  uint64_t start = pica_vk_now_ns();
  const uint8_t* bytes = guest_ptr(e.address);
  // Matched on the raw guest bytes before decoding, because the result decides whether level 0 is
  // redrawn below.
  e.icon_sheet = pica_vk_packs.icon_sheet_match(bytes, e.width, e.height, uint32_t(e.format));
  e.icon_generation = pica_vk_packs.icons_generation();
  if (e.replacement.image) {
    if (g_sw.texpack_trace)
      fprintf(stderr, "texpack: %08x %ux%u fmt %d changed: its replacement dropped\n", e.address,
              e.width, e.height, e.format);
    // The entry's bytes minus the base image's are the replacement's share, so only that share
    // leaves the total and the entry falls back to the base size.
    g_cache.bytes -= e.bytes - image_bytes(e.width, e.height, uint32_t(e.levels));
    e.bytes = image_bytes(e.width, e.height, uint32_t(e.levels));
    defer(&e.replacement);
  }
  e.extra_levels = 0;
  e.lookup_pending = 0;
  // The lookup receives e.hash, so the caller must have brought the hash up to date with the
  // current bytes before calling upload.
  e.replacement_key = pica_vk_packs.active()
                          ? pica_vk_packs.lookup(bytes, e.width, e.height, uint32_t(e.format), e.hash,
                                              &e.lookup_pending)
                          : 0;
  offer_dump(e, bytes);
  if (pica_vk_trace_on)
    fprintf(stderr, "vk: tex upload %08x %ux%u fmt%d levels %d\n", e.address, e.width, e.height,
            e.format, e.levels);
  uint64_t total = image_bytes(e.width, e.height, uint32_t(e.levels));
  VkBuffer buffer;
  VkDeviceSize offset;
  uint8_t* room = static_cast<uint8_t*>(pica_vk_staging_alloc(total, &buffer, &offset));
  // Sized for level 0, which is enough for the smaller levels that pass through the same buffer.
  uint8_t* texels = room ? scratch(size_t(e.width) * e.height * 4) : nullptr;
  if (!texels) {
    // The image never got these bytes: the next use, in this batch too,
    // finds it changed.
    e.hash = 0;
    e.page_generation = 0;
    e.check_count = 0;
    pica_vk_stats.texture_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
    return false;
  }
  uint32_t guest = e.address;
  uint64_t placed = 0;
  for (int32_t l = 0; l < e.levels; ++l) {
    uint32_t w = e.width >> l, h = e.height >> l;
    pica_decode_texture(guest, e.format, int(w), int(h), reinterpret_cast<uint32_t*>(texels));
    if (l == 0) {
      // Only level 0 gets the redrawn icons; the smaller levels are decoded from the guest as they
      // are.
      if (e.icon_sheet) pica_vk_packs.icon_sheet_redraw(e.icon_sheet, texels, w, h);
      dump_texture(e.address, w, h, texels);
    }
    size_t n = size_t(w) * h * 4;
    memcpy(room + placed, texels, n);
    copy_to_level(pica_vk_batch.transfer_cb, buffer, offset + placed, e.image.image, uint32_t(l),
                  w, h);
    placed += n;
    // In guest memory each level follows the previous one directly. At 4 bits per texel a 64x64
    // level takes 2048 bytes, so the 32x32 level starts 2048 bytes further on.
    guest += uint32_t(uint64_t(w) * h * BITS[e.format] / 8);
  }
  count_upload(start);
  return true;
}

// Destroys at once, not deferred, so it may only be given a texture that no recorded command
// refers to. It copes with null and with a texture whose creation stopped half way.
void release_premade(PremadeTexture* p) {
  if (!p) return;
  pica_vk_destroy_image(&p->image);
  pica_vk_destroy_host_buffer(&p->staging);
  delete p;
}

// The pack's picture becomes the entry's replacement image; false leaves the
// base image in use.
bool make_replacement(TextureCacheEntry& e, PremadeTexture* premade, const uint8_t* pixels,
                      uint32_t W, uint32_t H) {
  uint64_t start = pica_vk_now_ns();
  int32_t extra = pica_vk_replacement_extra_levels(e.width, e.height, W, H);
  uint32_t L = pica_vk_replacement_levels(extra, e.levels, W, H);
  VkCommandBuffer cb = pica_vk_batch.transfer_cb;
  VkBuffer buffer;
  VkDeviceSize offset = 0;
  BatchSet& set = pica_vk_sets[pica_vk_batch.set];
  if (premade) {
    // The prepared image's level count was fixed when it was made, so the wanted count can only be
    // lowered to it.
    L = std::min(L, premade->levels);
    if (L != premade->levels) {
      // A view over the levels the sampler may reach.
      VkImageViewCreateInfo vi{};
      vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
      vi.image = premade->image.image;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = VK_FORMAT_R8G8B8A8_UNORM;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, L, 0, 1};
      VkImageView view = VK_NULL_HANDLE;
      if (pica_vk_fn.CreateImageView(pica_vk.device, &vi, nullptr, &view) != VK_SUCCESS) {
        release_premade(premade);
        // Clearing the key stops further tries; the base image serves until the bytes are uploaded
        // again.
        e.replacement_key = 0;
        return false;
      }
      // No draw has sampled the prepared image yet, so its first view can be destroyed
      // immediately.
      pica_vk_fn.DestroyImageView(pica_vk.device, premade->image.view, nullptr);
      premade->image.view = view;
    }
    e.replacement = premade->image;
    buffer = premade->staging.buffer;
    // The copy recorded below reads this buffer only when the batch runs, so the batch's set takes
    // it over. entry_view has already checked that the set has a free place.
    set.texture_staging[set.texture_staging_count++] = premade->staging;
    // Frees only the struct; the image now belongs to the entry and the buffer to the set.
    delete premade;
    // pica_vk_texture_create has no command buffer to record in, so the prepared image gets its
    // first layout change here.
    pica_vk_image_to_general(cb, e.replacement.image, VK_IMAGE_ASPECT_COLOR_BIT);
  } else {
    uint8_t* room =
        static_cast<uint8_t*>(pica_vk_staging_alloc(uint64_t(W) * H * 4, &buffer, &offset));
    // The key is kept, so a later use asks the pack again when there may be room.
    if (!room) return false;
    if (make_texture_image(&e.replacement, W, H, L) != 0) {
      e.replacement = GpuImage{};
      e.replacement_key = 0;
      return false;
    }
    memcpy(room, pixels, size_t(W) * H * 4);
    // The icons are drawn at the replacement's size, straight into the staging memory and before
    // level 0 is copied from it.
    if (e.icon_sheet) pica_vk_packs.icon_sheet_redraw(e.icon_sheet, room, W, H);
  }
  pica_vk_packs.uploaded(e.replacement_key);
  copy_to_level(cb, buffer, offset, e.replacement.image, 0, W, H);
  // Only level 0 comes from the pack. Each further level is scaled down from the one before:
  // 256x256 yields 128x128, then 64x64, until L levels exist.
  for (uint32_t l = 1; l < L; ++l) {
    // The blit reads the level that the previous copy or blit has just written, so that write must
    // be finished and visible first.
    image_barrier(cb, e.replacement.image, l - 1, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l - 1, 0, 1};
    b.srcOffsets[1] = {int32_t(std::max(1u, W >> (l - 1))), int32_t(std::max(1u, H >> (l - 1))), 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
    b.dstOffsets[1] = {int32_t(std::max(1u, W >> l)), int32_t(std::max(1u, H >> l)), 1};
    pica_vk_fn.CmdBlitImage(cb, e.replacement.image, VK_IMAGE_LAYOUT_GENERAL, e.replacement.image,
                            VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_LINEAR);
  }
  uint64_t rb = image_bytes(W, H, L);
  // The entry and the cache total must grow by the same amount, because remove_entry later
  // subtracts the entry's count. The budget itself is looked at only when an entry is added.
  e.bytes += rb;
  g_cache.bytes += rb;
  count_upload(start);
  e.extra_levels = extra;
  if (g_sw.texpack_trace)
    fprintf(stderr, "texpack: %08x %ux%u fmt %d levels %d -> %ux%u (%u levels%s) key %016llX\n",
            e.address, e.width, e.height, e.format, e.levels, W, H, L,
            premade ? ", prepared" : "", (unsigned long long)e.replacement_key);
  return true;
}

// Step 8.6: the view of the entry (the replacement's when there is one).
VkImageView entry_view(TextureCacheEntry& e, int* extra_levels, int* replaced) {
  uint32_t serial = pica_vk_batch.serial;
  // A replacement is fetched once and then kept. When the batch's set has no free staging place,
  // the base image is used and a later use tries again.
  if (e.replacement_key && !e.replacement.image &&
      pica_vk_sets[pica_vk_batch.set].texture_staging_count < PICA_VK_TEXTURE_STAGING_MAX) {
    uint64_t handle = 0;
    const uint8_t* pixels = nullptr;
    uint32_t W = 0, H = 0;
    // The second argument is true only for textures that are not icon sheets: icons are drawn into
    // pixels in make_replacement, and its prepared path has no such step.
    int r = pica_vk_packs.fetch(e.replacement_key, e.icon_sheet == 0, &handle, &pixels, &W, &H);
    PremadeTexture* premade = reinterpret_cast<PremadeTexture*>(handle);
    // A negative result ends the search for these bytes. Zero matches no branch, so the key stays
    // and the next use asks again.
    if (r < 0) {
      e.replacement_key = 0;
    } else if (r > 0 && W && H && (premade || pixels)) {
      // The result can be ignored: after a failure the entry has no replacement image and the base
      // view is returned below.
      make_replacement(e, r == 2 ? premade : nullptr, pixels, W, H);
    } else if (r > 0) {
      // A picture without a usable size is dropped, but a handle that came with it is owned here
      // and must still be freed.
      release_premade(premade);
    }
  }
  // Set even when only the base view is returned. It keeps trim_cache off the entry and makes a
  // change later in this batch use a new image.
  e.use_serial = e.replacement_use_serial = serial;
  if (e.replacement.image) {
    *extra_levels = e.extra_levels;
    *replaced = 1;
    return e.replacement.view;
  }
  return e.image.view;
}

// The cache's part of resolving a unit: 0 with the view, 1 retry.
int cached_view(uint32_t address, uint32_t w, uint32_t h, int32_t format, int32_t levels,
                uint32_t size, VkImageView* view, int* extra_levels, int* replaced) {
  uint64_t key = cache_key(address, w, h, format, levels);
  PicaVkBatch& b = pica_vk_batch;
  auto it = g_cache.index.find(key);
  if (it != g_cache.index.end()) {
    TextureCacheEntry& e = g_cache.entries[it->second];
    bool changed = false;
    if (e.check_count != b.count) {
      e.check_count = b.count;
      // The hash and generation are passed by address, so after a change they already describe the
      // new bytes when upload looks them up in the packs.
      changed = pica_vk_check_range_hash(address, size, &e.hash, &e.page_generation, "texture");
    }
    // The guest bytes are the same, but the icons drawn over them are not, so the texture must be
    // decoded and redrawn.
    if (!changed && e.icon_sheet && e.icon_generation != pica_vk_packs.icons_generation())
      changed = true;
    if (changed) {
      // An entry last used by another batch keeps its image, and the new contents are copied over
      // it.
      if (e.use_serial == b.serial) {
        // Recorded draws still sample the old picture.
        defer(&e.image);
        if (make_texture_image(&e.image, w, h, uint32_t(levels)) != 0) {
          // The entry has no image any more, so it goes. The draw carries on with the blank
          // texture, and the next use starts afresh.
          remove_entry(it->second);
          *view = pica_vk.blank.view;
          return 0;
        }
      }
      if (!upload(e)) return 1;
    } else {
      const uint8_t* bytes = guest_ptr(address);
      if (e.lookup_pending)
        e.replacement_key = pica_vk_packs.lookup(bytes, w, h, uint32_t(format), e.hash,
                                              &e.lookup_pending);
      offer_dump(e, bytes);
    }
    *view = entry_view(e, extra_levels, replaced);
    return 0;
  }
  uint64_t bytes = image_bytes(w, h, uint32_t(levels));
  // Must come before the new entry is added: it may move entries, and it counts the new bytes
  // towards the budget.
  trim_cache(bytes);
  TextureCacheEntry e{};
  e.address = address;
  e.width = w;
  e.height = h;
  e.format = format;
  e.levels = levels;
  e.bytes = bytes;
  if (make_texture_image(&e.image, w, h, uint32_t(levels)) != 0) {
    // No entry: the next use tries again.
    *view = pica_vk.blank.view;
    return 0;
  }
  // Read before the hashing, so a generation change that comes during it is not recorded as
  // already seen.
  e.page_generation = native_page_generation();
  pica_vk_stats.bytes_hashed.fetch_add(size, std::memory_order_relaxed);
  uint64_t hs = pica_vk_now_ns();
  e.hash = pica_vk_hash64(guest_ptr(address), size);
  pica_vk_stats.hash_ns.fetch_add(pica_vk_now_ns() - hs, std::memory_order_relaxed);
  // The bytes were hashed just now, so further uses under this batch count skip the check.
  e.check_count = b.count;
  uint32_t index = uint32_t(g_cache.entries.size());
  g_cache.entries.push_back(e);
  g_cache.index[key] = index;
  g_cache.bytes += bytes;
  TextureCacheEntry& added = g_cache.entries[index];
  // The entry stays cached with its hash at 0, so the retry finds it, sees a change and uploads
  // again.
  if (!upload(added)) return 1;
  *view = entry_view(added, extra_levels, replaced);
  return 0;
}

}  // namespace

// Counts the levels up to max_level whose sides are both at least 8, and gives at least 1. For
// 64x32 the levels 64x32, 32x16 and 16x8 count while 8x4 does not, so the result is 3 however high
// max_level is.
int pica_vk_texture_levels(uint32_t width, uint32_t height, uint32_t max_level) {
  int levels = 1;
  for (uint32_t n = 1; n <= max_level + 1 && n <= 16; ++n)
    if ((width >> (n - 1)) >= 8 && (height >> (n - 1)) >= 8) levels = int(n);
  return levels;
}

// Counts how many times the base size can be doubled in both directions and still fit the
// replacement, up to 6. For a 64x64 base and a 256x256 picture, 2x and 4x fit and 8x does not, so
// it returns 2.
int pica_vk_replacement_extra_levels(uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
  for (int e = 0; e < 6; ++e) {
    uint64_t f = uint64_t(2) << e;  // 2, 4, ... 64
    if (W < f * w || H < f * h) return e;
  }
  return 6;
}

// The replacement needs its extra levels plus those of the base, as far as neither side shrinks to
// 0. With 2 extra and 3 base levels a 256x256 picture gets 5, the last 16x16.
uint32_t pica_vk_replacement_levels(int extra, int base_levels, uint32_t W, uint32_t H) {
  int most = extra + base_levels;
  if (most < 2 || W < 2 || H < 2) return 1;
  uint32_t levels = 1;
  for (int n = 1; n <= most && n <= 32; ++n)
    if ((W >> (n - 1)) >= 1 && (H >> (n - 1)) >= 1) levels = uint32_t(n);
  return levels;
}

// Packs everything that tells samplers apart into 16 bits: wrap modes in bits 0-3, filters in 4-6,
// highest level in 7-10, border in 11-12, anisotropy in 13-15. Wrap 2 both ways, linear mag and
// min and level 3 give 0x1BA. pica_vk_sampler_info unpacks the same layout, so the two must change
// together.
uint32_t pica_vk_sampler_key(const PicaVkSamplerInputs& in) {
  uint32_t ws = uint32_t(pica_texture_wrap(in.params, 0)), wt = uint32_t(pica_texture_wrap(in.params, 1));
  uint32_t mag = (in.params >> 1) & 1, min = (in.params >> 2) & 1, mip = (in.params >> 24) & 1;
  // With smooth packs on, a replacement is filtered linearly even where the game asked for
  // nearest.
  if (in.replaced && in.smooth_packs) mag = min = 1;
  // The replacement's level 0 is larger than the game's, so the game's limit moves down by the
  // extra levels: limit 2 with 2 extra becomes 4. The field has four bits, hence the cap at 15.
  uint32_t lod = (in.nomip ? 0 : (in.lod >> 16) & 0xF) + uint32_t(in.extra_levels);
  if (lod > 15) lod = 15;
  uint32_t border = 0;
  // Without border clamping on either axis the colour has no effect and stays 0, so such units
  // share one sampler.
  if (ws == 1 || wt == 1) {
    uint32_t a = in.border >> 24;
    uint32_t rgb = (in.border & 0xFF) + ((in.border >> 8) & 0xFF) + ((in.border >> 16) & 0xFF);
    // The register's colour is rounded to transparent black, opaque black or opaque white. Alpha
    // below 128 is transparent; 0xFF808080 has a channel sum of 384 and becomes white.
    if (a >= 128) border = rgb < 384 ? 0x800 : 0x1000;
  }
  uint32_t aniso = 0;
  // Anisotropy is left out when both filters are nearest. Otherwise the setting is rounded down to
  // 2, 4, 8 or 16, stored as its power of two: 8 gives 0x6000, which is 3 in the top bits.
  if ((mag || min) && in.aniso > 1 && in.device_aniso > 1.0f)
    aniso = in.aniso > 15 ? 0x8000 : in.aniso > 7 ? 0x6000 : in.aniso > 3 ? 0x4000 : 0x2000;
  return ws | wt << 2 | mag << 4 | min << 5 | mip << 6 | lod << 7 | border | aniso;
}

void pica_vk_sampler_info(uint32_t key, float device_aniso, VkSamplerCreateInfo* si) {
  // Indexed by the two-bit wrap codes in the key. Code 1 must remain the border mode, since
  // pica_vk_sampler_key picks a border colour only for that code.
  static const VkSamplerAddressMode WRAP[4] = {
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
      VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT};
  *si = VkSamplerCreateInfo{};
  si->sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si->magFilter = (key >> 4) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si->minFilter = (key >> 5) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si->mipmapMode = (key >> 6) & 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si->addressModeU = WRAP[key & 3];
  si->addressModeV = WRAP[(key >> 2) & 3];
  si->addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  // The lowest level stays 0 from the cleared struct, so a limit of 0 keeps sampling on the
  // largest level.
  si->maxLod = float((key >> 7) & 0xF);
  si->borderColor = key & 0x800    ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                    : key & 0x1000 ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                                   : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  uint32_t a = (key >> 13) & 7;
  if (a) {
    si->anisotropyEnable = VK_TRUE;
    // The power of two is turned back into a ratio, 3 into 8, and held to what the device
    // supports.
    si->maxAnisotropy = std::min(device_aniso, float(1u << a));
  }
}

// Makes a sampler at its first use and keeps it until pica_vk_release_textures. The release store
// pairs with the acquire load, so a thread that sees the handle also sees the finished sampler.
VkSampler pica_vk_sampler(uint32_t key) {
  std::atomic<VkSampler>& slot = g_samplers[key & 0xFFFF];
  VkSampler s = slot.load(std::memory_order_acquire);
  if (s) return s;
  VkSamplerCreateInfo si;
  pica_vk_sampler_info(key, device_aniso(), &si);
  if (pica_vk_fn.CreateSampler(pica_vk.device, &si, nullptr, &s) != VK_SUCCESS) {
    // The slot stays empty after a failure, so the next use of the key tries again.
    pica_vk_warn(g_no_sampler, "pica_vk: sampler %04x could not be made\n", key);
    return VK_NULL_HANDLE;
  }
  slot.store(s, std::memory_order_release);
  return s;
}

// Fills out and returns 0, or returns 1 with out untouched when the draw must be retried after the
// batch ends. unit must be 0 to 2. A unit that is off or has unusable registers still gets a
// sampler, together with the blank view.
int pica_vk_resolve_texture_unit(int unit, VkDescriptorImageInfo* out) {
  read_texture_switches();
  uint64_t start = pica_vk_now_ns();
  const uint16_t* reg = UNIT_REGS[unit];
  VkImageView view = pica_vk.blank.view;
  int extra = 0, replaced = 0;
  uint32_t lod_reg = PicaRegisterFile[reg[3]];
  if (PicaRegisterFile[0x080] & (1u << unit)) {
    // The register counts in steps of 8 bytes.
    uint32_t address = pica_vk_guest_address(PicaRegisterFile[reg[4]] * 8);
    uint32_t size_reg = PicaRegisterFile[reg[1]];
    // Width is in the upper half of the register and height in the lower, 11 bits each, so neither
    // can exceed 2047.
    uint32_t w = (size_reg >> 16) & 0x7FF, h = size_reg & 0x7FF;
    int32_t format = int32_t(PicaRegisterFile[reg[5]] & 0xF);
    // Formats above 13 would index past the end of BITS.
    if (address && w && h && format <= 13) {
      int32_t levels = g_sw.nomip_levels ? 1 : pica_vk_texture_levels(w, h, (lod_reg >> 16) & 0xF);
      uint32_t size = 0;
      // Sums the guest bytes of all levels, the range that is hashed and tested for overlaps. For
      // 64x64 at 4 bits with 3 levels this is 2048 + 512 + 128 = 2688.
      for (int32_t l = 0; l < levels; ++l)
        size += uint32_t(uint64_t(w >> l) * (h >> l) * BITS[format] / 8);
      print_texdbg(address, w, h, format, size);
      print_trace(address, w, h, format, levels, size);
      int r = pica_vk_resolve_texture_view(address, w, h, format, levels, size, &view, &extra,
                                           &replaced);
      if (r != 0) {
        pica_vk_stats.texture_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
        return 1;
      }
    }
  }
  PicaVkSamplerInputs in{};
  in.params = PicaRegisterFile[reg[2]];
  in.lod = lod_reg;
  in.border = PicaRegisterFile[reg[0]];
  in.extra_levels = extra;
  in.replaced = replaced;
  in.smooth_packs = replaced ? pica_vk_packs.smooth_packs() : 0;
  in.nomip = g_sw.nomip_samplers;
  in.aniso = pica_vk_aniso.load(std::memory_order_relaxed);
  // The device is asked only when the setting wants anisotropy; 1 switches it off in the key.
  in.device_aniso = in.aniso > 1 ? device_aniso() : 1.0f;
  out->sampler = pica_vk_sampler(pica_vk_sampler_key(in));
  out->imageView = view;
  out->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  pica_vk_stats.texture_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
  return 0;
}

// Tries the sources from newest to oldest: a target drawn in the open batch, then a transfer copy
// still in step with guest memory, then the cache over the guest bytes. Returns 0 with a view, or
// 1 when the batch must end first.
int pica_vk_resolve_texture_view(uint32_t address, uint32_t w, uint32_t h, int32_t format,
                                 int32_t levels, uint32_t size, VkImageView* view,
                                 int* extra_levels, int* replaced) {
  PicaVkBatch& b = pica_vk_batch;
  PicaVkTargets& t = pica_vk_targets;
  // A target this batch draws into: its GPU picture is the texture.
  if (b.open) {
    for (int i = 0; i < t.count; ++i) {
      RenderTarget& r = t.table[i];
      if (r.is_depth || r.drawn_serial != b.serial || !r.image.image ||
          !target_overlaps(r, address, size))
        continue;
      // The GPU picture can stand in only if it matches exactly and is not the colour target being
      // drawn into now. Any other overlap with such a target ends the batch.
      if (r.address == address && r.width == w && r.height == h && r.format == format &&
          &r != t.colour) {
        *view = r.image.view;
        pica_vk_draw_samples_target = 1;
        return 0;
      }
      return 1;  // its guest bytes are current only after the batch ends
    }
  }
  // Transfer copies are considered only for single-level textures.
  if (levels == 1) {
    for (GuestAlias& a : pica_vk_aliases) {
      if (!a.valid || a.address != address || a.width != w || a.height != h || a.format != format)
        continue;
      // Its image is clear where the copy wrote nothing (gap columns, rows
      // past its last): the guest's bytes there are the texture's.
      if (a.detile_width != a.width || a.detile_height != a.height) break;
      // Three answers: negative asks for a new batch, zero means the copy no longer matches and
      // the guest bytes are used, positive lets its image be sampled.
      const int in_sync = pica_vk_alias_in_sync(&a, 0);
      if (in_sync < 0) return 1;  // drawn again in a new batch, where its picture can land
      if (!in_sync) break;
      if (a.image.view) {
        *view = a.image.view;
        ++pica_vk_draw_copies_chosen;
        return 0;
      }
      break;
    }
  }
  // A copy in the open batch that covers this range must land before the guest bytes are read.
  if (pica_vk_open_batch_copy_over(address, uint64_t(address) + size)) return 1;
  // Must come before cached_view, which hashes and decodes guest memory and would otherwise miss
  // what targets drew there.
  pica_vk_write_back_overlapping(address, address + size, nullptr);
  return cached_view(address, w, h, format, levels, size, view, extra_levels, replaced);
}

// Prepares a picture without touching the batch or the cache; make_replacement records the layout
// change and the copy later. The pixels are copied, so the caller may free its own on return.
// Returns 0 for an empty size or a failure.
uint64_t pica_vk_texture_create(const uint8_t* rgba8, uint32_t width, uint32_t height) {
  if (!width || !height) return 0;
  PremadeTexture* p = new PremadeTexture{};
  // Levels are counted until the shorter side reaches 1: 256x64 gets 7.
  uint32_t levels = 1;
  while (levels < 16 && (std::min(width, height) >> levels) >= 1) ++levels;
  p->levels = levels;
  uint64_t n = uint64_t(width) * height * 4;
  if (pica_vk_create_host_buffer(&p->staging, n, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0) != 0 ||
      pica_vk_create_image(&p->image, width, height, levels, VK_FORMAT_R8G8B8A8_UNORM,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
    release_premade(p);
    return 0;
  }
  memcpy(p->staging.mapped, rgba8, n);
  pica_vk_fn.UnmapMemory(pica_vk.device, p->staging.memory);
  // The mapping is gone, so the pointer is cleared to keep later code from using it.
  p->staging.mapped = nullptr;
  return reinterpret_cast<uint64_t>(p);
}

// For a handle that was never turned into a replacement. Once make_replacement has taken it over,
// the handle is dead and must not come here. Zero is accepted.
void pica_vk_texture_release(uint64_t handle) {
  release_premade(reinterpret_cast<PremadeTexture*>(handle));
}

void pica_vk_forget_batch_textures(uint32_t serial) {
  // Their uploads (and even their images' first layout change) may never
  // have run: the entries go, from the highest index down (the swaps of
  // remove_entry move only survivors).
  for (uint32_t i = uint32_t(g_cache.entries.size()); i-- > 0;) {
    const TextureCacheEntry& e = g_cache.entries[i];
    // This also takes entries decoded long ago that the batch merely used; they are decoded again
    // at their next use.
    if (e.use_serial == serial || e.replacement_use_serial == serial) remove_entry(i);
  }
}

// Makes each texture's guest bytes be checked again at its next use. The images stay, so a texture
// whose bytes did not change needs no new upload.
void pica_vk_textures_after_load() {
  for (TextureCacheEntry& e : g_cache.entries) e.check_count = 0;
}

// Destroys everything at once without deferring, so the GPU must be done with these images and
// samplers. It also puts the switches, limits and pack table back to their starting state, so the
// next use reads the environment and asks the device again.
void pica_vk_release_textures() {
  VkDevice d = pica_vk.device;
  for (TextureCacheEntry& e : g_cache.entries) {
    pica_vk_destroy_image(&e.image);
    pica_vk_destroy_image(&e.replacement);
  }
  g_cache.entries.clear();
  g_cache.index.clear();
  g_cache.bytes = 0;
  g_cache.max_entries = 0;
  g_cache.max_bytes = 512 * PICA_VK_MIB;
  for (std::atomic<VkSampler>& s : g_samplers) {
    // Taking the handle out of the slot as it is read means it cannot be destroyed twice.
    VkSampler v = s.exchange(VK_NULL_HANDLE);
    if (v && d) pica_vk_fn.DestroySampler(d, v, nullptr);
  }
  g_device_aniso = -1;
  g_sw = TextureSwitches{};
  g_dump_count = 0;
  g_trace_keys.clear();
  g_texdbg_lines = 0;
  g_no_sampler.count.store(0);
  pica_vk_draw_samples_target = 0;
  pica_vk_packs = pica_vk_default_packs();
}

// Nothing is evicted here; the new limits apply when the next entry is added. Zero entries means
// the limit is worked out from the device again.
void pica_vk_set_texture_budget(uint32_t entries, uint64_t bytes) {
  g_cache.max_entries = entries;
  g_cache.max_bytes = bytes;
}

uint32_t pica_vk_texture_cache_count() { return uint32_t(g_cache.entries.size()); }

// Looks without marking the entry as used. The pointer lasts only until entries are added or
// removed, and for an entry without a replacement it can point to an empty image.
const GpuImage* pica_vk_cached_texture(uint32_t address, uint32_t width, uint32_t height,
                                       int32_t format, int32_t levels, int replacement) {
  auto it = g_cache.index.find(cache_key(address, width, height, format, levels));
  if (it == g_cache.index.end()) return nullptr;
  const TextureCacheEntry& e = g_cache.entries[it->second];
  return replacement ? &e.replacement : &e.image;
}
