// The host's display records: filled at start from the options and
// settings.ini [native], reloaded by the launcher after a game has run.
#include <cstdio>
#include <string>

#include "frontend/frontend.h"
#include "overlay/overlay_internal.h"
#include "settings/settings.h"
#include "video/video.h"

OverlayHost overlay_host;
std::atomic<bool> overlay_in_launcher{false};
std::string overlay_dmi_folder = "/sys/devices/virtual/dmi/id/";

namespace {

const char kNative[] = "native";

// At most 64 bytes, without trailing line ends and blanks; a missing file reads as empty.
std::string ReadDmiText(const char* name) {
  std::string text;
  if (FILE* f = fopen((overlay_dmi_folder + name).c_str(), "rb")) {
    char buf[64];
    text.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

void ReadStartChoices(QM::DisplayState& d, const IniDocument& ini) {
  d.texture_detail = d.texture_detail_at_start = ReadTextureDetail(ini);
  d.renderer = d.renderer_at_start = ReadRendererChoice(ini);
}

// The records and the menu's rows that follow settings.ini, handed to the menu.
void PublishHostRecords() {
  QM::Overlay::Get().SetDisplayState(overlay_host.current_display);
  LoadControls();
  BuildControlsView();
  PublishModsSnapshot();
}

}  // namespace

bool IsSteamDeck() {
  if (ReadDmiText("board_vendor") != "Valve") return false;
  std::string product = ReadDmiText("product_name");
  return product == "Jupiter" || product == "Galileo";
}

int ReadTextureDetail(const IniDocument& ini) { return NativeTextureDetail(ini); }

int ReadRendererChoice(const IniDocument& ini) {
  std::string name = ini.GetString(kNative, "renderer", "auto");
  return name == "vulkan" ? 1 : name == "opengl" ? 2 : 0;
}

void InitOverlayHost(int fullscreen, int resolution, int vsync, int volume, int aniso, int fsr,
                     int power_saving) {
  const bool launcher = overlay_in_launcher.load();
  QM::DisplayState& d = overlay_host.start_display;
  d.fullscreen = fullscreen != 0;
  d.resolution = resolution;
  d.vsync = vsync != 0;
  d.volume = volume;
  d.aniso = AnisoFloor(aniso);
  d.filter_fsr = fsr != 0;
  d.power_saving = power_saving != 0;
  d.aniso_offered = true;
  d.upscaling_offered = true;

  IniDocument ini = IniDocument::Load(qm_settings_path());
  ReadStartChoices(d, ini);
  d.renderer_offered = true;
  d.bottom_display = ini.GetBool(kNative, "bottom_display", false);

  // The probe runs on a thread of its own; a panel it finds later is offered
  // by the per-frame upkeep.
  if (launcher || video_bottom_display() == 0) second_display_start_probe();
  d.second_display_offered = d.bottom_display || second_display_panel_offered() != 0;
  if (!launcher) d.bottom_display_in_use = video_bottom_display() != 0 ? 1 : 0;

  d.max_resolution = 10;
  d.quick_save_offered = true;
  d.picture_rows_offered = true;
  d.stereo_offered = true;
  d.wide_view_offered = true;
  d.steam_deck = IsSteamDeck();

  overlay_host.current_display = d;
  PublishHostRecords();
  if (!launcher) QM::Overlay::Get().StampClock();  // starts the start hint
}

void LoadLauncherDisplaySettings() {
  // The game process may have saved the menu's settings.
  std::string path = qm_settings_path();
  LoadSettings(path.c_str());

  IniDocument ini = IniDocument::Load(path);
  QM::DisplayState& d = overlay_host.current_display;
  d.fullscreen = ini.GetBool(kNative, "fullscreen", d.fullscreen);
  d.resolution = NativeResolution(ini, d.resolution);
  d.vsync = ini.GetBool(kNative, "vsync", d.vsync);
  d.volume = NativeVolume(ini, d.volume);
  d.aniso = NativeAniso(ini, d.aniso);
  d.filter_fsr = ini.GetString(kNative, "filter", d.filter_fsr ? "fsr" : "linear") != "linear";
  d.power_saving = ini.GetBool(kNative, "power_saving", d.power_saving);
  d.bottom_display = ini.GetBool(kNative, "bottom_display", d.bottom_display);
  // No restart is pending in the launcher: what the file says is what starts.
  ReadStartChoices(d, ini);
  PublishHostRecords();
}
