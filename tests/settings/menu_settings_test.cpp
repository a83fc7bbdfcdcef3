/*
 * Checks a settings record's trip through its INI file: the defaults used when there is no file,
 * the rules applied to odd values, what a save keeps of the old text, and what goes to stderr. A
 * typical test writes a file in a fresh folder, calls LoadSettings, perhaps changes the record
 * through the overlay, calls SaveSettings, and compares the file, the record and the captured
 * output. LoadSettings has to come before SaveSettings because it sets the path that the save
 * writes to. That path and the live record are shared by the whole process, so a test that saves
 * first loads a path of its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <functional>
#include <string>

#include "overlay/overlay.h"
#include "settings/settings.h"
#include "settings_test_util.h"

using settings_test::CaptureStderr;
using settings_test::ReadFile;
using settings_test::TempDir;
using settings_test::WriteFile;

namespace {

// The 57 [General] lines of a record of defaults, in the order they are written.
const char kDefaultKeys[] =
    "widescreen=true\n"
    "ultrawide=true\n"
    "fill_16_10=true\n"
    "aspect_4_3=false\n"
    "camera_zoom=1\n"
    "wide_culling=true\n"
    "hud_scale=0.600000024\n"
    "hud_opacity=1\n"
    "show_minimap=true\n"
    "minimap_size=1.14999998\n"
    "minimap_opacity=0.850000024\n"
    "minimap_brightness=1\n"
    "show_counters=true\n"
    "show_abilities=true\n"
    "hud_within_16_9=false\n"
    "panel_scale=1\n"
    "fit_pause=true\n"
    "menu_backdrop=0.5\n"
    "control_hints=true\n"
    "menu_scale=1.34000003\n"
    "show_fps=false\n"
    "frame_rate=60\n"
    "bloom=0.75\n"
    "hdr=false\n"
    "hdr_peak=0\n"
    "hdr_paper=0\n"
    "fxaa=false\n"
    "smooth_packs=false\n"
    "brightness=1\n"
    "contrast=1\n"
    "saturation=1\n"
    "stereo=0\n"
    "stereo_depth=1\n"
    "stereo_swap=false\n"
    "unlock_galleries=true\n"
    "unlock_tarrow_mode=true\n"
    "unlock_hard_mode=true\n"
    "tarrow_suit=false\n"
    "infinite_energy=false\n"
    "stop_timer=false\n"
    "infinite_lives=false\n"
    "infinite_missiles=false\n"
    "infinite_vesk=false\n"
    "damage_taken=100\n"
    "damage_dealt=100\n"
    "language=1\n"
    "discord_presence=true\n"
    "randovania_lan=false\n"
    "original_3ds=false\n"
    "skip_launcher=false\n"
    "custom_video=false\n"
    "custom_resolution=4\n"
    "custom_aniso=1\n"
    "custom_fsr=true\n"
    "custom_frame_rate=60\n"
    "custom_wide_culling=true\n"
    "custom_power_saving=false\n";

// Fetches the record the overlay holds, which LoadSettings fills and SaveSettings writes out. It
// outlives a single test, so a test should load before it relies on the values.
QM::MenuSettings Live() { return QM::Overlay::Get().GetSettings(); }

// Load returns -1 for a missing file but still puts the defaults in force and remembers the path,
// so the save that follows can create the file there.
TEST(MenuSettings, DefaultsWriteTheGoldenFile) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  int rc = 0;
  std::string err = CaptureStderr([&] { rc = LoadSettings(path.c_str()); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "qm: settings " + path + " not found, defaults (extras 0x43)\n");
  EXPECT_EQ(qm_settings_path(), path);
  err = CaptureStderr([&] { rc = SaveSettings(); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), std::string("[General]\n") + kDefaultKeys + "\n");
  // rfind with position 0 matches at the start of the text or not at all, so this is a "starts
  // with" check. With no old file, the first key is listed as (new).
  EXPECT_EQ(err.rfind("settings: changed: [General] widescreen (new) -> true; ", 0), 0u) << err;

  // Read back, the file gives the same record.
  QM::MenuSettings again;
  // These two fields start away from their defaults (0.6 and 60), so a read that skipped their
  // lines would leave 5 and 30 behind and fail the comparison.
  again.hud_scale = 5;
  again.frame_rate = 30;
  ReadSettingsFile(again, path);
  EXPECT_EQ(again, Live());
}

// A null path is reported as (none) and leaves the stored path empty. The save then has no target
// and returns -1, even though the defaults were loaded.
TEST(MenuSettings, NoPathMeansNothingToSave) {
  int rc = 0;
  std::string err = CaptureStderr([&] { rc = LoadSettings(nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "qm: settings (none) not found, defaults (extras 0x43)\n");
  EXPECT_EQ(qm_settings_path(), "");
  EXPECT_EQ(SaveSettings(), -1);
}

// One row of the reading table. The lines may hold several keys joined by newlines, for rules
// where one key depends on another, and the field is fetched as a double so that bool, int and
// float settings fit the same table.
struct ReadRuleCase {
  std::string lines;
  std::function<double(const QM::MenuSettings&)> field;
  double expected;
};

class ReadRuleTest : public testing::TestWithParam<ReadRuleCase> {};

// Reads the row's lines into a fresh default record without going through LoadSettings. Both sides
// are narrowed to float before comparing, because a stored 1.15f widened to double is not equal to
// the double 1.15.
TEST_P(ReadRuleTest, FieldAfterReading) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  WriteFile(path, "[General]\n" + GetParam().lines + "\n");
  QM::MenuSettings s;
  ReadSettingsFile(s, path);
  EXPECT_FLOAT_EQ(float(GetParam().field(s)), float(GetParam().expected)) << GetParam().lines;
}

// Makes a getter for one field of the record. A bool comes out as 0 or 1, which is why the
// widescreen rows expect those numbers.
#define FIELD(name) [](const QM::MenuSettings& s) { return double(s.name); }

// Three kinds of rule show up here. Choice settings accept listed values: frame_rate=75 falls back
// to 60, while 144.9 is cut to 144 and accepted. Ranged settings are clamped: camera_zoom=2 gives
// 1.5 and 0.5 gives 0.7. custom_aniso steps down to a power of two, so 5 gives 4, 3 gives 2 and
// 100 gives 16. Input too large for the field is not clamped to the nearest end: custom_aniso=1e20
// gives 1, not 16, and custom_resolution=1e20 gives 0, although a default record writes 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRuleTest,
    testing::Values(
        ReadRuleCase{"frame_rate=75", FIELD(frame_rate), 60},
        ReadRuleCase{"frame_rate=0", FIELD(frame_rate), 60},
        ReadRuleCase{"frame_rate=abc", FIELD(frame_rate), 60},
        ReadRuleCase{"frame_rate=144.9", FIELD(frame_rate), 144},
        ReadRuleCase{"frame_rate=30", FIELD(frame_rate), 30},
        ReadRuleCase{"frame_rate=1e20", FIELD(frame_rate), 60},
        ReadRuleCase{"frame_rate=-1e20", FIELD(frame_rate), 60},
        ReadRuleCase{"frame_rate=nan", FIELD(frame_rate), 60},
        ReadRuleCase{"custom_frame_rate=90", FIELD(custom_frame_rate), 90},
        ReadRuleCase{"custom_frame_rate=1e20", FIELD(custom_frame_rate), 60},
        ReadRuleCase{"camera_zoom=2", FIELD(camera_zoom), 1.5},
        ReadRuleCase{"camera_zoom=0.5", FIELD(camera_zoom), 0.7},
        ReadRuleCase{"camera_zoom=nan", FIELD(camera_zoom), 1.0},
        ReadRuleCase{"camera_zoom=-inf", FIELD(camera_zoom), 1.0},
        ReadRuleCase{"camera_zoom=1e300", FIELD(camera_zoom), 1.0},
        ReadRuleCase{"widescreen=false\nultrawide=true\nfill_16_10=true", FIELD(ultrawide), 0},
        ReadRuleCase{"widescreen=false\nfill_16_10=true", FIELD(fill_16_10), 0},
        ReadRuleCase{"widescreen=TRUE\nultrawide=false", FIELD(widescreen), 1},
        ReadRuleCase{"custom_aniso=5", FIELD(custom_aniso), 4},
        ReadRuleCase{"custom_aniso=0", FIELD(custom_aniso), 1},
        ReadRuleCase{"custom_aniso=3", FIELD(custom_aniso), 2},
        ReadRuleCase{"custom_aniso=8", FIELD(custom_aniso), 8},
        ReadRuleCase{"custom_aniso=100", FIELD(custom_aniso), 16},
        ReadRuleCase{"custom_aniso=1e20", FIELD(custom_aniso), 1},
        ReadRuleCase{"language=3", FIELD(language), 1},
        ReadRuleCase{"language=5", FIELD(language), 5},
        ReadRuleCase{"language=1e20", FIELD(language), 1},
        ReadRuleCase{"stereo=7", FIELD(stereo), 2}, ReadRuleCase{"stereo=-5", FIELD(stereo), 0},
        ReadRuleCase{"stereo=1e20", FIELD(stereo), 0}, ReadRuleCase{"stereo=inf", FIELD(stereo), 0},
        ReadRuleCase{"custom_resolution=11", FIELD(custom_resolution), 10},
        ReadRuleCase{"custom_resolution=1e20", FIELD(custom_resolution), 0},
        ReadRuleCase{"damage_taken=75", FIELD(damage_taken), 75},
        ReadRuleCase{"damage_taken=60", FIELD(damage_taken), 100},
        ReadRuleCase{"damage_dealt=400", FIELD(damage_dealt), 400},
        ReadRuleCase{"damage_dealt=1e20", FIELD(damage_dealt), 100},
        ReadRuleCase{"bloom=-1", FIELD(bloom), 0}, ReadRuleCase{"bloom=2", FIELD(bloom), 1},
        ReadRuleCase{"bloom=nan", FIELD(bloom), 0.75},
        ReadRuleCase{"brightness=2", FIELD(brightness), 1.5},
        ReadRuleCase{"contrast=0.1", FIELD(contrast), 0.5},
        ReadRuleCase{"saturation=nan", FIELD(saturation), 1.0},
        ReadRuleCase{"stereo_depth=0", FIELD(stereo_depth), 0.1},
        ReadRuleCase{"stereo_depth=5", FIELD(stereo_depth), 1.0},
        // The HUD, menu and HDR levels are taken as written; only what is no
        // number (nan, inf, or beyond a float) keeps the default.
        ReadRuleCase{"hud_scale=3", FIELD(hud_scale), 3},
        ReadRuleCase{"hud_scale=nan", FIELD(hud_scale), 0.6},
        ReadRuleCase{"menu_scale=inf", FIELD(menu_scale), 1.34},
        ReadRuleCase{"menu_scale=0.1", FIELD(menu_scale), 0.1},
        ReadRuleCase{"menu_scale=-3", FIELD(menu_scale), -3},
        ReadRuleCase{"menu_scale=1e30", FIELD(menu_scale), 1e30},
        ReadRuleCase{"panel_scale=0", FIELD(panel_scale), 0},
        ReadRuleCase{"menu_backdrop=2", FIELD(menu_backdrop), 2},
        ReadRuleCase{"hud_opacity=-1", FIELD(hud_opacity), -1},
        ReadRuleCase{"minimap_size=1e39", FIELD(minimap_size), 1.15},
        ReadRuleCase{"minimap_opacity=-inf", FIELD(minimap_opacity), 0.85},
        ReadRuleCase{"hdr_peak=1000", FIELD(hdr_peak), 1000},
        ReadRuleCase{"hdr_peak=100", FIELD(hdr_peak), 100},
        ReadRuleCase{"hdr_peak=-5", FIELD(hdr_peak), -5},
        ReadRuleCase{"hdr_peak=inf", FIELD(hdr_peak), 0},
        ReadRuleCase{"hdr_paper=9000", FIELD(hdr_paper), 9000},
        ReadRuleCase{"hdr_paper=nan", FIELD(hdr_paper), 0},
        ReadRuleCase{"custom_resolution=1e400", FIELD(custom_resolution), 0}));

// The save writes the value in force, not the text that was read. 0.5 is raised to 0.7, which as a
// float prints with nine digits as 0.699999988, and ultrawide turns false because widescreen is
// off.
TEST(MenuSettings, ClampedAndForcedValuesAreWrittenBack) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  WriteFile(path, "[General]\ncamera_zoom=0.5\nwidescreen=false\nultrawide=true\n");
  CaptureStderr([&] {
    EXPECT_EQ(LoadSettings(path.c_str()), 0);
    EXPECT_EQ(SaveSettings(), 0);
  });
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\ncamera_zoom=0.699999988\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nultrawide=false\n"), std::string::npos);
  // The keys already in the file keep their places, and the missing ones follow in the record's
  // order, starting with fill_16_10, which is also forced off by widescreen=false.
  EXPECT_EQ(text.rfind("[General]\ncamera_zoom=0.699999988\nwidescreen=false\nultrawide=false\n"
                       "fill_16_10=false\n",
                       0),
            0u)
      << text;
}

// A level the menu's controls do not offer, set by hand, is the user's: it
// is in force as written, and a save of another setting keeps its line.
TEST(MenuSettings, HandSetLevelsSurviveASaveOfAnotherSetting) {
  // The member pointer lets one loop check a different float field for each row. The value is kept
  // as text because the same spelling must still be in the file after the save.
  struct Case {
    const char* key;
    const char* value;
    float QM::MenuSettings::*field;
  };
  using S = QM::MenuSettings;
  const Case cases[] = {
      {"hdr_peak", "300", &S::hdr_peak},
      {"hdr_peak", "10000", &S::hdr_peak},
      {"hdr_paper", "600", &S::hdr_paper},
      {"hdr_paper", "-1", &S::hdr_paper},
      {"menu_scale", "2", &S::menu_scale},
      {"menu_scale", "0", &S::menu_scale},
      {"menu_scale", "-0.5", &S::menu_scale},
      {"panel_scale", "0.25", &S::panel_scale},
      {"panel_scale", "3", &S::panel_scale},
      {"menu_backdrop", "-1", &S::menu_backdrop},
      {"menu_backdrop", "1.5", &S::menu_backdrop},
      {"hud_scale", "0", &S::hud_scale},
      {"hud_scale", "8", &S::hud_scale},
      {"hud_opacity", "2", &S::hud_opacity},
      {"minimap_size", "-4", &S::minimap_size},
      {"minimap_opacity", "1.25", &S::minimap_opacity},
      {"minimap_brightness", "6", &S::minimap_brightness},
  };
  for (const Case& c : cases) {
    const std::string line = std::string(c.key) + "=" + c.value + "\n";
    SCOPED_TRACE(line);
    std::string keys = kDefaultKeys;
    // Searching for the newline before the key stops a match in the middle of a longer key, and
    // the + 1 steps over that newline. The key must be in the list: otherwise npos + 1 wraps to 0
    // and the first line is replaced instead.
    const size_t at = keys.find("\n" + std::string(c.key) + "=") + 1;
    // The length runs up to and including the line's own newline, since the new line brings one
    // with it.
    keys.replace(at, keys.find('\n', at) + 1 - at, line);
    TempDir dir;
    std::string path = dir.File("settings.ini");
    WriteFile(path, "[General]\n" + keys);
    // Inside the lambda a failed ASSERT_EQ leaves the lambda alone, so the rest of this pass still
    // runs.
    CaptureStderr([&] { ASSERT_EQ(LoadSettings(path.c_str()), 0); });
    QM::MenuSettings s = Live();
    EXPECT_EQ(s.*c.field, std::stof(c.value));

    s.show_fps = true;
    QM::Overlay::Get().SetSettings(s);
    std::string err = CaptureStderr([&] { EXPECT_EQ(SaveSettings(), 0); });
    // The file already holds a line for every key, so nothing is listed as (new). An exact match
    // on this single entry proves that the hand-set value was neither clamped nor spelled anew.
    EXPECT_EQ(err, "settings: changed: [General] show_fps false -> true\n");
    EXPECT_NE(ReadFile(path).find("\n" + line), std::string::npos);
  }
}

// With no [General] in the file, the save puts one at the top, then a blank line, then the old
// text byte for byte, quotes and @@ included. The full set of defaults is expected even after
// earlier tests changed the live record, so a load must not carry old values over.
TEST(MenuSettings, OtherSectionsFollowANewGeneralSection) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  const std::string rest = "[native]\nresolution=3\n\n[game_mods]\norder=b, \"c,d\", @@e\n";
  WriteFile(path, rest);
  CaptureStderr([&] {
    LoadSettings(path.c_str());
    SaveSettings();
  });
  EXPECT_EQ(ReadFile(path), std::string("[General]\n") + kDefaultKeys + "\n" + rest);
}

// Comments, unknown keys, CRLF lines, two [General] sections and lists survive a save.
TEST(MenuSettings, RoundTripKeepsTheRestOfTheFile) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  // The settings are split over two [General] sections on purpose: widescreen is in the first and
  // hud_scale in the second, and both must reach the record.
  WriteFile(path,
            "; written by hand\r\n[General]\r\nunknown_key=keep me\r\nwidescreen=false\r\n\r\n"
            "[game_mods]\r\norder=a, \"b,c\", @@d\r\n[General]\r\nhud_scale=0.8\r\n");
  CaptureStderr([&] {
    ASSERT_EQ(LoadSettings(path.c_str()), 0);
    ASSERT_EQ(SaveSettings(), 0);
  });
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Each known key is rewritten where it stood, so 0.8 becomes 0.800000012 in the second section.
  // Keys the file lacked are added after the last [General] section's lines, not after the
  // first's.
  EXPECT_EQ(text.rfind("; written by hand\n[General]\nunknown_key=keep me\nwidescreen=false\n\n"
                       "[game_mods]\norder=a, \"b,c\", @@d\n[General]\nhud_scale=0.800000012\n"
                       "ultrawide=false\nfill_16_10=false\naspect_4_3=false\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\ncustom_power_saving=false\n"), std::string::npos);

  IniDocument doc = IniDocument::Load(path);
  // The quotes keep "b,c" together as one item, and a doubled @ at the start of an item reads back
  // as a single one.
  EXPECT_EQ(doc.GetStringList("game_mods", "order"), (std::vector<std::string>{"a", "b,c", "@d"}));
  QM::MenuSettings saved = Live();
  QM::MenuSettings read;
  ReadSettingsFile(read, path);
  EXPECT_EQ(read, saved);
  EXPECT_FLOAT_EQ(read.hud_scale, 0.8f);
  EXPECT_FALSE(read.widescreen);

  // A second save changes nothing and says so.
  std::string err = CaptureStderr([&] { SaveSettings(); });
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(err, "");
}

// unlock_hard_mode=0 counts as false in the mask, yet the summary prints the 0 as it stands in the
// file. The mask 0x101 comes from infinite_lives and from unlock_galleries, which is on by
// default.
TEST(MenuSettings, LoadPrintsTheExtrasAndTheSummary) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  WriteFile(path, "[General]\ninfinite_lives=true\nunlock_tarrow_mode=false\nunlock_hard_mode=0\n");
  int rc = 1;
  std::string err = CaptureStderr([&] { rc = LoadSettings(path.c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "qm: settings " + path +
                     " (extras 0x101)\nsettings: [General] infinite_lives=true, "
                     "unlock_tarrow_mode=false, unlock_hard_mode=0\n");
  EXPECT_EQ(qm_extras_mask.load(), 0x101);
}

TEST(MenuSettings, SaveListsWhatChanged) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  // The first save writes out every key, so the next one has a complete file to compare with and
  // lists just the changed setting.
  CaptureStderr([&] {
    LoadSettings(path.c_str());
    SaveSettings();
  });
  QM::MenuSettings s = Live();
  s.hud_scale = 0.8f;
  QM::Overlay::Get().SetSettings(s);
  std::string err = CaptureStderr([&] { EXPECT_EQ(SaveSettings(), 0); });
  EXPECT_EQ(err, "settings: changed: [General] hud_scale 0.600000024 -> 0.800000012\n");
}

// A save that cannot write (here: a file-size limit) keeps the old file whole
// and reports the failure.
TEST(MenuSettings, FailedSaveKeepsOldFileAndReportsFailure) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  std::string old = "[General]\nhud_scale=0.8\n[native]\nresolution=3\n";
  WriteFile(path, old);
  CaptureStderr([&] { LoadSettings(path.c_str()); });
  QM::MenuSettings s = Live();
  s.frame_rate = 144;
  QM::Overlay::Get().SetSettings(s);
  std::string err_path = dir.File("child.err");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignoring it makes
    // the write fail with an error that SaveSettings can report.
    signal(SIGXFSZ, SIG_IGN);
    freopen(err_path.c_str(), "w", stderr);
    // 200 bytes is far less than the full list of settings needs. The limit also covers the
    // child's stderr file, so the message with its path has to fit in it.
    rlimit lim{200, 200};
    setrlimit(RLIMIT_FSIZE, &lim);
    int rc = SaveSettings();
    fflush(stderr);
    // The result travels back as the exit code, 0 meaning that the failure was reported. _exit
    // skips the parent's exit handlers and stdio flushing, hence the explicit fflush before it.
    _exit(rc == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "SaveSettings did not report the failure";
  EXPECT_EQ(ReadFile(path), old);
  // Neither a half-written target nor a leftover .tmp file may remain after the failure.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_NE(ReadFile(err_path).find("qm: could not write " + path + "\n"), std::string::npos);
}

}  // namespace
