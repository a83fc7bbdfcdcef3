// The menu's settings record in [General]: defaults, read rules, load and save.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "overlay/overlay.h"
#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace {

using QM::MenuSettings;

// One [General] key; exactly one of the member pointers is set.
struct Field {
  const char* key;
  bool MenuSettings::*b;
  float MenuSettings::*f;
  int32_t MenuSettings::*i;
};
// Each of these three builders fills one pointer and nulls the others, which is how the loops
// below tell the types apart. A member of the wrong type does not compile.
constexpr Field B(const char* k, bool MenuSettings::*m) { return {k, m, nullptr, nullptr}; }
constexpr Field F(const char* k, float MenuSettings::*m) { return {k, nullptr, m, nullptr}; }
constexpr Field I(const char* k, int32_t MenuSettings::*m) { return {k, nullptr, nullptr, m}; }

// The order in which the keys are written.
const Field kFields[] = {
    B("widescreen", &MenuSettings::widescreen),
    B("ultrawide", &MenuSettings::ultrawide),
    B("fill_16_10", &MenuSettings::fill_16_10),
    B("aspect_4_3", &MenuSettings::aspect_4_3),
    F("camera_zoom", &MenuSettings::camera_zoom),
    B("wide_culling", &MenuSettings::wide_culling),
    F("hud_scale", &MenuSettings::hud_scale),
    F("hud_opacity", &MenuSettings::hud_opacity),
    B("show_minimap", &MenuSettings::show_minimap),
    F("minimap_size", &MenuSettings::minimap_size),
    F("minimap_opacity", &MenuSettings::minimap_opacity),
    F("minimap_brightness", &MenuSettings::minimap_brightness),
    B("show_counters", &MenuSettings::show_counters),
    B("show_abilities", &MenuSettings::show_abilities),
    B("hud_within_16_9", &MenuSettings::hud_within_16_9),
    F("panel_scale", &MenuSettings::panel_scale),
    B("fit_pause", &MenuSettings::fit_pause),
    F("menu_backdrop", &MenuSettings::menu_backdrop),
    B("control_hints", &MenuSettings::control_hints),
    F("menu_scale", &MenuSettings::menu_scale),
    B("show_fps", &MenuSettings::show_fps),
    I("frame_rate", &MenuSettings::frame_rate),
    F("bloom", &MenuSettings::bloom),
    B("hdr", &MenuSettings::hdr),
    F("hdr_peak", &MenuSettings::hdr_peak),
    F("hdr_paper", &MenuSettings::hdr_paper),
    B("fxaa", &MenuSettings::fxaa),
    B("smooth_packs", &MenuSettings::smooth_packs),
    F("brightness", &MenuSettings::brightness),
    F("contrast", &MenuSettings::contrast),
    F("saturation", &MenuSettings::saturation),
    I("stereo", &MenuSettings::stereo),
    F("stereo_depth", &MenuSettings::stereo_depth),
    B("stereo_swap", &MenuSettings::stereo_swap),
    B("unlock_galleries", &MenuSettings::unlock_galleries),
    B("unlock_tarrow_mode", &MenuSettings::unlock_tarrow_mode),
    B("unlock_hard_mode", &MenuSettings::unlock_hard_mode),
    B("tarrow_suit", &MenuSettings::tarrow_suit),
    B("infinite_energy", &MenuSettings::infinite_energy),
    B("stop_timer", &MenuSettings::stop_timer),
    B("infinite_lives", &MenuSettings::infinite_lives),
    B("infinite_missiles", &MenuSettings::infinite_missiles),
    B("infinite_vesk", &MenuSettings::infinite_vesk),
    I("damage_taken", &MenuSettings::damage_taken),
    I("damage_dealt", &MenuSettings::damage_dealt),
    I("language", &MenuSettings::language),
    B("discord_presence", &MenuSettings::discord_presence),
    B("randovania_lan", &MenuSettings::randovania_lan),
    B("original_3ds", &MenuSettings::original_3ds),
    B("skip_launcher", &MenuSettings::skip_launcher),
    B("custom_video", &MenuSettings::custom_video),
    I("custom_resolution", &MenuSettings::custom_resolution),
    I("custom_aniso", &MenuSettings::custom_aniso),
    B("custom_fsr", &MenuSettings::custom_fsr),
    I("custom_frame_rate", &MenuSettings::custom_frame_rate),
    B("custom_wide_culling", &MenuSettings::custom_wide_culling),
    B("custom_power_saving", &MenuSettings::custom_power_saving),
};
// Stops the build when a row is added or dropped without changing this count.
static_assert(sizeof kFields / sizeof kFields[0] == 57);

struct SettingsPath {
  std::mutex lock;
  std::string path;
};
SettingsPath& Path() {
  // Built on first use, so it is ready even for a call made during static initialization.
  static SettingsPath p;
  return p;
}

// Truncation toward zero with the out-of-range cases made explicit: a value
// outside 32 bits gives INT_MIN, which every read rule then turns into its
// lower bound or replacement value; nan and inf keep the field as it was.
void ReadInt(const IniDocument& doc, const char* key, int32_t* field) {
  // The present value is the fallback, so a missing key or a text that is no number leaves the
  // field alone.
  double v = doc.GetNumber("General", key, double(*field));
  if (!std::isfinite(v)) return;
  // Cut before the range test: 59.9 becomes 59 and 2147483647.5 still fits as 2147483647, while
  // 1e12 gives INT_MIN.
  v = std::trunc(v);
  *field = (v < double(INT32_MIN) || v > double(INT32_MAX)) ? INT32_MIN : int32_t(v);
}

template <typename T>
T Clamp(T v, T lo, T hi) {
  // A nan would fail both comparisons and come back unchanged; GetGeneralFloat already keeps it
  // out of the float fields.
  return v < lo ? lo : v > hi ? hi : v;
}

// Float keys brought within what their control offers. The HUD, minimap,
// menu and HDR levels are taken as written: each reader of them keeps its
// own use safe, and a value set by hand survives the next save.
struct FloatRange {
  float MenuSettings::*f;
  SettingRange range;
};
const FloatRange kFloatRanges[] = {
    {&MenuSettings::camera_zoom, {0.7f, 1.5f}}, {&MenuSettings::bloom, {0.0f, 1.0f}},
    {&MenuSettings::brightness, {0.5f, 1.5f}},  {&MenuSettings::contrast, {0.5f, 1.5f}},
    {&MenuSettings::saturation, {0.5f, 1.5f}},  {&MenuSettings::stereo_depth, {0.1f, 1.0f}},
};

// Nothing is rounded to the nearest entry: a frame rate of 100 becomes 60, not 90 or 120. INT_MIN
// from ReadInt is in none of the lists below, so it also ends as the replacement value.
int32_t OneOf(int32_t v, std::initializer_list<int32_t> allowed, int32_t otherwise) {
  for (int32_t a : allowed)
    if (v == a) return v;
  return otherwise;
}

}  // namespace

// The record must hold its defaults on entry, because a missing or malformed key leaves its member
// as it was. A file that can't be read loads as a document without lines, so the whole record
// stays, and the rules after the loop still run on it.
void ReadSettingsFile(MenuSettings& s, const std::string& path) {
  IniDocument doc = IniDocument::Load(path);
  for (const Field& f : kFields) {
    if (f.b) doc.GetGeneralBool(f.key, &(s.*f.b));
    if (f.f) doc.GetGeneralFloat(f.key, &(s.*f.f));
    if (f.i) ReadInt(doc, f.key, &(s.*f.i));
  }
  // These two need widescreen: a file with ultrawide=true and widescreen=false loads with both
  // off.
  s.ultrawide = s.ultrawide && s.widescreen;
  s.fill_16_10 = s.fill_16_10 && s.widescreen;
  for (const FloatRange& r : kFloatRanges) s.*r.f = Clamp(s.*r.f, r.range.lo, r.range.hi);
  // Values outside go to the nearer bound: a stereo of 5 becomes 2, and INT_MIN becomes 0.
  s.stereo = Clamp(s.stereo, 0, 2);
  s.custom_resolution = Clamp(s.custom_resolution, 0, 10);
  s.frame_rate = OneOf(s.frame_rate, {30, 60, 90, 120, 144}, 60);
  s.custom_frame_rate = OneOf(s.custom_frame_rate, {30, 60, 90, 120, 144}, 60);
  s.damage_taken = OneOf(s.damage_taken, {25, 50, 75, 100, 150, 200}, 100);
  s.damage_dealt = OneOf(s.damage_dealt, {50, 100, 150, 200, 300, 400}, 100);
  s.language = OneOf(s.language, {1, 2, 5}, 1);
  // No clamp comes before this call, so AnisoFloor has to cope with the whole 32-bit range,
  // INT_MIN included.
  s.custom_aniso = AnisoFloor(s.custom_aniso);
}

// The file is loaded again and its keys are changed in place, so comments, other sections and
// unknown keys survive. A missing file is created; one that exists but can't be read makes Save
// refuse, and the result is false.
bool WriteSettingsFile(const MenuSettings& s, const std::string& path) {
  IniDocument doc = IniDocument::Load(path);
  for (const Field& f : kFields) {
    if (f.b) doc.SetGeneralBool(f.key, s.*f.b);
    // Fractions are written with nine significant digits, enough for a float to read back as the
    // same value.
    if (f.f) doc.SetGeneralNumber(f.key, double(s.*f.f));
    if (f.i) doc.SetGeneralNumber(f.key, double(s.*f.i));
  }
  if (doc.Save()) return true;
  fprintf(stderr, "qm: could not write %s\n", path.c_str());
  return false;
}

// Returns 0 when the file could be opened and -1 when the defaults were used. The path is kept in
// both cases, so a later SaveSettings can create the file; a null path is kept as empty, which
// makes SaveSettings give up with -1.
int LoadSettings(const char* path) {
  {
    SettingsPath& p = Path();
    std::lock_guard<std::mutex> lock(p.lock);
    p.path = path ? path : "";
  }
  bool present = false;
  if (path && *path) {
    if (FILE* f = fopen(path, "rb")) {
      fclose(f);
      present = true;
    }
  }
  MenuSettings record;
  QM::Overlay& overlay = QM::Overlay::Get();
  if (present) {
    ReadSettingsFile(record, path);
    overlay.SetSettings(record);
    fprintf(stderr, "qm: settings %s%s (extras %#x)\n", path, "", qm_extras_mask.load());
    log_settings_summary(path);
    return 0;
  }
  overlay.SetSettings(record);
  fprintf(stderr, "qm: settings %s%s (extras %#x)\n", path && *path ? path : "(none)",
          " not found, defaults", qm_extras_mask.load());
  return -1;
}

int SaveSettings() {
  std::string path = qm_settings_path();
  if (path.empty()) return -1;
  // Read before the write, since a successful save replaces the file.
  char* old_text = log_read_small_file(path.c_str());
  MenuSettings record = QM::Overlay::Get().GetSettings();
  bool ok = WriteSettingsFile(record, path);
  // Read back from the disk rather than taken from the record, so the logged changes match what
  // the file holds even after a failed save.
  char* new_text = log_read_small_file(path.c_str());
  log_settings_changes(old_text, new_text);
  free(old_text);
  free(new_text);
  return ok ? 0 : -1;
}

// Returns a copy made under the lock, so a LoadSettings on another thread can't change the string
// while the caller uses it.
std::string qm_settings_path() {
  SettingsPath& p = Path();
  std::lock_guard<std::mutex> lock(p.lock);
  return p.path;
}
