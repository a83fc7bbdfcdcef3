// Settings store: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// INI document: a file kept as its lines, so that a rewrite changes only the
// lines of the keys that are set.
// ---------------------------------------------------------------------------
class IniDocument {
 public:
  IniDocument() = default;
  explicit IniDocument(std::string path) : path_(std::move(path)) {}

  // A missing or unreadable file gives a document without lines; one that
  // exists but could not be read is never saved over.
  static IniDocument Load(const std::string& path);

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Lines() const { return lines_; }

  // Raw (still escaped) value of the first matching key line.
  bool FindValue(const std::string& section, const std::string& key, std::string* raw) const;
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& def) const;
  bool GetBool(const std::string& section, const std::string& key, bool def) const;
  double GetNumber(const std::string& section, const std::string& key, double def) const;
  std::vector<std::string> GetStringList(const std::string& section, const std::string& key) const;

  void SetRaw(const std::string& section, const std::string& key, const std::string& raw);
  void SetString(const std::string& section, const std::string& key, const std::string& value);
  void SetBool(const std::string& section, const std::string& key, bool value);
  void SetNumber(const std::string& section, const std::string& key, double value);
  void SetStringList(const std::string& section, const std::string& key,
                     const std::vector<std::string>& values);

  // [General] shorthands: a field keeps its value when the key is missing or unreadable.
  void GetGeneralBool(const char* key, bool* field) const;
  void GetGeneralFloat(const char* key, float* field) const;
  void SetGeneralBool(const char* key, bool value);
  void SetGeneralNumber(const char* key, double value);

  // Writes every line through "<path>.tmp" and a rename; false leaves the old file as it was
  // (always false after a load that could not read the file).
  bool Save() const;

 private:
  std::string path_;
  std::vector<std::string> lines_;
  bool unreadable_ = false;
};

std::string IniTrim(const std::string& s);
std::string IniEscape(const std::string& value);
std::vector<std::string> IniUnescapeList(const std::string& raw);
void AppendUtf8(std::string& out, unsigned code_point);

// ---------------------------------------------------------------------------
// The menu's settings record, kept in [General] of settings.ini.
// ---------------------------------------------------------------------------
namespace QM {
struct MenuSettings {
  bool widescreen = true;
  bool ultrawide = true;
  bool fill_16_10 = true;
  bool aspect_4_3 = false;
  float camera_zoom = 1.0f;
  bool wide_culling = true;
  float hud_scale = 0.6f;
  float hud_opacity = 1.0f;
  bool show_minimap = true;
  float minimap_size = 1.15f;
  float minimap_opacity = 0.85f;
  float minimap_brightness = 1.0f;
  bool show_counters = true;
  bool show_abilities = true;
  bool hud_within_16_9 = false;
  float panel_scale = 1.0f;
  bool fit_pause = true;
  float menu_backdrop = 0.5f;
  bool control_hints = true;
  float menu_scale = 1.34f;
  bool show_fps = false;
  int32_t frame_rate = 60;
  float bloom = 0.75f;
  bool hdr = false;
  float hdr_peak = 0.0f;
  float hdr_paper = 0.0f;
  bool fxaa = false;
  bool smooth_packs = false;
  float brightness = 1.0f;
  float contrast = 1.0f;
  float saturation = 1.0f;
  int32_t stereo = 0;
  float stereo_depth = 1.0f;
  bool stereo_swap = false;
  bool unlock_galleries = true;
  bool unlock_tarrow_mode = true;
  bool unlock_hard_mode = true;
  bool tarrow_suit = false;
  bool infinite_energy = false;
  bool infinite_missiles = false;
  bool infinite_vesk = false;
  bool stop_timer = false;
  bool infinite_lives = false;
  int32_t damage_taken = 100;
  int32_t damage_dealt = 100;
  int32_t language = 1;
  bool discord_presence = true;
  bool randovania_lan = false;
  bool original_3ds = false;
  bool skip_launcher = false;
  bool custom_video = false;
  int32_t custom_resolution = 4;
  int32_t custom_aniso = 1;
  bool custom_fsr = true;
  int32_t custom_frame_rate = 60;
  bool custom_wide_culling = true;
  bool custom_power_saving = false;

  bool operator==(const MenuSettings&) const = default;
};
}  // namespace QM

// 0 when the file was read, -1 when it was missing (the defaults are then in force).
int LoadSettings(const char* path);
void ReadSettingsFile(QM::MenuSettings& record, const std::string& path);
// Writes all [General] keys; false (after a "qm: could not write" line) when the save failed.
bool WriteSettingsFile(const QM::MenuSettings& record, const std::string& path);
// -1 without a remembered path or when the write failed, else 0.
int SaveSettings();

// Ranges of [General] values whose controls offer less than a float holds.
struct SettingRange {
  float lo, hi;
};
constexpr SettingRange kPanelScaleRange{0.5f, 1.0f};
constexpr SettingRange kMenuBackdropRange{0.0f, 1.0f};
constexpr SettingRange kMenuScaleRange{0.7f, 1.5f};
// HDR levels in nits; 0 stands for the display's own level.
constexpr SettingRange kHdrPeakRange{400.0f, 4000.0f};
constexpr SettingRange kHdrPaperRange{80.0f, 500.0f};
// An HDR level as the picture is given it: the fallback while the level is
// not set (0 or less); a level set by hand is used from the dimmest white a
// display is made for (sRGB's 80 nits, the paper white slider's low end) up
// to the top of the PQ curve, so peak / paper white stays finite and no
// white comes out black.
constexpr SettingRange kHdrLevelInForce{80.0f, 10000.0f};
float qm_settings_hdr_level(float level, float fallback);

// ---------------------------------------------------------------------------
// [native] display numbers as the menu offers them: resolution 0..10, volume
// 0..100, anisotropic filtering 1, 2, 4, 8 or 16, texture detail 1, 2 or 4. A
// number outside is brought within; one that is no number (nan, inf, text)
// gives def.
// ---------------------------------------------------------------------------
int32_t AnisoFloor(int32_t n);  // rounded down to a power of two from 1 to 16
int32_t NativeResolution(const IniDocument& ini, int32_t def);
int32_t NativeVolume(const IniDocument& ini, int32_t def);
int32_t NativeAniso(const IniDocument& ini, int32_t def);
int32_t NativeTextureDetail(const IniDocument& ini);

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------
// Set once at start by qm_apply_3ds_mode, never cleared.
extern std::atomic<bool> qm_3ds_mode_on;

int qm_apply_3ds_mode();
// Live record (one copy under the overlay's mutex): start and service handlers, never per draw.
int qm_settings_frame_rate();
bool qm_settings_aspect_4_3();
bool qm_settings_wide_culling();
bool qm_settings_randovania_lan();
int qm_settings_language();
int qm_settings_region();
// Published values: one relaxed load each, safe on any thread.
int qm_settings_fxaa();
int qm_settings_smooth_packs();
bool qm_settings_color_adjust(float out[4]);
int qm_settings_stereo(float* depth, int* swap);
int qm_settings_hdr(float* peak, float* paper);
// A copy: the path may be replaced by a later LoadSettings on another thread.
std::string qm_settings_path();
float qm_listed_texture_alpha();
void qm_frame_rate_chosen();
void qm_native_module_loaded();

// Settings log lines.
char* log_read_small_file(const char* path);  // malloc'ed, or null
void log_settings_summary(const char* path);
void log_settings_changes(const char* old_text, const char* new_text);
