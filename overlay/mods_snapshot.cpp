// The MODS and TEXTURES tabs' record: built from the mod lists, the dump
// setting and the launcher's two jobs, and kept fresh by a scanner thread of
// its own while a tab shows, since a build reads folders and files.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "hle/hle.h"
#include "launcher/launcher.h"
#include "mods/mods.h"
#include "overlay/menu_frame.h"
#include "overlay/overlay_internal.h"
#include "settings/settings.h"

std::function<void()> mods_scan_hook;

namespace {

struct ModsScanState {
  std::mutex mutex;  // never held together with the overlay's mutex
  std::condition_variable wake;
  std::thread thread;
  bool request = false;
  bool quit = false;
  bool result_ready = false;
  uint32_t request_generation = 0;
  uint32_t result_generation = 0;
  QM::ModsSnapshot result;
  double next_poll = 0;  // main thread only
};

// Made on first use and never freed: the thread may still be joined at exit.
ModsScanState& ScanState() {
  static ModsScanState* state = new ModsScanState;
  return *state;
}

// Bumped by every publication, so that a scan asked for before an edit is
// never shown after it.
std::atomic<uint32_t> mods_generation{0};

std::string SnapshotStatusText(const char* buffer) {
  return std::string(buffer, strnlen(buffer, 256));
}

void ScannerThread() {
  kernel_nice_helper_thread();
  ModsScanState& s = ScanState();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&s] { return s.request || s.quit; });
    if (s.quit) return;
    s.request = false;
    const uint32_t generation = s.request_generation;
    lock.unlock();
    if (mods_scan_hook) mods_scan_hook();
    QM::ModsSnapshot snapshot;
    BuildModsSnapshot(snapshot);
    lock.lock();
    s.result = std::move(snapshot);
    s.result_generation = generation;
    s.result_ready = true;
  }
}

QM::ModsSnapshot::Entry EntryOf(const ModEntry& e, std::string description) {
  return {e.name, std::move(description), e.enabled};
}

}  // namespace

void BuildModsSnapshot(QM::ModsSnapshot& out) {
  out = QM::ModsSnapshot{};
  for (const ModEntry& e : ListGameMods()) out.mod_entries.push_back(EntryOf(e, DescribeGameMod(e)));
  out.mods_folder = GameModsFolder();
  for (const ModEntry& e : ListTexturePacks())
    out.pack_entries.push_back(EntryOf(e, DescribeTexturePack(e)));
  out.packs_folder = TexturePacksFolder();
  // Packs are always read ahead in this build; the row only says so.
  out.preload_textures = true;
  out.preload_offered = false;
  out.dump_textures =
      IniDocument::Load(qm_settings_path()).GetBool("native", "dump_textures", false);
  out.dumped_count = int32_t(TexturesDumpedCount());
  out.dump_folder = TextureDumpFolder();
  // The launcher starts the game afresh each time: nothing waits for a restart.
  out.restart_needed = !overlay_in_launcher.load() && ModsSummaryText() != BuildModsSummary();

  char text[256] = {};
  out.pack_download_offered = PackDownloadAvailable() ? 1 : 0;
  out.pack_installed = PackInstalled();
  out.pack_state = GetPackDownloadStatus(text, sizeof text, &out.pack_progress);
  out.pack_status = SnapshotStatusText(text);
  text[0] = '\0';
  out.fps60_offered = Fps60InstallAvailable() ? 1 : 0;
  out.fps60_installed = Fps60PatchInstalled();
  out.fps60_state = GetFps60InstallStatus(text, sizeof text);
  out.fps60_status = SnapshotStatusText(text);
}

void PublishModsSnapshot() {
  mods_generation.fetch_add(1);
  QM::ModsSnapshot snapshot;
  BuildModsSnapshot(snapshot);
  QM::Overlay::Get().SetModsSnapshot(snapshot);
}

void PollModsScan() {
  ModsScanState& s = ScanState();
  QM::ModsSnapshot taken;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.result_ready) {
      s.result_ready = false;
      fresh = s.result_generation == mods_generation.load();
      if (fresh) taken = std::move(s.result);
    }
  }
  QM::Overlay& o = QM::Overlay::Get();
  if (fresh) o.SetModsSnapshot(taken);

  if (!o.ShowsModsTab()) {
    // Back on a mods tab, the first poll asks for a scan at once.
    s.next_poll = 0;
    return;
  }
  const double now = QM::menu_clock();
  if (s.next_poll > now) return;
  s.next_poll = now + 1.0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.quit) return;
    if (!s.thread.joinable()) s.thread = std::thread(ScannerThread);
    s.request = true;
    s.request_generation = mods_generation.load();
  }
  s.wake.notify_one();
}

void StopModsScanner() {
  ModsScanState& s = ScanState();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  // A scan under way ends first; a pending request is dropped.
  if (thread.joinable()) thread.join();
}

bool ModsScannerStarted() {
  ModsScanState& s = ScanState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.thread.joinable();
}

void ModsScannerResetForTests() {
  StopModsScanner();
  ModsScanState& s = ScanState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.request = s.quit = s.result_ready = false;
  s.request_generation = s.result_generation = 0;
  s.result = QM::ModsSnapshot{};
  s.next_poll = 0;
}
