// The 60 FPS patch: checks that the game file is the release the patch was
// made for, downloads the patch, checks it, and installs it as a game mod
// with the ExHeader the patched code needs.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

constexpr const char* kModName = "60 FPS (Pellowin)";
constexpr size_t kExheaderSize = 2048;
constexpr uint32_t kPatchedBssSize = 0x7E684;

// This build knows neither the patch's address nor the digests that pin it
// and the game release to each other, so it does not offer the patch.
const Fps60Source kFps60Source{"", "", "", "", ""};
Fps60Source g_test_source;

bool IsDigest(const std::string& text) { return text.size() == 64; }

std::string ExheaderDigest(const std::vector<uint8_t>& exheader) {
  uint8_t digest[32];
  sha256_buffer(exheader.data(), exheader.size(), digest);
  return HexString(digest);
}

// The game file's 2048-byte ExHeader, or an error text.
std::string ReadExheader(const std::string& game_path, std::vector<uint8_t>& exheader) {
  GameDump* dump = dump_open(game_path.c_str());
  if (!dump) return "The game file could not be opened.";
  uint8_t header[512];
  uint64_t ncch = 0;
  int decrypted = 0;
  exheader.assign(kExheaderSize, 0);
  bool ok = dump_find_ncch(dump, header, &ncch, &decrypted) == 0 && decrypted &&
            dump_read(dump, ncch + 512, exheader.data(), exheader.size()) == 0;
  dump_close(dump);
  return ok ? "" : "The game file's executable header could not be read.";
}

bool Canceled() {
  Fps60InstallState& job = Fps60Install();
  std::lock_guard<std::mutex> lock(job.mutex);
  return job.cancel;
}

// The patch into file; empty or an error text.
std::string DownloadPatch(const Fps60Source& source, const fs::path& patch) {
  ChildProcess child;
  std::vector<std::string> args = CurlFps60PatchArgs(patch, source.address);
  if (args.empty() || !SpawnProcess(args, "", false, "", true, child)) {
    return "The download could not start.";
  }
  Fps60InstallState& job = Fps60Install();
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    if (job.cancel) TerminateChild(child);
    job.child = child;
  }
  int status = WaitForChild(child.pid, std::chrono::milliseconds(100), nullptr);
  {
    // Cleared before the reap, so a cancel never signals a reused pid.
    std::lock_guard<std::mutex> lock(job.mutex);
    job.child = ChildProcess{};
  }
  ReapChild(child);
  if (status == 0) return {};
  return Canceled() ? "Canceled." : "The download failed. Check the internet connection.";
}

// The mod folder, put together beside the download and swapped in whole, so
// that a failure leaves the earlier install (or none) and never a part.
std::string WriteModFolder(const Fps60Source& source, const fs::path& patch,
                           const std::vector<uint8_t>& exheader, const fs::path& staged) {
  const std::string cant_put = "The patch could not be put in the game mods folder.";
  std::error_code ec;
  fs::remove_all(staged, ec);
  fs::create_directories(staged / "exefs", ec);
  if (ec) return cant_put;
  fs::copy_file(patch, staged / "exefs" / "code.ips", fs::copy_options::overwrite_existing, ec);
  if (ec) return cant_put;
  {
    std::ofstream out(staged / "exheader.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(exheader.data()), std::streamsize(exheader.size()));
    out.close();
    if (!out) return "The executable header could not be written.";
  }
  if (!WriteMarkerFile(staged, source.address)) return cant_put;
  if (!SwapInFolder(staged, Fps60ModFolder())) return cant_put;
  return {};
}

std::string Install(const std::string& game_path, const fs::path& patch, const fs::path& staged) {
  const Fps60Source& source = Fps60PatchSource();
  if (game_path.empty()) return "Set up the game first: the patch needs your game file.";
  fs::path folder = Fps60ModFolder();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec)) && !MarkerPresent(folder)) {
    return std::string("A folder named \"") + kModName + "\" is already in the game mods folder.";
  }

  std::vector<uint8_t> exheader;
  std::string error = ReadExheader(game_path, exheader);
  if (!error.empty()) return error;
  if (ExheaderDigest(exheader) != source.exheader_sha256) {
    return "The patch is for the USA game, revision 1: this game file is another.";
  }
  for (int i = 0; i < 4; i++) exheader[0x3C + i] = uint8_t(kPatchedBssSize >> (8 * i));
  if (ExheaderDigest(exheader) != source.patched_sha256) {
    return "The patched executable header came out wrong.";
  }

  fs::create_directories(patch.parent_path(), ec);
  fs::remove(patch, ec);
  error = DownloadPatch(source, patch);
  if (!error.empty()) return error;
  // An unreadable file has no digest and so never passes.
  if (FileSha256Hex(patch) != source.patch_sha256) {
    return "The downloaded patch is not the one tested (its SHA-256 differs).";
  }
  if (Canceled()) return "Canceled.";
  return WriteModFolder(source, patch, exheader, staged);
}

}  // namespace

const Fps60Source& Fps60PatchSource() {
  return g_test_source.address.empty() ? kFps60Source : g_test_source;
}

void SetFps60SourceForTests(Fps60Source source) { g_test_source = std::move(source); }

fs::path Fps60ModFolder() { return fs::path(GameModsFolder()) / kModName; }

void InstallFps60Patch(const std::string& game_path) {
  fs::path patch = DownloadFolder() / "60fps-code.ips";
  fs::path staged = DownloadFolder() / "60fps-mod";
  std::string error = Install(game_path, patch, staged);
  std::error_code ec;
  fs::remove(patch, ec);
  fs::remove_all(staged, ec);

  Fps60InstallState& job = Fps60Install();
  if (!error.empty()) {
    fprintf(stderr, "[mods] 60 FPS patch: not installed: %s\n", error.c_str());
    std::lock_guard<std::mutex> lock(job.mutex);
    job.state = kJobFailed;
    job.status = error;
    return;
  }
  const Fps60Source& source = Fps60PatchSource();
  fprintf(stderr, "[mods] 60 FPS patch: installed in mods/game/%s/ (from %s, %s)\n", kModName,
          source.label.c_str(), source.patch_sha256.substr(0, 16).c_str());
  std::lock_guard<std::mutex> lock(job.mutex);
  job.state = kJobInstalled;
  job.status =
      "Installed: it's in the list above, on. Turn it off there for the game's own 30 frames.";
}

bool Fps60SourceComplete(const Fps60Source& source) {
  return CurlAddressAllowed(source.address) && IsDigest(source.exheader_sha256) &&
         IsDigest(source.patched_sha256) && IsDigest(source.patch_sha256);
}

}  // namespace QM

using namespace QM;

void StartFps60Install() {
  if (!Fps60InstallAvailable()) {
    fprintf(stderr, "[mods] 60 FPS patch: this build has no address or digests for it\n");
    return;
  }
  std::string game_path;
  bool game_side = false;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    game_path = launcher_state.game_path;
    game_side = launcher_state.game_side;
  }
  // The game process keeps no game_path: the file it booted is the one the
  // player chose. Read on the main thread, which also booted the game.
  if (game_path.empty() && game_side) game_path = native_dump_path;
  StartJob(
      Fps60Install(),
      [](Fps60InstallState& job) {
        job.state = kJobRunning;
        job.status = "Downloading the patch";
        job.cancel = false;
      },
      [game_path] { InstallFps60Patch(game_path); });
}

// Offered only where the build knows the patch's address and digests.
bool Fps60InstallAvailable() { return Fps60SourceComplete(Fps60PatchSource()); }

void RequestFps60Install() { StartFps60Install(); }

bool Fps60PatchInstalled() { return MarkerPresent(Fps60ModFolder()); }
