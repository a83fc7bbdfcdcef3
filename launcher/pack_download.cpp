// The ready-made texture pack: its download job (probe, download, unpack,
// swap into the texture packs folder) and the folder helpers the 60 FPS
// install shares with it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

// The pack is fetched as a zip, unpacked in the downloads folder and only then renamed into the
// texture packs folder, so no half-unpacked pack shows up there. StartPackDownload hands
// DownloadTexturePack to StartJob; every outcome of the job, early refusal included, ends in the
// same cleanup and status step. Status and the cancel flag live in the shared PackDownloadState,
// with its mutex around the flag. A marker file tells an install made here from any other folder
// of that name.
constexpr const char* kPackName = "ORVANE 4K";
// What the pack's zip weighed when the probe was written; a server that
// sends no length is measured against it.
constexpr uint64_t kDefaultPackSize = 183771391;

// This build knows no address for the pack, so it does not offer it.
const PackSource kPackSource{"", ""};
PackSource g_test_source;

// The size the probe's headers give: the last non-zero content-length (the
// final answer of a redirect chain), else fallback.
uint64_t ProbedSize(std::string headers, uint64_t fallback) {
  for (char& c : headers) c = char(tolower(static_cast<unsigned char>(c)));
  static const std::string kKey = "content-length:";
  uint64_t size = fallback;
  for (size_t at = headers.find(kKey); at != std::string::npos;
       at = headers.find(kKey, at + kKey.size())) {
    // strtoull skips the blank after the colon and gives 0 where no digits follow. With a
    // redirect's length of 0 and then 5000, size ends as 5000.
    uint64_t value = strtoull(headers.c_str() + at + kKey.size(), nullptr, 10);
    if (value != 0) size = value;
  }
  return size;
}

long SecondsSince(std::chrono::steady_clock::time_point start) {
  return long(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
}

bool PackCanceled() {
  PackDownloadState& job = PackDownload();
  std::lock_guard<std::mutex> lock(job.mutex);
  return job.cancel;
}

}  // namespace

const PackSource& TexturePackSource() {
  return g_test_source.address.empty() ? kPackSource : g_test_source;
}

// DownloadTexturePack keeps a reference to the chosen source for its whole run and no lock guards
// it, so set this only while no job runs.
void SetPackSourceForTests(PackSource source) { g_test_source = std::move(source); }

bool MarkerPresent(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kDownloadMarkerName, ec);
}

bool WriteMarkerFile(const fs::path& folder, const std::string& address) {
  return WriteTextFile(folder / kDownloadMarkerName, address + "\n");
}

// Both paths must lie on one file system, as rename does not copy. An earlier install waits as a
// hidden sibling, "ORVANE 4K" as ".ORVANE 4K.old", until the new one is in place.
bool SwapInFolder(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  fs::path aside = target.parent_path() / ("." + target.filename().string() + ".old");
  fs::remove_all(aside, ec);
  // symlink_status does not follow links, so a dangling link counts as present and is itself moved
  // aside.
  bool had_one = fs::exists(fs::symlink_status(target, ec));
  if (had_one) {
    fs::rename(target, aside, ec);
    if (ec) return false;
  }
  fs::rename(staged, target, ec);
  if (ec) {
    // The earlier install stays as it was.
    std::error_code back;
    if (had_one) fs::rename(aside, target, back);
    return false;
  }
  fs::remove_all(aside, ec);
  return true;
}

fs::path PackFolder() { return fs::path(TexturePacksFolder()) / kPackName; }

void DownloadTexturePack() {
  auto start = std::chrono::steady_clock::now();
  const PackSource& source = TexturePackSource();
  fs::path pack = PackFolder();
  fs::path downloads = DownloadFolder();
  fs::path zip = downloads / "orvane-4k.zip";
  fs::path unpack = downloads / "orvane-4k";
  std::error_code ec;
  std::string error;

  // Only a folder that holds the marker may be replaced; anything else under that name is left
  // alone.
  if (fs::exists(fs::symlink_status(pack, ec)) && !MarkerPresent(pack)) {
    error =
        std::string("A folder named \"") + kPackName + "\" is already in the texture packs folder.";
  } else {
    fs::create_directories(downloads, ec);
    fs::remove(zip, ec);
    fs::remove_all(unpack, ec);

    std::string headers;
    uint64_t size = kDefaultPackSize;
    // A failed probe does not end the job: size only feeds the log line and PackTool, and the
    // default serves for both.
    if (PackTool(CurlPackProbeArgs(source.address), "", 0, &headers)) {
      size = ProbedSize(headers, size);
    }
    fprintf(stderr, "[textures] %s: downloading %s from %s\n", kPackName,
            FormatMegabytes(size).c_str(), source.host.c_str());

    if (!PackTool(CurlFileArgs(zip, source.address), zip, size)) {
      error = PackCanceled() ? "Canceled." : "The download failed. Check the internet connection.";
    } else {
      uint64_t got = fs::file_size(zip, ec);
      fprintf(stderr, "[textures] %s: downloaded %s, unpacking\n", kPackName,
              FormatMegabytes(ec ? 0 : got).c_str());
      SetPackStatus(kJobRunning, "Unpacking", 0.0f);
      // UnpackPackZip writes the marker last, inside the staged folder, so the rename brings in
      // files and marker together. When it fails it has set error itself, and the swap is skipped.
      if (UnpackPackZip(zip, unpack, source.address, error) && !SwapInFolder(unpack, pack)) {
        error = "The pack could not be put in the texture packs folder.";
      }
    }
  }

  fs::remove(zip, ec);
  fs::remove_all(unpack, ec);
  long seconds = SecondsSince(start);
  // UnpackPackZip reports a cancel with this same text, so the wording must match in both places.
  if (error == "Canceled.") {
    fprintf(stderr, "[textures] %s: canceled after %ld s\n", kPackName, seconds);
    SetPackStatus(kJobIdle, "", -1.0f);
  } else if (error.empty()) {
    fprintf(stderr, "[textures] %s: installed in mods/textures/%s/ (%ld s)\n", kPackName, kPackName,
            seconds);
    SetPackStatus(kJobInstalled, "Installed: it's in the list above.", -1.0f);
  } else {
    fprintf(stderr, "[textures] %s: not installed (%ld s): %s\n", kPackName, seconds,
            error.c_str());
    SetPackStatus(kJobFailed, error, -1.0f);
  }
}

}  // namespace QM

using namespace QM;

// Offered only where the build knows where to fetch the pack from.
bool PackDownloadAvailable() { return CurlAddressAllowed(TexturePackSource().address); }

void StartPackDownload(int value) {
  if (value == 0) {
    CancelPackDownload();
    return;
  }
  if (!PackDownloadAvailable()) {
    fprintf(stderr, "[textures] ORVANE 4K: this build has no address to download it from\n");
    return;
  }
  StartJob(
      PackDownload(),
      [](PackDownloadState& job) {
        job.state = kJobRunning;
        job.status = "Starting the download";
        job.progress = 0.0f;
        // A flag left set by an earlier run would stop this one before its first file is unpacked.
        job.cancel = false;
      },
      DownloadTexturePack);
}

void StartPackDownload() { StartPackDownload(1); }

bool PackInstalled() { return MarkerPresent(PackFolder()); }
