// The update offer and its install: the release list from GitHub, the choice
// of a newer release with a Linux AppImage, and the replacement of the
// running AppImage by the checked download.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

const std::string kReleaseListAddress =
    std::string(kGitHubApiBase) + "repos/quillmere/quillmere/releases?per_page=20";
constexpr const char* kAssetSuffix = "-x86_64.AppImage";

std::string EnvText(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The size member is outside input: a negative, huge or NaN value must not
// become an undefined conversion.
uint64_t ByteCount(double size) {
  if (!(size >= 0.0)) return 0;
  if (size >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(size);
}

// Number by number over the longer list, a missing one counting as 0.
bool Newer(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int32_t x = i < a.size() ? a[i] : 0;
    int32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

const JsonValue* UpdateMember(const JsonValue& object, const char* key) {
  for (const JsonMember& m : object.members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

bool AssetQualifies(const JsonValue& asset) {
  std::string name = JsonStringMember(asset, "name");
  return name.size() > strlen(kAssetSuffix) && name.ends_with(kAssetSuffix) &&
         !JsonStringMember(asset, "browser_download_url").empty();
}

void SetUpdateStatus(int32_t state, const std::string& status) {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.update_state = state;
  launcher_state.update_status = status;
  launcher_state.update_progress = -1.0f;
  launcher_state.view_dirty = true;
}

}  // namespace

void CheckForUpdate() {
  std::string address = EnvText("QM_UPDATE_URL");
  if (address.empty()) address = kReleaseListAddress;
  if (address == "off") return;
  std::error_code ec;
  fs::create_directories(UpdateFolder(), ec);
  fs::path list = UpdateFolder() / "releases.json";
  fs::remove(list, ec);
  if (DownloadWithProgress(CurlReleaseListArgs(list, address), list, 0)) {
    ParseReleaseList(ReadWholeFile(list), true);
  } else {
    AppendUpdateLog("no release list from " + address);
  }
}

bool ParseReleaseList(const std::string& text, bool log) {
  JsonReader reader{text};
  JsonValue top = ParseJson(reader);
  if (!reader.ok || top.type != JsonArray) {
    if (log) AppendUpdateLog("the release list could not be read");
    return false;
  }
  std::string ours = QM_PRODUCT_VERSION;
  std::vector<int32_t> best = ParseVersion(ours);
  const JsonValue* release = nullptr;
  const JsonValue* asset = nullptr;
  for (const JsonValue& r : top.items) {
    if (r.type != JsonObject) continue;
    const JsonValue* draft = UpdateMember(r, "draft");
    if (draft && draft->type == JsonBool && draft->boolean) continue;
    std::string tag = JsonStringMember(r, "tag_name");
    std::vector<int32_t> version = ParseVersion(tag);
    if (version.empty() || !Newer(version, best)) continue;
    const JsonValue* assets = UpdateMember(r, "assets");
    if (!assets) continue;
    for (const JsonValue& a : assets->items) {
      if (!AssetQualifies(a)) continue;
      release = &r;
      asset = &a;
      best = version;
      break;
    }
  }
  if (!release) {
    if (log) AppendUpdateLog(std::string("Quillmere ") + QM_PRODUCT_VERSION + " is the newest");
    return false;
  }
  std::string version = JsonStringMember(*release, "tag_name");
  ParseVersion(version);  // drops the leading v

  std::string digest = JsonStringMember(*asset, "digest");
  digest = digest.starts_with("sha256:") ? digest.substr(7) : std::string();

  // Without a published digest the download could not be checked before it
  // replaces the program, so such a release is only offered as its page.
  std::string appimage = EnvText("APPIMAGE");
  std::error_code ec;
  bool installable = !appimage.empty() && fs::is_regular_file(appimage, ec) &&
                     CheckFolderWritable(fs::path(appimage).parent_path()) && !digest.empty();

  if (!log) {
    if (!installable) return false;
    fprintf(stderr, "launcher: Quillmere %s waits (the last look found it)\n", version.c_str());
    return true;
  }
  AppendUpdateLog("offered: Quillmere " + version + " (" + JsonStringMember(*asset, "name") + ")" +
                  (installable ? "" : ", not here: the page"));
  uint64_t size = ByteCount(JsonNumberMember(*asset, "size"));
  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  s.update_state = kUpdateOffered;
  s.update_version = version;
  s.update_page = JsonStringMember(*release, "html_url");
  s.update_asset = JsonStringMember(*asset, "browser_download_url");
  s.update_digest = digest;
  s.update_size = size;
  s.update_installable = installable;
  s.update_status = installable ? "A " + FormatMegabytes(size) +
                                      " download. Your saves, settings, mods and the native "
                                      "code stay."
                                : "Download it from its page.";
  s.view_dirty = true;
  return true;
}

namespace {

// Empty when the new AppImage is in place, else the sentence to show.
std::string InstallUpdate(const std::string& url, const std::string& digest, uint64_t size,
                          const std::string& appimage) {
  if (appimage.empty())
    return "Quillmere does not run as an AppImage, so it cannot replace itself.";
  // Made whole beside the AppImage, so that the rename which puts it in place
  // is atomic and the running file is never half replaced.
  const fs::path target = appimage + ".download";
  std::error_code ec;
  fs::remove(target, ec);
  // Never run a program that nothing vouches for.
  if (digest.empty()) {
    return "The release gives no SHA-256 for its file, so it cannot be checked. Download it "
           "from its page.";
  }
  if (!DownloadWithProgress(CurlFileArgs(target, url), target, size)) {
    fs::remove(target, ec);
    return "The download failed. Check the internet connection.";
  }
  SetUpdateStatus(kUpdateInstalling, "Checking the download");
  std::string actual = FileSha256Hex(target);
  if (actual != digest) {
    fs::remove(target, ec);
    AppendUpdateLog("SHA-256 " + actual + ", expected " + digest);
    return "The download is not the release's file (its SHA-256 differs).";
  }
  if (chmod(target.c_str(), 0755) != 0) return "The new AppImage could not be made executable.";
  fs::rename(target, appimage, ec);
  if (ec) return "Could not replace the AppImage (" + ec.message() + ").";
  AppendUpdateLog("installed " + appimage);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.installed_update = appimage;
  return "";
}

}  // namespace

void StartUpdate(const std::string& url, const std::string& digest, uint64_t size) {
  std::error_code ec;
  fs::create_directories(UpdateFolder(), ec);
  std::string error = InstallUpdate(url, digest, size, EnvText("APPIMAGE"));
  if (!error.empty()) {
    AppendUpdateLog("failed: " + error);
    SetUpdateStatus(kUpdateFailed, error);
    return;
  }
  SetUpdateStatus(kUpdateInstalling, "Starting the new version");
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.quit = true;
}

}  // namespace QM
