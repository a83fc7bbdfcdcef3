// The launcher's one state record, its status setters and its publication to
// the menu as a LauncherView.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_internal.h"

namespace QM {

// Never destroyed: a process that ends through exit() (the X server gone,
// a library giving up) with a thread still in a slot would otherwise abort.
LauncherState& launcher_state = *new LauncherState;
// Guards launcher_state. The pack download and the Fps60 install carry their own mutexes in their
// job records.
std::mutex launcher_mutex;

namespace {

// Atomic, so the two getters can be called without launcher_mutex.
std::atomic<bool> g_quit_to_launcher{false};
std::atomic<bool> g_can_send_report{false};
// Empty unless SetLauncherViewSinkForTests has set it; an empty sink sends views to the overlay.
std::function<void(const LauncherView&)> g_view_sink;

// Both publishers call this after releasing launcher_mutex, so the receiver may take that mutex
// itself.
void HandOver(const LauncherView& view) {
  if (g_view_sink) {
    g_view_sink(view);
  } else {
    OverlaySetLauncherView(view);
  }
}

// What both processes show; called with the launcher mutex held.
void CopySharedFields(const LauncherState& s, LauncherView& v) {
  v.has_report = true;
  v.logs = s.logs;
  v.report_state = s.report_state;
  v.report_code = s.report_code;
  v.report_link = s.report_link;
  v.report_message = s.report_message;
  v.report_issue = s.report_issue;
  // The view learns whether a token exists, not the token.
  v.signed_in = !s.report_token.empty();
  v.can_build = true;
}

// Cuts the text to fit and terminates it: "Downloading" into 8 bytes gives "Downloa" and the zero.
// A null buffer or a size of 0 or less is left alone.
void CopyStatus(const std::string& status, char* text, int size) {
  if (!text || size <= 0) return;
  size_t n = std::min(status.size(), size_t(size) - 1);
  memcpy(text, status.data(), n);
  text[n] = '\0';
}

}  // namespace

bool QuitToLauncher() { return g_quit_to_launcher.load(); }
bool CanSendReport() { return g_can_send_report.load(); }

// Takes no lock, so the caller must hold launcher_mutex. A game message blocks the start even when
// a path is set.
bool GameReady(const LauncherState& s) {
  return !s.game_path.empty() && s.game_message.empty() && s.native_state == kNativeReady;
}

void SetLauncherViewSinkForTests(std::function<void(const LauncherView&)> sink) {
  g_view_sink = std::move(sink);
}

bool HasFileDialog() {
  // The shell runs once, at the first call, and the answer is kept for the life of the process; a
  // dialog tool installed later is noticed at the next start.
  static const bool found =
      ShellStatus("command -v zenity >/dev/null 2>&1 || command -v kdialog >/dev/null 2>&1") == 0;
  return found;
}

// Publishes the launcher process's full view, and returns at once when nothing changed, which
// makes it cheap enough for every pass of the window loop.
void DetectTools() {
  LauncherView v;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    if (!s.view_dirty) return;
    // Cleared under the same lock as the copy: a change made after it sets the flag again and goes
    // out with the next call.
    s.view_dirty = false;
    v.is_launcher = true;
    v.product = std::string("Quillmere ") + QM_PRODUCT_VERSION;
    v.game_path = s.game_path;
    v.game_message = s.game_message;
    v.native_state = s.native_state;
    v.build_status = s.build_status;
    v.build_progress = s.build_progress;
    // A ready game still cannot be played while a build runs or an update is being installed.
    v.can_play = GameReady(s) && !s.build_running && s.update_state != kUpdateInstalling;
    v.user_folder = s.user_folder_path.string();
    v.update_state = s.update_state;
    v.update_version = s.update_version;
    v.update_status = s.update_status;
    v.update_progress = s.update_progress;
    v.update_installable = s.update_installable;
    v.direct_script = s.direct_script;
    v.can_build_android = true;
    v.android_status = s.android_status;
    v.saves_state = s.saves_state;
    v.saves_source = s.saves_source.string();
    v.saves_found = s.saves_found;
    v.saves_status = s.saves_status;
    // Called with launcher_mutex held, so SavesFolder must not lock it.
    v.saves_folder = SavesFolder().string();
    CopySharedFields(s, v);
  }
  v.can_send_report = CanSendReport();
  v.has_file_dialog = HasFileDialog();
  HandOver(v);
}

// The game process's counterpart of DetectTools: it sends the shared fields alone. Without
// game_side it returns and leaves view_dirty set.
void PublishLauncherView() {
  LauncherView v;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    if (!s.game_side || !s.view_dirty) return;
    s.view_dirty = false;
    CopySharedFields(s, v);
  }
  v.quit_to_launcher = QuitToLauncher();
  v.can_send_report = CanSendReport();
  HandOver(v);
}

// Locks launcher_mutex, so it must not be called with that held. The native build passes -1 as
// progress for steps it cannot measure.
void SetBuildStatus(const std::string& text, float progress) {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.build_status = text;
  launcher_state.build_progress = progress;
  launcher_state.view_dirty = true;
}

void SetReportStatus(int32_t state, const std::string& message) {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.report_state = state;
  launcher_state.report_message = message;
  // Every status change drops the old code, so a new code has to be stored after this call.
  launcher_state.report_code.clear();
  launcher_state.view_dirty = true;
}

// Counts in units of 1048576 bytes: 53733924 gives "51.2 MB". Even the largest uint64_t fits the
// buffer.
std::string FormatMegabytes(uint64_t bytes) {
  char text[48];
  snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1048576.0);
  return text;
}

PackDownloadState& PackDownload() {
  static PackDownloadState* job = new PackDownloadState;  // never freed: threads may outlive exit
  return *job;
}

Fps60InstallState& Fps60Install() {
  static Fps60InstallState* job = new Fps60InstallState;
  return *job;
}

// Uses the job's own mutex and sets no view_dirty: this status is fetched through
// GetPackDownloadStatus instead of being published in a view.
void SetPackStatus(int32_t state, const std::string& text, float progress) {
  PackDownloadState& job = PackDownload();
  std::lock_guard<std::mutex> lock(job.mutex);
  job.state = state;
  job.status = text;
  job.progress = progress;
}

void CancelPackDownload() { CancelJob(PackDownload()); }
void CancelFps60Install() { CancelJob(Fps60Install()); }

}  // namespace QM

using namespace QM;

void InitLauncherSupport(const char* user_base) {
  g_can_send_report.store(false);
  // Being set is enough; even an empty QM_STARTED_BY counts.
  g_quit_to_launcher.store(getenv("QM_STARTED_BY") != nullptr);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // A null or empty base falls back to the relative folder "user".
  launcher_state.user_folder_path = user_base && *user_base ? user_base : "user";
  launcher_state.game_side = true;
  launcher_state.view_dirty = true;
}

void StopLauncherWork() {
  // Both jobs are canceled before the first join, so they wind down side by side. The joins come
  // before launcher_mutex is taken, so a job that needs it can still finish.
  CancelPackDownload();
  CancelFps60Install();
  JoinJob(PackDownload());
  JoinJob(Fps60Install());
  std::lock_guard<std::mutex> lock(launcher_mutex);
  if (!launcher_state.game_side) return;
  launcher_state.report_cancel = true;
  TerminateChild(launcher_state.report_child);
}

void RefreshLauncherView() { PublishLauncherView(); }

// Text, progress and state are read under one lock and so belong to the same moment. Either
// pointer may be null.
int32_t GetPackDownloadStatus(char* text, int size, float* progress) {
  PackDownloadState& job = PackDownload();
  std::lock_guard<std::mutex> lock(job.mutex);
  CopyStatus(job.status, text, size);
  if (progress) *progress = job.progress;
  return job.state;
}

int32_t GetFps60InstallStatus(char* text, int size) {
  Fps60InstallState& job = Fps60Install();
  std::lock_guard<std::mutex> lock(job.mutex);
  CopyStatus(job.status, text, size);
  return job.state;
}
