// settings.ini as both processes meet it: every number in it, however wrong,
// reads within what the menu offers and is written back so (the HUD, menu
// and HDR levels as written, where no number reads as the default); and
// every writer of the file leaves a file it could not read as it was.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "overlay/menu_frame.h"
#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "settings/settings.h"
#include "tests/overlay/imgui_frame.h"
#include "video/input_internal.h"
#include "video/video.h"

namespace {

using overlaytest::ReadFile;
using overlaytest::WriteFile;
using QM::Overlay;
using QM::OverlayAction;

// Root reads any file whatever its mode; without these two capabilities (on
// this thread only) a file of mode 000 stops it as it stops a user.
class WithoutFileOverride {
 public:
  WithoutFileOverride() { Set(false); }
  ~WithoutFileOverride() { Set(true); }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  static void Set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
    syscall(SYS_capset, &header, data);
  }
};

// A file a user has written by hand, with more than any one writer knows.
const char kUsersFile[] =
    "; my settings\n"
    "[General]\nwidescreen=false\nmy_own_key=1\n\n"
    "[native]\nfullscreen=true\nvolume=35\n\n"
    "[native_controls]\na_key=102\n\n"
    "[game_mods]\norder=b, a\ndisabled=b\n\n"
    "[texture_packs]\norder=p\n\n"
    "[elsewhere]\nkept=yes\n";

class SettingsFile : public overlaytest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    std::filesystem::create_directories(GameModsFolder() + "a/romfs");
    std::filesystem::create_directories(GameModsFolder() + "b/romfs");
    std::filesystem::create_directories(TexturePacksFolder() + "p");
    WriteFile(TexturePacksFolder() + "p/t.png", "");
    Overlay::Get().TakeActions();
  }
  void TearDown() override {
    chmod(path.c_str(), 0644);
    overlay_in_launcher.store(false);
    Overlay::Get().TakeActions();
    HostFixture::TearDown();
  }
  static void Display(bool launcher) {
    overlay_in_launcher.store(launcher);
    QM::DisplayState d = overlay_host.current_display;
    d.volume = 40;
    Overlay::Get().SetDisplayState(d);
    Overlay::Get().PushDisplayChange();
    ApplyOverlayActions();
  }
};

// Every number of settings.ini that the game or the launcher reads, with what
// the menu offers for it.
struct NumericKey {
  std::string section, key;
  std::function<bool(double)> offered;
};

// Compared as the floats they are stored as (0.7 is kept as 0.699999988).
std::function<bool(double)> Between(double lo, double hi) {
  return [=](double v) { return float(v) >= float(lo) && float(v) <= float(hi); };
}
std::function<bool(double)> OneOf(std::initializer_list<double> values) {
  std::vector<double> list(values);
  return [=](double v) {
    for (double a : list)
      if (v == a) return true;
    return false;
  };
}

// A level kept as the file writes it; text that is no number for a float
// (nan, inf, past a float's range, words) reads as the field's default.
std::function<bool(double)> AsWritten(float QM::MenuSettings::*field, const std::string& text) {
  char* end = nullptr;
  const double d = strtod(text.c_str(), &end);
  float want = QM::MenuSettings{}.*field;
  if (end != text.c_str() && std::isfinite(d) && std::fabs(d) <= FLT_MAX) want = float(d);
  return [=](double v) { return float(v) == want; };
}

// The keys with what is offered for them when every one holds `value`.
std::vector<NumericKey> NumericKeys(const std::string& value) {
  std::vector<NumericKey> keys;
  auto general = [&](const char* key, std::function<bool(double)> offered) {
    keys.push_back({"General", key, std::move(offered)});
  };
  using S = QM::MenuSettings;
  general("camera_zoom", Between(0.7, 1.5));
  general("hud_scale", AsWritten(&S::hud_scale, value));
  general("hud_opacity", AsWritten(&S::hud_opacity, value));
  general("minimap_size", AsWritten(&S::minimap_size, value));
  general("minimap_opacity", AsWritten(&S::minimap_opacity, value));
  general("minimap_brightness", AsWritten(&S::minimap_brightness, value));
  general("panel_scale", AsWritten(&S::panel_scale, value));
  general("menu_backdrop", AsWritten(&S::menu_backdrop, value));
  general("menu_scale", AsWritten(&S::menu_scale, value));
  general("frame_rate", OneOf({30, 60, 90, 120, 144}));
  general("bloom", Between(0, 1));
  general("hdr_peak", AsWritten(&S::hdr_peak, value));
  general("hdr_paper", AsWritten(&S::hdr_paper, value));
  for (const char* key : {"brightness", "contrast", "saturation"}) general(key, Between(0.5, 1.5));
  general("stereo", OneOf({0, 1, 2}));
  general("stereo_depth", Between(0.1, 1));
  general("damage_taken", OneOf({25, 50, 75, 100, 150, 200}));
  general("damage_dealt", OneOf({50, 100, 150, 200, 300, 400}));
  general("language", OneOf({1, 2, 5}));
  general("custom_resolution", Between(0, 10));
  general("custom_aniso", OneOf({1, 2, 4, 8, 16}));
  general("custom_frame_rate", OneOf({30, 60, 90, 120, 144}));
  keys.push_back({"native", "resolution", Between(0, 10)});
  keys.push_back({"native", "volume", Between(0, 100)});
  keys.push_back({"native", "aniso", OneOf({1, 2, 4, 8, 16})});
  keys.push_back({"native", "texture_detail", OneOf({1, 2, 4})});
  auto controls = [&](const std::string& key, std::function<bool(double)> offered) {
    keys.push_back({"native_controls", key, std::move(offered)});
  };
  controls("trigger_press", Between(10, 90));
  controls("stick_deadzone", Between(0, 30));
  for (const char* key : {"quick_save_combo", "quick_load_combo"}) {
    controls(key, [](double v) {
      // The buttons' bits: 0 to 20, and the triggers at 24 and 25.
      return v >= 0 && v <= 0xFFFFFFFFu && (uint32_t(v) & ~0x31FFFFFu) == 0;
    });
  }
  for (int i = 0; i < INPUT_COUNT; ++i) {
    const std::string stem = input_button_key(i);
    controls(stem + "_key", [](double v) { return v >= -1 && v <= INT32_MAX; });
    controls(stem + "_pad",
             [](double v) { return v == -1 || (v >= 0 && v < 21) || v == 100 || v == 101; });
  }
  return keys;
}

const NumericKey& Find(const std::vector<NumericKey>& keys, const std::string& key) {
  for (const NumericKey& k : keys)
    if (k.key == key) return k;
  throw std::logic_error("no key " + key);
}

// Each key's number in a saved file must be one the menu offers.
void ExpectOffered(const std::vector<NumericKey>& keys, const std::string& file,
                   std::initializer_list<const char*> sections, const char* who) {
  IniDocument doc = IniDocument::Load(file);
  for (const NumericKey& k : keys) {
    bool checked = false;
    for (const char* s : sections) checked = checked || k.section == s;
    if (!checked) continue;
    std::string raw;
    ASSERT_TRUE(doc.FindValue(k.section, k.key, &raw)) << who << ": " << k.key;
    EXPECT_TRUE(k.offered(doc.GetNumber(k.section, k.key, NAN)))
        << who << ": [" << k.section << "] " << k.key << "=" << raw;
  }
}

// The controls in force, as the input layer holds them.
void ExpectControlsOffered(const std::vector<NumericKey>& keys, const char* who) {
  std::vector<std::pair<std::string, double>> now = {{"trigger_press", input_trigger_threshold()},
                                                     {"stick_deadzone", input_dead_zone()},
                                                     {"quick_save_combo", input_combo(0)},
                                                     {"quick_load_combo", input_combo(1)}};
  for (int i = 0; i < INPUT_COUNT; ++i) {
    now.emplace_back(std::string(input_button_key(i)) + "_key", input_key_bindings()[i].load());
    now.emplace_back(std::string(input_button_key(i)) + "_pad", input_pad_bindings()[i].load());
  }
  for (const NumericKey& k : keys) {
    for (const auto& [key, value] : now) {
      if (key == k.key) {
        EXPECT_TRUE(k.offered(value)) << who << ": " << key << " " << value;
      }
    }
  }
}

// The [native] display values in force: the host's record and the menu's copy.
void ExpectDisplayOffered(const QM::DisplayState& d, const char* who) {
  EXPECT_TRUE(d.resolution >= 0 && d.resolution <= 10) << who << ": " << d.resolution;
  EXPECT_TRUE(d.volume >= 0 && d.volume <= 100) << who << ": " << d.volume;
  EXPECT_TRUE(OneOf({1, 2, 4, 8, 16})(d.aniso)) << who << ": " << d.aniso;
  EXPECT_TRUE(OneOf({1, 2, 4})(d.texture_detail)) << who << ": " << d.texture_detail;
}

QM::DisplayState MenuDisplay() {
  Overlay& o = Overlay::Get();
  std::lock_guard<std::mutex> lock(o.overlay_mutex);
  return o.display_record;
}

// Every numeric key at once at one extreme value, through the game's readers
// and then the launcher's: nothing stops, what is in force is in range (or
// as written), and what each process writes back is too.
TEST_F(SettingsFile, ExtremeNumbersReadAndSaveWithinWhatTheMenuOffers) {
  qmtest::MenuContext();
  const std::string saved_general = dir.file("in-force.ini");
  for (const char* value :
       {"0", "-1", "-7.5", "0.1", "1e9", "1e30", "-1e30", "1e400", "nan", "inf", "-inf", "lots"}) {
    SCOPED_TRACE(value);
    const std::vector<NumericKey> keys = NumericKeys(value);
    std::string text = "; every number at " + std::string(value) + "\n";
    const char* section = "";
    for (const NumericKey& k : keys) {
      if (k.section != section) {
        section = k.section.c_str();
        text += "[" + k.section + "]\n";
      }
      text += k.key + "=" + value + "\n";
    }

    // The game: its settings, display record and controls, then its saves.
    input_bindings_reset_for_tests();
    overlay_host = OverlayHost{};
    SetLauncherMode(0);
    UseSettings(text);
    InitOverlayHost(0, 4, 1, 100, 1, 1, 0);
    WriteSettingsFile(Overlay::Get().GetSettings(), saved_general);
    ExpectOffered(keys, saved_general, {"General"}, "in force in the game");
    ExpectDisplayOffered(overlay_host.current_display, "the game's record");
    ExpectControlsOffered(keys, "the game's controls");
    float peak = -1, paper = -1, colour[4];
    qm_settings_hdr(&peak, &paper);
    EXPECT_TRUE(Find(keys, "hdr_peak").offered(peak)) << peak;
    EXPECT_TRUE(Find(keys, "hdr_paper").offered(paper)) << paper;
    qm_settings_color_adjust(colour);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(colour[c] >= 0.5f && colour[c] <= 1.5f) << colour[c];
    Overlay::Get().SetVisible(true);
    Overlay::Get().BuildFrame(1280, 800, nullptr);
    Overlay::Get().SetVisible(false);
    testing::internal::CaptureStderr();
    SaveSettings();
    SaveControls();
    testing::internal::GetCapturedStderr();
    ExpectOffered(keys, path, {"General", "native_controls"}, "written by the game");

    // The launcher: its start, the reload after a game, the game's command
    // line, and a display edit that saves every [native] key.
    input_bindings_reset_for_tests();
    overlay_host = OverlayHost{};
    SetLauncherMode(1);
    UseSettings(text);
    QM::StartLauncherHost(IniDocument::Load(path));
    ExpectDisplayOffered(overlay_host.current_display, "the launcher's record");
    ExpectDisplayOffered(MenuDisplay(), "the launcher's menu");
    ExpectControlsOffered(keys, "the launcher's controls");
    LoadLauncherDisplaySettings();
    ExpectDisplayOffered(overlay_host.current_display, "the launcher's record after a game");
    WriteSettingsFile(Overlay::Get().GetSettings(), saved_general);
    ExpectOffered(keys, saved_general, {"General"}, "in force in the launcher");
    for (const std::string& arg : QM::GameArguments("/x/quillmere", IniDocument::Load(path))) {
      for (const char* key : {"resolution", "volume", "aniso"}) {
        const std::string option = "--" + std::string(key) + "=";
        if (arg.rfind(option, 0) != 0) continue;
        EXPECT_TRUE(Find(keys, key).offered(std::stod(arg.substr(option.size())))) << arg;
      }
    }
    Overlay::Get().SetVisible(true);
    Overlay::Get().BuildFrame(1280, 800, nullptr);
    QM::DisplayState d = MenuDisplay();
    d.vsync = !d.vsync;
    Overlay::Get().SetDisplayState(d);
    Overlay::Get().PushDisplayChange();
    ApplyOverlayActions();
    testing::internal::CaptureStderr();
    SaveSettings();
    SaveControls();
    testing::internal::GetCapturedStderr();
    ExpectOffered(keys, path, {"General", "native", "native_controls"}, "written by the launcher");
    EXPECT_EQ(ReadFile(path).rfind("; every number at", 0), 0u);
  }
  SetLauncherMode(0);
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsNeverWritten) {
  struct Writer {
    const char* name;
    std::function<void()> write;
  } const writers[] = {
      {"the menu's settings", [] { SaveSettings(); }},
      {"the menu's settings after a start without them",
       [&] {
         LoadSettings(path.c_str());
         SaveSettings();
       }},
      {"the controls", [] { SaveControls(); }},
      {"the game's display settings", [] { Display(false); }},
      {"the launcher's display settings", [] { Display(true); }},
      {"texture dumping",
       [] {
         Overlay::Get().PushAction(OverlayAction::SetDumpTextures, 1, "");
         ApplyOverlayActions();
       }},
      {"the game mods' list", [] { SetGameModEnabled("a", false); }},
      {"the texture packs' list", [] { SetTexturePackEnabled("p", false); }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // Readable, the writer changes the file and keeps the rest of it.
    UseSettings(kUsersFile);
    testing::internal::CaptureStderr();
    w.write();
    testing::internal::GetCapturedStderr();
    const std::string written = ReadFile(path);
    EXPECT_NE(written, kUsersFile);
    EXPECT_NE(written.find("[elsewhere]\nkept=yes\n"), std::string::npos) << written;

    // Unreadable, it writes nothing and says so once.
    UseSettings(kUsersFile);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::string err;
    {
      WithoutFileOverride unprivileged;
      FILE* probe = fopen(path.c_str(), "rb");
      const bool readable = probe != nullptr;
      if (probe) fclose(probe);
      ASSERT_FALSE(readable) << "the file is still readable here";
      testing::internal::CaptureStderr();
      w.write();
      err = testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ReadFile(path), kUsersFile);
    size_t lines = 0;
    for (size_t at = err.find("could not"); at != std::string::npos;
         at = err.find("could not", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << err;
  }
}

}  // namespace
