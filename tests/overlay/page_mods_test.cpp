// The MODS and TEXTURES pages in headless frames: what they show for each
// snapshot (read back from ImGui's text log), where the focus goes, and what
// their buttons and switches queue.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::ModsSnapshot;
using QM::Overlay;
using QM::OverlayAction;

enum Page { kMods, kTextures };

// One frame of a page; the text it drew, and the widget the focus went to.
struct PageFrame {
  Page page = kMods;
  std::string text;
  ImGuiID focused = 0;
  float end_y = 0;

  void Draw(const ModsSnapshot& s, const char* press = nullptr) {
    Overlay& o = Overlay::Get();
    o.SetModsSnapshot(s);
    qmtest::MenuFrame([&] {
      ImGui::LogToBuffer();
      const auto focus = [] { ImGui::SetFocusID(GImGui->LastItemData.ID, GImGui->CurrentWindow); };
      if (page == kMods) {
        o.DrawGameMods(focus);
      } else {
        o.DrawTexturePacks(focus);
      }
      text = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
      focused = GImGui->NavId;
      end_y = ImGui::GetCursorScreenPos().y;
      if (press) ImGui::ActivateItem(ImGui::GetID(press));
    });
  }
  // Presses a widget of the page's own window (the one that activates takes a frame).
  std::vector<QM::OverlayAction> Press(const ModsSnapshot& s, const char* label) {
    Overlay::Get().TakeActions();
    Draw(s, label);
    Draw(s);
    return Overlay::Get().TakeActions();
  }
  bool Shows(const std::string& part) const { return text.find(part) != std::string::npos; }
  static ImGuiID Id(const char* label) {
    ImGuiWindow* w = ImGui::FindWindowByName("test");
    return w ? w->GetID(label) : 0;
  }
};

ModsSnapshot Offered() {
  ModsSnapshot s;
  s.pack_download_offered = 1;
  s.fps60_offered = 1;
  s.mods_folder = "/u/mods/game/";
  s.packs_folder = "/u/mods/textures/";
  s.preload_textures = true;
  s.preload_offered = false;
  return s;
}

void ExpectOne(const std::vector<QM::OverlayAction>& got, OverlayAction::Kind kind, int32_t value) {
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, kind);
  EXPECT_EQ(got[0].value, value);
}

TEST(ModsPage, AnEmptyListNamesTheFolderAndTheButtonTakesTheFocus) {
  PageFrame f;
  ModsSnapshot s = Offered();
  s.fps60_offered = 0;
  f.Draw(s);
  EXPECT_TRUE(f.Shows("No mods yet. Put each mod in its own folder in /u/mods/game/")) << f.text;
  EXPECT_TRUE(f.Shows("Mods load when the game starts.")) << f.text;
  EXPECT_FALSE(f.Shows("60 FPS")) << f.text;
  EXPECT_EQ(f.focused, PageFrame::Id("Open the mods folder"));
  ExpectOne(f.Press(s, "Open the mods folder"), OverlayAction::OpenModsFolder, 0);

  // With rows the list takes the focus, and a long one leaves the buttons in view.
  for (int i = 0; i < 40; ++i) s.mod_entries.push_back({"mod" + std::to_string(i), "", true});
  f.Draw(s);
  EXPECT_NE(f.focused, PageFrame::Id("Open the mods folder"));
  EXPECT_LE(f.end_y, ImGui::GetIO().DisplaySize.y);
  EXPECT_FALSE(f.Shows("No mods yet")) << f.text;
}

TEST(ModsPage, TheSixtyFpsRowFollowsTheInstall) {
  struct Case {
    int32_t state;
    bool installed;
    const char* shown;
    const char* hidden;
  } cases[] = {
      {QM::kJobIdle, false, "Install the 60 FPS patch by Pellowin (3 KB)", "again"},
      {QM::kJobIdle, true, "Install the 60 FPS patch by Pellowin again", "(3 KB)"},
      {QM::kJobRunning, false, "Fetching the patch", "Install the 60 FPS"},
      {QM::kJobFailed, false, "Fetching the patch", "The game draws 60 frames"},
      {QM::kJobInstalled, true, "Fetching the patch", "The game draws 60 frames"},
  };
  PageFrame f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ModsSnapshot s = Offered();
    s.fps60_state = c.state;
    s.fps60_installed = c.installed;
    s.fps60_status = "Fetching the patch";
    f.Draw(s);
    EXPECT_TRUE(f.Shows(c.shown)) << f.text;
    EXPECT_FALSE(f.Shows(c.hidden)) << f.text;
  }
  ModsSnapshot s = Offered();
  EXPECT_TRUE((f.Draw(s), f.Shows("The game draws 60 frames a second")));
  ExpectOne(f.Press(s, "Install the 60 FPS patch by Pellowin (3 KB)"), OverlayAction::AddFps60Patch, 1);
}

TEST(TexturesPage, ThePackDownloadRow) {
  PageFrame f;
  f.page = kTextures;
  ModsSnapshot s = Offered();
  s.pack_state = QM::kJobRunning;
  s.pack_progress = -1.0f;  // not known yet: the bar stands at 0
  s.pack_status = "Connecting";
  f.Draw(s);
  EXPECT_TRUE(f.Shows("Connecting")) << f.text;
  EXPECT_FALSE(f.Shows("Download the ORVANE")) << f.text;
  ExpectOne(f.Press(s, "Cancel##pack_download"), OverlayAction::PackDownload, 0);

  // A failure keeps its text under the button, which offers the whole download again.
  s.pack_state = QM::kJobFailed;
  s.pack_status = "The download failed: no network";
  f.Draw(s);
  EXPECT_TRUE(f.Shows("Download the ORVANE 4K pack by Tobbe Largant (175 MB)")) << f.text;
  EXPECT_TRUE(f.Shows("The download failed: no network")) << f.text;
  ExpectOne(f.Press(s, "Download the ORVANE 4K pack by Tobbe Largant (175 MB)"),
            OverlayAction::PackDownload, 1);
  s.pack_installed = true;
  f.Draw(s);
  EXPECT_TRUE(f.Shows("Download the ORVANE 4K pack by Tobbe Largant again")) << f.text;

  // The first snapshot's record offers neither download.
  f.Draw(ModsSnapshot{});
  EXPECT_FALSE(f.Shows("ORVANE")) << f.text;
  EXPECT_TRUE(f.Shows("No texture packs yet. Put each pack in its own folder in ")) << f.text;
  EXPECT_EQ(f.focused, PageFrame::Id("Open the texture packs folder"));
}

TEST(TexturesPage, TextureSwitchesAndTheDumpLine) {
  PageFrame f;
  f.page = kTextures;
  ModsSnapshot s = Offered();
  s.dump_textures = true;
  s.dumped_count = 12;
  // No dump folder known: neither the count nor its button.
  f.Draw(s);
  EXPECT_FALSE(f.Shows("textures dumped so far")) << f.text;
  EXPECT_FALSE(f.Shows("Open the dumped textures folder")) << f.text;

  s.dump_folder = "/u/dump/textures/0004000000123400/";
  f.Draw(s);
  EXPECT_TRUE(f.Shows("12 textures dumped so far, as the game draws them.")) << f.text;
  ExpectOne(f.Press(s, "Open the dumped textures folder"), OverlayAction::OpenDumpFolder, 0);

  // Preloading cannot be changed here; dumping can, and the page shows it at once.
  EXPECT_TRUE(f.Press(s, "##preload").empty());
  Overlay::Get().SetModsSnapshot(s);
  Overlay::Get().TakeActions();
  qmtest::MenuFrame([&] {
    Overlay::Get().DrawTexturePacks([] {});
    ImGui::ActivateItem(ImGui::GetID("##dump"));
  });
  qmtest::MenuFrame([&] { Overlay::Get().DrawTexturePacks([] {}); });
  ExpectOne(Overlay::Get().TakeActions(), OverlayAction::SetDumpTextures, 0);
  std::lock_guard<std::mutex> lock(Overlay::Get().overlay_mutex);
  EXPECT_FALSE(Overlay::Get().mods_snapshot.dump_textures);
}

TEST(ModsPages, BothEndWithTheRestartOfferWhenTheModsChanged) {
  for (Page page : {kMods, kTextures}) {
    PageFrame f;
    f.page = page;
    ModsSnapshot s = Offered();
    s.restart_needed = true;
    f.Draw(s);
    EXPECT_TRUE(f.Shows("Restart the game to load the changes.")) << f.text;
    EXPECT_FALSE(f.Shows("load when the game starts")) << f.text;
  }
}

}  // namespace
