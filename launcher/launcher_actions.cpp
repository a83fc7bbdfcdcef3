// The menu's requests carried out in the launcher: play, build, the game
// file, folders and pages, the update, the saves import and the bug report.
#include <SDL2/SDL.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "video/video.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

using Kind = OverlayAction::Kind;

constexpr const char* kIssueForm =
    "https://github.com/quillmere/quillmere/issues/new?template=bug_report.yml";
// No chat server in this build: the row opens nothing.
constexpr const char* kChatInvite = "";
// RunFileDialog puts this text between single quotes in a shell command, so it must not hold a
// single quote itself.
constexpr const char* kSavesTitle = "Select the folder with your Brambleton saves";

// Everything the command printed on standard output; empty when it could not start.
std::string ShellOutput(const std::string& command) {
  ChildProcess child;
  if (!SpawnProcess({"/bin/sh", "-c", command}, "", true, "", true, child)) return "";
  // The dialog keeps its standard error to itself: capture joins it to the
  // pipe, so the command sends it to /dev/null.
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(child.fd, buffer, sizeof buffer - 1);
    // A signal can interrupt the read before any data came. Without the retry it would pass for
    // the end of the output and cut the path short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  // The wait comes after the pipe is drained: a child blocked on a full pipe would never exit. The
  // exit code is dropped, so a canceled dialog shows only as empty output. PeekChildExit leaves
  // the child unreaped, and ReapChild then reaps it and closes the descriptor.
  PeekChildExit(child.pid);
  ReapChild(child);
  return out;
}

// The folder of logs, made when missing, opened on the desktop.
void OpenLogs() { OpenFolder(LogsFolder()); }

// Takes the launcher mutex itself, which is not recursive, so a caller must not hold it.
void SetDirty() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.view_dirty = true;
}

void Play() {
  {
    // The lock covers only the checks. It has to be gone before SetDirty below, which takes the
    // same mutex.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    const LauncherState& s = launcher_state;
    if (!GameReady(s) || s.build_running || s.game_running || s.update_state == kUpdateInstalling)
      return;
  }
  SaveSettings();
  // The window is hidden only once the game child has started; after a failed start it stays up.
  // The view is marked for redrawing in both cases.
  if (StartGame()) video_show_window(0);
  SetDirty();
}

void CancelSavesImport() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  // Only a finished search has an offer to withdraw. While one is still running (kSavesLooking)
  // the request is ignored and the fields are left to its thread.
  if (s.saves_state != kSavesFound) return;
  s.saves_state = kSavesIdle;
  s.saves_source.clear();
  s.saves_found.clear();
  s.saves_status.clear();
  s.view_dirty = true;
}

void RefreshLogs() {
  // The folder is read before the lock is taken, since the mutex is held only to copy values in or
  // out.
  std::vector<SessionLogEntry> logs = ListSessionLogs();
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.logs = std::move(logs);
  launcher_state.view_dirty = true;
}

void CancelSignIn() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  if (s.report_state != kReportSigningIn) return;
  // The flag tells the report thread to stop and the signal ends the tool it may be waiting for.
  // The thread is not joined here; the next SendReport does that before it reuses the slot.
  s.report_cancel = true;
  TerminateChild(s.report_child);
  s.report_state = kReportIdle;
  s.report_code.clear();
  s.report_message = "Not sent.";
  s.view_dirty = true;
}

void NewReport() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  // A report under way keeps its state and message; only a finished or failed one is cleared for
  // the next.
  if (s.report_state == kReportSigningIn || s.report_state == kReportSending) return;
  s.report_state = kReportIdle;
  s.report_message.clear();
  s.report_issue.clear();
  s.view_dirty = true;
}

// A text field of the launcher's state, copied out under the mutex.
std::string StateText(std::string LauncherState::*field) {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // The copy is made before the lock is released, so callers can hand it to OpenPage without
  // holding the mutex.
  return launcher_state.*field;
}

// Spaces, tabs, CR and LF off both ends.
std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t a = text.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  // For " ab \n" the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters remain:
  // "ab". Text of blanks alone has already returned, so the second search always finds something.
  return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

}  // namespace

void CancelBuild() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  if (!launcher_state.build_running) return;
  // Only asks for the stop: build_running stays set here, so Play and StartUpdate go on refusing
  // until it is cleared elsewhere.
  launcher_state.build_cancel = true;
  TerminateChild(launcher_state.build_child);
}

std::string RunFileDialog(FileDialog which) {
  // Without zenity, kdialog is used unchecked. If that is missing too, the shell prints nothing on
  // standard output and the result reads as no choice.
  const bool zenity = ShellStatus("command -v zenity >/dev/null 2>&1") == 0;
  std::string command;
  if (which == FileDialog::GameFile) {
    command = zenity ? "env -u LD_LIBRARY_PATH zenity --file-selection --title='Brambleton (USA, "
                       "revision 1), decrypted' --file-filter='3DS game dumps | *.3ds *.cci *.cxi "
                       "*.zcci *.zcxi' --file-filter='All files | *' 2>/dev/null"
                     : "env -u LD_LIBRARY_PATH kdialog --getopenfilename . '*.3ds *.cci *.cxi "
                       "*.zcci *.zcxi' 2>/dev/null";
  } else {
    const std::string title = kSavesTitle;
    command = zenity ? "env -u LD_LIBRARY_PATH zenity --file-selection --directory --title='" +
                           title + "' 2>/dev/null"
                     : "env -u LD_LIBRARY_PATH kdialog --title '" + title +
                           "' --getexistingdirectory ~ 2>/dev/null";
  }
  // The dialog ends the path with a line feed, which must go before the text can name a file. This
  // call blocks until the dialog closes, so it must not be made under the mutex.
  return TrimSpace(ShellOutput(command));
}

void StartUpdate() {
  std::string asset, digest;
  uint64_t size;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    if (!s.update_installable || s.update_state == kUpdateNone ||
        s.update_state == kUpdateInstalling || s.build_running || s.game_running)
      return;
    // Set under the same lock as the checks, so a second request finds kUpdateInstalling and
    // returns. The copies below let the thread run without the mutex.
    s.update_state = kUpdateInstalling;
    s.update_status = "Starting the download";
    s.update_progress = 0;
    s.view_dirty = true;
    asset = s.update_asset;
    digest = s.update_digest;
    size = s.update_size;
  }
  // The slot must be empty before the assignment below, because assigning to a joinable
  // std::thread ends the process. The join runs without the mutex, which the earlier thread may
  // need in order to finish.
  JoinSlot(&LauncherState::update_thread);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.update_thread =
      std::thread([asset, digest, size] { StartUpdate(asset, digest, size); });
}

void ChooseSaves() {
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    if (launcher_state.game_running || launcher_state.saves_state == kSavesLooking) return;
  }
  std::string folder = RunFileDialog(FileDialog::SavesFolder);
  // Closing the dialog changes nothing, so an earlier search's offer stays.
  if (folder.empty()) return;
  fprintf(stderr, "launcher: saves: looking in %s\n", folder.c_str());
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    s.saves_state = kSavesLooking;
    s.saves_source.clear();
    s.saves_found.clear();
    s.saves_status = "Looking for saves in " + folder + "...";
    s.view_dirty = true;
  }
  JoinSlot(&LauncherState::saves_thread);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.saves_thread = std::thread(SavesSearchThread, folder);
}

void SendReport(const char* text) {
  std::vector<std::string> fields(1);
  for (const char* c = text ? text : ""; *c; ++c) {
    if (*c == '\x1f') {
      fields.emplace_back();
    } else {
      fields.back() += *c;
    }
  }
  // Missing fields become empty and surplus ones are cut: "a\x1fb" gives two fields, then four
  // empty ones. Null text gives six empty fields, so the indexes below are in range.
  fields.resize(6);
  // Starts at 1 because field 0 is a file name and must match exactly.
  for (size_t i = 1; i < fields.size(); ++i) fields[i] = TrimBlanks(fields[i]);

  const std::string& log = fields[0];
  std::error_code ec;
  // The name must begin with the prefix and hold no separator, so it can only name an entry
  // directly in the logs folder; "quillmere_a/../b" is refused. With ec, a file system error
  // counts as no such file instead of throwing.
  if (log.rfind("quillmere_", 0) != 0 || log.find_first_of("/\\") != std::string::npos ||
      !fs::is_regular_file(LogsFolder() / log, ec)) {
    SetReportStatus(kReportFailed, "Choose the log of the session where the problem happened.");
    return;
  }
  if (fields[1].empty() || fields[2].empty() || fields[3].empty()) {
    SetReportStatus(kReportFailed, "Fill in the title and the two boxes first.");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    if (s.report_state == kReportSigningIn || s.report_state == kReportSending) return;
    s.report_state = kReportSending;
    s.report_message = "Starting";
    s.report_cancel = false;
    s.view_dirty = true;
  }
  JoinSlot(&LauncherState::report_thread);
  // Worked out before fields is moved from, since log refers to fields[0].
  const bool this_session = log == CurrentLogName();
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.report_thread = std::thread(ReportThread, std::move(fields), this_session);
}

}  // namespace QM

using namespace QM;

void HandleLauncherAction(int kind, const char* text) {
  fprintf(stderr, "launcher: action %d\n", kind);
  const std::string given = text ? text : "";
  switch (kind) {
    case Kind::Quit: {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.quit = true;
      break;
    }
    case Kind::Play:
      Play();
      break;
    case Kind::BuildNative:
      StartBuild(false);
      break;
    case Kind::BuildAndroid:
      StartBuild(true);
      break;
    case Kind::CancelBuild:
      CancelBuild();
      break;
    case Kind::BrowseGameFile: {
      std::string path = RunFileDialog(FileDialog::GameFile);
      // A dismissed dialog leaves the game file as it was, whereas EnterGameFile passes on even an
      // empty text.
      if (!path.empty()) SetGameFile(path);
      break;
    }
    case Kind::EnterGameFile:
      SetGameFile(given);
      break;
    case Kind::OpenUserFolder:
      OpenFolder(UserFolder());
      break;
    case Kind::InstallUpdate:
      StartUpdate();
      break;
    case Kind::OpenUpdatePage:
      OpenPage(StateText(&LauncherState::update_page));
      break;
    case Kind::PickSavesFolder:
      ChooseSaves();
      break;
    case Kind::ConfirmSavesImport:
      ImportSaves();
      break;
    case Kind::CancelSavesImport:
      CancelSavesImport();
      break;
    case Kind::OpenSavesFolder:
      OpenFolder(SavesFolder());
      break;
    case Kind::OpenChatInvite:
      OpenPage(kChatInvite);
      break;
    case Kind::RefreshLogs:
      RefreshLogs();
      break;
    case Kind::SubmitReport:
      SendReport(given.c_str());
      break;
    case Kind::CancelSignIn:
      CancelSignIn();
      break;
    case Kind::OpenSignInPage:
      OpenPage(StateText(&LauncherState::report_link));
      break;
    case Kind::CopySignInCode: {
      std::string code = StateText(&LauncherState::report_code);
      // With no code at hand the clipboard keeps what the user had in it.
      if (!code.empty()) SDL_SetClipboardText(code.c_str());
      break;
    }
    case Kind::OpenReportIssue:
      OpenPage(StateText(&LauncherState::report_issue));
      break;
    case Kind::NewReport:
      NewReport();
      break;
    case Kind::OpenLogsFolder:
      OpenLogs();
      break;
    case Kind::OpenIssueForm:
      OpenPage(kIssueForm);
      OpenLogs();
      break;
    default:
      break;
  }
}
