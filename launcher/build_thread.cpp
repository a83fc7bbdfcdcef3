// The build thread, the native module's record and the direct-start script.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {

// Runs builds of the native code on their own thread, judges from the stored record whether the
// built module suits this program and game file, and writes a shell script that starts the program
// directly. StartBuild marks the build as running and starts BuildThread, which builds without
// holding a lock, stores the outcome and has LoadModuleInfo examine the files. The shared launcher
// state is changed under launcher_mutex, while slow file work stays outside it.
const char* const kRuntimeDigest =
    "f976599f665be3f4c65adc90ce7bc5b2ec6a95a2980b79f845e1300b035b332e";

namespace {

constexpr const char* kAndroidPackage = "org.quillmere.android";

// Keeps two threads from writing the same temporary script. It is taken before launcher_mutex,
// which RecordScript locks, so WriteDirectScript must not be called with launcher_mutex held.
std::mutex g_script_mutex;

// Inside an AppImage the executable lies in a temporary mount, while APPIMAGE names the image file
// itself, which is still there on the next run. An empty variable counts as unset.
fs::path ProgramFile() {
  const char* appimage = getenv("APPIMAGE");
  return appimage && *appimage ? fs::path(appimage) : ExecutablePath();
}

void RecordScript(const fs::path& target) {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.direct_script = target.filename().string();
  launcher_state.view_dirty = true;
}

void WriteDirectScript() {
  std::lock_guard<std::mutex> script_lock(g_script_mutex);
  std::string text = DirectScriptText(ProgramFile().filename().string());
  fs::path target = DirectScriptPath();
  // An unchanged script is not rewritten, but its name is still recorded for the launcher.
  if (ReadWholeFile(target) == text) {
    RecordScript(target);
    return;
  }
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the old script in a single step.
  fs::path temp = target;
  temp += ".new";
  std::error_code ec;
  if (!WriteTextFile(temp, text)) {
    fs::remove(temp, ec);
    fprintf(stderr, "launcher: could not write %s\n", target.c_str());
    return;
  }
  // Done before the rename, so that the script never appears under its final name without being
  // executable.
  chmod(temp.c_str(), 0755);
  fs::rename(temp, target, ec);
  if (ec) {
    // A second error code, so that the clean-up does not overwrite the reason printed below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    fprintf(stderr, "launcher: could not write %s (%s)\n", target.c_str(), ec.message().c_str());
    return;
  }
  fprintf(stderr, "launcher: wrote %s\n", target.c_str());
  RecordScript(target);
}

}  // namespace

std::string DirectScriptText(const std::string& program_name) {
  std::string quoted = "'";
  for (char c : program_name) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  // readlink -f follows a link to the script, so the program is looked for beside the real file
  // and not beside the link.
  return "#!/bin/sh\n"
         "# Quillmere without its launcher (the launcher wrote this once the native code was "
         "built)\n"
         "exec \"$(dirname \"$(readlink -f \"$0\")\")\"/" +
         quoted + " --direct\n";
}

fs::path DirectScriptPath() { return ProgramFile().parent_path() / "quillmere-direct.sh"; }

void StartBuild(bool android) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    if (s.build_running || s.game_path.empty() || !s.game_message.empty() ||
        s.update_state == kUpdateInstalling) {
      return;
    }
    s.build_android = android;
    s.build_running = true;
    s.build_cancel = false;
    // An Android build leaves the native module as it was, so BuildThread puts this state back
    // when one ends.
    s.state_before_build = s.native_state;
    s.native_state = kNativeBuilding;
    s.build_status = android ? "Starting the Android build" : "Starting";
    s.build_progress = -1.0f;
    s.view_dirty = true;
    path = s.game_path;
  }
  // Only StartBuild and the shutdown touch build_thread, both on the main thread.
  if (launcher_state.build_thread.joinable()) launcher_state.build_thread.join();
  launcher_state.build_thread = std::thread(BuildThread, path, android);
}

// An empty message from Build means success.
void BuildThread(std::string game_path, bool android) {
  auto start = std::chrono::steady_clock::now();
  std::string message = Build(game_path, android);
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // For 125 seconds this gives 2 minutes, and the next line leaves 5 seconds.
  int64_t minutes = elapsed / 60000000000LL;
  int64_t seconds = elapsed / 1000000000LL - minutes * 60;
  std::string time = std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    LauncherState& s = launcher_state;
    s.build_running = false;
    s.build_progress = -1.0f;
    if (android) {
      s.native_state = s.state_before_build;
      s.build_status.clear();
      s.android_status =
          !message.empty()
              ? "The Android build failed: " + message
              : "Built in " + time +
                    ": copy the folder user/qm/recomp-android into the Android app's user/qm "
                    "folder (over USB: Android/data/" +
                    kAndroidPackage + "/files/user/qm), with your game file in its user folder.";
    } else if (!message.empty()) {
      s.native_state = kNativeFailed;
      s.build_status = message;
    } else {
      s.native_state = kNativeReady;
      s.build_status = "Built in " + time + ".";
    }
    s.view_dirty = true;
  }
  // Runs after the lock is released, since LoadModuleInfo takes it. A failed native build skips
  // this and keeps its message.
  if (android || message.empty()) LoadModuleInfo();
}

void LoadModuleInfo() {
  int32_t state = kNativeNotBuilt;
  std::string text;
  fs::path recomp = UserFolder() / "qm" / "recomp";
  std::error_code ec;
  if (fs::is_regular_file(recomp / "libqm_aot.so", ec)) {
    std::string record = ReadWholeFile(recomp / "module.json");
    std::string digest = JsonFieldText(record, "runtime_sha256");
    std::string built = JsonFieldText(record, "built");
    std::string program = JsonFieldText(record, "program_id");
    // The module counts as usable only if its record names the same runtime digest as this
    // program.
    state = digest == kRuntimeDigest ? kNativeReady : kNativeOtherVersion;
    if (!built.empty()) {
      text = state == kNativeReady ? "Built " + built + "."
                                   : "Built " + built + " for another version of quillmere.";
    }
    int region = 0;
    if (!program.empty()) region = dump_region_of_program(strtoull(program.c_str(), nullptr, 16));
    if (state == kNativeReady) {
      int game = native_game_region.load();
      // The region matters only once the digest fits, so the script is written only when both do.
      if (region != game) {
        state = kNativeOtherRelease;
        text = std::string("Built from the ") + dump_region_name(region) +
               " release; your game file is the " + dump_region_name(game) + " one.";
      } else {
        // Must stay ahead of the lock below, because RecordScript takes launcher_mutex too.
        WriteDirectScript();
      }
    }
  }
  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  // A build started in the meantime owns the state, so what was read from the files is dropped.
  if (s.build_running) return;
  // The message of a failed build stays until a usable module is found.
  if (s.native_state != kNativeFailed || state == kNativeReady) {
    s.native_state = state;
    s.build_status = text;
  }
  s.view_dirty = true;
}

}  // namespace QM
