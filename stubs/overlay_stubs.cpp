// Overlay menu placeholder: the live settings record, its publication and the
// language table; no menu is drawn.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "gpu/gpu.h"
#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "stubs/recorder.h"

void InitOverlayHost(int fullscreen, int resolution, int vsync, int volume, int aniso, int fsr,
                     int power_saving) {
  char line[128];
  snprintf(line, sizeof line, "InitOverlayHost %d %d %d %d %d %d %d", fullscreen, resolution, vsync,
           volume, aniso, fsr, power_saving);
  stub_record(line);
}

namespace QM {

PublishedSettings published_settings;

const LanguageRow kLanguageTable[3] = {
    {"English", 1, 0},
    {"Fran\xC3\xA7"
     "ais",
     2, 0},
    {"Espa\xC3\xB1"
     "ol",
     5, 0},
};

Overlay& Overlay::Get() {
  static Overlay overlay;
  return overlay;
}

MenuSettings Overlay::GetSettings() {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  return settings_record;
}

void Overlay::SetSettings(const MenuSettings& record) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  settings_record = record;
  PublishMenuSettings(settings_record);
}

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
}  // namespace

void PublishMenuSettings(const MenuSettings& record) {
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
  p.damage_taken.exchange(OneOf(s.damage_taken, {25, 50, 75, 100, 150, 200}) ? s.damage_taken
                                                                             : 100);
  p.damage_dealt.exchange(OneOf(s.damage_dealt, {50, 100, 150, 200, 300, 400}) ? s.damage_dealt
                                                                               : 100);
  int mask = (s.unlock_galleries ? 1 << 0 : 0) | (s.unlock_tarrow_mode ? 1 << 1 : 0) |
             (s.tarrow_suit ? 1 << 2 : 0) | (s.infinite_energy ? 1 << 3 : 0) |
             (s.infinite_missiles ? 1 << 4 : 0) | (s.infinite_vesk ? 1 << 5 : 0) |
             (s.unlock_hard_mode ? 1 << 6 : 0) | (s.stop_timer ? 1 << 7 : 0) |
             (s.infinite_lives ? 1 << 8 : 0);
  qm_extras_mask.exchange(mask);
}

}  // namespace QM

std::atomic<int> qm_extras_mask{0};

// The menu's host side: no menu opens, nothing is drawn over the game.
namespace {
std::atomic<int> g_launcher_mode{0};
}
void SetLauncherMode(int on) { g_launcher_mode.store(on ? 1 : 0); }
int IsLauncherMode() { return g_launcher_mode.load(); }
int OverlayVisible() { return 0; }
void SetHdrInfo(int, float, float) {}
void OverlayInitOpenGL() { stub_record("OverlayInitOpenGL"); }
void OverlayInitVulkan(VkInstance, VkPhysicalDevice, VkDevice, uint32_t, VkQueue, int32_t, uint32_t,
                       VkRenderPass) {
  stub_record("OverlayInitVulkan");
}
void OverlayRenderOpenGL(int, int) {}
void OverlayRenderVulkan(VkCommandBuffer, int, int) {}
void SetGameViewRect(const float*) {}
int OverlayHasFocus() { return 0; }
int CaptureActive() { return 0; }
void ToggleOverlay() {}
int RouteOverlayInput(const SDL_Event*, float, float) { return 0; }
void SetFullscreenState(int) {}

namespace {
// ZUM_TEST_STUB_EXIT="<ticks>,<code>" stands for the menu's exit actions,
// which arrive here once a tick: at that tick the code is asked for (75 a
// restart, 76 back to the launcher, 0 closed), and a negative code closes
// the window instead. The counters are recorded as it fires.
struct StubActions {
  bool read = false;
  long exit_ticks = -1;
  int exit_code = 0;
  long ticks = 0;
  double last = -1;
  double stall_end = -1;          // the end of the last tick gap over half a second
  long ticks_after_stall = 0;  // within 200 ms of it
} g_actions;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
}  // namespace

void ApplyOverlayActions() {
  StubActions& a = g_actions;
  if (!a.read) {
    a.read = true;
    const char* s = getenv("ZUM_TEST_STUB_EXIT");
    if (s && sscanf(s, "%ld,%d", &a.exit_ticks, &a.exit_code) != 2) a.exit_ticks = -1;
  }
  ++a.ticks;
  double now = now_s();
  if (a.last >= 0 && now - a.last > 0.5) a.stall_end = now;
  a.last = now;
  if (a.stall_end >= 0 && now - a.stall_end <= 0.2) ++a.ticks_after_stall;
  if (a.exit_ticks < 0 || a.ticks != a.exit_ticks) return;
  char line[96];
  snprintf(line, sizeof line, "frames %ld vblanks %ld after-stall %ld", a.ticks,
           long(gx_frame_stats.vblanks.load()), a.ticks_after_stall);
  stub_record(line);
  if (a.exit_code < 0) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  } else {
    native_request_exit(a.exit_code);
  }
}
void OverlayShutdown() { stub_record("OverlayShutdown"); }
