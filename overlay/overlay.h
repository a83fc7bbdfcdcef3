// Overlay menu: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "settings/settings.h"

void InitOverlayHost(int fullscreen, int resolution, int vsync, int volume, int aniso, int fsr,
                     int power_saving);

namespace QM {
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

// Display record, actions, host entry points. The Vulkan, SDL and ImGui types
// are the libraries' own opaque names, declared here so that this header needs
// none of them.
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkQueue_T* VkQueue;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
typedef struct VkRenderPass_T* VkRenderPass;
typedef void (*PFN_vkVoidFunction)(void);
union SDL_Event;
struct ImGuiContext;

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

  bool operator==(const DisplayState&) const = default;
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

// The CONTROLS page's rows, built by the host from the input layer.
struct ControlsView {
  struct Row {
    int32_t id = 0;  // input 0..17, 100 circle pad, 101 C-stick, 200/201 quick save/load
    std::string label;
    std::string binding;
  };
  std::string profile = "quillmere";
  std::vector<Row> rows;
  int32_t capture = -1;  // input being captured, 200 + combo, or -1
  bool has_controller = false;
  bool camera_row_offered = false;
  bool right_stick_dpad = false;
  bool menu_layout_row_offered = false;
  bool menu_confirm_right = false;
  bool stick_rows_offered = false;
  int32_t trigger_press = 50;
  int32_t stick_deadzone = 5;
  std::string quick_save_combo_text;
  std::string quick_load_combo_text;
  double combo_deadline = 0;  // steady-clock seconds
};

// One input event queued by the host and replayed into the menu's frame.
struct OverlayInputEvent {
  enum Type : int32_t {
    Key = 0,
    AnalogKey = 1,
    MousePos = 2,
    MouseButton = 3,
    MouseWheel = 4,
    Char = 5
  };
  int32_t type = Key;
  int32_t code = 0;  // key (Key, AnalogKey), button (MouseButton), code point (Char)
  bool down = false;
  float x = 0;  // analog value, or the pointer's x
  float y = 0;  // the pointer's y, or the wheel's vertical amount
};
}  // namespace QM

// The launcher view and its session-log rows are the launcher's records.
using QM::LauncherView;
using QM::SessionLogEntry;

// What the video layer hands the menu's Vulkan back end.
struct OverlayVulkanInit {
  uint32_t api_version = 0;
  VkInstance instance = nullptr;
  VkPhysicalDevice physical_device = nullptr;
  VkDevice device = nullptr;
  uint32_t queue_family = 0;
  VkQueue queue = nullptr;
  VkRenderPass render_pass = nullptr;  // null: dynamic rendering
  uint32_t image_count = 0;
  PFN_vkVoidFunction (*get_instance_proc_addr)(VkInstance, const char*) = nullptr;
  std::mutex* upload_mutex = nullptr;  // held around the font upload
  int32_t color_format = 0;            // a VkFormat
};

namespace QM {
struct MenuFrameState;  // one menu frame's working copies (menu_layout.h)

namespace OverlayHook {
class Interface {
 public:
  virtual ~Interface() = default;
  virtual void InitVulkan(const OverlayVulkanInit& init) = 0;
  virtual void RenderVulkanFrame(VkCommandBuffer cmd, int width, int height) = 0;
  virtual void Shutdown() = 0;
};
}  // namespace OverlayHook

// The in-game settings menu and the launcher's window: one per process. The
// menu edits copies of these records and queues actions; it never calls the
// runtime itself.
class Overlay : public OverlayHook::Interface {
 public:
  static Overlay& Get();  // the one object of the process, made on first use
  Overlay();
  ~Overlay() override;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Records in and out (each under overlay_mutex).
  void SetDisplayState(const DisplayState& record);
  MenuSettings GetSettings();
  // Copies the record in and publishes it.
  void SetSettings(const MenuSettings& record);
  // Publishes the record as the pages left it; notify also queues SettingsEdited.
  void CommitSettings(bool notify);
  void SetControls(const ControlsView& view);
  void SetModsSnapshot(const ModsSnapshot& snapshot);
  void SetPackDownloadStatus(int32_t state, const std::string& text, bool installed,
                             float progress);
  void SetFps60Status(int32_t state, const std::string& text, bool installed);
  // A launcher view puts the overlay in launcher mode for good.
  void SetLauncherView(const LauncherView& view);

  // Visibility and clock.
  void SetVisible(bool open);
  bool ShowsModsTab() const;  // drawing thread, after the frame
  double StampClock();

  // Action queue.
  void PushAction(OverlayAction::Kind kind, int32_t value, std::string text);
  void PushDisplayChange();
  void PushSnapshotEdit(OverlayAction::Kind kind, int32_t value,
                        const std::function<void(ModsSnapshot&)>& edit);
  std::vector<OverlayAction> TakeActions();  // in the order queued

  // Input queue, filled by the host's event routing.
  void QueueKeyEvent(int32_t key, bool down);
  void QueueAnalogKeyEvent(int32_t key, bool down, float value);
  void QueueMousePos(float x, float y);
  void QueueMouseButton(int32_t button, bool down);
  void QueueMouseWheel(float amount);
  void QueueText(const char* utf8);
  std::vector<OverlayInputEvent> TakeInputEvents();  // the frame replays them in order

  // Renderer back ends.
  void InitVulkan(const OverlayVulkanInit& init) override;
  void RenderVulkanFrame(VkCommandBuffer cmd, int width, int height) override;
  void Shutdown() override;
  void InitOpenGL();  // the caller's OpenGL context is current
  void RenderOpenGLFrame(int width, int height);

  // One ImGui frame of the menu (drawing thread): input, scale, FPS counter,
  // pages, then ImGui's render; the caller records the draw data.
  void BuildFrame(int width, int height, void (*backend_new_frame)());
  // The menu window for one frame: backdrop, header, tabs, page and hint line;
  // edits go back to the records at the end of the frame.
  void DrawMenu(float scale, bool justOpened);
  // The REPORT page: the issue form's button and the session logs of the view.
  void DrawReport(const LauncherView& view, const std::function<void()>& focus, float labelWidth);
  // The MODS and TEXTURES pages; focus puts the page's focus on the widget just made.
  void DrawGameMods(const std::function<void()>& focus);
  void DrawTexturePacks(const std::function<void()>& focus);
  // The page of the current tab, inside DrawMenu's page area.
  void DrawPage(MenuFrameState& frame);
  // The CONTROLS page; focus is the page's focus call.
  void DrawControls(const std::function<void()>& focus, float labelWidth);
  // One binding row of the page's copy of the controls record: label and capture button.
  void DrawBindingRow(const ControlsView& view, const ControlsView::Row& row, float labelWidth);
  // The pause menu's "Quick save" or "Quick load" (kind) beside the capture
  // button of gamepad combo 0 or 1; enabled switches the action button.
  void DrawQuickRow(const ControlsView& view, const char* label, OverlayAction::Kind kind,
                    int combo, bool enabled);
  // The toast over the first seconds of play (game process only).
  void DrawStartBanner(float scale, float width, float height);
  // The launcher's GAME page; rows draws the start switches after Play.
  void DrawLauncherGame(const LauncherView& view, const std::function<void()>& focus,
                        const std::function<void()>& rows, float labelWidth);
  // The reorderable list of game mods or texture packs; returns its row count.
  int DrawModList(const ModsSnapshot& snapshot,
                  std::vector<ModsSnapshot::Entry> ModsSnapshot::*list,
                  OverlayAction::Kind toggleKind, OverlayAction::Kind upKind,
                  OverlayAction::Kind downKind, const std::function<void()>& focus);
  // The MODS and TEXTURES pages' restart offer, or idleText when none is due.
  void DrawRestartBanner(const ModsSnapshot& snapshot, const char* idleText);

  // Read by other threads without the mutex; written by atomic exchange.
  std::atomic<bool> visible{false};
  std::atomic<bool> text_input_active{false};
  std::atomic<bool> launcher_mode{false};
  std::atomic<double> banner_start{-1.0};  // steady-clock seconds; -1 = no start hint

  // Guards every record and both queues below. Never held while ImGui draws
  // or another lock is taken.
  std::mutex overlay_mutex;
  std::vector<OverlayInputEvent> input_events;
  std::vector<OverlayAction> actions;
  MenuSettings settings_record;
  DisplayState display_record;
  ControlsView controls_view;
  ModsSnapshot mods_snapshot;
  LauncherView launcher_view;

  // The drawing thread's own state.
  ImGuiContext* imgui_context = nullptr;
  bool backend_ready = false;
  bool backend_opengl = false;
  float font_size = 32.0f;
  double last_frame_time = 0;
  int32_t current_tab = 0;
  int32_t requested_tab = -1;
  bool was_visible = false;
  float fps = 0;
  uint64_t fps_frames = 0;
  double fps_time = 0;
  char game_path_input[1024] = {};
  std::string game_path_shown;
  std::string report_log;
  bool log_list_empty = false;
  char report_title[256] = {};
  char report_what[4096] = {};
  char report_where[4096] = {};
  char report_setup[2048] = {};
  char report_media[1024] = {};
  bool report_own_dump = false;
  bool report_log_from_session = false;

 private:
  void Append(OverlayAction::Kind kind, int32_t value, std::string text);  // mutex held
  void AppendInput(const OverlayInputEvent& event);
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
