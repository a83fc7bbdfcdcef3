// Seeds of the GPU targets: cache files laid out as the renderers' savers
// write them (the OpenGL one by the render tests' writer), and the scene
// corpus's lists and memory as GX commands.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/gpucache_input.h"
#include "tests/fuzz/gx_input.h"
#include "tests/fuzz/seeds.h"
#include "tests/render/gl_cache_file.h"
#include "tests/render/stored_pipeline_key.h"
#include "tools/mkscenes/pica_scene.h"

namespace qmfuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// The kind byte leads and the file follows unchanged. A finished file and its bare body differ by
// 4 in kind: shaders are 0 and 4, GL programs 2 and 6.
Bytes with_kind(uint8_t kind, const Bytes& file) {
  Bytes b = {kind};
  b.insert(b.end(), file.begin(), file.end());
  return b;
}

// zum_shaders.bin as the saver writes it, and its body for the target to seal.
void vk_seeds() {
  const PicaVkSpirv s = pica_vk_module_spirv(PICA_VK_MODULE_PASSTHROUGH, 0);
  const uint8_t* spirv = reinterpret_cast<const uint8_t*>(s.words);
  Bytes body;
  const uint64_t keys[2] = {0x1111, 0x2222};
  // The 2 and the 4 count the shaders and pipelines appended below, so they must change with those
  // two arrays.
  const uint32_t header[3] = {PICA_KEY_BYTES, 2, 4};
  add(body, header);
  for (uint64_t key : keys) {
    add(body, key);
    add(body, uint32_t(s.bytes));
    body.insert(body.end(), spirv, spirv + s.bytes);
  }
  // Kind 2 names the two shader keys written above, so its references resolve; kinds 0 and 1 carry
  // key 0.
  const struct {
    uint32_t kind;
    uint64_t shader_key;
  } pipelines[4] = {{0, 0}, {1, 0}, {2, 0x1111}, {2, 0x2222}};
  uint32_t n = 1;
  for (const auto& p : pipelines) {
    // Added field by field, because the struct as a whole would also bring the padding between the
    // 32-bit kind and the 64-bit key.
    add(body, p.kind);
    add(body, p.shader_key);
    add(body, qmtest::stored_key(p.kind, n++));
  }
  char head[72] = {'Q', 'X', 'W', 'S', 'H', 'D', '0', '2'};
  pica_vk_cache_identity(head + 8);
  put_seed("gpucache", "shaders",
           with_kind(0, CacheSealer(body.data(), body.size(), head, sizeof head).shaders()));
  put_seed("gpucache", "shaders_body", with_kind(4, body));

  // A Vulkan pipeline cache header is four 32-bit words and a 16-byte UUID, which makes the 32 in
  // its first word. The other 68 of the 100 bytes are filler.
  Bytes cache(100, 0x5A);
  const uint32_t h[4] = {32, 1, kCacheVendor, kCacheDevice};
  memcpy(cache.data(), h, 16);
  memcpy(cache.data() + 16, kCacheUuid, 16);
  put_seed("gpucache", "pipelines", with_kind(1, cache));
}

// Each count written through u32 must match the number of records after it: two translations, the
// second with empty text, then three programs, of which the first alone has a binary.
void gl_records(qmtest::GlCacheWriter& w) {
  w.u32(2);
  w.translation(0xABC, "#version 330\nvoid main() { gl_Position = vec4(0.0); }\n");
  w.translation(0xDEF, "");
  w.u32(3);
  PicaGlCacheProgram p{};
  p.kind_class = 2;
  p.translation_key = 0xABC;
  p.fragment_key = 0x77;
  p.has_constants = 1;
  p.words[0] = 1;
  const uint8_t binary[24] = {1, 2, 3, 4, 5, 6, 7, 8};
  p.binary_format = 0x8E21;
  p.binary_size = sizeof binary;
  p.binary = binary;
  w.program(p);
  p.kind_class = 0;
  p.binary_size = 0;
  p.binary = nullptr;
  w.program(p);
  p.kind_class = 1;
  p.flags = 1;
  w.program(p);
}

void gl_seeds() {
  qmtest::GlCacheWriter file(kCacheGlIdentity), body;
  gl_records(file);
  gl_records(body);
  put_seed("gpucache", "gl_programs", with_kind(2, Bytes(file.bytes.begin(), file.bytes.end())));
  put_seed("gpucache", "gl_programs_body",
           with_kind(6, Bytes(body.bytes.begin(), body.bytes.end())));
}

// Parameters not given stay zero; callers must keep the list within c.p (seven is the longest
// here).
GxCommand command(uint8_t id, std::initializer_list<uint32_t> params) {
  GxCommand c{};
  c.id = id;
  size_t i = 0;
  for (uint32_t v : params) c.p[i++] = v;
  return c;
}

// Each scene as the game would run it: its memory, its fills, its list, then
// its picture moved by a display transfer and copies.
void gx_seeds() {
  for (const PicaScene& scene : pica_scene_corpus()) {
    GxInput g;
    for (const PicaSceneBlock& b : scene.memory) {
      // One place is held back for the command list, which is added after the loop; memory blocks
      // past the limit are dropped.
      if (g.blocks.size() + 1 < kGxBlocks) g.blocks.push_back({b.address, b.bytes});
    }
    const uint8_t* list = reinterpret_cast<const uint8_t*>(scene.list.data());
    g.blocks.push_back({scene.list_address, Bytes(list, list + scene.list.size() * 4)});
    for (const PicaSceneFill& f : scene.fills) {
      g.commands.push_back(command(2, {f.address, f.value, f.address + f.size, 0, 0, 0, 0x200}));
    }
    g.commands.push_back(command(1, {scene.list_address, uint32_t(scene.list.size() * 4)}));
    // Height in the upper half, width in the lower: 256 wide and 128 high gives 0x00800100.
    const uint32_t dims = scene.picture_height << 16 | scene.picture_width;
    g.commands.push_back(
        command(3, {scene.picture_address, 0x1F100000, dims, dims, scene.picture_format << 8}));
    g.commands.push_back(
        command(4, {scene.picture_address, 0x1F180000, 0x1000, 0x00400040, 0x00400040}));
    // Reads from where the display transfer wrote, so it has to come after it.
    g.commands.push_back(command(0, {0x1F100000, 0x14300000, 0x800}));
    // Fills come first, so a scene with many of them loses its last commands here. The min() keeps
    // resize from adding empty ones.
    g.commands.resize(std::min(g.commands.size(), kGxCommands));
    put_seed("gx", scene.name, gx_input_bytes(g));
  }
}

}  // namespace

void gpu_seeds() {
  vk_seeds();
  gl_seeds();
  gx_seeds();
}

}  // namespace qmfuzz
