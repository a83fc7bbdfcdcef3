// Which part of the game is on screen, learnt from the stage files it reads
// whole ("StageData/<name>Stage<area>..."), and the presence record a
// presence sender would report from.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "game/game.h"
#include "game/game_internal.h"

namespace {

// Paths of files being read are turned into two small records: the stage on screen, guarded by
// qm_scene_lock, and the wanted presence, guarded by qm_presence_lock. A stage path sets name,
// area and kind under one lock, and the kind is also an atomic so its reader needs no lock. The
// presence setters change their record under its lock and wake waiters after releasing it.
struct SceneState {
  std::string name;
  int32_t area = 0;
};

std::mutex qm_scene_lock;
SceneState g_scene;
// Read by the layout code on the main thread without the lock.
std::atomic<int32_t> g_scene_kind{QM_SCENE_NONE};

struct Wanted {
  bool hold = false;
  std::string scene;
  int32_t change = -1;
};

std::mutex qm_presence_lock;
std::condition_variable qm_presence_changed;
Wanted g_wanted;

const char* kind_text(int32_t kind) {
  switch (kind) {
    case QM_SCENE_TITLE:
      return "title";
    case QM_SCENE_WORLD_MAP:
      return "world map";
    case QM_SCENE_CUTSCENE:
      return "cutscene";
    case QM_SCENE_COURSE:
      return "course";
  }
  return "none";
}

// Matches the start of the folder name, and whatever is not recognised counts as a course. Names
// under five characters can only match "Demo" in full.
QmSceneKind kind_of(const std::string& name) {
  if (name.size() < 5) return name == "Demo" ? QM_SCENE_CUTSCENE : QM_SCENE_COURSE;
  if (name.compare(0, 5, "Title") == 0) return QM_SCENE_TITLE;
  if (name.size() >= 12 && name.compare(0, 12, "CourseSelect") == 0) return QM_SCENE_WORLD_MAP;
  if (name.compare(0, 4, "Demo") == 0) return QM_SCENE_CUTSCENE;
  return QM_SCENE_COURSE;
}

}  // namespace

// "/StageData/TitleStage1/a.bin" gives the name "Title" and area 1. A path that does not match
// leaves the current scene as it was, and a stage without a digit gets area 0.
void qm_scene_from_path(const char* path) {
  if (!path) return;
  if (*path == '/') ++path;
  static const char kPrefix[] = "StageData/";
  if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return;
  const char* rest = path + sizeof kPrefix - 1;
  const char* stage = strlen(rest) >= 5 ? strstr(rest, "Stage") : nullptr;
  if (!stage) return;
  const std::string name(rest, size_t(stage - rest));
  const char* digit = stage;
  while (*digit && (*digit < '0' || *digit > '9')) ++digit;
  const int32_t area = *digit ? int32_t(strtol(digit, nullptr, 10)) : 0;
  const QmSceneKind kind = kind_of(name);

  std::lock_guard<std::mutex> hold(qm_scene_lock);
  // Further files of the same stage change nothing here, so the log gets one line per change of
  // scene.
  if (name != g_scene.name || area != g_scene.area) {
    fprintf(stderr, "[state] scene: %sStage, area %d (%s)\n", name.c_str(), area, kind_text(kind));
    g_scene.name = name;
    g_scene.area = area;
  }
  g_scene_kind.store(kind, std::memory_order_relaxed);
}

QmSceneKind qm_scene_kind() { return QmSceneKind(g_scene_kind.load(std::memory_order_relaxed)); }

// Returns the full length even when the copy was cut short, so a result of size or more tells the
// caller of truncation. A null buffer just asks for the length.
int qm_scene_name(char* buffer, int size) {
  std::lock_guard<std::mutex> hold(qm_scene_lock);
  const int length = int(g_scene.name.size());
  if (buffer && size > 0) {
    const int n = length < size - 1 ? length : size - 1;
    memcpy(buffer, g_scene.name.data(), size_t(n));
    buffer[n] = '\0';
  }
  return length;
}

void qm_discord_start(int) {}

void qm_discord_poll() { std::lock_guard<std::mutex> hold(qm_presence_lock); }

void qm_discord_stop() { std::lock_guard<std::mutex> hold(qm_presence_lock); }

void qm_discord_hold(int on) {
  {
    std::lock_guard<std::mutex> hold(qm_presence_lock);
    g_wanted.hold = on != 0;
  }
  qm_presence_changed.notify_all();
}

void qm_discord_scenario(const char* path) {
  static const char kPrefix[] = "packs/maps/";
  if (!path || strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return;
  const char* scene = path + sizeof kPrefix - 1;
  const char* slash = strchr(scene, '/');
  if (!slash || slash == scene) return;
  const std::string name(scene, size_t(slash - scene));
  // Only a package named after its own folder counts: "packs/maps/abc/abc.pkg" selects "abc",
  // while "packs/maps/abc/x.pkg" is ignored.
  if (std::string(slash + 1) != name + ".pkg") return;
  {
    std::lock_guard<std::mutex> hold(qm_presence_lock);
    // A different scene drops the old change value; naming the same scene again keeps it.
    if (name != g_wanted.scene) g_wanted.change = -1;
    g_wanted.scene = name;
  }
  qm_presence_changed.notify_all();
}

// The display names of the game's scene folders are not known to this build:
// every folder is shown by its own name.
const char* qm_discord_area_name(const char*) { return nullptr; }

QmPresence qm_presence_state() {
  std::lock_guard<std::mutex> hold(qm_presence_lock);
  return {g_wanted.hold, g_wanted.scene, g_wanted.change};
}

void qm_scene_reset_for_tests() {
  {
    // This lock is released before the presence lock is taken. The two are never held together in
    // this code, so they need no order.
    std::lock_guard<std::mutex> hold(qm_scene_lock);
    g_scene = SceneState{};
    g_scene_kind.store(QM_SCENE_NONE);
  }
  std::lock_guard<std::mutex> hold(qm_presence_lock);
  g_wanted = Wanted{};
}
