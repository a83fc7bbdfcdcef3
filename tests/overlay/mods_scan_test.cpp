// The mods snapshot: what a build holds, and the scanner thread that rebuilds
// it while a mods tab shows, driven by an injected clock; scans are held at a
// gate where a test needs one under way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "overlay/menu_frame.h"
#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "tests/support/wait_for.h"

namespace {

using QM::Overlay;

double g_now = 1000;

// Holds each scan after its build until the test opens the gate.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  int scans = 0;  // scans that reached the gate
  void Pass() {
    std::unique_lock<std::mutex> lock(m);
    ++scans;
    cv.notify_all();
    cv.wait(lock, [this] { return !closed; });
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m);
    closed = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    closed = false;
    cv.notify_all();
  }
  int Scans() {
    std::lock_guard<std::mutex> lock(m);
    return scans;
  }
} g_gate;

class ModsScan : public overlaytest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ModsScannerResetForTests();
    g_gate.Open();
    g_gate.scans = 0;
    mods_scan_hook = [] { g_gate.Pass(); };
    g_now = 1000;
    QM::menu_clock = [] { return g_now; };
    Overlay& o = Overlay::Get();
    o.SetModsSnapshot({});
    o.was_visible = false;
    o.current_tab = 0;
  }
  void TearDown() override {
    g_gate.Open();
    ModsScannerResetForTests();
    mods_scan_hook = nullptr;
    QM::menu_clock = QM::MenuNow;
    Overlay::Get().was_visible = false;
    HostFixture::TearDown();
  }
  static void ShowTab(int tab) {
    Overlay::Get().was_visible = true;
    Overlay::Get().current_tab = tab;
  }
  static void AddMod(const std::string& name) {
    std::filesystem::create_directories(GameModsFolder() + name + "/romfs");
  }
  static std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> lock(Overlay::Get().overlay_mutex);
    std::vector<std::string> out;
    for (auto& e : Overlay::Get().mods_snapshot.mod_entries)
      out.push_back(e.name + (e.enabled ? "" : "-"));
    return out;
  }
  // Polls (as frames do) until the shown list is the expected one.
  static bool PollUntil(const std::vector<std::string>& expected) {
    return qmtest::wait_for([&] {
      PollModsScan();
      return Shown() == expected;
    }, 20000);
  }
};

TEST_F(ModsScan, ABuildHoldsTheListsTheFoldersAndTheJobs) {
  AddMod("b");
  AddMod("a");
  std::filesystem::create_directories(TexturePacksFolder() + "hd");
  overlaytest::WriteFile(TexturePacksFolder() + "hd/t.png", "");
  UseSettings("[native]\ndump_textures=true\n");
  QM::SetPackStatus(QM::kJobFailed, std::string(300, 'x'), 0.5f);

  QM::ModsSnapshot s;
  BuildModsSnapshot(s);
  ASSERT_EQ(s.mod_entries.size(), 2u);
  EXPECT_EQ(s.mod_entries[0].name, "a");
  EXPECT_TRUE(s.mod_entries[0].enabled);
  EXPECT_FALSE(s.mod_entries[0].description.empty());
  EXPECT_EQ(s.mods_folder, GameModsFolder());
  ASSERT_EQ(s.pack_entries.size(), 1u);
  EXPECT_EQ(s.packs_folder, TexturePacksFolder());
  EXPECT_TRUE(s.preload_textures);
  EXPECT_FALSE(s.preload_offered);
  EXPECT_TRUE(s.dump_textures);
  EXPECT_EQ(s.dump_folder, TextureDumpFolder());
  // Offered only where the build carries the download's address.
  EXPECT_EQ(s.pack_download_offered, PackDownloadAvailable() ? 1 : 0);
  EXPECT_EQ(s.fps60_offered, Fps60InstallAvailable() ? 1 : 0);
  EXPECT_EQ(s.pack_state, QM::kJobFailed);
  EXPECT_EQ(s.pack_progress, 0.5f);
  EXPECT_EQ(s.pack_status, std::string(255, 'x'));
  QM::SetPackStatus(QM::kJobIdle, "", -1.0f);

  // A game whose enabled mods differ from those it started with (none here)
  // waits for a restart; the launcher never does.
  SetGameModEnabled("a", false);
  SetGameModEnabled("b", false);
  SetTexturePackEnabled("hd", false);
  BuildModsSnapshot(s);
  EXPECT_FALSE(s.restart_needed);
  SetGameModEnabled("a", true);
  BuildModsSnapshot(s);
  EXPECT_TRUE(s.restart_needed);
  overlay_in_launcher.store(true);
  BuildModsSnapshot(s);
  EXPECT_FALSE(s.restart_needed);
}

TEST_F(ModsScan, NoScanWhileNoModsTabShows) {
  AddMod("a");
  for (int tab : {0, 3, 6}) {
    ShowTab(tab);
    PollModsScan();
  }
  Overlay::Get().was_visible = false;
  Overlay::Get().current_tab = 4;
  PollModsScan();
  EXPECT_FALSE(ModsScannerStarted());
  EXPECT_TRUE(Shown().empty());
}

TEST_F(ModsScan, AShownTabIsRescannedOnceASecond) {
  AddMod("a");
  ShowTab(5);
  ASSERT_TRUE(PollUntil({"a"}));
  EXPECT_TRUE(ModsScannerStarted());
  EXPECT_EQ(g_gate.Scans(), 1);

  // Within the second no new scan is asked for, however many frames pass.
  AddMod("b");
  g_now = 1000.999;
  for (int i = 0; i < 50; ++i) PollModsScan();
  g_now = 1001;
  ASSERT_TRUE(PollUntil({"a", "b"}));
  EXPECT_EQ(g_gate.Scans(), 2);

  // Leaving the tabs and coming back asks at once.
  Overlay::Get().current_tab = 0;
  PollModsScan();
  AddMod("c");
  ShowTab(4);
  ASSERT_TRUE(PollUntil({"a", "b", "c"}));
  EXPECT_EQ(g_gate.Scans(), 3);
}

TEST_F(ModsScan, ARequestDuringAScanRunsRightAfterIt) {
  AddMod("a");
  ShowTab(4);
  g_gate.Close();
  PollModsScan();
  ASSERT_TRUE(qmtest::wait_for([] { return g_gate.Scans() == 1; }, 20000));
  g_now += 1;
  PollModsScan();  // asked while the first scan waits at the gate
  g_gate.Open();
  ASSERT_TRUE(qmtest::wait_for([] { return g_gate.Scans() == 2; }, 20000));
}

// The toggle republishes with a new generation: the scan that was under way
// read the list before the toggle, and its result must not be shown.
TEST_F(ModsScan, AnEditDuringAScanIsNotUndoneByIt) {
  AddMod("a");
  ShowTab(4);
  g_gate.Close();
  PollModsScan();
  ASSERT_TRUE(qmtest::wait_for([] { return g_gate.Scans() == 1; }, 20000));
  SetGameModEnabled("a", false);
  PublishModsSnapshot();
  EXPECT_EQ(Shown(), std::vector<std::string>{"a-"});
  g_gate.Open();
  StopModsScanner();  // the scan has ended and left its result
  PollModsScan();
  EXPECT_EQ(Shown(), std::vector<std::string>{"a-"});
}

TEST_F(ModsScan, ShutdownWaitsForTheScanUnderWayAndRunsTwice) {
  AddMod("a");
  ShowTab(4);
  g_gate.Close();
  PollModsScan();
  ASSERT_TRUE(qmtest::wait_for([] { return g_gate.Scans() == 1; }, 20000));
  auto stopped = std::async(std::launch::async, [] { OverlayShutdown(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  g_gate.Open();
  stopped.get();
  EXPECT_FALSE(ModsScannerStarted());
  OverlayShutdown();
  // Stopped for good: a shown tab starts nothing.
  g_now += 5;
  PollModsScan();
  EXPECT_FALSE(ModsScannerStarted());
}

}  // namespace
