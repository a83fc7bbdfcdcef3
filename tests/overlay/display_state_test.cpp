/*
 * Checks how display settings are read from the file and reach the menu's display record. The
 * first group calls the single readers on small files, and the board check on a made-up folder.
 * The HostStart tests run the host's start-up, which fills a start record and a current record and
 * hands the current one to the overlay, then compare all three. The launcher tests also cover a
 * reload after the file changed and an edit saved through the action queue. Launcher mode is
 * shared state, so each test that turns it on turns it off again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "launcher/launcher_internal.h"
#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "video/video.h"

namespace {

using overlaytest::HostFixture;
using overlaytest::WriteFile;

// A field added or widened past the existing padding stops the build here, so a change to the
// record's size cannot slip by unnoticed.
static_assert(sizeof(QM::DisplayState) == 80, "the record every action carries");

// What a reader makes of one settings file's text.
int Read(int (*reader)(const IniDocument&), const char* text) {
  qmtest::TempDir dir("overlay");
  WriteFile(dir.file("s.ini"), text);
  return reader(IniDocument::Load(dir.file("s.ini")));
}

// The detail is rounded down to 1, 2 or 4: 3 gives 2, 4.9 and 8 give 4, and zero, negative numbers
// and text that is no number give 1.
TEST(DisplayReaders, TextureDetail) {
  struct Case {
    const char* file;
    int detail;
  } cases[] = {
      {"", 1},
      {"[native]\ntexture_detail=3\n", 2},
      {"[native]\ntexture_detail=2\n", 2},
      {"[native]\ntexture_detail=8\n", 4},
      {"[native]\ntexture_detail=4.9\n", 4},
      {"[native]\ntexture_detail=0\n", 1},
      {"[native]\ntexture_detail=-6\n", 1},
      {"[native]\ntexture_detail=lots\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(ReadTextureDetail, c.file), c.detail) << c.file;
}

// Only the exact lower-case names in the [native] section count. Other spellings, unknown names
// and a key in another section all fall back to 0.
TEST(DisplayReaders, RendererChoice) {
  struct Case {
    const char* file;
    int renderer;
  } cases[] = {
      {"", 0},
      {"[native]\nrenderer=vulkan\n", 1},
      {"[native]\nrenderer=opengl\n", 2},
      {"[native]\nrenderer=Vulkan\n", 0},
      {"[native]\nrenderer=auto\n", 0},
      {"[General]\nrenderer=opengl\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(ReadRendererChoice, c.file), c.renderer) << c.file;
}

// Both files must exist and both names must match in full. White space at the end is ignored, so
// "Jupiter\r\n  " matches, but "Valve Corporation" does not pass for "Valve".
TEST(DisplayReaders, SteamDeckByBoardVendorAndProduct) {
  struct Case {
    const char* vendor;  // null: no file
    const char* product;
    bool deck;
  } cases[] = {
      {"Valve\n", "Galileo", true},
      {"Valve", "Jupiter\r\n  ", true},
      {"Valve Corporation\n", "Jupiter\n", false},
      {"Valve\n", "Steam Deck\n", false},
      {nullptr, "Jupiter\n", false},
      {"Valve\n", nullptr, false},
  };
  // The folder is a global, so it is put back after the loop. The checks inside are EXPECT rather
  // than ASSERT, so a failed case does not skip that.
  std::string saved = overlay_dmi_folder;
  for (const Case& c : cases) {
    qmtest::TempDir dir("dmi");
    if (c.vendor) WriteFile(dir.file("board_vendor"), c.vendor);
    if (c.product) WriteFile(dir.file("product_name"), c.product);
    overlay_dmi_folder = dir.path() + "/";
    EXPECT_EQ(IsSteamDeck(), c.deck)
        << (c.vendor ? c.vendor : "-") << (c.product ? c.product : "-");
  }
  overlay_dmi_folder = saved;
}

// Takes a copy under the mutex, so the comparison runs on a stable record.
QM::DisplayState MenuDisplay() {
  QM::Overlay& o = QM::Overlay::Get();
  std::lock_guard<std::mutex> lock(o.overlay_mutex);
  return o.display_record;
}

class HostStart : public HostFixture {};

TEST_F(HostStart, GameProcessFillsBothRecordsAndHandsThemToTheMenu) {
  UseSettings("[native]\ntexture_detail=3\nrenderer=opengl\nbottom_display=true\n");
  // A negative start time stands for "not started", so the check for a positive value below shows
  // that start-up set it.
  QM::Overlay::Get().banner_start.store(-1.0);
  // The arguments are, in order, fullscreen, resolution, vsync, volume, anisotropy, the FSR filter
  // and power saving. The remaining fields come from the file or from the host itself.
  InitOverlayHost(1, 7, 0, 55, 6, 0, 1);
  const QM::DisplayState& d = overlay_host.start_display;
  EXPECT_TRUE(d.fullscreen);
  EXPECT_EQ(d.resolution, 7);
  EXPECT_FALSE(d.vsync);
  EXPECT_EQ(d.volume, 55);
  EXPECT_EQ(d.aniso, 4);
  EXPECT_FALSE(d.filter_fsr);
  EXPECT_TRUE(d.power_saving);
  // The file asks for 3, which the reader rounds down to 2, and the value at start takes the
  // rounded number too.
  EXPECT_EQ(d.texture_detail, 2);
  EXPECT_EQ(d.texture_detail_at_start, 2);
  EXPECT_EQ(d.renderer, 2);
  EXPECT_EQ(d.renderer_at_start, 2);
  EXPECT_TRUE(d.renderer_offered);
  EXPECT_TRUE(d.bottom_display);
  EXPECT_TRUE(d.second_display_offered) << "the setting offers it without a panel";
  EXPECT_EQ(d.bottom_display_in_use, 0) << "the window shows both screens";
  EXPECT_TRUE(d.aniso_offered && d.upscaling_offered && d.quick_save_offered);
  EXPECT_TRUE(d.picture_rows_offered && d.stereo_offered && d.wide_view_offered);
  EXPECT_EQ(d.max_resolution, 10);
  EXPECT_EQ(d.renderer_in_use, 0);
  EXPECT_EQ(overlay_host.current_display, d);
  EXPECT_EQ(MenuDisplay(), d);
  EXPECT_GT(QM::Overlay::Get().banner_start.load(), 0.0) << "the start hint begins";
  {
    QM::Overlay& o = QM::Overlay::Get();
    std::lock_guard<std::mutex> lock(o.overlay_mutex);
    EXPECT_EQ(o.controls_view.rows.size(), 22u) << "the controls rows are built";
  }
}

// Values between powers of two go down, so 6 gives 4 and 15 gives 8. Anything below 1 becomes 1,
// and 32 is held to the limit of 16.
TEST_F(HostStart, AnisoRoundsDownToAPowerOfTwo) {
  const int cases[][2] = {{6, 4}, {0, 1}, {-3, 1}, {1, 1}, {2, 2}, {15, 8}, {16, 16}, {32, 16}};
  for (const auto& c : cases) {
    InitOverlayHost(0, 4, 1, 100, c[0], 1, 0);
    EXPECT_EQ(overlay_host.start_display.aniso, c[1]) << c[0];
  }
}

TEST_F(HostStart, LauncherNeitherUsesTheBottomDisplayNorStartsTheHint) {
  SetLauncherMode(1);
  EXPECT_EQ(IsLauncherMode(), 1);
  QM::Overlay::Get().banner_start.store(-1.0);
  InitOverlayHost(0, 4, 1, 100, 1, 1, 0);
  // The launcher reports -1 here, where the game process reports 0.
  EXPECT_EQ(overlay_host.start_display.bottom_display_in_use, -1);
  EXPECT_FALSE(overlay_host.start_display.second_display_offered);
  EXPECT_EQ(QM::Overlay::Get().banner_start.load(), -1.0);
  SetLauncherMode(0);
  EXPECT_EQ(IsLauncherMode(), 0);
}

// The launcher's window starts windowed, but its record keeps the game's
// fullscreen setting: a display edit there saves every key.
TEST_F(HostStart, TheLauncherKeepsTheGamesFullscreenSetting) {
  SetLauncherMode(1);
  for (const char* on : {"true", "false"}) {
    SCOPED_TRACE(on);
    UseSettings(std::string("[native]\nfullscreen=") + on + "\nvolume=35\n");
    QM::StartLauncherHost(IniDocument::Load(path));
    EXPECT_EQ(overlay_host.start_display.fullscreen, std::string(on) == "true");
    EXPECT_EQ(MenuDisplay().fullscreen, std::string(on) == "true");
    // The record may say fullscreen while the window itself is not, so the two are checked apart.
    EXPECT_EQ(video_is_fullscreen(), 0);

    QM::DisplayState d = MenuDisplay();
    d.volume = 50;
    // The same path as an edit in the menu, and the order matters: the new record is set, then
    // queued as a change, and ApplyOverlayActions carries out the queue and writes the file.
    QM::Overlay::Get().SetDisplayState(d);
    QM::Overlay::Get().PushDisplayChange();
    ApplyOverlayActions();
    IniDocument saved = IniDocument::Load(path);
    std::string raw;
    // Reads the raw text, because a typed read with a fallback could hide a missing key.
    EXPECT_TRUE(saved.FindValue("native", "fullscreen", &raw));
    EXPECT_EQ(raw, on);
    EXPECT_EQ(saved.GetNumber("native", "volume", 0), 50);
  }
  SetLauncherMode(0);
}

TEST_F(HostStart, LauncherReloadTakesWhatTheGameSaved) {
  SetLauncherMode(1);
  UseSettings("[native]\nrenderer=vulkan\n");
  InitOverlayHost(0, 4, 1, 100, 1, 1, 0);
  // Overwrites the file after start-up, as a game run in between would, so the values checked
  // below can only come from the reload.
  WriteFile(path,
            "[General]\nwidescreen=false\n"
            "[native]\nfullscreen=true\nresolution=6\nvolume=30\naniso=12\nfilter=linear\n"
            "power_saving=true\nbottom_display=true\nrenderer=opengl\ntexture_detail=9\n");
  LoadLauncherDisplaySettings();
  // A reference to the live record, not a copy.
  const QM::DisplayState& d = overlay_host.current_display;
  EXPECT_TRUE(d.fullscreen);
  EXPECT_EQ(d.resolution, 6);
  EXPECT_TRUE(d.vsync) << "a missing key keeps the current value";
  EXPECT_EQ(d.volume, 30);
  // 12 is rounded down to 8, by the same rule as at start-up, and the texture detail of 9 is held
  // to 4.
  EXPECT_EQ(d.aniso, 8);
  EXPECT_FALSE(d.filter_fsr);
  EXPECT_TRUE(d.power_saving);
  EXPECT_TRUE(d.bottom_display);
  EXPECT_EQ(d.renderer, 2);
  EXPECT_EQ(d.renderer_at_start, 2) << "no restart to wait for in the launcher";
  EXPECT_EQ(d.texture_detail, 4);
  EXPECT_EQ(d.texture_detail_at_start, 4);
  EXPECT_EQ(overlay_host.start_display.renderer, 1) << "the start record stays";
  EXPECT_EQ(MenuDisplay(), d);
  EXPECT_FALSE(QM::Overlay::Get().GetSettings().widescreen);

  // With only the filter left in the file, fullscreen must stay true from the reload before, not
  // fall back to a default.
  WriteFile(path, "[native]\nfilter=fsr\n");
  LoadLauncherDisplaySettings();
  EXPECT_TRUE(overlay_host.current_display.filter_fsr);
  EXPECT_TRUE(overlay_host.current_display.fullscreen);
  SetLauncherMode(0);
}

}  // namespace
