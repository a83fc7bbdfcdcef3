// The shader and pipeline cache files: the hand-over of ready pipelines to the
// saver thread at a batch end, the saver that writes zum_shaders.bin and
// zum_pipelines.bin, and the readers that seed the next run. Nothing read
// from either file reaches the driver unchecked: every record of
// zum_shaders.bin is sealed (pica_cache_seal.h).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/hle.h"
#include "render/pica_cache_seal.h"
#include "render/pica_vk_internal.h"
#include "render/vsgen_internal.h"
#include "runtime/runtime.h"

// At a batch end, finished pipelines are reduced to keys that mean something in another run, put
// in the saver's list under its lock, and announced by setting busy. The saver thread swaps that
// list out, writes with the lock released and clears busy; until then no new hand-over is made.
// The next run reads the shader modules before the pipelines, because a generated shader's
// pipeline finds its module by shader key, and then compiles the gathered records together. The
// driver's own pipeline cache travels in a separate file with its own reader. The saver state is
// allocated and not deleted, so the detached thread can still use its lock while the process
// exits.
PicaVkSaver& pica_vk_saver = *new PicaVkSaver;

namespace {

constexpr char SHADERS_FILE[] = "zum_shaders.bin";
constexpr char SHADERS_TMP[] = "zum_shaders.bin.tmp";
constexpr char PIPELINES_FILE[] = "zum_pipelines.bin";
constexpr char PIPELINES_TMP[] = "zum_pipelines.bin.tmp";
// Eight bytes with no terminating zero, so it is written and compared by length.
constexpr char MAGIC[8] = {'Q', 'X', 'W', 'S', 'H', 'D', '0', '2'};
constexpr uint32_t MAX_SHADERS = 65536;
// 16 MiB, kept on both sides: the writer leaves out a larger module, and the reader stops at a
// larger size before making room for it.
constexpr uint32_t MAX_SPIRV = 16u << 20;
constexpr uint32_t SAVED_PIPELINES = 4096;
constexpr uint32_t SPIRV_MAGIC = 0x07230203;
// Far above any driver's cache of 16384 pipelines; a larger file is damage.
constexpr long MAX_PIPELINE_CACHE = 256L << 20;
constexpr double HAND_OVER_SECONDS = 5.0;

double cache_now_ms() { return double(pica_vk_now_ns()) / 1e6; }

bool preload_allowed() {
  return pica_vk_preload_on.load(std::memory_order_relaxed) && !getenv("ZUM_NO_PRELOAD");
}

// The integer form kept in PipelineKey::vs_module; the hand-over casts it back to compare it with
// the live modules.
uint64_t handle_bits(VkShaderModule m) { return uint64_t(reinterpret_cast<uintptr_t>(m)); }

bool cache_write(FILE* f, const void* data, size_t size) {
  return fwrite(data, 1, size, f) == size;
}
bool cache_read(FILE* f, void* data, size_t size) { return fread(data, 1, size, f) == size; }

// Writes through the temporary name; the old file stays unless every byte
// reached the new one.
template <class Write>
void replace_file(const char* name, const char* tmp, Write write) {
  FILE* f = fopen(tmp, "wb");
  if (!f) return;
  bool ok = write(f);
  // Flush and close stand left of the && so that they run even after a failed write. Buffered data
  // may fail only here, and the file must be closed before it is renamed or removed.
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok || native_rename_file(tmp, name) != 0) remove(tmp);
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------
template <class T>
void append(std::vector<uint8_t>& out, const T& value) {
  // Takes the bytes as they lie in memory, in the machine's byte order; the readers copy them back
  // the same way, so T must be trivially copyable.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void write_shaders(std::vector<PicaVkSaveItem>& items) {
  // Most recently used first, so the cut below drops what has gone unused longest: of 5000 items
  // the last 904 go.
  std::stable_sort(items.begin(), items.end(), pica_vk_compare_save_order);
  if (items.size() > SAVED_PIPELINES) items.resize(SAVED_PIPELINES);
  const int entries = vsgen_module_count();
  uint32_t shaders = 0;
  for (int i = 0; i < entries; ++i) {
    uint64_t key;
    const void* spirv;
    size_t size;
    // The header comes before the records, so this first pass counts the modules that will pass
    // the same test in the second.
    if (vsgen_module_at(i, &key, &spirv, &size) && size <= MAX_SPIRV) ++shaders;
  }
  // The header is 8 bytes of magic, 64 of identity and three 4-byte words, so the first record
  // starts at byte 84.
  std::vector<uint8_t> out(MAGIC, MAGIC + 8);
  char identity[64];
  pica_vk_cache_identity(identity);
  out.insert(out.end(), identity, identity + 64);
  // The key size also tells the reader which key layout follows, and so whether the keys need
  // converting.
  append(out, uint32_t(PICA_KEY_BYTES));
  append(out, shaders);
  append(out, uint32_t(items.size()));
  uint32_t written = 0;
  for (int i = 0; i < entries && written < shaders; ++i) {
    uint64_t key;
    const void* spirv;
    size_t size;
    if (!vsgen_module_at(i, &key, &spirv, &size) || size > MAX_SPIRV) continue;
    // An offset and not a pointer, since the inserts below can move the buffer.
    const size_t from = out.size();
    append(out, key);
    append(out, uint32_t(size));
    const uint8_t* bytes = static_cast<const uint8_t*>(spirv);
    out.insert(out.end(), bytes, bytes + size);
    pica_seal_record(out, from);
    ++written;
  }
  // Fewer shaders than the header counts (the table changed under us).
  if (written != shaders) return;
  for (const PicaVkSaveItem& item : items) {
    const size_t from = out.size();
    // Kind, shader key and pipeline key land at offsets 0, 4 and 12, where read_pipeline_records
    // takes them apart.
    append(out, item.kind);
    append(out, item.shader_key);
    append(out, item.key);
    pica_seal_record(out, from);
  }
  replace_file(SHADERS_FILE, SHADERS_TMP,
               [&](FILE* f) { return cache_write(f, out.data(), out.size()); });
}

void write_pipeline_cache() {
  if (!pica_vk.pipeline_cache) return;
  // The cache can grow between asking its size and its data: ask again, and
  // never write a part as if it were the whole.
  std::vector<uint8_t> data;
  // Starts as incomplete so that the loop is entered; if three attempts all end incomplete, the
  // test after the loop keeps the old file.
  VkResult r = VK_INCOMPLETE;
  for (int attempt = 0; attempt < 3 && r == VK_INCOMPLETE; ++attempt) {
    size_t size = 0;
    if (pica_vk_fn.GetPipelineCacheData(pica_vk.device, pica_vk.pipeline_cache, &size, nullptr) !=
            VK_SUCCESS ||
        size == 0)
      return;
    data.resize(size);
    r = pica_vk_fn.GetPipelineCacheData(pica_vk.device, pica_vk.pipeline_cache, &size, data.data());
    // The second call sets size to what it really wrote, which can be less than was asked for; the
    // unused tail must not reach the file.
    data.resize(size);
  }
  if (r != VK_SUCCESS || data.empty()) return;
  replace_file(PIPELINES_FILE, PIPELINES_TMP,
               [&](FILE* f) { return cache_write(f, data.data(), data.size()); });
}

// Gives the loop the signature pthread_create wants; the loop has no exit, so the return is not
// reached.
void* saver_thread(void*) {
  pica_vk_saver_thread();
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------
namespace {

// Bits of each specialisation word that a key built here can hold.
constexpr uint32_t SPEC_MASK[30] = {
    1,          0x0FFF0FFF, 0x0FFF0FFF, 0x0FFF0FFF, 0x0FFF0FFF, 0x0FFF0FFF, 0x0FFF0FFF,
    0x00777FFF, 0x00777FFF, 0x00777FFF, 0x00777FFF, 0x00777FFF, 0x00777FFF, 0x000F000F,
    0x000F000F, 0x000F000F, 0x000F000F, 0x000F000F, 0x000F000F, 0x00030003, 0x00030003,
    0x00030003, 0x00030003, 0x00030003, 0x00030003, 0x0001FF07, 0x71,       0x003F2007,
    1,          1};
constexpr uint32_t DS_BITS = PICA_DS_STATIC | 0xFFFFF;

}  // namespace

// Tests a key from the file before it can be looked up or compiled. A refusal costs that one
// record; the reader goes on with the next.
bool pica_vk_stored_key_ok(uint32_t kind, uint64_t shader_key, const PipelineKey& k) {
  // Kinds 0 and 1 name fixed modules and carry no shader key; only kind 2 is looked up by one.
  if (kind > 2 || (kind < 2 && shader_key != 0)) return false;
  // A module handle is good for one run only, so the writer stores 0 here and anything else is
  // refused.
  if (k.vs_module != 0 || k.zero[0] | k.zero[1] | k.zero[2]) return false;
  if (k.gpu_fetch != (kind == 0 ? 0 : 1)) return false;
  if (k.blend_on > 1 || k.has_depth > 1 || k.no_frag_depth > 1 || k.write_mask > 0xF) return false;
  if (!k.blend_on && k.blend_func) return false;
  for (int w = 0; w < 30; ++w) {
    // Word 0 has mask 1, so a value of 2 leaves 2 & ~1 = 2 and the key is refused.
    if (k.spec[w] & ~SPEC_MASK[w]) return false;
  }
  // With specialisation off the remaining words must be 0 too, so that state has a single form.
  if (k.spec[SC_ON] == 0) {
    for (uint32_t w : k.spec)
      if (w) return false;
  }
  const uint32_t lights = k.spec[SC_LNUM];
  if (lights > 7 && lights != PICA_SC_LNUM_UNSPECIALISED) return false;
  if (!pica_vk_static_ds) return k.ds_state == 0;
  // The flag must be set, no bit may lie outside DS_BITS, and the low two bits may be 0 to 2.
  return (k.ds_state & PICA_DS_STATIC) && !(k.ds_state & ~DS_BITS) && (k.ds_state & 3) != 3;
}

namespace {

// Looks at the length and first word only; the seal has already covered the content.
bool spirv_is_sound(const uint8_t* bytes, size_t size) {
  uint32_t magic = 0;
  if (size < 20 || size % 4) return false;  // the header is five words
  memcpy(&magic, bytes, 4);
  return magic == SPIRV_MAGIC;
}

struct Preload {
  uint32_t modules = 0;
  std::vector<uint32_t> list;  // record numbers to compile
};

// Cut is a short read or an oversized shader, damaged a seal that does not match. Only damaged
// makes the preload print its message.
enum class Read { whole, cut, damaged };

// The rest of a record of `size` bytes (of which `record` holds the first
// ones already) and its seal.
Read read_record(FILE* f, size_t size, std::vector<uint8_t>& record) {
  // The bytes already read stay in front because the seal covers them too; size must not be less
  // than their number.
  const size_t have = record.size();
  uint64_t digest;
  record.resize(size);
  if (!cache_read(f, record.data() + have, size - have) || !cache_read(f, &digest, sizeof digest))
    return Read::cut;
  return pica_record_sealed(record.data(), size, digest) ? Read::whole : Read::damaged;
}

// Whole or damaged when every record was read; cut stops the preload too.
Read read_shader_records(FILE* f, uint32_t count, Preload& p) {
  std::vector<uint8_t> record;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t head[12];  // key and size, sealed with the SPIR-V
    uint64_t key;
    uint32_t size;
    if (!cache_read(f, head, sizeof head)) return Read::cut;
    memcpy(&key, head, 8);
    memcpy(&size, head + 8, 4);
    // The size is not yet proven by the seal, so it is bounded before memory is taken for it.
    // Without a usable length the next record cannot be found either.
    if (size > MAX_SPIRV) return Read::cut;
    record.assign(head, head + sizeof head);
    Read r = read_record(f, sizeof head + size, record);
    if (r != Read::whole) return r;
    const uint8_t* spirv = record.data() + sizeof head;
    // The record was read to its end, so the file position is right and the next one can follow.
    if (!spirv_is_sound(spirv, size)) continue;
    if (vsgen_module_for_key(pica_vk.device, key, spirv, size)) ++p.modules;
  }
  return Read::whole;
}

Read read_pipeline_records(FILE* f, uint32_t record_size, uint32_t count, Preload& p) {
  std::vector<uint8_t> record;
  for (uint32_t i = 0; i < count; ++i) {
    record.clear();
    Read r = read_record(f, 12 + size_t(record_size), record);
    // Pipelines listed before the damage stay in the list and are still compiled.
    if (r == Read::damaged) return r;
    if (r == Read::cut) return Read::whole;  // a short read ends the section
    uint32_t kind;
    uint64_t shader_key;
    memcpy(&kind, record.data(), 4);
    memcpy(&shader_key, record.data() + 4, 8);
    const uint8_t* raw = record.data() + 12;
    PipelineKey key;
    if (record_size == PICA_OLD_KEY_BYTES) {
      if (pica_convert_old_key(raw, &key) != 0) continue;
    } else {
      memcpy(&key, raw, sizeof key);
    }
    // Runs after the conversion, so keys in the old layout pass the same tests.
    if (!pica_vk_stored_key_ok(kind, shader_key, key)) continue;
    // Lighting built in, but this run reads it from the registers.
    if (!pica_vk.light_spec && key.spec[SC_LIGHT] && int32_t(key.spec[SC_LNUM]) >= 0) continue;
    // The kind is known to be at most 2 here. Kind 2 passes no SPIR-V and relies on the shader
    // records read before.
    VkShaderModule module =
        kind == 0   ? pica_vk.module[PICA_VK_MODULE_PASSTHROUGH]
        : kind == 1 ? pica_vk.module[PICA_VK_MODULE_INTERPRETER]
                    : vsgen_module_for_key(pica_vk.device, shader_key, nullptr, 0);
    if (!module) continue;
    // Must come before the lookup: the table's keys hold this run's handle, while the file's hold
    // 0.
    key.vs_module = handle_bits(module);
    uint32_t slot;
    // A key already in the table, such as a repeated record, is not compiled twice. Otherwise the
    // lookup gives the slot for the new entry.
    if (pica_vk_lookup_pipeline(key, &slot)) continue;
    PipelineRecord* rec = pica_vk_add_pipeline(key, slot, 0);
    if (!rec) continue;  // full
    p.list.push_back(uint32_t(rec - pica_vk_pipelines.records));
  }
  return Read::whole;
}

}  // namespace

void pica_vk_cache_identity(char out[64]) {
  // Cleared first because all 64 bytes are written and compared, not just the text.
  memset(out, 0, 64);
  const char* mode = pica_vk_vk11_mode.load() ? " vk11" : pica_vk_static_ds ? " ds" : "";
  snprintf(out, 64, "%s%s", vsgen_identity(), mode);
}

// Last use 90 comes before 40; at equal use, table position 3 comes before 7, so the order does
// not depend on chance.
bool pica_vk_compare_save_order(const PicaVkSaveItem& a, const PicaVkSaveItem& b) {
  if (a.last_use != b.last_use) return a.last_use > b.last_use;
  return a.position < b.position;
}

// The flags are cleared only once the hand-over is certain, so the early returns lose nothing and
// a later batch end tries again.
void pica_vk_offer_to_saver() {
  PicaVkSaver& s = pica_vk_saver;
  if (!s.new_entries.load() && !s.pipelines_dirty.load()) return;
  const double now = native_now_seconds();
  // last_hand_over is read here and set at the end outside the lock, so calls must not overlap.
  if (now - s.last_hand_over < HAND_OVER_SECONDS) return;
  std::unique_lock<std::mutex> lock(s.lock);
  if (s.busy) return;  // the next batch end tries again
  if (!s.started) {
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int failed = pthread_create(&thread, &attr, saver_thread, nullptr);
    pthread_attr_destroy(&attr);
    // busy is not set yet, so a failed start leaves no request waiting for a thread that does not
    // exist.
    if (failed) return;
    s.started = true;
  }
  // The saver's swap left the items of its previous round here; without this they would be saved
  // again beside the new ones.
  s.list.clear();
  if (!preload_allowed()) {
    // Preloading off: zum_shaders.bin is neither read nor written, but the
    // driver's pipeline cache still is; the new-entries flag stays set.
    s.pipelines_dirty.exchange(0);
    s.list_given = false;
    s.cache_request = true;
  } else {
    // Cleared before the snapshot: a pipeline finished after it sets them again.
    s.new_entries.exchange(0);
    const int dirty = s.pipelines_dirty.exchange(0);
    PicaVkPipelineTable& t = pica_vk_pipelines;
    const int count = t.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      const PipelineRecord& r = t.records[i];
      // The acquire load comes before the read of the pipeline, which another thread may have
      // filled in.
      if (r.state.load(std::memory_order_acquire) != 1 || !r.pipeline) continue;
      VkShaderModule module = reinterpret_cast<VkShaderModule>(uintptr_t(r.key.vs_module));
      PicaVkSaveItem item;
      item.shader_key = 0;
      // The handle is turned into a kind, plus a shader key for kind 2, from which the next run
      // can find its own module.
      if (module == pica_vk.module[PICA_VK_MODULE_PASSTHROUGH]) {
        item.kind = 0;
      } else if (module == pica_vk.module[PICA_VK_MODULE_INTERPRETER]) {
        item.kind = 1;
      } else if (vsgen_key_of_module(module, &item.shader_key)) {
        item.kind = 2;
      } else {
        // A module that cannot be named in the file would give a record no reader could use.
        continue;
      }
      item.key = r.key;
      item.key.vs_module = 0;
      item.last_use = r.last_use;
      item.position = uint32_t(i);
      s.list.push_back(item);
    }
    s.list_given = true;
    s.cache_request = dirty != 0;
  }
  // Set last and under the lock, when the list and both requests are complete.
  s.busy = true;
  s.cond.notify_all();
  lock.unlock();
  s.last_hand_over = now;
}

void pica_vk_saver_thread() {
  kernel_nice_helper_thread();
  PicaVkSaver& s = pica_vk_saver;
  std::vector<PicaVkSaveItem> items;
  for (;;) {
    bool shaders, cache;
    {
      std::unique_lock<std::mutex> lock(s.lock);
      // The condition covers false wake-ups, and also a notice sent before this new thread began
      // to wait.
      s.cond.wait(lock, [&] { return s.busy; });
      items.swap(s.list);
      shaders = s.list_given;
      cache = s.cache_request;
      s.list_given = s.cache_request = false;
    }
    const double start = cache_now_ms();
    // Written without the lock, so a batch end meeting a slow disk sees busy and returns instead
    // of waiting.
    if (shaders) write_shaders(items);
    const double middle = cache_now_ms();
    if (cache) write_pipeline_cache();
    if (getenv("ZUM_HITCH"))
      fprintf(stderr, "saver: shader seed %.1f ms, pipeline cache %.1f ms (at %.0f ms)\n",
              middle - start, cache_now_ms() - middle, start);
    {
      std::lock_guard<std::mutex> lock(s.lock);
      s.busy = false;
    }
    s.cond.notify_all();
  }
}

// The caller's vector stays empty on every failure and gets the bytes only after all tests have
// passed.
void pica_vk_read_pipeline_cache_file(std::vector<uint8_t>* data) {
  // Read whatever the preload switch says: it only concerns zum_shaders.bin.
  data->clear();
  FILE* f = fopen(PIPELINES_FILE, "rb");
  if (!f) return;
  std::vector<uint8_t> bytes;
  // Stays -1 when the seek fails, which the size test below refuses along with an empty file.
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  bool whole = size > 0 && size <= MAX_PIPELINE_CACHE && fseek(f, 0, SEEK_SET) == 0;
  if (whole) {
    bytes.resize(size_t(size));
    whole = cache_read(f, bytes.data(), bytes.size());
  }
  fclose(f);
  if (!whole || bytes.size() < 32) return;  // no header: nothing to say
  VkPhysicalDeviceProperties props;
  pica_vk_fn.GetPhysicalDeviceProperties(pica_vk.physical, &props);
  uint32_t header[4];
  // Vulkan's cache header holds its length in word 0, vendor in word 2 and device in word 3, then
  // a 16-byte UUID from byte 16: 32 bytes at least.
  memcpy(header, bytes.data(), 16);
  if (header[0] < 32 || header[0] > bytes.size() ||
      header[2] != props.vendorID || header[3] != props.deviceID ||
      memcmp(bytes.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
    fprintf(stderr,
            "pica_vk: zum_pipelines.bin is another GPU's or driver's: its pipelines are compiled "
            "again\n");
    return;
  }
  data->swap(bytes);
}

void pica_vk_preload_shaders() {
  if (!preload_allowed()) return;
  FILE* f = fopen(SHADERS_FILE, "rb");
  if (!f) return;
  double since = 0;
  const char* previous = native_set_activity(ACTIVITY_GX, "preloading shaders and pipelines", &since);
  const double start = cache_now_ms();
  char magic[8], identity[64], expected[64];
  pica_vk_cache_identity(expected);
  Preload p;
  bool whole = false;
  // Key size, shader count and pipeline count; all three are tested against limits before a record
  // is read.
  uint32_t header[3];
  const char* const foreign =
      "pica_vk: zum_shaders.bin is from another build: shaders are built when needed and saved "
      "again\n";
  if (!cache_read(f, magic, 8) || !cache_read(f, identity, 64) || memcmp(magic, MAGIC, 8) != 0 ||
      memcmp(identity, expected, 64) != 0) {
    fputs(foreign, stderr);
  } else if (cache_read(f, header, sizeof header) &&
             (header[0] == PICA_KEY_BYTES || header[0] == PICA_OLD_KEY_BYTES) &&
             header[1] <= MAX_SHADERS && header[2] <= uint32_t(PICA_VK_PIPELINES)) {
    // A damaged record ends the reading as a cut one does, and is said: the
    // file is no use to this build and the next save replaces it.
    Read r = read_shader_records(f, header[1], p);
    // Follows the shaders only when they were read whole, since kind 2 needs their modules.
    if (r == Read::whole) r = read_pipeline_records(f, header[0], header[2], p);
    if (r == Read::damaged) fputs(foreign, stderr);
    whole = r == Read::whole;
  }
  fclose(f);
  const int n = int(p.list.size());
  // Runs whatever the outcome of the reading, so pipelines gathered before a damaged record still
  // get built.
  pica_vk_compile_preloaded(p.list.data(), n, pica_vk_preload_worker_count(n));
  if (whole)
    fprintf(stderr, "pica_vk: preloaded %u vertex shaders and %d pipelines in %.0f ms\n", p.modules,
            n, cache_now_ms() - start);
  native_put_activity(ACTIVITY_GX, previous, since);
}
