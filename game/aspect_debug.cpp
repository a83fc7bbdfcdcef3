// Two tools for finding the game's aspect constants: a one-time scan of the
// heap and data regions for the floats nearest to 5/3, and patches written
// into guest memory every frame.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "game/game_internal.h"
#include "hle/hle.h"

namespace {

// On the first frame the environment is read: a time for one scan, and a list of patches. Each
// later frame runs the scan once its time has come, printing each match with the words around it,
// and writes the patches again so that they outlast the game's own writes. Both follow the time
// since a load when the test clock gives one. The state is one global without a lock.
constexpr int kMaxRegions = 64;
constexpr int kMaxFinds = 200;
// The two floats on either side of 5/3, compared as bit patterns so no tolerance is needed.
constexpr uint32_t kFiveThirds[2] = {0x3FD55555, 0x3FD55556};

struct AspectPatch {
  uint32_t address;
  float value;
};

struct AspectDebug {
  bool started = false;
  // -2 only until the first frame has read the environment.
  double scan_at = -2;  // seconds; -1 when no scan is pending
  double start = 0;
  bool wide_context = false;
  std::vector<AspectPatch> patches;
  bool patching = false;
};
AspectDebug g_aspect;

// "address:float" items separated by commas, up to the first item that is
// not one.
std::vector<AspectPatch> parse_patches(const char* text) {
  std::vector<AspectPatch> list;
  const char* p = text;
  uint32_t address;
  while (*p && qm_parse_hex(&p, &address) && *p == ':') {
    char* end = nullptr;
    const float value = strtof(p + 1, &end);
    if (end == p + 1) break;
    list.push_back({address, value});
    p = end;
    if (*p != ',') break;
    ++p;
  }
  return list;
}

bool heap_or_data(uint32_t state) { return state == 5 || state == 7; }

// Replaces whatever line held. The wide form prints 65 words, limited by the guest space; the
// short one 17, limited by the region.
void describe_find(std::string& line, uint32_t at, uint32_t base, uint32_t size) {
  char buf[64];
  snprintf(buf, sizeof buf, "aspectscan: %08x (region %08x+%x):", at, base, size);
  line = buf;
  // 64 bits wide, so a region that ends at the top of the address space does not wrap to 0.
  const int64_t region_end = int64_t(base) + size;
  if (g_aspect.wide_context) {
    for (int offset = -96; offset <= 160; offset += 4) {
      const int64_t a = int64_t(at) + offset;
      if (a < 0 || a + 4 > int64_t(NATIVE_GUEST_SPACE)) continue;
      const uint32_t w = qm_read32(uint32_t(a));
      snprintf(buf, sizeof buf, " [%+d]%08x=%g", offset, w, qm_float(w));
      line += buf;
    }
  } else {
    for (int offset = -32; offset <= 32; offset += 4) {
      const int64_t a = int64_t(at) + offset;
      if (a < base || a + 4 > region_end) continue;
      snprintf(buf, sizeof buf, " %g", qm_float(qm_read32(uint32_t(a))));
      line += buf;
    }
  }
  line += '\n';
}

void scan() {
  uint32_t bases[kMaxRegions], sizes[kMaxRegions], states[kMaxRegions];
  const int n = kernel_copy_regions(bases, sizes, states, kMaxRegions);
  int found = 0;
  std::string line;
  for (int i = 0; i < n && found < kMaxFinds; ++i) {
    if (!heap_or_data(states[i]) || sizes[i] < 4) continue;
    const uint64_t end = uint64_t(bases[i]) + sizes[i];
    // Rounds up to a whole word, so a base of 0x1001 starts at 0x1004. The 64-bit counter keeps
    // the loop from wrapping.
    for (uint64_t a = (uint64_t(bases[i]) + 3) & ~3ull; a + 4 <= end && found < kMaxFinds; a += 4) {
      const uint32_t w = qm_read32(uint32_t(a));
      if (w != kFiveThirds[0] && w != kFiveThirds[1]) continue;
      ++found;
      describe_find(line, uint32_t(a), bases[i], sizes[i]);
      fputs(line.c_str(), stderr);
    }
  }
  fprintf(stderr, "aspectscan: %d found\n", found);
}

}  // namespace

void qm_aspect_debug_frame(double now_seconds) {
  if (!g_aspect.started) {
    g_aspect.started = true;
    const char* at = getenv("ZUM_QM_ASPECT_SCAN");
    g_aspect.scan_at = at ? strtod(at, nullptr) : -1;
    g_aspect.start = now_seconds;
    g_aspect.wide_context = getenv("ZUM_QM_ASPECT_WIDE") != nullptr;
    const char* patch = getenv("ZUM_QM_ASPECT_PATCH");
    g_aspect.patching = patch != nullptr;
    if (patch) g_aspect.patches = parse_patches(patch);
  }
  if (g_aspect.scan_at < 0 && !g_aspect.patching) return;
  double since_load = -1;
  const bool from_load = qm_test_clock(0, &since_load) != 0;
  if (g_aspect.scan_at >= 0) {
    // A negative since_load stays below the scan time and holds the scan back.
    const double elapsed = from_load ? since_load : now_seconds - g_aspect.start;
    if (elapsed >= g_aspect.scan_at) {
      // Marks the scan as done, so it runs once.
      g_aspect.scan_at = -1;
      scan();
    }
  }
  // After a load the patches wait half a second; without the test clock they start at once.
  if (!g_aspect.patching || (from_load && !(since_load >= 0.5))) return;
  for (const AspectPatch& p : g_aspect.patches) {
    // Skips addresses in the first megabyte, outside the guest range or in no known region, so a
    // mistyped one is passed over.
    if (p.address > 0xFFFFF && guest_range_ok(p.address, 4) && kernel_region_state(p.address)) {
      qm_write32(p.address, qm_bits(p.value));
    }
  }
}

// The next frame reads the environment afresh.
void qm_aspect_debug_reset_for_tests() { g_aspect = AspectDebug{}; }
