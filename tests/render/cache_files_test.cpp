// The shader and pipeline cache files without a device: the saver and the
// preload through stand-in Vulkan calls, byte layouts, ordering and the cap,
// every damaged form the reader must refuse before anything reaches the
// driver, and the rules on when files are read and written. Also built with
// AddressSanitizer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "render/pica_cache_seal.h"
#include "render/pica_vk_internal.h"
#include "render/vsgen_internal.h"
#include "runtime/runtime.h"
#include "tests/render/stand_in_vk_device.h"
#include "tests/render/stored_pipeline_key.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The handles are plain numbers that no test dereferences. The two fixed modules are 0xA0 and
// 0xA1, while fake_module counts up from 0x10000, so the two ranges never meet.
VkShaderModule handle(uintptr_t v) { return reinterpret_cast<VkShaderModule>(v); }
const VkShaderModule PASSTHROUGH = handle(0xA0), INTERPRETER = handle(0xA1);

// ---------------------------------------------------------------------------
// Stand-in Vulkan calls
// ---------------------------------------------------------------------------
std::atomic<uint64_t> g_pipelines{0}, g_modules{0}, g_bad_spirv{0};
// Cleared in SetUp and again for each flipped bit in the bit-flip test. The pipeline and module
// counters are not reset, so tests must compare differences.
std::vector<Bytes> g_module_bytes;  // what each module was made from, when kept
// Last non-null activity text that fake_pipeline saw. SetUp leaves it alone, so a value can
// outlive the test that caused it.
std::atomic<const char*> g_activity{nullptr};
Bytes g_cache_data;
VkResult g_cache_result = VK_SUCCESS;
constexpr uint32_t VENDOR = 0x10DE, DEVICE = 0x2484;
const uint8_t UUID[VK_UUID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Succeeds without looking at the create info. The handle is the counter plus one, so even the
// first pipeline differs from VK_NULL_HANDLE.
VKAPI_ATTR VkResult VKAPI_CALL fake_pipeline(VkDevice, VkPipelineCache, uint32_t,
                                             const VkGraphicsPipelineCreateInfo*,
                                             const VkAllocationCallbacks*, VkPipeline* out) {
  double since;
  // The current activity is read by swapping in null; the next call puts the old text back with
  // its start time, so the caller's activity goes on as before.
  const char* text = native_set_activity(ACTIVITY_GX, nullptr, &since);
  native_put_activity(ACTIVITY_GX, text, since);
  if (text) g_activity = text;
  *out = reinterpret_cast<VkPipeline>(uintptr_t(g_pipelines.fetch_add(1) + 1));
  return VK_SUCCESS;
}

// Counts unsound code instead of failing, so a test learns from g_bad_spirv whether something
// malformed got through the reader.
VKAPI_ATTR VkResult VKAPI_CALL fake_module(VkDevice, const VkShaderModuleCreateInfo* mi,
                                           const VkAllocationCallbacks*, VkShaderModule* out) {
  // SPIR-V is made of 32-bit words, opens with the magic number 0x07230203 and has a five-word
  // header, hence at least 20 bytes. The size tests come first, so the first word is read only
  // when it exists.
  if (mi->codeSize % 4 || mi->codeSize < 20 || mi->pCode[0] != 0x07230203) ++g_bad_spirv;
  const uint8_t* code = reinterpret_cast<const uint8_t*>(mi->pCode);
  g_module_bytes.emplace_back(code, code + mi->codeSize);
  *out = handle(0x10000 + g_modules.fetch_add(1));
  return VK_SUCCESS;
}

// Reports the same vendor, device and UUID that cache_blob writes by default, so a default blob
// counts as this device's own.
VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
  *p = VkPhysicalDeviceProperties{};
  p->vendorID = VENDOR;
  p->deviceID = DEVICE;
  memcpy(p->pipelineCacheUUID, UUID, VK_UUID_SIZE);
}

// Follows Vulkan's two-call pattern: with null data it reports the size, with a buffer it copies
// at most *size bytes. Only the second call returns g_cache_result, so VK_INCOMPLETE shows up just
// where the data is fetched.
VKAPI_ATTR VkResult VKAPI_CALL fake_cache_data(VkDevice, VkPipelineCache, size_t* size,
                                               void* data) {
  if (!data) {
    *size = g_cache_data.size();
    return VK_SUCCESS;
  }
  size_t n = std::min(*size, g_cache_data.size());
  memcpy(data, g_cache_data.data(), n);
  *size = n;
  return g_cache_result;
}

// Builds a pipeline cache with Vulkan's 32-byte header: header size at byte 0, header version at
// 4, vendor at 8, device at 12 and the UUID at 16 to 31. The rest is filler of 0x5A. The size must
// be at least 32, as the header is copied in without a check.
Bytes cache_blob(uint32_t vendor = VENDOR, uint32_t header_size = 32, size_t size = 100) {
  Bytes b(size, 0x5A);
  const uint32_t h[4] = {header_size, 1, vendor, DEVICE};
  memcpy(b.data(), h, 16);
  memcpy(b.data() + 16, UUID, 16);
  return b;
}

// Real SPIR-V (the embedded passthrough shader) under the translator's keys.
Bytes spirv() {
  PicaVkSpirv s = pica_vk_module_spirv(PICA_VK_MODULE_PASSTHROUGH, 0);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.words);
  return Bytes(p, p + s.bytes);
}

// A file that cannot be opened gives an empty result, the same as an empty file; tests that care
// about the difference ask exists().
Bytes read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces the whole file. The stream closes on return, so a reader called next sees all the
// bytes. Names are relative and land in the test's own folder because SetUp changes into it.
void write_file(const char* name, const Bytes& b) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
bool exists(const char* name) { return access(name, F_OK) == 0; }

// Appends the object's raw bytes in host order. The width written is that of T, so callers cast:
// uint32_t(n) adds four bytes, uint64_t(0) eight.
template <class T>
void add(Bytes& b, const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A zum_shaders.bin built by hand.
struct ShaderFile {
  // Serves both as the header field and as the number of key bytes pipeline() copies, so it has to
  // be set before records are added. old_pipeline() always writes PICA_OLD_KEY_BYTES and needs
  // this field set to match.
  uint32_t record_size = PICA_KEY_BYTES;
  std::vector<std::pair<uint64_t, Bytes>> shaders;
  Bytes pipelines;
  uint32_t pipeline_count = 0;
  // Counts to claim in the header in place of the true ones; any negative value means the true
  // count.
  int32_t v_override = -1, p_override = -1;
  bool foreign = false;

  // Appends a record with a valid seal even when the key is nonsense. A refusal of such a record
  // therefore comes from the checks on its content, not from the seal.
  void pipeline(uint32_t kind, uint64_t shader_key, const PipelineKey& k) {
    const size_t from = pipelines.size();
    add(pipelines, kind);
    add(pipelines, shader_key);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&k);
    pipelines.insert(pipelines.end(), p, p + record_size);
    // The seal covers everything from `from` to the end, so it must come after the last field. It
    // stays valid when bytes() later copies the record to another offset.
    pica_seal_record(pipelines, from);
    ++pipeline_count;
  }
  void old_pipeline(uint32_t kind, const uint8_t old[PICA_OLD_KEY_BYTES]) {
    const size_t from = pipelines.size();
    add(pipelines, kind);
    add(pipelines, uint64_t(0));
    pipelines.insert(pipelines.end(), old, old + PICA_OLD_KEY_BYTES);
    pica_seal_record(pipelines, from);
    ++pipeline_count;
  }
  // Lays out the magic at 0, the identity at 8, the record size at 72, the shader count at 76 and
  // the pipeline count at 80; records start at 84, shaders first. Tests that patch single bytes
  // rely on these offsets.
  Bytes bytes() const {
    Bytes b = {'Q', 'X', 'W', 'S', 'H', 'D', '0', '2'};
    char identity[64];
    pica_vk_cache_identity(identity);
    // One flipped bit is enough to make the identity another build's.
    if (foreign) identity[10] ^= 1;
    b.insert(b.end(), identity, identity + 64);
    add(b, record_size);
    add(b, v_override >= 0 ? uint32_t(v_override) : uint32_t(shaders.size()));
    add(b, p_override >= 0 ? uint32_t(p_override) : pipeline_count);
    for (const auto& s : shaders) {
      const size_t from = b.size();
      add(b, s.first);
      add(b, uint32_t(s.second.size()));
      b.insert(b.end(), s.second.begin(), s.second.end());
      // Covers the shader's key, its size and its code, so a change to any of the three breaks the
      // seal.
      pica_seal_record(b, from);
    }
    // These records were sealed when they were added and go in as they are.
    b.insert(b.end(), pipelines.begin(), pipelines.end());
    return b;
  }
};

using qmtest::stored_key;

class CacheFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_->path().empty());
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    cwd_ = cwd;
    // The cache files are opened by bare name, so the working directory decides where they go. The
    // old one is kept for TearDown.
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
    // Both variables change what the code under test does or prints, so a value from the
    // developer's shell must not leak in.
    unsetenv("ZUM_NO_PRELOAD");
    unsetenv("ZUM_HITCH");
    // Starts from the default table and then replaces the entries these tests reach, so nothing
    // carries over from an earlier test.
    pica_vk_fn = pica_vk_default_functions();
    pica_vk_fn.CreateGraphicsPipelines = fake_pipeline;
    pica_vk_fn.CreateShaderModule = fake_module;
    pica_vk_fn.GetPhysicalDeviceProperties = fake_properties;
    pica_vk_fn.GetPipelineCacheData = fake_cache_data;
    // Pipeline handles here are bare counters, so no real destroy function may receive one.
    pica_vk_fn.DestroyPipeline = nullptr;
    qmtest::use_stand_in_vk_device(PASSTHROUGH, INTERPRETER);
    g_cache_data = cache_blob();
    g_cache_result = VK_SUCCESS;
    g_bad_spirv = 0;
    g_module_bytes.clear();
    pica_vk_reset_pipelines_for_tests();
    reset_saver();
  }
  void TearDown() override {
    // Comes first: a write still under way uses the function table, the device and the current
    // directory, all of which change below.
    pica_vk_wait_saver();
    pica_vk_reset_pipelines_for_tests();
    pica_vk_fn = pica_vk_default_functions();
    pica_vk = PicaVkDevice{};
    pica_vk_preload_on.store(1);
    // Leaves the folder before dir_ is destroyed along with the fixture, so the process does not
    // stay in a deleted directory, where the next SetUp's getcwd would fail.
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }

  // Nothing is waiting to be saved, and the last hand-over lies so far back that the five-second
  // limit cannot hold up the next one.
  static void reset_saver() {
    pica_vk_saver.new_entries.store(0);
    pica_vk_saver.pipelines_dirty.store(0);
    pica_vk_saver.last_hand_over = -1e9;
  }
  // A hand-over as at a batch end long after the last, and the write done.
  static void save() {
    // Lifts the time limit only. With no new entries and no dirty flag the offer still writes
    // nothing, which FilesAreRewrittenOnlyAfterAChange relies on.
    pica_vk_saver.last_hand_over = -1e9;
    pica_vk_offer_to_saver();
    pica_vk_wait_saver();
  }
  // The module of a translated shader with that key.
  static VkShaderModule translated(uint64_t key) {
    // Each key gets its own module even though the code is the same, which is how tests tell
    // translated shaders apart.
    Bytes s = spirv();
    return vsgen_module_for_key(pica_vk.device, key, s.data(), s.size());
  }
  // A ready record of that kind (kind 2: translated shader `key`).
  static PipelineRecord* ready(uint32_t kind, uint32_t n, uint64_t shader_key = 0) {
    // Stored keys carry no module, since a handle means nothing in another run. The live one is
    // filled in from the kind, as the table looks records up by the complete key.
    PipelineKey k = stored_key(kind, n);
    VkShaderModule m = kind == 0 ? PASSTHROUGH : kind == 1 ? INTERPRETER : translated(shader_key);
    k.vs_module = uint64_t(reinterpret_cast<uintptr_t>(m));
    return pica_vk_find_or_queue_pipeline(k, 1, 0);
  }
  // Runs the preload; returns what it printed.
  static std::string preload() {
    // The capture has to end before the result is compared, or a failure message would be
    // swallowed with it.
    testing::internal::CaptureStderr();
    pica_vk_preload_shaders();
    return testing::internal::GetCapturedStderr();
  }
  // The table's keys with their modules taken out, in table order.
  static std::vector<PipelineKey> table_keys() {
    std::vector<PipelineKey> out;
    for (int i = 0; i < pica_vk_pipeline_table_count(); ++i) {
      // Works on a copy, so the table keeps its modules. With the module zeroed a key can be
      // compared byte for byte with one from a file or from stored_key().
      PipelineKey k = pica_vk_pipelines.records[i].key;
      k.vs_module = 0;
      out.push_back(k);
    }
    return out;
  }
  // Every record the preload added is one this build could make, compiled.
  static void expect_sound_table() {
    // A failed ASSERT leaves only this function; the calling test carries on with its next
    // statement.
    for (int i = 0; i < pica_vk_pipeline_table_count(); ++i) {
      const PipelineRecord& r = pica_vk_pipelines.records[i];
      VkShaderModule m = reinterpret_cast<VkShaderModule>(uintptr_t(r.key.vs_module));
      uint64_t shader_key = 0;
      // Works the kind back from the module: the two fixed handles are 0 and 1, and anything else
      // has to be a module the translator knows by key.
      uint32_t kind = m == PASSTHROUGH ? 0 : m == INTERPRETER ? 1 : 2;
      if (kind == 2) {
        ASSERT_EQ(vsgen_key_of_module(m, &shader_key), 1);
      }
      PipelineKey k = r.key;
      k.vs_module = 0;
      ASSERT_TRUE(pica_vk_stored_key_ok(kind, shader_key, k)) << i;
      ASSERT_EQ(r.state.load(), 1u);
    }
    ASSERT_EQ(g_bad_spirv.load(), 0u);
  }

  // Thousands of small files are written: on memory where there is some,
  // as disks with discard take milliseconds for each.
  static qmtest::TempDir* make_dir() {
    // Copies the value at once, because setenv may invalidate the pointer getenv returned.
    // Afterwards tmp only says whether the variable was set.
    const char* tmp = getenv("TMPDIR");
    const std::string saved = tmp ? tmp : "";
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
      setenv("TMPDIR", "/dev/shm", 1);
    // TMPDIR is changed just around this construction and then put back, or unset if it was not
    // there before.
    auto* dir = new qmtest::TempDir("cache");
    if (tmp)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    return dir;
  }
  // Created with the fixture, hence before SetUp, and removed after TearDown. GoogleTest makes a
  // new fixture for each test, so no test sees another's files.
  std::unique_ptr<qmtest::TempDir> dir_{make_dir()};
  std::string cwd_;
};

// Kind, shader key, key and seal.
constexpr size_t kPipelineRecord = 4 + 8 + 176 + 8;

// Only the start of the line, as the elapsed time follows. Tests compare with rfind(prefix, 0) ==
// 0, which means "begins with".
std::string preloaded_line(unsigned shaders, int pipelines) {
  return "pica_vk: preloaded " + std::to_string(shaders) + " vertex shaders and " +
         std::to_string(pipelines) + " pipelines in ";
}

// Table positions 0 to 4 are filled in the order of these calls. The save is expected to write 0,
// 3, 2, 1: the latest use first, then the later added before the earlier.
TEST_F(CacheFiles, SavedRecordsComeBackInTheirOrder) {
  ready(0, 1);
  ready(1, 2);
  ready(2, 3, 0x1111);
  ready(2, 4, 0x2222);
  ready(0, 5);
  // Used since, most recent last: 3, 0 (and 1, 2, 4 as added).
  PipelineKey k3 = pica_vk_pipelines.records[3].key, k0 = pica_vk_pipelines.records[0].key;
  pica_vk_find_or_queue_pipeline(k3, 0, 0);
  pica_vk_find_or_queue_pipeline(k0, 0, 0);
  // A record without a pipeline, and one still compiling, are not saved.
  pica_vk_pipelines.records[4].pipeline = VK_NULL_HANDLE;
  PipelineKey queued = stored_key(0, 99);
  queued.vs_module = 0xA0;
  uint32_t slot;
  // Adding takes the slot that the lookup found, so the two calls belong together. The state is
  // never set to 1 here, so the record counts as still compiling.
  pica_vk_lookup_pipeline(queued, &slot);
  pica_vk_add_pipeline(queued, slot, 1000);

  pica_vk_saver.new_entries.store(1);
  save();
  const Bytes file = read_file("zum_shaders.bin");
  ASSERT_GE(file.size(), 84u);
  EXPECT_EQ(memcmp(file.data(), "QXWSHD02", 8), 0);
  char identity[64];
  pica_vk_cache_identity(identity);
  EXPECT_EQ(memcmp(file.data() + 8, identity, 64), 0);
  EXPECT_EQ(std::string(identity), vsgen_identity());  // nothing added in this mode
  uint32_t header[3];
  memcpy(header, file.data() + 72, 12);
  EXPECT_EQ(header[0], 176u);
  // Compared with the translator's own count, not with 2, since SetUp does not clear its modules
  // and earlier tests may have left some.
  EXPECT_EQ(header[1], uint32_t(vsgen_module_count()));
  EXPECT_EQ(header[2], 4u);
  // Last the pipeline records: kind, shader key, key without its module,
  // each sealed.
  const std::vector<PipelineKey> before = table_keys();
  const int order[4] = {0, 3, 2, 1};
  const uint32_t kinds[4] = {0, 2, 2, 1};
  const uint64_t keys[4] = {0, 0x2222, 0x1111, 0};
  // Counted from the end, since the shader part before it varies in length. Four records of 196
  // bytes make 784.
  size_t at = file.size() - 4 * kPipelineRecord;
  for (int i = 0; i < 4; ++i, at += kPipelineRecord) {
    uint32_t kind;
    uint64_t shader_key;
    memcpy(&kind, file.data() + at, 4);
    memcpy(&shader_key, file.data() + at + 4, 8);
    EXPECT_EQ(kind, kinds[i]);
    EXPECT_EQ(shader_key, keys[i]);
    EXPECT_EQ(memcmp(file.data() + at + 12, &before[size_t(order[i])], 176), 0) << i;
    uint64_t seal;
    // The seal follows 4 + 8 + 176 = 188 bytes of content, and those 188 bytes are what it covers.
    memcpy(&seal, file.data() + at + 188, 8);
    EXPECT_TRUE(pica_record_sealed(file.data() + at, 188, seal)) << i;
  }
  EXPECT_EQ(read_file("zum_pipelines.bin"), g_cache_data);
  // The files are written under a temporary name first; once a save has succeeded, that name is
  // gone.
  EXPECT_FALSE(exists("zum_shaders.bin.tmp"));

  // Empties the table, so everything found in it afterwards came from the file.
  pica_vk_reset_pipelines_for_tests();
  const std::string out = preload();
  EXPECT_EQ(out.rfind(preloaded_line(header[1], 4), 0), 0u) << out;
  const std::vector<PipelineKey> after = table_keys();
  ASSERT_EQ(after.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(memcmp(&after[size_t(i)], &before[size_t(order[i])], 176), 0) << i;
  for (int i = 0; i < 4; ++i) {
    const PipelineRecord& r = pica_vk_pipelines.records[i];
    EXPECT_EQ(r.state.load(), 1u);
    EXPECT_NE(r.pipeline, VK_NULL_HANDLE);
    // Loading a record does not count as using it.
    EXPECT_EQ(r.last_use, 0u);
  }
  uint64_t k;
  // Position 1 after the reload is the record that was at 3 before, the one made from shader
  // 0x2222.
  EXPECT_EQ(vsgen_key_of_module(handle(uintptr_t(pica_vk_pipelines.records[1].key.vs_module)), &k), 1);
  EXPECT_EQ(k, 0x2222u);
  // The preload is no new work for the saver, and told the watchdog.
  EXPECT_EQ(pica_vk_saver.new_entries.load(), 0);
  EXPECT_STREQ(g_activity.load(), "preloading shaders and pipelines");
}

TEST_F(CacheFiles, SaverKeepsThe4096MostRecentlyUsed) {
  const uint32_t n = 5000;
  for (uint32_t i = 0; i < n; ++i) ready(i % 2, i);
  // Pairs share a last use; a few late uses move records to the front.
  for (uint32_t i = 0; i < n; ++i) pica_vk_pipelines.records[i].last_use = i / 2;
  // Gives last uses of 10017, 14321 and 10003, all above the 2499 that the pairs reach, so the
  // expected front is 4321, 17, 3.
  for (uint32_t i : {17u, 4321u, 3u}) pica_vk_pipelines.records[i].last_use = 10000 + i;
  std::vector<uint32_t> expect = {4321, 17, 3};
  for (uint32_t i = n; i-- > 0;) {
    if (i == 17 || i == 4321 || i == 3) continue;
    expect.push_back(i);
  }
  // Within a pair the lower table position first.
  for (size_t i = 3; i + 1 < expect.size(); ++i) {
    if (pica_vk_pipelines.records[expect[i]].last_use ==
            pica_vk_pipelines.records[expect[i + 1]].last_use &&
        expect[i] > expect[i + 1])
      std::swap(expect[i], expect[i + 1]);
  }
  // 904 of the 5000 records fall off the end, those used longest ago.
  expect.resize(4096);
  const std::vector<PipelineKey> keys = table_keys();
  pica_vk_saver.new_entries.store(1);
  save();
  const Bytes file = read_file("zum_shaders.bin");
  uint32_t count;
  memcpy(&count, file.data() + 80, 4);
  ASSERT_EQ(count, 4096u);
  const size_t first = file.size() - 4096 * kPipelineRecord;
  for (size_t i = 0; i < 4096; ++i)
    ASSERT_EQ(memcmp(file.data() + first + i * kPipelineRecord + 12, &keys[expect[i]], 176), 0)
        << i;
}

// A wrong magic or identity, or a file that ends inside them, brings the line about another build.
// Once the identity has matched, bad counts or sizes are refused without a word.
TEST_F(CacheFiles, ForeignOrMalformedHeadersPreloadNothing) {
  ShaderFile good;
  good.pipeline(0, 0, stored_key(0, 1));
  const std::string foreign_line =
      "pica_vk: zum_shaders.bin is from another build: shaders are built when needed and saved "
      "again\n";
  struct Row {
    const char* name;
    Bytes file;
    std::string line;
  };
  std::vector<Row> rows;
  ShaderFile f = good;
  f.foreign = true;
  rows.push_back({"foreign identity", f.bytes(), foreign_line});
  Bytes magic = good.bytes();
  magic[7] = '1';  // an older build's, whose records were not sealed
  rows.push_back({"older magic", magic, foreign_line});
  const Bytes whole = good.bytes();
  rows.push_back({"cut in the identity", Bytes(whole.begin(), whole.begin() + 40), foreign_line});
  f = good;
  // The file holds no shaders at all, so the claimed count is the only thing wrong with it.
  f.v_override = 65537;
  rows.push_back({"V = 65537", f.bytes(), ""});
  f = good;
  f.p_override = 16385;
  rows.push_back({"P = 16385", f.bytes(), ""});
  Bytes size = good.bytes();
  // Byte 72 is the low byte of the record size on a little-endian host, turning 176 into 100.
  size[72] = 100;
  rows.push_back({"record size 100", size, ""});
  // 80 bytes take in the shader count but end just before the pipeline count.
  rows.push_back({"cut in the counts", Bytes(whole.begin(), whole.begin() + 80), ""});
  for (const Row& r : rows) {
    // Without the reset, a record let in by one row would be blamed on the rows after it.
    pica_vk_reset_pipelines_for_tests();
    write_file("zum_shaders.bin", r.file);
    EXPECT_EQ(preload(), r.line) << r.name;
    EXPECT_EQ(pica_vk_pipeline_table_count(), 0) << r.name;
  }
  // No file at all: nothing, silently.
  remove("zum_shaders.bin");
  EXPECT_EQ(preload(), "");
  // The good one for comparison.
  write_file("zum_shaders.bin", good.bytes());
  EXPECT_EQ(preload().rfind(preloaded_line(0, 1), 0), 0u);
}

TEST_F(CacheFiles, OversizedShaderStopsBeforeThePipelines) {
  ShaderFile f;
  f.shaders.push_back({0xABC1, spirv()});
  // One byte over 16 MiB. The record is sealed and its size field is true, so the size itself is
  // the reason for the refusal.
  Bytes huge(16u * 1024 * 1024 + 1, 0);
  f.shaders.push_back({0xABC2, huge});
  // Valid, yet it must not be loaded: the reader gives up at the oversized shader and never gets
  // this far.
  f.pipeline(0, 0, stored_key(0, 1));
  write_file("zum_shaders.bin", f.bytes());
  EXPECT_EQ(preload(), "");
  EXPECT_EQ(pica_vk_pipeline_table_count(), 0);
  // The module made before the bad record stays.
  EXPECT_NE(vsgen_module_for_key(pica_vk.device, 0xABC1, nullptr, 0), VK_NULL_HANDLE);
  // Null code turns the call into a pure lookup, which returns VK_NULL_HANDLE for a key that has
  // no module.
  EXPECT_EQ(vsgen_module_for_key(pica_vk.device, 0xABC2, nullptr, 0), VK_NULL_HANDLE);
}

TEST_F(CacheFiles, OlderRecordsConvertedUnlessLit) {
  ShaderFile f;
  f.record_size = PICA_OLD_KEY_BYTES;
  uint8_t old[PICA_OLD_KEY_BYTES] = {};
  PipelineKey k = stored_key(0, 7);
  // The first 140 bytes mean the same in the old layout and the new one, so the converted record
  // has to equal k in full.
  memcpy(old, &k, 140);
  old[140] = 0;
  f.old_pipeline(0, old);
  uint8_t lit[PICA_OLD_KEY_BYTES];
  memcpy(lit, old, sizeof lit);
  // The spec words start at byte 20 with four bytes each; this sets the low byte of the SC_LIGHT
  // word.
  lit[20 + 4 * SC_LIGHT] = 1;
  f.old_pipeline(0, lit);
  f.old_pipeline(1, old);  // kind 1 with a CPU-shaded key: refused as well
  write_file("zum_shaders.bin", f.bytes());
  EXPECT_EQ(preload().rfind(preloaded_line(0, 1), 0), 0u);
  ASSERT_EQ(pica_vk_pipeline_table_count(), 1);
  EXPECT_EQ(memcmp(&table_keys()[0], &k, sizeof k), 0);
}

// Each bad record has a valid seal and is followed by a good one. The bad one must be turned away
// for its content, and the reader must go on to the next.
TEST_F(CacheFiles, DamagedPipelineRecordsAreSkipped) {
  struct Row {
    const char* name;
    uint32_t kind;
    uint64_t shader_key;
    void (*damage)(PipelineKey&);
  };
  const Row rows[] = {
      {"kind 3", 3, 0, [](PipelineKey&) {}},
      {"kind 0 fetching on the GPU", 0, 0, [](PipelineKey& k) { k.gpu_fetch = 1; }},
      {"kind 1 with CPU vertices", 1, 0, [](PipelineKey& k) { k.gpu_fetch = 0; }},
      {"kind 1 with a shader key", 1, 5, [](PipelineKey&) {}},
      {"unknown translated shader", 2, 0xDEAD, [](PipelineKey&) {}},
      {"flag 2", 0, 0, [](PipelineKey& k) { k.has_depth = 2; }},
      {"blend flag 2", 0, 0, [](PipelineKey& k) { k.blend_on = 2; }},
      {"mask above 0xF", 0, 0, [](PipelineKey& k) { k.write_mask = 0x1F; }},
      {"padding", 0, 0, [](PipelineKey& k) { k.zero[1] = 1; }},
      {"module", 0, 0, [](PipelineKey& k) { k.vs_module = 0xA0; }},
      {"blend function without blending", 0, 0, [](PipelineKey& k) { k.blend_func = 1; }},
      {"static word in the dynamic mode", 0, 0, [](PipelineKey& k) { k.ds_state = 0x80000000; }},
      {"word beyond its mask", 0, 0, [](PipelineKey& k) { k.spec[SC_CMB0] = 0x10; }},
      {"generic key with a word", 0, 0, [](PipelineKey& k) { k.spec[SC_ON] = 0; }},
      {"light count 9", 0, 0, [](PipelineKey& k) { k.spec[SC_LNUM] = 9; }},
  };
  for (const Row& r : rows) {
    pica_vk_reset_pipelines_for_tests();
    ShaderFile f;
    // Starts from a key that is valid for its kind, so that the row's damage is what gets the
    // record refused. Kinds 2 and 3 start from the kind 1 key.
    PipelineKey bad = stored_key(r.kind == 0 ? 0 : 1, 3);
    r.damage(bad);
    f.pipeline(r.kind, r.shader_key, bad);
    f.pipeline(0, 0, stored_key(0, 4));
    write_file("zum_shaders.bin", f.bytes());
    EXPECT_EQ(preload().rfind(preloaded_line(0, 1), 0), 0u) << r.name;
    ASSERT_EQ(pica_vk_pipeline_table_count(), 1) << r.name;
    const PipelineKey good = stored_key(0, 4);
    EXPECT_EQ(memcmp(&table_keys()[0], &good, sizeof good), 0) << r.name;
  }

  // The static mode wants its word, and only bits it defines.
  pica_vk_static_ds = 1;
  PipelineKey k = stored_key(0, 5);
  // 0 lacks the top bit, 0x80000003 has both low bits set and 0x80100000 sets bit 20; only
  // 0x800FFFF2 is accepted.
  for (uint32_t word : {0u, 0x80000003u, 0x80100000u, 0x800FFFF2u}) {
    pica_vk_reset_pipelines_for_tests();
    ShaderFile f;
    k.ds_state = word;
    f.pipeline(0, 0, k);
    write_file("zum_shaders.bin", f.bytes());
    preload();
    EXPECT_EQ(pica_vk_pipeline_table_count(), word == 0x800FFFF2u ? 1 : 0) << std::hex << word;
  }
}

// Four sealed shaders: one a byte short of whole words, one with a wrong magic number, one empty
// and one sound. Only the last becomes a module, so the pipeline that names 0xB002 is dropped
// while the one for 0xB004 loads.
TEST_F(CacheFiles, UnsoundShadersAreSkippedAndTheRestRead) {
  ShaderFile f;
  Bytes odd = spirv();
  odd.pop_back();
  Bytes no_magic = spirv();
  no_magic[0] ^= 0xFF;
  f.shaders.push_back({0xB001, odd});
  f.shaders.push_back({0xB002, no_magic});
  f.shaders.push_back({0xB003, Bytes()});
  f.shaders.push_back({0xB004, spirv()});
  f.pipeline(2, 0xB002, stored_key(2, 1));
  f.pipeline(2, 0xB004, stored_key(2, 2));
  write_file("zum_shaders.bin", f.bytes());
  // The counter runs on from test to test, so only the difference tells how many modules this
  // preload made.
  const uint64_t modules = g_modules.load();
  EXPECT_EQ(preload().rfind(preloaded_line(1, 1), 0), 0u);
  EXPECT_EQ(g_modules.load() - modules, 1u);
  EXPECT_EQ(g_bad_spirv.load(), 0u);
  ASSERT_EQ(pica_vk_pipeline_table_count(), 1);
  const PipelineKey two = stored_key(2, 2);
  EXPECT_EQ(memcmp(&table_keys()[0], &two, sizeof two), 0);
}

TEST_F(CacheFiles, LightingBuiltInIsSkippedWhenThisRunReadsIt) {
  PipelineKey lit = stored_key(0, 1), unspecialised = stored_key(0, 2);
  lit.spec[SC_LIGHT] = 1;
  lit.spec[SC_LNUM] = 3;
  unspecialised.spec[SC_LIGHT] = 1;
  unspecialised.spec[SC_LNUM] = PICA_SC_LNUM_UNSPECIALISED;
  ShaderFile f;
  f.pipeline(0, 0, lit);
  f.pipeline(0, 0, unspecialised);
  f.pipeline(0, 0, unspecialised);  // the same key twice: one record
  write_file("zum_shaders.bin", f.bytes());
  // With light_spec at 0 the lit key is left out and the unspecialised one goes in once, giving 1.
  // With light_spec at 1 both load, giving 2.
  pica_vk.light_spec = 0;
  preload();
  EXPECT_EQ(pica_vk_pipeline_table_count(), 1);
  pica_vk_reset_pipelines_for_tests();
  pica_vk.light_spec = 1;
  preload();
  EXPECT_EQ(pica_vk_pipeline_table_count(), 2);
  // Keys already in the table are not added again.
  preload();
  EXPECT_EQ(pica_vk_pipeline_table_count(), 2);
}

// A small valid file: two shaders (bare SPIR-V headers, which the stand-in
// calls take) and five pipelines of every kind.
Bytes small_file() {
  // Only the five header words: magic number, version 1.3, generator, id bound and schema. At 20
  // bytes it just meets fake_module's minimum and keeps the whole file at 1144 bytes, so a test
  // can afford to go through it byte by byte.
  const uint32_t header[5] = {0x07230203, 0x00010300, 0, 1, 0};
  const Bytes tiny(reinterpret_cast<const uint8_t*>(header),
                   reinterpret_cast<const uint8_t*>(header) + sizeof header);
  ShaderFile f;
  f.shaders.push_back({0xC001, tiny});
  f.shaders.push_back({0xC002, tiny});
  f.pipeline(0, 0, stored_key(0, 1));
  f.pipeline(1, 0, stored_key(1, 2));
  f.pipeline(2, 0xC001, stored_key(2, 3));
  f.pipeline(2, 0xC002, stored_key(2, 4));
  PipelineKey lit = stored_key(1, 5);
  lit.spec[SC_LIGHT] = 1;
  lit.spec[SC_LNUM] = 2;
  lit.spec[SC_LCFG] = 0x123;
  f.pipeline(1, 0, lit);
  return f.bytes();
}

TEST_F(CacheFiles, EveryPrefixIsReadCleanly) {
  const Bytes full = small_file();
  // Runs up to and including the full length, so the last pass reads the undamaged file and the
  // count of 5 after the loop belongs to it.
  for (size_t n = 0; n <= full.size(); ++n) {
    pica_vk_reset_pipelines_for_tests();
    write_file("zum_shaders.bin", Bytes(full.begin(), full.begin() + long(n)));
    preload();
    ASSERT_LE(pica_vk_pipeline_table_count(), 5) << n;
    expect_sound_table();
  }
  EXPECT_EQ(pica_vk_pipeline_table_count(), 5);
}

TEST_F(CacheFiles, RandomDamageIsRefusedCleanly) {
  const Bytes full = small_file();
  // A fixed seed, so a round that fails can be repeated by its number with the same build.
  std::mt19937 rng(1234);
#ifdef __SANITIZE_THREAD__
  const int rounds = 200;  // the threads are the point there, not the bytes
#else
  const int rounds = 2000;
#endif
  for (int round = 0; round < rounds; ++round) {
    Bytes b = full;
    const int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      size_t at = rng() % b.size();
      // Mostly inside the records; sometimes the counts and sizes.
      if (rng() % 4 == 0) at = 72 + rng() % 12;
      // One time in three the byte is replaced by a random one, which may equal the old; otherwise
      // a single bit is flipped.
      b[at] = uint8_t(rng() % 3 == 0 ? rng() : b[at] ^ (1u << (rng() % 8)));
    }
    // One round in eight also cuts the file, possibly to nothing, and one in sixteen adds up to 63
    // bytes at the end.
    if (rng() % 8 == 0) b.resize(rng() % b.size());
    if (rng() % 16 == 0) b.resize(b.size() + rng() % 64, uint8_t(rng()));
    pica_vk_reset_pipelines_for_tests();
    write_file("zum_shaders.bin", b);
    // What gets printed depends on the damage, so it is captured and dropped; only the table and
    // the modules are judged.
    testing::internal::CaptureStderr();
    pica_vk_preload_shaders();
    testing::internal::GetCapturedStderr();
    ASSERT_LE(pica_vk_pipeline_table_count(), 5) << round;
    expect_sound_table();
  }
}

// Damage anywhere in a saved record is found before its bytes reach the
// driver: one bit of every byte of the records flipped in turn. The file is refused with
// the line of a foreign one (silently only when a flipped size runs past the
// end), modules are made only from intact SPIR-V, and the table holds only
// keys that were saved.
TEST_F(CacheFiles, EveryFlippedBitOfASavedRecordIsRefusedBeforeTheDriver) {
  const uint32_t words[5] = {0x07230203, 0x00010300, 0, 1, 0};
  const Bytes tiny(reinterpret_cast<const uint8_t*>(words),
                   reinterpret_cast<const uint8_t*>(words) + sizeof words);
  // The saver writes every module the translator holds. Clearing them first leaves exactly two
  // shaders in the file, and the offsets worked out below depend on that.
  vsgen_module_reset_for_tests(nullptr);
  for (uint64_t key : {0xD001ull, 0xD002ull})
    ASSERT_NE(vsgen_module_for_key(pica_vk.device, key, tiny.data(), tiny.size()), VK_NULL_HANDLE);
  ready(0, 1);
  ready(1, 2);
  ready(2, 3, 0xD001);
  ready(2, 4, 0xD002);
  const std::vector<PipelineKey> saved = table_keys();
  pica_vk_saver.new_entries.store(1);
  save();
  const Bytes file = read_file("zum_shaders.bin");
  ASSERT_GT(file.size(), 84u);
  const std::string foreign_line =
      "pica_vk: zum_shaders.bin is from another build: shaders are built when needed and saved "
      "again\n";
  // Key and size take 12 bytes, the code 20 and the seal 8, so 40 per shader; the pipeline records
  // begin at 84 + 80 = 164.
  const size_t shader_record = 12 + tiny.size() + 8;
#ifdef __SANITIZE_THREAD__
  const size_t step = 7;  // the threads are the point there, not the bytes
#else
  const size_t step = 1;
#endif
  for (size_t byte = 84; byte < file.size(); byte += step) {
    // The bit's number within the file, for messages only. Byte 84 has bit 84 % 8 = 4 flipped,
    // which is reported as 676.
    const size_t bit = byte * 8 + byte % 8;
    Bytes b = file;
    b[byte] ^= uint8_t(1u << (byte % 8));
    // Modules left from the previous pass would answer for their keys without the damaged file
    // being needed, so both the translator and the table start empty.
    vsgen_module_reset_for_tests(nullptr);
    pica_vk_reset_pipelines_for_tests();
    g_module_bytes.clear();
    write_file("zum_shaders.bin", b);
    const std::string out = preload();
    const size_t at = byte - 84;
    // The size field lies at offsets 8 to 11 of a shader record, which is bytes 92 to 95 and 132
    // to 135 of the file. Only a flip there may end in silence.
    const bool size_field =
        at < 2 * shader_record && at % shader_record >= 8 && at % shader_record < 12;
    if (!(size_field && out.empty())) {
      ASSERT_EQ(out, foreign_line) << "bit " << bit;
    }
    for (const Bytes& m : g_module_bytes) ASSERT_EQ(m, tiny) << "bit " << bit;
    // Records may already be in the table when the damage is found, so it need not be empty; but
    // each key in it must equal a saved one byte for byte.
    for (const PipelineKey& k : table_keys()) {
      bool known = false;
      for (const PipelineKey& s : saved) known |= memcmp(&k, &s, sizeof k) == 0;
      ASSERT_TRUE(known) << "bit " << bit;
    }
    expect_sound_table();
  }
  // Later tests should not find 0xD001 and 0xD002 among the translator's modules.
  vsgen_module_reset_for_tests(nullptr);
}

TEST_F(CacheFiles, PipelineCacheFileOfThisDeviceOnly) {
  const std::string other =
      "pica_vk: zum_pipelines.bin is another GPU's or driver's: its pipelines are compiled "
      "again\n";
  const Bytes blob = cache_blob();
  Bytes other_uuid = cache_blob();
  // Byte 20 lies within the UUID at 16 to 31, and byte 12, changed below, is the first byte of the
  // device ID.
  other_uuid[20] ^= 1;
  Bytes other_device = cache_blob();
  other_device[12] ^= 1;
  struct Row {
    const char* name;
    Bytes file;
    std::string line;
    bool used;
  };
  // The header version is not compared, so a changed one is still used. A header size must cover
  // the 32 known bytes and fit in the file: 16 is too small, and 101 runs past a file of 100.
  const Row rows[] = {
      {"this device", cache_blob(), "", true},
      {"header version differs", [] { Bytes b = cache_blob(); b[4] = 9; return b; }(), "", true},
      {"another vendor", cache_blob(0x1002), other, false},
      {"another device", other_device, other, false},
      {"another UUID", other_uuid, other, false},
      {"header size 16", cache_blob(VENDOR, 16), other, false},
      {"header past the end", cache_blob(VENDOR, 101, 100), other, false},
      {"31 bytes", Bytes(blob.begin(), blob.begin() + 31), other, false},
      {"empty", Bytes(), "", false},
  };
  for (const Row& r : rows) {
    write_file("zum_pipelines.bin", r.file);
    // Holds a byte beforehand, which shows that a refused file also empties what the caller passed
    // in.
    std::vector<uint8_t> data = {1};
    testing::internal::CaptureStderr();
    pica_vk_read_pipeline_cache_file(&data);
    std::string out = testing::internal::GetCapturedStderr();
    // A file shorter than the header is ignored without a word.
    EXPECT_EQ(out, r.file.size() < 32 ? "" : r.line) << r.name;
    EXPECT_EQ(data, r.used ? r.file : Bytes()) << r.name;
  }
  // Past any real cache's size: refused without being read.
  ASSERT_EQ(truncate("zum_pipelines.bin", (256L << 20) + 1), 0);
  // truncate lengthened the file without writing data, so the size limit can be tested without
  // filling 256 MiB.
  std::vector<uint8_t> data;
  pica_vk_read_pipeline_cache_file(&data);
  EXPECT_TRUE(data.empty());
  remove("zum_pipelines.bin");
  pica_vk_read_pipeline_cache_file(&data);
  EXPECT_TRUE(data.empty());
}

TEST_F(CacheFiles, FilesAreRewrittenOnlyAfterAChange) {
  ready(0, 1);
  pica_vk_saver.new_entries.store(1);
  save();
  ASSERT_TRUE(exists("zum_shaders.bin"));
  ASSERT_TRUE(exists("zum_pipelines.bin"));
  // With the files gone, any write by the next save would show.
  remove("zum_shaders.bin");
  remove("zum_pipelines.bin");
  save();  // nothing new
  EXPECT_FALSE(exists("zum_shaders.bin"));
  EXPECT_FALSE(exists("zum_pipelines.bin"));

  // A pipeline finished after the hand-over is saved at the next one, even
  // with no new record since.
  PipelineKey k = stored_key(0, 2);
  k.vs_module = 0xA0;
  uint32_t slot;
  pica_vk_lookup_pipeline(k, &slot);
  // Added but not compiled, so the save below leaves it out while still using up the new-entry
  // count.
  PipelineRecord* r = pica_vk_add_pipeline(k, slot, 50);
  pica_vk_saver.new_entries.store(1);
  save();
  // Finishes the record by hand: the pipeline is stored first and the state set to 1 after it, so
  // a record marked ready has its pipeline.
  r->pipeline = pica_vk_create_pipeline(r->key);  // sets the dirty flag
  r->state.store(1);
  // Shows that the dirty flag alone has to bring about the next write.
  EXPECT_EQ(pica_vk_saver.new_entries.load(), 0);
  save();
  const Bytes file = read_file("zum_shaders.bin");
  uint32_t count;
  memcpy(&count, file.data() + 80, 4);
  EXPECT_EQ(count, 2u);

  // At most one hand-over in 5 seconds.
  remove("zum_shaders.bin");
  pica_vk_saver.new_entries.store(1);
  // Called directly because save() would lift the time limit. The save just before set the last
  // hand-over, so this offer is turned down and the entry keeps waiting.
  pica_vk_offer_to_saver();
  pica_vk_wait_saver();
  EXPECT_FALSE(exists("zum_shaders.bin"));
  EXPECT_EQ(pica_vk_saver.new_entries.load(), 1);
}

// Preloading off concerns zum_shaders.bin only: it is neither read nor
// written, while the driver's pipeline cache is read at set-up and written
// at every hand-over as long as new entries are waiting.
TEST_F(CacheFiles, WithPreloadingOffOnlyThePipelineCacheIsReadAndWritten) {
  // The cache on disk has 60 bytes and the driver's answer 100, so what was read cannot be
  // confused with what is written later.
  const Bytes shaders = small_file(), cache = cache_blob(VENDOR, 32, 60);
  write_file("zum_shaders.bin", shaders);
  // Mode 0 switches preloading off by the flag; mode 1 leaves the flag on and uses the environment
  // variable.
  for (int mode = 0; mode < 2; ++mode) {
    pica_vk_reset_pipelines_for_tests();
    if (mode == 0) {
      pica_vk_preload_on.store(0);
    } else {
      pica_vk_preload_on.store(1);
      setenv("ZUM_NO_PRELOAD", "1", 1);
    }
    write_file("zum_pipelines.bin", cache);
    std::vector<uint8_t> data;
    pica_vk_read_pipeline_cache_file(&data);
    EXPECT_EQ(data, cache) << mode;
    EXPECT_EQ(preload(), "") << mode;
    EXPECT_EQ(pica_vk_pipeline_table_count(), 0) << mode;
    remove("zum_pipelines.bin");
    ready(0, 10 + uint32_t(mode));
    save();
    EXPECT_EQ(read_file("zum_shaders.bin"), shaders) << mode;
    EXPECT_EQ(read_file("zum_pipelines.bin"), g_cache_data) << mode;
    // The entry still waits because its shader file was not written. That is why the save below
    // writes the pipeline cache again with nothing new added.
    EXPECT_EQ(pica_vk_saver.new_entries.load(), 1) << mode;
    remove("zum_pipelines.bin");
    save();
    EXPECT_EQ(read_file("zum_pipelines.bin"), g_cache_data) << "again at the next hand-over";
  }
  unsetenv("ZUM_NO_PRELOAD");
}

TEST_F(CacheFiles, FailedWritesKeepTheOldFiles) {
  // The old cache has 40 bytes against the driver's 100, so a replaced file would be noticed.
  const Bytes old_shaders = small_file(), old_cache = cache_blob(VENDOR, 32, 40);
  write_file("zum_shaders.bin", old_shaders);
  write_file("zum_pipelines.bin", old_cache);
  ready(0, 1);
  // An incomplete answer from the driver is never written as the whole.
  g_cache_result = VK_INCOMPLETE;
  pica_vk_saver.new_entries.store(1);
  save();
  EXPECT_EQ(read_file("zum_pipelines.bin"), old_cache);
  // The two files do not depend on each other: the shaders are saved although the pipeline cache
  // was not.
  EXPECT_NE(read_file("zum_shaders.bin"), old_shaders);
  g_cache_result = VK_SUCCESS;

  // A folder that takes no new files (for root too, whom modes do not stop:
  // the temporary names are taken by folders).
  write_file("zum_shaders.bin", old_shaders);
  // Opening a folder for writing fails for every user, so the temporary file cannot be created
  // even where the mode set below has no effect.
  ASSERT_EQ(mkdir("zum_shaders.bin.tmp", 0755), 0);
  ASSERT_EQ(mkdir("zum_pipelines.bin.tmp", 0755), 0);
  ASSERT_EQ(chmod(".", 0555), 0);
  ready(0, 2);
  save();
  // Write permission has to come back before the fixture goes, or an ordinary user could not
  // delete the folder's contents.
  ASSERT_EQ(chmod(".", 0755), 0);
  EXPECT_EQ(read_file("zum_shaders.bin"), old_shaders);
  EXPECT_EQ(read_file("zum_pipelines.bin"), old_cache);
}

TEST_F(CacheFiles, HitchLine) {
  setenv("ZUM_HITCH", "1", 1);
  ready(0, 1);
  pica_vk_saver.new_entries.store(1);
  testing::internal::CaptureStderr();
  // save() waits for the write to finish, so the saver's line is printed while the capture is
  // still on.
  save();
  const std::string out = testing::internal::GetCapturedStderr();
  unsetenv("ZUM_HITCH");
  EXPECT_EQ(out.rfind("saver: shader seed ", 0), 0u) << out;
  EXPECT_NE(out.find(" ms, pipeline cache "), std::string::npos);
}

}  // namespace
