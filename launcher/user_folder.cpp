// Where the user folder lives, the launcher's log, and small file services.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "video/video.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

// The standard error the process started with (the terminal, usually), kept
// when stderr moves to the log, for what the user must read there.
int g_starting_stderr = -1;

const char* NonEmptyEnv(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// stderr onto the file; when it cannot be opened stderr stays where it was.
void RedirectStderr(const fs::path& file) {
  fflush(stderr);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (g_starting_stderr < 0) g_starting_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(fd, 2);
  close(fd);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

fs::path ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path ChooseBaseFolder() {
  if (const char* home = NonEmptyEnv("QM_NATIVE_HOME")) return home;
  // From an AppImage the program file lives in its mount; the user folder
  // belongs beside the AppImage file itself.
  const char* appimage = NonEmptyEnv("APPIMAGE");
  fs::path candidate = appimage ? fs::path(appimage).parent_path() : ExecutablePath().parent_path();
  if (CheckFolderWritable(candidate / "user")) return candidate;
  if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME")) return fs::path(xdg) / "quillmere";
  const char* home = getenv("HOME");
  return fs::path(home ? home : ".") / ".local/share/quillmere";
}

void SetUpUserFolder() {
  std::error_code ec;
  // Absolute before the change of working folder, so that a relative choice
  // still names the same place afterwards.
  fs::path base = ChooseBaseFolder();
  fs::path abs = fs::absolute(base, ec);
  if (!ec) base = abs.lexically_normal();
  fs::create_directories(base / "user" / "qm", ec);
  fs::current_path(base, ec);
  fs::path user = base / "user";
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.base_folder = base;
    launcher_state.user_folder_path = user;
    launcher_state.settings_path = user / "qm" / "settings.ini";
  }
  fs::path log = user / "launcher.log";
  video_note_user_folder(log.c_str());
  RedirectStderr(log);
  fprintf(stderr, "launcher: Quillmere %s, user folder %s\n", QM_PRODUCT_VERSION, user.c_str());
  // Every tool the launcher starts inherits these: a Python that is ours,
  // unbuffered, never writing byte code into the kit.
  setenv("PYTHONUNBUFFERED", "1", 1);
  setenv("PYTHONUTF8", "1", 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  unsetenv("PYTHONHOME");
  unsetenv("PYTHONPATH");
}

void TellStartingStderr(const std::string& line) {
  const int fd = g_starting_stderr >= 0 ? g_starting_stderr : 2;
  std::string text = line + "\n";
  for (size_t at = 0; at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += size_t(n);
  }
}

bool CheckFolderWritable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path probe = folder / ".quillmere-write-test";
  FILE* f = fopen(probe.c_str(), "wb");
  if (!f) return false;
  fclose(f);
  fs::remove(probe, ec);
  return true;
}

bool WriteTextFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Through a temporary name, so that a crash or a full disk leaves the old
  // file whole rather than a cut one.
  fs::path tmp = path;
  tmp += ".tmp";
  bool ok;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    ok = !out.fail();
  }
  if (ok) {
    fs::rename(tmp, path, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(tmp, ec);
  return ok;
}

fs::path DownloadFolder() { return fs::path(ModsBaseFolder()) / "qm" / "download"; }

fs::path SavesFolder() {
  const char* dir = NonEmptyEnv("ZUM_SAVE_DIR");
  fs::path p = fs::path(dir ? dir : "user/native-save") / "savedata";
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

fs::path UserFolder() { return launcher_state.user_folder_path; }

}  // namespace QM
