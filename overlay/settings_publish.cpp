// The live settings record and its publication to the runtime threads.
#include <initializer_list>

#include "overlay/overlay.h"

// One bit for each extra that is on, stored whole by PublishMenuSettings. It stays 0 until the
// first publish.
std::atomic<int> qm_extras_mask{0};

namespace QM {

PublishedSettings published_settings;

// The names are split because a hex escape takes in every hex digit after it: without the break,
// the "a" of "ais" would join \xA7.
const LanguageRow kLanguageTable[3] = {
    {"English", 1, 0},
    {"Fran\xC3\xA7"
     "ais",
     2, 0},
    {"Espa\xC3\xB1"
     "ol",
     5, 0},
};

MenuSettings Overlay::GetSettings() {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  return settings_record;
}

// Storing and publishing happen under one lock, so two callers cannot leave the published values
// behind the stored record.
void Overlay::SetSettings(const MenuSettings& record) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  settings_record = record;
  PublishMenuSettings(settings_record);
}

// For edits already made in settings_record itself. Append runs with overlay_mutex still held.
void Overlay::CommitSettings(bool notify) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  PublishMenuSettings(settings_record);
  if (notify) Append(OverlayAction::SettingsEdited, 0, std::string());
}

// 4:3 beats the wide shapes, and 3DS mode beats them all, so it is tested last. With aspect_4_3
// and widescreen both set, 4:3 alone remains; in 3DS mode neither does.
MenuSettings& NormalizeMenuSettings(MenuSettings& out, const MenuSettings& in) {
  out = in;
  if (out.aspect_4_3) {
    out.widescreen = false;
    out.ultrawide = false;
    out.fill_16_10 = false;
  }
  if (qm_3ds_mode_on.load(std::memory_order_relaxed)) {
    out.widescreen = false;
    out.ultrawide = false;
    out.fill_16_10 = false;
    out.aspect_4_3 = false;
    out.camera_zoom = 1.0f;
  }
  return out;
}

namespace {
bool OneOf(int v, std::initializer_list<int> allowed) {
  for (int a : allowed)
    if (v == a) return true;
  return false;
}

// The bit positions are a contract with whatever reads the mask: galleries plus infinite energy
// gives 1 + 8 = 9.
int ExtrasMask(const MenuSettings& s) {
  return (s.unlock_galleries ? 1 << 0 : 0) | (s.unlock_tarrow_mode ? 1 << 1 : 0) |
         (s.tarrow_suit ? 1 << 2 : 0) | (s.infinite_energy ? 1 << 3 : 0) |
         (s.infinite_missiles ? 1 << 4 : 0) | (s.infinite_vesk ? 1 << 5 : 0) |
         (s.unlock_hard_mode ? 1 << 6 : 0) | (s.stop_timer ? 1 << 7 : 0) |
         (s.infinite_lives ? 1 << 8 : 0);
}
}  // namespace

// Each value is its own atomic: a reader may see a mix of old and new values
// while a publish runs, and no reader needs more than one of them at a time.
void PublishMenuSettings(const MenuSettings& record) {
  // Normalizing a copy leaves the stored record with the choices the user made.
  MenuSettings s;
  NormalizeMenuSettings(s, record);
  PublishedSettings& p = published_settings;
  p.widescreen.exchange(s.widescreen);
  p.ultrawide.exchange(s.ultrawide);
  p.fill_16_10.exchange(s.fill_16_10);
  p.aspect_4_3.exchange(s.aspect_4_3);
  p.camera_zoom.exchange(s.camera_zoom);
  p.wide_culling.exchange(s.wide_culling);
  p.hud_within_16_9.exchange(s.hud_within_16_9);
  p.panel_scale.exchange(s.panel_scale);
  p.menu_backdrop.exchange(s.menu_backdrop);
  p.hdr.exchange(s.hdr);
  p.hdr_peak.exchange(s.hdr_peak);
  p.hdr_paper.exchange(s.hdr_paper);
  p.fxaa.exchange(s.fxaa);
  p.smooth_packs.exchange(s.smooth_packs);
  p.brightness.exchange(s.brightness);
  p.contrast.exchange(s.contrast);
  p.saturation.exchange(s.saturation);
  p.stereo.exchange(s.stereo);
  p.stereo_depth.exchange(s.stereo_depth);
  p.stereo_swap.exchange(s.stereo_swap);
  // A value outside the list is published as 100, so 60 becomes 100. The two lists differ: 300
  // holds for damage dealt but not for damage taken.
  p.damage_taken.exchange(OneOf(s.damage_taken, {25, 50, 75, 100, 150, 200}) ? s.damage_taken
                                                                             : 100);
  p.damage_dealt.exchange(OneOf(s.damage_dealt, {50, 100, 150, 200, 300, 400}) ? s.damage_dealt
                                                                               : 100);
  qm_extras_mask.exchange(ExtrasMask(s));
}

}  // namespace QM
