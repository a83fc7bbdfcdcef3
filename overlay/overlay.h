// Overlay menu: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "settings/settings.h"

void InitOverlayHost(int fullscreen, int resolution, int vsync, int volume, int aniso, int fsr,
                     int power_saving);

// ---------------------------------------------------------------------------
// The live settings record and its publication to the runtime threads.
// ---------------------------------------------------------------------------
namespace QM {
class Overlay {
 public:
  static Overlay& Get();  // the one object of the process, made on first use
  MenuSettings GetSettings();
  // Copies the record in and publishes it.
  void SetSettings(const MenuSettings& record);

 private:
  std::mutex overlay_mutex;
  MenuSettings settings_record;
};

// The effective settings: 4:3 and the 3DS mode switch the view flags off.
MenuSettings& NormalizeMenuSettings(MenuSettings& out, const MenuSettings& in);
// Stores each published field in its atomic (called with the overlay's mutex held).
void PublishMenuSettings(const MenuSettings& record);

// Published values: written only by PublishMenuSettings, read without a lock.
struct PublishedSettings {
  std::atomic<bool> widescreen{true};
  std::atomic<bool> ultrawide{true};
  std::atomic<bool> fill_16_10{true};
  std::atomic<bool> aspect_4_3{false};
  std::atomic<float> camera_zoom{1.0f};
  std::atomic<bool> wide_culling{true};
  std::atomic<bool> hud_within_16_9{false};
  std::atomic<float> panel_scale{1.0f};
  std::atomic<float> menu_backdrop{0.5f};
  std::atomic<bool> hdr{false};
  std::atomic<float> hdr_peak{0.0f};
  std::atomic<float> hdr_paper{0.0f};
  std::atomic<bool> fxaa{false};
  std::atomic<bool> smooth_packs{false};
  std::atomic<float> brightness{1.0f};
  std::atomic<float> contrast{1.0f};
  std::atomic<float> saturation{1.0f};
  std::atomic<int32_t> stereo{0};
  std::atomic<float> stereo_depth{1.0f};
  std::atomic<bool> stereo_swap{false};
  std::atomic<int32_t> damage_taken{100};
  std::atomic<int32_t> damage_dealt{100};
};
extern PublishedSettings published_settings;

// Rows of the language choice: display name, console language code, console region byte.
struct LanguageRow {
  const char* name;
  int code;
  uint8_t region;
};
extern const LanguageRow kLanguageTable[3];
}  // namespace QM

// Extras and cheats as published: bit 0 unlock_galleries ... bit 8 infinite_lives.
extern std::atomic<int> qm_extras_mask;

// --- Used by later subsystems ---
// Display record, actions, host entry points. The Vulkan and SDL types are the
// libraries' own opaque names, declared here so that this header needs neither.
#include <string>
#include <vector>

typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkQueue_T* VkQueue;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
typedef struct VkRenderPass_T* VkRenderPass;
union SDL_Event;

namespace QM {
// Display settings and facts: filled by the host, edited by the menu, carried
// by every action. Copied whole, by value.
struct DisplayState {
  bool fullscreen = false;
  int32_t resolution = 9;  // 1..10, 0 automatic
  bool vsync = true;
  int32_t volume = 100;  // percent
  int32_t max_resolution = 10;
  bool quick_save_offered = true;
  bool picture_rows_offered = false;
  bool stereo_offered = false;
  bool wide_view_offered = false;
  bool steam_deck = false;
  int32_t aniso = 1;  // 1, 2, 4, 8 or 16
  bool aniso_offered = false;
  bool upscaling_offered = false;
  bool filter_fsr = true;
  bool power_saving = false;
  bool second_display_offered = false;
  bool bottom_display = false;
  int32_t bottom_display_in_use = -1;  // stays -1 in the launcher
  int32_t texture_detail = 1;          // 1, 2 or 4
  int32_t texture_detail_at_start = 1;
  bool renderer_offered = false;
  int32_t renderer = 0;  // 0 auto, 1 vulkan, 2 opengl
  int32_t renderer_at_start = 0;
  int32_t renderer_in_use = 0;  // 1 Vulkan, 2 OpenGL, 0 not known yet
  int32_t hdr_mode = 0;         // 0 none, 2 possible
  float hdr_peak_nits = 1000.0f;
  float sdr_white_nits = 200.0f;
};

// One queued request of the menu; the main thread applies it once per frame.
struct OverlayAction {
  enum Kind : int32_t {
    ApplyDisplay = 0,
    MenuClosed = 1,
    SettingsEdited = 2,
    QuickSave = 3,
    QuickLoad = 4,
    Restart = 5,
    Quit = 6,
    StartCapture = 7,
    CancelCapture = 8,
    ResetPadBindings = 9,
    ResetKeyBindings = 10,
    SetCameraOnRightStick = 11,
    SetNintendoLayout = 12,
    SetTriggerPress = 13,
    SetStickDeadZone = 14,
    ApplyFrameRate = 15,
    ToggleGameMod = 16,
    MoveGameModUp = 17,
    MoveGameModDown = 18,
    OpenModsFolder = 19,
    ToggleTexturePack = 20,
    MoveTexturePackUp = 21,
    MoveTexturePackDown = 22,
    OpenTexturePacksFolder = 23,
    OpenDumpFolder = 24,
    SetPreloadTextures = 25,
    SetDumpTextures = 26,
    Play = 27,
    BuildNative = 28,
    BuildAndroid = 29,
    CancelBuild = 30,
    BrowseGameFile = 31,
    EnterGameFile = 32,
    OpenUserFolder = 33,
    InstallUpdate = 34,
    OpenUpdatePage = 35,
    PickSavesFolder = 36,
    ConfirmSavesImport = 37,
    CancelSavesImport = 38,
    OpenSavesFolder = 39,
    ChooseGpuDriver = 40,
    InstallGpuDriver = 41,
    RemoveGpuDriver = 42,
    OpenChatInvite = 43,
    RefreshLogs = 44,
    SubmitReport = 45,
    CancelSignIn = 46,
    OpenSignInPage = 47,
    CopySignInCode = 48,
    OpenReportIssue = 49,
    NewReport = 50,
    OpenLogsFolder = 51,
    OpenIssueForm = 52,
    AskMoveUserFolder = 53,
    ConfirmMoveUserFolder = 54,
    CancelMoveUserFolder = 55,
    QuitToLauncher = 56,
    PackDownload = 57,
    AddFps60Patch = 58,
  };
  Kind kind = ApplyDisplay;
  DisplayState display;
  int32_t value = 0;
  std::string text;
};

// The game mods and texture packs as the MODS and TEXTURES tabs show them.
struct ModsSnapshot {
  struct Entry {
    std::string name;
    std::string description;
    bool enabled = false;
  };
  std::vector<Entry> mod_entries;
  std::string mods_folder;
  std::vector<Entry> pack_entries;
  std::string packs_folder;
  bool preload_textures = false;
  bool dump_textures = false;
  bool restart_needed = false;
  bool preload_offered = true;
  bool dump_offered = true;
  int32_t dumped_count = 0;
  std::string dump_folder;
  int32_t pack_download_offered = 0;
  bool pack_installed = false;
  int32_t pack_state = 0;
  float pack_progress = -1.0f;
  std::string pack_status;
  int32_t fps60_offered = 0;
  bool fps60_installed = false;
  int32_t fps60_state = 0;
  std::string fps60_status;
};
}  // namespace QM

// Host entry points (main thread).
void SetLauncherMode(int on);
int IsLauncherMode();
void OverlayInitVulkan(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                       uint32_t queue_family, VkQueue queue, int32_t color_format,
                       uint32_t image_count, VkRenderPass render_pass);
void OverlayInitOpenGL();
void OverlayRenderVulkan(VkCommandBuffer cmd, int width, int height);
void OverlayRenderOpenGL(int width, int height);
void OverlayShutdown();  // may run twice
int OverlayVisible();
int OverlayHasFocus();  // open and a text field wants typed text
int CaptureActive();
void SetHdrInfo(int mode, float peak_nits, float sdr_white_nits);
void SetFullscreenState(int on);
// x, y, width, height in window pixels, or null for no game view.
void SetGameViewRect(const float* rect);
void ToggleOverlay();
// 1 when the event is the menu's and the game must not see it.
int RouteOverlayInput(const SDL_Event* event, float scale_x, float scale_y);
void ApplyOverlayActions();
void LoadLauncherDisplaySettings();
int ReadTextureDetail(const IniDocument& ini);   // 1, 2 or 4
int ReadRendererChoice(const IniDocument& ini);  // 0 auto, 1 vulkan, 2 opengl
