// Launcher: everything of this subsystem that other subsystems use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

int RunLauncher(int honour_skip);
int StartDirect();
// Game process: the launcher support its menu uses (the REPORT tab, the
// downloads). user_base is the folder above the settings file's folder;
// null or empty means "user".
void InitLauncherSupport(const char* user_base);
// Game process, while it stops: cancels the launcher's jobs.
void StopLauncherWork();

// ---------------------------------------------------------------------------
// Used by the overlay's action applier and its host
// ---------------------------------------------------------------------------
// Kinds 27..55 of the overlay's actions (and 6 in the launcher); text may be null.
void HandleLauncherAction(int kind, const char* text);
// Game process: hands the REPORT tab's view to the overlay when it changed.
void RefreshLauncherView();
bool PackDownloadAvailable();
void StartFps60Install();
bool Fps60InstallAvailable();
// The texture-pack download's and the 60 FPS install's status for the menu:
// the status text is copied into text (cut to size, skipped when text is null
// or size <= 0); returns the job's DownloadJobState.
int32_t GetPackDownloadStatus(char* text, int size, float* progress);
int32_t GetFps60InstallStatus(char* text, int size);
// The ready-made texture pack's download: value 0 asks a running download to
// stop, anything else starts one unless it runs. Without a value it starts.
void StartPackDownload(int value);
void StartPackDownload();
// The pack's folder is one the download made.
bool PackInstalled();
// The 60 FPS patch install, started unless it runs; the request is the
// menu's entry.
void StartFps60Install();
void RequestFps60Install();
bool Fps60PatchInstalled();

namespace QM {

enum NativeState : int32_t {
  kNativeNotBuilt = 0,
  kNativeReady = 1,
  kNativeOtherVersion = 2,
  kNativeBuilding = 3,
  kNativeFailed = 4,
  kNativeOtherRelease = 5,
};
enum UpdateState : int32_t {
  kUpdateNone = 0,
  kUpdateOffered = 1,
  kUpdateInstalling = 2,  // stays after a successful install until the launcher restarts
  kUpdateFailed = 3,
};
enum SavesState : int32_t {
  kSavesIdle = 0,
  kSavesLooking = 1,
  kSavesFound = 2,
  kSavesImported = 3,
  kSavesFailed = 4,
};
enum ReportState : int32_t {
  kReportIdle = 0,
  kReportSigningIn = 1,
  kReportSending = 2,
  kReportSent = 3,
  kReportFailed = 4,
};
enum DownloadJobState : int32_t {
  kJobIdle = 0,
  kJobRunning = 1,
  kJobInstalled = 2,
  kJobFailed = 3,
};

// One row of the REPORT tab's list of session logs.
struct SessionLogEntry {
  std::string file_name;  // no folder
  std::string label;
  std::string summary;
  bool unclean_end = false;  // no "exit:" line
  bool this_session = false;
};

struct GpuDriverEntry {
  std::string id;
  std::string label;
};

// What the launcher's GAME page and the REPORT page show: a plain copy of the
// launcher's state, made by the main thread and handed to the overlay whole.
struct LauncherView {
  bool is_launcher = false;
  std::string product;
  std::string game_path;
  std::string game_message;
  int32_t native_state = 0;
  std::string build_status;
  float build_progress = -1.0f;
  bool can_play = false;
  bool has_file_dialog = false;
  std::string user_folder;
  int32_t update_state = 0;
  std::string update_version;
  std::string update_status;
  float update_progress = -1.0f;
  bool update_installable = false;
  std::string direct_script;
  bool quit_to_launcher = false;
  bool can_build = false;
  bool can_build_android = false;
  std::string android_status;
  int32_t saves_state = 0;
  std::string saves_source;
  std::string saves_found;
  std::string saves_status;
  std::string saves_folder;
  // Other platforms fill these; this build never does.
  bool has_gpu_drivers = false;
  std::vector<GpuDriverEntry> gpu_drivers;
  std::string gpu_driver;
  std::string gpu_driver_status;
  bool gpu_driver_failed = false;
  bool has_report = false;
  bool can_send_report = false;
  std::vector<SessionLogEntry> logs;
  int32_t report_state = 0;
  std::string report_code;
  std::string report_link;
  std::string report_message;
  std::string report_issue;
  bool signed_in = false;
  bool has_place = false;
  bool on_sd_card = false;
  bool sd_card_present = false;
  int32_t move_state = 0;
  std::string move_status;
  bool move_failed = false;
  float move_progress = -1.0f;
};

}  // namespace QM

// The overlay's side of the hand-over: copies the view into the menu, which
// stays in launcher mode with the menu open while view.is_launcher is set.
void OverlaySetLauncherView(const QM::LauncherView& view);
