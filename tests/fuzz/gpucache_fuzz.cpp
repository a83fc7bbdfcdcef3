// The renderers' cache files on any bytes, read up to where a record would
// reach the driver (stand-in Vulkan calls; the OpenGL file's records as the
// reader hands them over):
// - zum_shaders.bin: every shader module made gets SPIR-V whose header the
//   reader checked, and every pipeline the preload adds is one this build
//   could make, compiled;
// - zum_pipelines.bin: only a cache of this device, whole, is handed on;
// - zum_gl_programs.bin: each record within its limits and inside the file.
//
// Input: byte 0 (bits 0-1: 0 zum_shaders.bin, 1 zum_pipelines.bin, 2 and 3
// zum_gl_programs.bin; bit 2: the rest is the file's body without its magic,
// identity and seals, which the target adds), then the file's bytes. Damage
// rarely gets past a seal, so the sealed bodies are how the fields of a
// record are reached. A record's seal vouches for its bytes as they were
// sealed, not for the instructions after the SPIR-V header the reader checks;
// and the fuzzer, which sees the seal compared, can seal a raw file's record
// as well as the target can: a record that reaches the driver was sealed by
// someone, so only the header is asked of it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/vsgen_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/gpucache_input.h"
#include "tests/render/stand_in_vk_device.h"

namespace {

using qmfuzz::kCacheDevice;
using qmfuzz::kCacheUuid;
using qmfuzz::kCacheVendor;

VkShaderModule handle(uintptr_t v) { return reinterpret_cast<VkShaderModule>(v); }
const VkShaderModule kPassthrough = handle(0xA0), kInterpreter = handle(0xA1);
std::atomic<uint64_t> g_modules{0};
std::atomic<int> g_bad_spirv{0};
bool g_sealed_here = false;

// What a record's seal leaves the reader to check: the magic and whole words.
bool spirv_header_sound(const uint32_t* words, size_t bytes) {
  return bytes % 4 == 0 && bytes >= 20 && words[0] == 0x07230203;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_module(VkDevice, const VkShaderModuleCreateInfo* mi,
                                           const VkAllocationCallbacks*, VkShaderModule* out) {
  if (!spirv_header_sound(mi->pCode, mi->codeSize)) g_bad_spirv.fetch_add(1);
  *out = handle(0x10000 + g_modules.fetch_add(1));
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_pipeline(VkDevice, VkPipelineCache, uint32_t,
                                             const VkGraphicsPipelineCreateInfo*,
                                             const VkAllocationCallbacks*, VkPipeline* out) {
  static std::atomic<uintptr_t> next{1};
  *out = reinterpret_cast<VkPipeline>(next.fetch_add(1));
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
  *p = VkPhysicalDeviceProperties{};
  p->vendorID = kCacheVendor;
  p->deviceID = kCacheDevice;
  memcpy(p->pipelineCacheUUID, kCacheUuid, VK_UUID_SIZE);
}

void use_fake_device() {
  pica_vk_fn = pica_vk_default_functions();
  pica_vk_fn.CreateGraphicsPipelines = fake_pipeline;
  pica_vk_fn.CreateShaderModule = fake_module;
  pica_vk_fn.GetPhysicalDeviceProperties = fake_properties;
  pica_vk_fn.DestroyPipeline = nullptr;
  qmtest::use_stand_in_vk_device(kPassthrough, kInterpreter);
}

void check_preloaded_table() {
  for (int i = 0; i < pica_vk_pipeline_table_count(); ++i) {
    const PipelineRecord& r = pica_vk_pipelines.records[i];
    const VkShaderModule m = handle(uintptr_t(r.key.vs_module));
    uint64_t shader_key = 0;
    const uint32_t kind = m == kPassthrough ? 0 : m == kInterpreter ? 1 : 2;
    QM_FUZZ_CHECK(kind < 2 || vsgen_key_of_module(m, &shader_key),
                  "fuzz: pipeline %d has a module of nowhere", i);
    PipelineKey k = r.key;
    k.vs_module = 0;
    QM_FUZZ_CHECK(pica_vk_stored_key_ok(kind, shader_key, k),
                  "fuzz: pipeline %d is none this build makes", i);
    QM_FUZZ_CHECK(r.state.load() == 1, "fuzz: pipeline %d was not compiled", i);
  }
}

void check_pipeline_cache() {
  std::vector<uint8_t> data;
  pica_vk_read_pipeline_cache_file(&data);
  if (data.empty()) return;
  uint32_t header[4];
  QM_FUZZ_CHECK(data.size() >= 32, "fuzz: a cache of %zu bytes was handed on", data.size());
  memcpy(header, data.data(), 16);
  QM_FUZZ_CHECK(header[0] >= 32 && header[0] <= data.size() && header[2] == kCacheVendor &&
                    header[3] == kCacheDevice &&
                    memcmp(data.data() + 16, kCacheUuid, VK_UUID_SIZE) == 0,
                "fuzz: another device's cache was handed on");
}

void check_gl_programs(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return;
  uint64_t delivered = 0;
  volatile uint8_t sum = 0;
  PicaGlCacheSink sink;
  sink.translation = [&](uint64_t, const char* text, uint32_t length) {
    QM_FUZZ_CHECK(length <= 4u << 20, "fuzz: a translation of %u bytes", length);
    for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + uint8_t(text[i]));
    delivered += length;
  };
  sink.program = [&](const PicaGlCacheProgram& p) {
    QM_FUZZ_CHECK(p.binary_size <= 64u << 20, "fuzz: a binary of %u bytes", p.binary_size);
    QM_FUZZ_CHECK((p.binary != nullptr) == (p.binary_size != 0), "fuzz: a binary of %u bytes at %p",
                  p.binary_size, p.binary);
    const uint8_t* b = static_cast<const uint8_t*>(p.binary);
    for (uint32_t i = 0; i < p.binary_size; ++i) sum = uint8_t(sum + b[i]);
    delivered += p.binary_size;
    return true;
  };
  const int result = pica_gl_scan_program_cache(f, qmfuzz::kCacheGlIdentity, sink);
  fclose(f);
  QM_FUZZ_CHECK(result >= -1 && result <= 1, "fuzz: the scan said %d", result);
  QM_FUZZ_CHECK(delivered <= size, "fuzz: %llu bytes handed over from a file of %zu",
                (unsigned long long)delivered, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("ZUM_NO_PRELOAD");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] & 3;
  g_sealed_here = (data[0] & 4) && kind != 1;
  ++data;
  --size;
  std::vector<uint8_t> sealed;
  if (g_sealed_here && kind >= 2) {
    char head[264] = {'Q', 'X', 'W', 'G', 'L', 'P', '0', '2'};
    memcpy(head + 8, qmfuzz::kCacheGlIdentity, 256);
    sealed = qmfuzz::CacheSealer(data, size, head, sizeof head).gl_programs();
  } else if (g_sealed_here) {
    use_fake_device();
    char head[72] = {'Q', 'X', 'W', 'S', 'H', 'D', '0', '2'};
    pica_vk_cache_identity(head + 8);
    sealed = qmfuzz::CacheSealer(data, size, head, sizeof head).shaders();
  }
  if (g_sealed_here) {
    data = sealed.data();
    size = sealed.size();
  }
  if (kind >= 2) {
    check_gl_programs(data, size);
    return 0;
  }
  const char* name = kind == 0 ? "zum_shaders.bin" : "zum_pipelines.bin";
  const std::string path = qmfuzz::scratch_file(name);
  if (!qmfuzz::write_file(path, data, size)) qmfuzz::fail("fuzz: cannot write %s", path.c_str());
  use_fake_device();
  g_bad_spirv = 0;
  {
    // The readers take their files from the working folder: the scratch
    // folder for the read, then back (the fuzzer's own paths may be relative).
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(qmfuzz::scratch_dir().c_str()) != 0)
      qmfuzz::fail("fuzz: cannot enter the scratch folder");
    qmfuzz::StderrCapture quiet;
    if (kind == 0) {
      pica_vk_preload_shaders();
    } else {
      check_pipeline_cache();
    }
    quiet.take();
    if (chdir(cwd) != 0) qmfuzz::fail("fuzz: cannot leave the scratch folder");
  }
  QM_FUZZ_CHECK(g_bad_spirv.load() == 0, "fuzz: %d damaged shader(s) reached the driver",
                g_bad_spirv.load());
  check_preloaded_table();
  pica_vk_reset_pipelines_for_tests();
  vsgen_module_reset_for_tests(nullptr);
  unlink(path.c_str());
  return 0;
}
