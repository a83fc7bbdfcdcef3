// The launcher process: its entries, the game child's supervision, the window
// loop and the orderly stop of every worker.
#include <SDL2/SDL.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "game/game.h"
#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "video/video.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

// The game child's exit status that has StartGame run again at once, both from the window loop and
// from a start without the launcher.
constexpr int kRestartCode = 75;
// Changes nothing but the logged reason in PlayWithoutLauncher; the window loop handles it like an
// error status and shows the launcher again.
constexpr int kBackToLauncherCode = 76;

// Returns a copy taken under the mutex, so the caller can use the path after the lock is gone.
fs::path SettingsPath() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  return launcher_state.settings_path;
}

// After the game child was seen to end: logs it and reaps it.
void ForgetGameChild(int status) {
  fprintf(stderr, "launcher: the game ended (%d)\n", status);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  ReapChild(launcher_state.game_child);
  launcher_state.game_running = false;
}

// Safe to call twice: a thread that has finished but was not joined is still joinable, and
// assigning over a joinable std::thread would terminate the process. PlayWithoutLauncher may start
// the check and Launcher() then asks for it again.
void StartUpdateCheck() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  if (!launcher_state.update_check_thread.joinable())
    launcher_state.update_check_thread = std::thread(UpdateCheckThread);
}

// Ends the update check's download and waits for its thread.
void StopUpdateCheck() {
  {
    // This scope has to end before JoinSlot, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    TerminateChild(launcher_state.download_child);
  }
  JoinSlot(&LauncherState::update_check_thread);
}

// A newer release waits in the last release list fetched.
bool NewerReleaseWaits() {
  // Reads the list on disk without asking the network. The value "off" turns the test off, and a
  // missing or empty file counts as no newer release.
  const char* url = getenv("QM_UPDATE_URL");
  if (url && strcmp(url, "off") == 0) return false;
  std::string text = ReadWholeFile(UserFolder() / "qm" / "update" / "releases.json");
  return !text.empty() && ParseReleaseList(text, false);
}

// Each worker with a cancel or a child to end is told to stop before its join, so the join does
// not wait for the whole job. The saves thread gets no such signal here and is waited for until it
// is done.
void StopWorkers() {
  CancelBuild();
  JoinSlot(&LauncherState::build_thread);
  JoinSlot(&LauncherState::saves_thread);
  StopUpdateCheck();
  JoinSlot(&LauncherState::update_thread);
  CancelPackDownload();
  JoinJob(PackDownload());
  {
    // The flag and the child's end are set under one lock, which is released again before JoinSlot
    // takes it.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_cancel = true;
    TerminateChild(launcher_state.report_child);
  }
  JoinSlot(&LauncherState::report_thread);
}

// The game child ended with status while the window loop waited for it.
void GameEndedInWindowLoop(int status) {
  ForgetGameChild(status);
  // Status 75 with a successful StartGame returns here. If StartGame fails, 75 is not 0 either, so
  // the code falls through and the window comes back, as it does for 76 or a crash.
  if (status == kRestartCode && StartGame()) return;  // the window stays hidden
  if (status == 0) {
    fprintf(stderr, "launcher: the game was closed: the launcher closes too\n");
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.quit = true;
    return;
  }
  // The game may have changed the settings and written a new session log.
  LoadLauncherDisplaySettings();
  LoadModuleInfo();
  qm_discord_hold(0);
  // The logs are listed before the lock is taken, so the folder is not read while other threads
  // wait for the mutex.
  std::vector<SessionLogEntry> logs = ListSessionLogs();
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.logs = std::move(logs);
    // Makes the next DetectTools call in WindowLoop publish the new logs to the menu.
    launcher_state.view_dirty = true;
  }
  video_show_window(1);
}

// Each pass copies what it needs under the lock and then works without it. While the game runs the
// loop just polls the child; otherwise it publishes the state and draws a frame. It ends on the
// quit flag or when video_frame returns 0.
void WindowLoop() {
  for (;;) {
    bool quit, running;
    int pid;
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      quit = launcher_state.quit;
      running = launcher_state.game_running;
      pid = launcher_state.game_child.pid;
    }
    if (quit) return;
    if (running) {
      native_set_activity(ACTIVITY_MAIN, nullptr);
      // No frame is drawn while the game runs, so the events are pumped here to keep the window
      // system served.
      SDL_PumpEvents();
      int status = PollChild(pid);
      // -1 means the child is still running; another look follows after 100 ms.
      if (status == -1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      GameEndedInWindowLoop(status);
      continue;  // quit, a restarted game, or the window drawn at the next pass
    }
    // Comes before the frame, so a changed state is already handed over when the frame is drawn.
    DetectTools();
    if (video_frame() == 0) return;
    // sleep_for resumes after a signal for the rest of its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
}

}  // namespace

// Moves the thread out under the lock and joins it without the lock: a worker that still needs
// launcher_mutex to finish would otherwise deadlock with the join. The slot is left empty, so a
// second call, or one for a thread that was never started, does nothing.
void JoinSlot(std::thread LauncherState::*slot) {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    t = std::move(launcher_state.*slot);
  }
  if (t.joinable()) t.join();
}

void CleanDownloads() {
  std::error_code ec;
  fs::path update = UserFolder() / "qm" / "update";
  fs::remove_all(update / "unpacked", ec);
  // A missing folder sets ec and the loop does not run. Deletions use their own error code, so one
  // archive that cannot be removed does not end the walk.
  for (fs::directory_iterator it(update, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() == ".zip") fs::remove_all(it->path(), ignored);
  }
}

void UpdateCheckThread() {
  CleanDownloads();
  CheckForUpdate();
}

// Runs the game without a window and falls back to Launcher() when the game cannot start, a
// release waits, or the game ends with a status other than 0 and 75. The result is 0 after a
// normal close, else Launcher()'s own.
int PlayWithoutLauncher(const std::string& starter) {
  LoadGameFile();
  LoadModuleInfo();
  bool can_start;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    can_start = GameReady(launcher_state);
  }
  if (!can_start) {
    fprintf(stderr,
            "launcher: the game cannot start yet (the game file or the native code): the "
            "launcher\n");
    return Launcher();
  }
  if (NewerReleaseWaits()) {
    fprintf(stderr, "launcher: a newer release to install: the launcher\n");
    return Launcher();
  }
  // Set after both early exits, since Launcher() puts its own value there.
  started_by = starter;
  StartUpdateCheck();
  const char* reason = "the game ended with an error";
  while (StartGame()) {
    int pid;
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      pid = launcher_state.game_child.pid;
    }
    int status = PeekChildExit(pid);
    ForgetGameChild(status);
    qm_discord_hold(0);
    // Status 75 goes back to the loop condition, which starts a new child with a new pid.
    if (status == kRestartCode) continue;
    if (status == 0) {
      // Returning with the thread still joinable would abort the process at its exit. On the way
      // to Launcher() the check may keep running, because StopWorkers joins it there.
      StopUpdateCheck();
      return 0;
    }
    if (status == kBackToLauncherCode) reason = "the game's Quit to the launcher";
    break;
  }
  fprintf(stderr, "launcher: %s: the launcher\n", reason);
  return Launcher();
}

void StartLauncherHost(const IniDocument& ini) {
  const unsigned threads = std::thread::hardware_concurrency();
  // The default when the setting is absent: on for 1 to 4 hardware threads, off for 8, and off for
  // 0, which is what the library returns when the count is unknown.
  const bool power_saving = ini.GetBool("native", "power_saving", threads >= 1 && threads <= 4);
  // Any value but "linear" turns sharpening on, a misspelt one included.
  const bool sharpen = ini.GetString("native", "filter", "fsr") != "linear";
  // The record holds the game's fullscreen setting: a display edit in the
  // launcher saves every key, and the window itself never reads it.
  InitOverlayHost(ini.GetBool("native", "fullscreen", false) ? 1 : 0, NativeResolution(ini, 4),
                  ini.GetBool("native", "vsync", true) ? 1 : 0, NativeVolume(ini, 100),
                  NativeAniso(ini, 1), sharpen ? 1 : 0, power_saving ? 1 : 0);
}

int Launcher() {
  started_by = "launcher";
  const fs::path settings = SettingsPath();
  LoadSettings(settings.c_str());
  qm_discord_start(1);
  // SDL allocates this string and may return null; it is freed after SetModPaths has been called
  // with it, and null becomes an empty path.
  char* base = SDL_GetBasePath();
  SetModPaths(UserFolder().c_str(), settings.c_str(), base ? base : "");
  if (base) SDL_free(base);

  IniDocument ini = IniDocument::Load(settings.string());
  SetLauncherMode(1);
  StartLauncherHost(ini);

  LoadGameFile();
  if (getenv("ZUM_QM_FPS60_INSTALL")) StartFps60Install();
  LoadModuleInfo();
  std::vector<SessionLogEntry> logs = ListSessionLogs();
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.logs = std::move(logs);
    launcher_state.view_dirty = true;
  }

  // Both options are set before video_open, which creates the window.
  video_set_option("layout", "single");
  video_set_option("renderer", ini.GetString("native", "renderer", "auto").c_str());
  if (video_open(3) != 0) {
    fprintf(stderr, "launcher: no window (Vulkan or OpenGL 3.3 is needed)\n");
    const fs::path log = UserFolder() / "launcher.log";
    const char* why = video_open_failure();
    TellStartingStderr(std::string("quillmere: the launcher has no window: ") +
                       (*why ? why : "unknown") + " (its log: " + log.string() + ")");
    video_show_no_window_message(log.c_str());
    // A direct start may have begun the update check; a thread left joinable
    // would abort the process at its exit.
    StopUpdateCheck();
    return 1;
  }

  DetectTools();
  StartUpdateCheck();
  WindowLoop();

  // The workers are joined first, so none of them is still running when the settings are saved and
  // the video is closed.
  StopWorkers();
  qm_discord_stop();
  SaveSettings();
  video_close();

  fs::path update;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    update = launcher_state.installed_update;
  }
  // execv replaces the whole process and returns only on failure, so saving and closing had to
  // come before. After a failure the launcher just ends with 0.
  if (!update.empty()) {
    fprintf(stderr, "launcher: starting %s\n", update.c_str());
    // execv hands on the current environment, and this process's library path would otherwise
    // decide which libraries the new program loads.
    unsetenv("LD_LIBRARY_PATH");
    const std::string path = update.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--launcher"),
                          nullptr};
    execv(path.c_str(), argv);
    fprintf(stderr, "launcher: could not start the new version\n");
  }
  return 0;
}

}  // namespace QM

// With honour_skip at 0 the skip_launcher setting is not even read and the launcher opens.
// Otherwise the setting, off by default, decides.
int RunLauncher(int honour_skip) {
  QM::SetUpUserFolder();
  if (honour_skip) {
    IniDocument ini = IniDocument::Load(QM::SettingsPath().string());
    if (ini.GetBool("General", "skip_launcher", false)) {
      fprintf(stderr,
              "launcher: Skip the launcher is on: the game at once (quillmere --launcher opens "
              "the launcher)\n");
      return QM::PlayWithoutLauncher("skip");
    }
  }
  return QM::Launcher();
}

// Does not look at skip_launcher. PlayWithoutLauncher can still end up in the launcher window.
int StartDirect() {
  QM::SetUpUserFolder();
  fprintf(stderr, "launcher: the direct start (--direct)\n");
  return QM::PlayWithoutLauncher("direct");
}
