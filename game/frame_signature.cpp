// What the touch screen shows, learnt from the texture-0 hashes of its
// frame's draws: the signature, the fixed hash sets and the tests on them,
// the boxes of the draws the overlay replay saw, and the world map's fill.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"

// Answers which screen is up by counting how many hashes of the current signature belong to fixed
// sets. qm_publish_signature logs a changed collection and passes it to qm_set_frame_signature;
// the queries read it under the same qm_layout_lock. The draws' boxes live apart under
// qm_seen_lock in two lists: one is cleared and filled while the other, swapped in by
// qm_seen_draws_flip, is read. The fill hook builds on the world map test.
std::atomic<uint8_t> qm_map_panel_up{0};

namespace {

constexpr uint32_t kWorldMap[] = {0x249082F4, 0x552492BD, 0x92FFF6DA, 0x146C412F, 0x96B0A9A9,
                                  0xD14C4AFC, 0xB912B655, 0x2102CCB7, 0xA448EF7A};
constexpr uint32_t kCourseHud[] = {0x42BB2088, 0xB9677785, 0x7A9AFA54, 0x43275A89};
constexpr uint32_t kMenu[] = {0x0573B779, 0x171A67A3, 0x4EA50F87, 0x4F79FDD0,
                              0x6EDA0DD8, 0x6F4D42EC, 0x9FF559B7, 0xAD45BBFD,
                              0xAFE5F24B, 0xC092A841, 0xCA1F3915, 0xE581D045};
constexpr uint32_t kOverlayBlock[] = {0xFFB245FA, 0xAF0B94E4, 0xEBE9C903, 0xDEBA7F8D};

struct HashSet {
  const uint32_t* members;
  int count;
};
// Indexed by QmHashSet, so the order here must follow that enum.
constexpr HashSet kSets[4] = {
    {kWorldMap, int(std::size(kWorldMap))},
    {kCourseHud, int(std::size(kCourseHud))},
    {kMenu, int(std::size(kMenu))},
    {kOverlayBlock, int(std::size(kOverlayBlock))},
};

constexpr uint32_t kWorldMapFill = 0xD1FBFFFF;

std::mutex qm_layout_lock;
struct Signature {
  int count = 0;
  uint32_t hashes[QM_SIGNATURE_MAX] = {};
};
Signature g_signature;

// The last collection published (GX thread only).
struct Published {
  int count = 0;
  uint32_t hashes[QM_SIGNATURE_MAX] = {};
};
// Kept apart from g_signature so that comparing and logging need no lock.
Published g_published;

std::mutex qm_seen_lock;
struct SeenLists {
  // current is being filled; previous is the last finished list, which readers copy.
  std::vector<QmSeenDraw> current, previous;
  size_t last_logged = 0;
  int logs = 0;
};
SeenLists g_seen;

struct SignatureSwitches {
  // Read once at start-up and again by the reset for tests.
  bool ovsig = getenv("ZUM_QM_OVSIG") != nullptr;
  bool seenlog = getenv("ZUM_QM_SEENLOG") != nullptr;
};
SignatureSwitches g_switches;

// Written by the GX thread at every top-screen transfer, read anywhere.
std::atomic<int> g_menu_over{0};

// The caller must hold qm_layout_lock. Signature entries are counted, so a hash listed twice
// counts twice.
int members_locked(const HashSet& set) {
  int n = 0;
  for (int i = 0; i < g_signature.count; ++i) {
    const uint32_t h = g_signature.hashes[i];
    for (int m = 0; m < set.count; ++m) n += h == set.members[m];
  }
  return n;
}

}  // namespace

// Needs no lock, since the sets are constant.
bool qm_hash_in_set(QmHashSet set, uint32_t hash) {
  const HashSet& s = kSets[set];
  for (int m = 0; m < s.count; ++m) {
    if (s.members[m] == hash) return true;
  }
  return false;
}

int qm_signature_members(QmHashSet set) {
  std::lock_guard<std::mutex> hold(qm_layout_lock);
  return members_locked(kSets[set]);
}

int qm_frame_signature_copy(uint32_t out[QM_SIGNATURE_MAX]) {
  std::lock_guard<std::mutex> hold(qm_layout_lock);
  // Copies just the filled entries; the rest of out is left as it was.
  memcpy(out, g_signature.hashes, sizeof(uint32_t) * g_signature.count);
  return g_signature.count;
}

void qm_set_frame_signature(const uint32_t* hashes, int n) {
  std::lock_guard<std::mutex> hold(qm_layout_lock);
  // Clamped to 0..QM_SIGNATURE_MAX, so every later loop and copy stays inside the array.
  g_signature.count = n < QM_SIGNATURE_MAX ? (n > 0 ? n : 0) : QM_SIGNATURE_MAX;
  // An empty signature may come as a null pointer, which memcpy must not get.
  if (g_signature.count) memcpy(g_signature.hashes, hashes, sizeof(uint32_t) * g_signature.count);
}

// One match is not enough: two are asked for, so a single texture that turns up on another screen
// does not count as the map.
int qm_world_map_shown() { return qm_signature_members(QM_SET_WORLD_MAP) >= 2; }
int qm_in_course() { return qm_signature_members(QM_SET_COURSE_HUD) >= 2; }

int qm_map_or_course_shown() {
  // The map is taken from the scene here, not from the hashes; only the course test uses the
  // signature.
  if (qm_scene_kind() == QM_SCENE_WORLD_MAP) return 1;
  return qm_in_course();
}

int qm_is_menu_draw(uint32_t hash) { return qm_hash_in_set(QM_SET_MENU, hash); }

bool qm_world_map_panel_shown() {
  // The flag is tested first, which saves taking the lock while the panel is down.
  if (!qm_map_panel_up.load(std::memory_order_relaxed)) return false;
  return qm_signature_members(QM_SET_WORLD_MAP) >= 2 && qm_signature_members(QM_SET_MENU) == 0;
}

void qm_publish_signature(const uint32_t* hashes, int count, uint32_t draws) {
  if (count > QM_SIGNATURE_MAX) count = QM_SIGNATURE_MAX;
  if (count < 0) count = 0;
  bool same = count == g_published.count;
  for (int i = 0; i < count && same; ++i) {
    // Looks each hash up anywhere in the last collection, so the same textures in another order
    // are not logged as a change.
    same = std::find(g_published.hashes, g_published.hashes + g_published.count, hashes[i]) !=
           g_published.hashes + g_published.count;
  }
  if (!same && g_switches.ovsig) {
    // Each hash takes nine characters, a space and eight digits.
    char line[32 + 9 * QM_SIGNATURE_MAX];
    int n = snprintf(line, sizeof line, "ovsig: %d draws, %d textures:", int(draws), count);
    for (int i = 0; i < count; ++i) n += snprintf(line + n, sizeof line - n, " %08x", hashes[i]);
    fprintf(stderr, "%s\n", line);
  }
  memcpy(g_published.hashes, hashes, sizeof(uint32_t) * count);
  g_published.count = count;
  // Runs even when nothing changed, so the signature always matches the latest collection.
  qm_set_frame_signature(g_published.hashes, g_published.count);
}

void qm_set_menu_over(int v) { g_menu_over.store(v, std::memory_order_relaxed); }
int qm_menu_over() { return g_menu_over.load(std::memory_order_relaxed); }

uint32_t qm_adjust_fill_value(uint32_t value) {
  // Just this one fill value is replaced, and never in 3DS mode; other fills return before the
  // lock is taken.
  if (value != 0x0000FFFF || qm_three_ds_mode()) return value;
  return qm_world_map_shown() ? kWorldMapFill : value;
}

void qm_seen_draws_clear() {
  std::lock_guard<std::mutex> hold(qm_seen_lock);
  // Leaves previous alone, so the last finished list stays readable while a new one is gathered.
  g_seen.current.clear();
}

void qm_seen_draw_add(uint32_t hash, float x0, float x1, float y0, float y1) {
  std::lock_guard<std::mutex> hold(qm_seen_lock);
  // Draws beyond the limit are dropped, which bounds the list within a frame.
  if (g_seen.current.size() >= QM_SEEN_DRAWS_MAX) return;
  g_seen.current.push_back({hash, x0, x1, y0, y1});
}

void qm_seen_draws_flip() {
  std::lock_guard<std::mutex> hold(qm_seen_lock);
  // The swap leaves the older list in current, so qm_seen_draws_clear must run before the next
  // adds or they pile up on old boxes.
  std::swap(g_seen.current, g_seen.previous);
  const std::vector<QmSeenDraw>& p = g_seen.previous;
  // Logs only when the number of draws differs from the last logged one, and 20 times at most.
  if (!g_switches.seenlog || p.size() == g_seen.last_logged || g_seen.logs >= 20) return;
  ++g_seen.logs;
  g_seen.last_logged = p.size();
  fprintf(stderr, "seen: %zu draws\n", p.size());
  for (const QmSeenDraw& d : p) {
    fprintf(stderr, "  %08x x %.1f..%.1f y %.1f..%.1f\n", d.hash, d.x0, d.x1, d.y0, d.y1);
  }
}

void qm_seen_draws_previous(std::vector<QmSeenDraw>* out) {
  std::lock_guard<std::mutex> hold(qm_seen_lock);
  // A copy made under the lock, which a later flip cannot change.
  out->assign(g_seen.previous.begin(), g_seen.previous.end());
}

void qm_signature_reset_for_tests() {
  {
    std::lock_guard<std::mutex> hold(qm_layout_lock);
    g_signature = Signature{};
  }
  // Guarded by no lock, so no signature may be published while this runs.
  g_published = Published{};
  {
    std::lock_guard<std::mutex> hold(qm_seen_lock);
    g_seen.current.clear();
    g_seen.previous.clear();
    g_seen.last_logged = 0;
    g_seen.logs = 0;
  }
  g_switches = SignatureSwitches{};
  qm_map_panel_up.store(0);
  qm_set_menu_over(0);
}
