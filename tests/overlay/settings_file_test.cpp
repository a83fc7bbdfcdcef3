// settings.ini as both processes meet it: every writer of the file leaves a
// file it could not read as it was.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "mods/mods.h"
#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "settings/settings.h"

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
    SetModPaths((dir.path() + "/").c_str(), path.c_str(), "");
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
      if (probe) fclose(probe);
      ASSERT_EQ(probe, nullptr) << "the file is still readable here";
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
