// What the runtime reads of the settings: the live record, the published
// values and the 3DS mode switch.
#include <algorithm>
#include <cstdio>

#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

std::atomic<bool> qm_3ds_mode_on{false};

namespace {

// Copy of the record as it is set in the overlay, before NormalizeMenuSettings has had a say.
QM::MenuSettings LiveRecord() { return QM::Overlay::Get().GetSettings(); }

// Callers get the result of NormalizeMenuSettings on the live record, not the stored values
// themselves; frame rate, 4:3 and wide culling are read this way, language and randovania_lan are
// not.
QM::MenuSettings Effective() {
  QM::MenuSettings out;
  return QM::NormalizeMenuSettings(out, LiveRecord());
}

// Relaxed loads order nothing between them, so values read one after another may come from two
// different publications.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

int qm_settings_frame_rate() { return Effective().frame_rate; }
bool qm_settings_aspect_4_3() { return Effective().aspect_4_3; }
bool qm_settings_wide_culling() { return Effective().wide_culling; }
bool qm_settings_randovania_lan() { return LiveRecord().randovania_lan; }

int qm_settings_language() {
  if (native_game_region.load(kRelaxed) == 2) return 0;  // the Japanese release
  return LiveRecord().language;
}

// The game's region wins over the menu: 1 gives 2 and 2 gives 0. Otherwise the language's table
// row decides, shifted by one, so a row with region 0 gives 1; a language without a row also gives
// 1.
int qm_settings_region() {
  int game = native_game_region.load(kRelaxed);
  if (game == 1) return 2;
  if (game == 2) return 0;
  int language = LiveRecord().language;
  for (const QM::LanguageRow& row : QM::kLanguageTable)
    if (row.code == language) return row.region + 1;
  return 1;
}

int qm_apply_3ds_mode() {
  QM::MenuSettings record = LiveRecord();
  if (!record.original_3ds) return 0;
  // Set before SetSettings, so that the mode is already on when the record is published again.
  qm_3ds_mode_on.store(true);
  QM::Overlay::Get().SetSettings(record);  // published again under the 3DS-mode rules
  fprintf(stderr,
          "qm: 3DS mode: both screens (top above bottom) in the 3DS's 5:3 view, the HUD on the "
          "touch screen (widescreen, ultrawide, 16:10 and the camera zoom left off)\n");
  return 1;
}

int qm_settings_fxaa() { return QM::published_settings.fxaa.load(kRelaxed) ? 1 : 0; }

int qm_settings_smooth_packs() {
  return QM::published_settings.smooth_packs.load(kRelaxed) ? 1 : 0;
}

// All four outputs are filled even when the result is false, which means brightness, contrast and
// saturation are all exactly 1.
bool qm_settings_color_adjust(float out[4]) {
  const QM::PublishedSettings& p = QM::published_settings;
  float b = p.brightness.load(kRelaxed);
  float c = p.contrast.load(kRelaxed);
  float s = p.saturation.load(kRelaxed);
  out[0] = b;
  out[1] = c;
  out[2] = s;
  out[3] = 0.0f;
  return !(b == 1.0f) || !(c == 1.0f) || !(s == 1.0f);  // nan counts as a change
}

int qm_settings_stereo(float* depth, int* swap) {
  const QM::PublishedSettings& p = QM::published_settings;
  if (depth) *depth = p.stereo_depth.load(kRelaxed);
  if (swap) *swap = p.stereo_swap.load(kRelaxed) ? 1 : 0;
  return p.stereo.load(kRelaxed);
}

int qm_settings_hdr(float* peak, float* paper) {
  const QM::PublishedSettings& p = QM::published_settings;
  if (peak) *peak = p.hdr_peak.load(kRelaxed);
  if (paper) *paper = p.hdr_paper.load(kRelaxed);
  return p.hdr.load(kRelaxed) ? 1 : 0;
}

float qm_settings_hdr_level(float level, float fallback) {
  // Written as a negation so that nan also takes the fallback and never reaches the clamp. The
  // fallback is returned unclamped, while a level of 50 becomes 80 and 12000 becomes 10000.
  if (!(level > 0)) return fallback;
  return std::clamp(level, kHdrLevelInForce.lo, kHdrLevelInForce.hi);
}

float qm_listed_texture_alpha() { return 1.0f; }
void qm_frame_rate_chosen() {}
void qm_native_module_loaded() {}
