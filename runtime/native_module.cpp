// The native code module: loads the recompiled game code, checks that it fits
// this runtime and this game, and turns its tables into the lookups the run
// loop uses on every dispatch. Also keeps the entries file of code it lacked.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/aot_interface.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"

namespace {

// The largest code region a module may describe: more than any game's code,
// small enough that the direct table stays a modest allocation.
constexpr uint32_t kMaxCodeSize = 0x4000000;
constexpr uint32_t kHostPages = 0x100000;
constexpr const char* kEntriesHeader =
    "# quillmere: code the native code lacked (odd = Thumb), for the next build\n";

// Thumb entries: open addressing keyed by address | 1 (entries are even, so 0
// marks a free slot).
struct ThumbMap {
  std::vector<uint32_t> keys;
  std::vector<NativeHostFn> fns;
  size_t used = 0;

  // The low bits of the keys vary little (bit 0 is 1 in each), so the slot is picked from the
  // product's bits 32 and up.
  static size_t hash(uint32_t k) { return (uint64_t(k) * 0x9E3779B97F4A7C15ull) >> 32; }
  // Must run before the first insert_first: from empty arrays grow would double zero and leave
  // nowhere to probe.
  void clear() {
    keys.assign(16, 0);
    fns.assign(16, nullptr);
    used = 0;
  }
  // Probes from the hashed slot until the key or a free slot turns up. It ends because
  // insert_first keeps at least half of the slots free.
  NativeHostFn find(uint32_t addr) const {
    if (keys.empty()) return nullptr;
    const uint32_t k = addr | 1;
    const size_t mask = keys.size() - 1;
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      if (keys[i] == k) return fns[i];
      if (keys[i] == 0) return nullptr;
    }
  }
  // Keeps the first function given for an address.
  void insert_first(uint32_t addr, NativeHostFn fn) {
    // With 16 slots the eighth entry still fits (8 * 2 = 16), and the ninth doubles the table to
    // 32 first.
    if ((used + 1) * 2 > keys.size()) grow();
    const uint32_t k = addr | 1;
    const size_t mask = keys.size() - 1;
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      if (keys[i] == k) return;
      if (keys[i] == 0) {
        keys[i] = k;
        fns[i] = fn;
        ++used;
        return;
      }
    }
  }
  // Entries are inserted anew, since a slot depends on the table's length. The new table ends up
  // at most about a quarter full, so the nested insert_first does not grow again.
  void grow() {
    ThumbMap bigger;
    bigger.keys.assign(keys.size() * 2, 0);
    bigger.fns.assign(keys.size() * 2, nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i]) bigger.insert_first(keys[i] & ~1u, fns[i]);
    }
    *this = std::move(bigger);
  }
};

struct ModuleState {
  const AotModuleDescriptor* desc = nullptr;
  const AotRegionSpan* spans = nullptr;
  uint32_t span_count = 0;
  uint32_t code_base = 0;
  uint32_t code_size = 0;
  std::vector<NativeHostFn> arm;  // one slot per code word, plus one
  ThumbMap thumb;
  bool mods_applied = false;
};
// Never destroyed: guest threads that are still running at exit look up
// their code in its tables.
ModuleState& g_mod = *new ModuleState;

uint64_t* g_page_table = nullptr;

// Copies the raw address of arm's storage, so it has to be called after a change that can move or
// empty that vector. Setting single slots to null needs no new call.
void publish_arm_table() {
  native_arm_table = NativeArmTable{g_mod.code_base, g_mod.code_size, g_mod.arm.data()};
}

// listed holds the values read from the file or handed on for appending; logged holds those
// reported on stderr in this run.
struct EntriesFile {
  std::mutex mutex;
  std::string path;
  std::unordered_set<uint32_t> listed;
  std::unordered_set<uint32_t> logged;
};
EntriesFile g_entries;

// Appends one value under the entries mutex (held by the caller).
void append_entry_locked(uint32_t value) {
  const char* env = getenv("QM_NATIVE_ENTRIES_OUT");
  std::string path = env ? std::string(env) : g_entries.path;
  if (path.empty()) return;
  if (!g_entries.listed.insert(value).second) return;
  // Opening for append would create the file, so a read probe first tells whether it exists; only
  // a new file gets the heading line.
  if (FILE* probe = fopen(path.c_str(), "r")) {
    fclose(probe);
    if (FILE* f = fopen(path.c_str(), "a")) {
      fprintf(f, "0x%08X 1\n", value);
      fclose(f);
    }
    return;
  }
  if (FILE* f = fopen(path.c_str(), "a")) {
    fputs(kEntriesHeader, f);
    fprintf(f, "0x%08X 1\n", value);
    fclose(f);
  }
}

void hex8(const uint8_t* d, char out[17]) {
  for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
}

void add_call_trace_hooks() {
  const char* s = getenv("ZUM_CALL_TRACE");
  if (!s || !*s) return;
  while (true) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 16);
    if (end == s) break;
    native_add_hook(uint32_t(v), native_print_call);  // refused past 32
    if (*end != ',') break;
    s = end + 1;
  }
}

}  // namespace

// Size 0 makes native_find_arm return null for every pc, so lookups before a load miss instead of
// touching slots.
NativeArmTable native_arm_table = {0, 0, nullptr};

uint64_t* native_host_page_table() { return g_page_table; }

// Maps each guest page to its place in one contiguous host block: entry 0x400 is native_guest_base
// + 0x400000. Later calls return the same table; without a guest space the result is null and a
// later call tries again.
uint64_t* native_make_host_page_table() {
  if (g_page_table || !native_guest_base) return g_page_table;
  auto* t = static_cast<uint64_t*>(malloc(kHostPages * sizeof(uint64_t)));
  if (!t) abort();
  for (uint32_t i = 0; i < kHostPages; ++i) {
    t[i] = uint64_t(reinterpret_cast<uintptr_t>(native_guest_base)) + uint64_t(i) * 0x1000;
  }
  g_page_table = t;
  return t;
}

bool native_mods_applied() { return g_mod.mods_applied; }

// Empties the old tables first, so a load that fails leaves every lookup missing. The new table is
// published at the end, after the checks have passed. Returns 0 or -1; a null code_sha256 skips
// the comparison with the game's code.
int native_load_module(const char* path, const uint8_t code_sha256[32]) {
  g_mod.desc = nullptr;
  g_mod.spans = nullptr;
  g_mod.span_count = 0;
  g_mod.code_base = g_mod.code_size = 0;
  g_mod.arm.clear();
  publish_arm_table();
  g_mod.thumb.clear();
  g_mod.mods_applied = false;

  // A name without a folder would send the loader through its own search
  // path: open exactly the file named, relative to the working folder.
  const std::string file = strchr(path, '/') ? std::string(path) : "./" + std::string(path);
  void* lib = dlopen(file.c_str(), RTLD_NOW);
  if (!lib) {
    const char* err = dlerror();
    fprintf(stderr, "native: cannot load %s (%s)\n", path, err ? err : "unknown error");
    return -1;
  }
  auto module_fn = reinterpret_cast<AotModuleFn>(dlsym(lib, QM_AOT_MODULE_SYMBOL));
  // The spans are optional: without them the module still loads, but native_apply_code_mods cannot
  // map changes to functions.
  auto spans_fn = reinterpret_cast<AotRegionSpansFn>(dlsym(lib, QM_AOT_SPANS_SYMBOL));
  const AotRegionSpan* spans = nullptr;
  uint32_t span_count = 0;
  if (spans_fn) {
    spans = spans_fn(&span_count);
    if (!spans) span_count = 0;
  }

  const AotModuleDescriptor* d = module_fn ? module_fn() : nullptr;
  uint64_t version = 0;
  // The version word sits at the start and is read by itself, because the layout of the other
  // fields is known only once it matches.
  if (d) memcpy(&version, d, sizeof(version));
  if (!d || version != kAotVersionWord ||
      memcmp(d->identity, QM_RECOMPILER_IDENTITY, kAotIdentityLength) != 0) {
    fprintf(stderr, "native: %s was built for another version of the recompiler\n", path);
    return -1;
  }
  if (d->code_sha256 && code_sha256 && memcmp(d->code_sha256, code_sha256, 32) != 0) {
    char theirs[17], ours[17];
    hex8(d->code_sha256, theirs);
    hex8(code_sha256, ours);
    fprintf(stderr,
            "native: %s was built from another game file's code (SHA-256 %s..., this one's "
            "%s...): build the native code again in the launcher\n",
            path, theirs, ours);
    return -1;
  }
  // The tables are sized from these: a damaged descriptor must not make a huge
  // allocation or a region that wraps past the top of the guest space.
  if (d->code_size > kMaxCodeSize || uint64_t(d->code_base) + d->code_size > NATIVE_GUEST_SPACE) {
    fprintf(stderr, "native: %s describes a code region that does not fit (base %08x, size %08x)\n",
            path, d->code_base, d->code_size);
    return -1;
  }
  if (d->shard_count && !d->shards) {
    fprintf(stderr, "native: %s was built for another version of the recompiler\n", path);
    return -1;
  }

  const uint32_t base = d->code_base, size = d->code_size;
  // The extra slot serves a size that is no multiple of 4: with size 10, an entry at offset 8 uses
  // slot 2, and 10 / 4 + 1 gives 3 slots.
  g_mod.arm.assign(size / 4 + 1, nullptr);
  size_t count = 0;
  for (uint32_t s = 0; s < d->shard_count; ++s) {
    const AotShard& sh = d->shards[s];
    if (!sh.entries || !sh.count) continue;
    const uint32_t n = *sh.count;
    for (uint32_t i = 0; i < n; ++i) {
      const AotEntry& e = sh.entries[i];
      if (!e.fn) continue;
      // The unsigned difference of an address below base wraps to a large number, so one test
      // rejects both sides.
      if (uint32_t(e.guest - base) >= size) continue;
      if (e.thumb) {
        g_mod.thumb.insert_first(e.guest & ~1u, e.fn);
      } else {
        g_mod.arm[(e.guest - base) / 4] = e.fn;
      }
      ++count;
    }
  }
  native_make_host_page_table();

  g_mod.spans = spans;
  g_mod.span_count = span_count;
  g_mod.code_base = base;
  g_mod.code_size = size;
  g_mod.desc = d;
  publish_arm_table();
  fprintf(stderr, "native: %zu entry points in %u shards from %s\n", count, d->shard_count, path);
  add_call_trace_hooks();
  return 0;
}

NativeHostFn native_find_entry(uint32_t pc, int thumb) {
  if (!thumb) return native_find_arm(pc);
  if (pc - g_mod.code_base >= g_mod.code_size) return nullptr;
  return g_mod.thumb.find(pc);
}

int native_has_entry(uint32_t addr_with_thumb_bit) {
  if (!g_mod.desc) return 0;
  const int thumb = addr_with_thumb_bit & 1;
  const uint32_t addr = addr_with_thumb_bit & ~1u;
  return native_find_entry(addr, thumb) ? 1 : 0;
}

// words must be in ascending order for the binary search. A function with a changed word inside
// one of its spans loses its entry points, so lookups miss and the run loop interprets it.
NativeMapResult native_map_code_changes(const uint32_t* words, size_t n) {
  NativeMapResult res{0, 0};
  if (!g_mod.desc) return res;
  const bool trace = getenv("ZUM_CODE_MOD_TRACE") != nullptr;
  std::unordered_set<NativeHostFn> doomed;
  for (uint32_t i = 0; i < g_mod.span_count; ++i) {
    const AotRegionSpan& sp = g_mod.spans[i];
    // Changes are listed by whole words, so a Thumb function starting at 0x100102 must also match
    // the changed word 0x100100.
    const uint32_t lo = sp.start & ~3u;
    const uint32_t* w = std::lower_bound(words, words + n, lo);
    if (w == words + n || *w >= sp.end) continue;
    if (trace) {
      fprintf(stderr, "native: %08x in function %08x [%08x, %08x) runs on the interpreter\n", *w,
              sp.entry, sp.start, sp.end);
    }
    // Doomed functions are gathered by host pointer, so further entry addresses that lead to the
    // same function go too.
    if (NativeHostFn f = native_find_entry(sp.entry, sp.thumb ? 1 : 0)) doomed.insert(f);
  }
  if (doomed.empty()) return res;
  for (size_t i = 0; i < g_mod.arm.size(); ++i) {
    if (g_mod.arm[i] && doomed.count(g_mod.arm[i])) {
      g_mod.arm[i] = nullptr;
      ++res.removed;
    }
  }
  // The Thumb map is built anew: freeing single slots would break the probe chains that run
  // through them.
  ThumbMap kept;
  kept.clear();
  for (size_t i = 0; i < g_mod.thumb.keys.size(); ++i) {
    if (!g_mod.thumb.keys[i]) continue;
    if (doomed.count(g_mod.thumb.fns[i])) {
      ++res.removed;
    } else {
      kept.insert_first(g_mod.thumb.keys[i] & ~1u, g_mod.thumb.fns[i]);
    }
  }
  g_mod.thumb = std::move(kept);
  res.functions = doomed.size();
  return res;
}

void native_apply_code_mods(uint32_t start, const uint8_t* before, uint32_t before_size,
                            const uint8_t* after, uint32_t after_size) {
  if (!g_mod.desc) return;
  // Set even if no recompiled word turns out changed: from here on interpret no longer calls
  // native_note_interpreted.
  g_mod.mods_applied = true;
  std::vector<uint32_t> changed;
  const uint64_t end = uint64_t(g_mod.code_base) + g_mod.code_size;
  for (uint64_t a = g_mod.code_base; a + 4 <= end; a += 4) {
    // Below start the difference wraps: start - 4 gives 0xFFFFFFFC, and the 64-bit sum with 4 is
    // 0x100000000, past both sizes.
    const uint32_t off = uint32_t(a) - start;
    const bool in_before = before && uint64_t(off) + 4 <= before_size;
    const bool in_after = after && uint64_t(off) + 4 <= after_size;
    if (!in_before && !in_after) continue;
    // A side that lacks the word counts as zero, so a nonzero word present on one side alone is a
    // change.
    uint32_t wb = 0, wa = 0;
    if (in_before) memcpy(&wb, before + off, 4);
    if (in_after) memcpy(&wa, after + off, 4);
    if (wb != wa) changed.push_back(uint32_t(a));
  }
  if (changed.empty()) {
    fprintf(stderr, "native: the game mods add code but change none of the recompiled code\n");
    return;
  }
  if (!g_mod.spans) {
    fprintf(stderr,
            "native: a game mod changes %zu words of the game's code, but this native code was "
            "built before game mods could change it: rebuild it in the launcher (Native code). "
            "Until then the recompiled code runs the game's own code there.\n",
            changed.size());
    return;
  }
  NativeMapResult r = native_map_code_changes(changed.data(), changed.size());
  fprintf(stderr,
          "native: a game mod changes %zu words of the game's code: %zu functions (%zu entry "
          "points) run on the interpreter\n",
          changed.size(), r.functions, r.removed);
}

// Remembers where append_entry_locked writes and loads what the file already lists, so known
// entries are not appended again. A file that does not exist yet keeps its path and is made by the
// first append.
void native_read_jit_entries(const char* path) {
  std::lock_guard<std::mutex> lock(g_entries.mutex);
  if (!path) {
    g_entries.path.clear();
    return;
  }
  g_entries.path = path;
  FILE* f = fopen(path, "r");
  if (!f) return;
  char buf[128];
  bool line_start = true;
  while (fgets(buf, sizeof buf, f)) {
    const size_t len = strlen(buf);
    const bool starts_line = line_start;
    line_start = len > 0 && buf[len - 1] == '\n';
    // The rest of an over-long line is not a number of its own.
    if (!starts_line) continue;
    if (buf[0] == '#') continue;
    g_entries.listed.insert(uint32_t(strtoull(buf, nullptr, 0)));
  }
  fclose(f);
}

// Reports each pc and mode once per run: the thread's last key is the quick test, logged the
// shared one. Misses at 0x100200 in ARM and in Thumb state are two keys, 0x100200 and 0x100201.
void native_note_interpreted(uint32_t pc, int thumb, uint32_t lr) {
  const uint32_t key = pc | (thumb ? 1u : 0u);
  // Code that keeps crossing into the interpreter at one place need not take
  // the mutex each time (64 bits: no key equals the starting value).
  thread_local uint64_t last_noted = ~0ull;
  if (key == last_noted) return;
  std::lock_guard<std::mutex> lock(g_entries.mutex);
  last_noted = key;
  if (!g_entries.logged.insert(key).second) return;
  fprintf(stderr, "native: interpreting %08x (%s): the native code lacks it (lr=%08x)\n", pc,
          thumb ? "Thumb" : "ARM", lr);
  append_entry_locked(key);
}
