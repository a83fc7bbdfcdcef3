/*
 * Tests of the QM::Overlay object that draw no frame: its action and input queues, its display,
 * mods and launcher records, and the settings record with its published copy. Overlay::Get() hands
 * every test the same object, so state left by one test reaches the next. The OverlayObject
 * fixture therefore drains the queues and resets shared state before and after each test, while
 * the OverlaySettings tests skip the fixture and put default settings back themselves. The usual
 * path is to call a setter or a push, then drain with TakeActions or TakeInputEvents, or read the
 * record directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "game/game.h"
#include "overlay/overlay.h"

namespace {

using QM::OverlayAction;
using QM::OverlayInputEvent;

class OverlayObject : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    QM::Overlay& o = QM::Overlay::Get();
    o.TakeActions();
    o.TakeInputEvents();
    // Both flags are stored directly: SetVisible(false) would queue a MenuClosed action and, in
    // launcher mode, would leave the window open.
    o.launcher_mode.store(false);
    o.visible.store(false);
    o.SetDisplayState(QM::DisplayState{});
    o.SetModsSnapshot(QM::ModsSnapshot{});
    // Opening the menu holds the controls, and storing visible directly lets nothing go, so the
    // hold is cleared by hand.
    qm_controls_held_flag.store(0);
  }
  QM::Overlay& o = QM::Overlay::Get();
};

// Keeps the queue's order, so one comparison checks the number of actions, their kinds and their
// sequence.
std::vector<int32_t> Kinds(const std::vector<OverlayAction>& actions) {
  std::vector<int32_t> kinds;
  for (const OverlayAction& a : actions) kinds.push_back(a.kind);
  return kinds;
}

// Progress starts at -1 and not 0, which keeps "not known" apart from a job that has just begun.
// Reset does not touch controls_view or launcher_view, so a test that changes the fields checked
// here has to restore them.
TEST_F(OverlayObject, StartsClosedWithEmptyQueuesAndDefaultRecords) {
  EXPECT_FALSE(o.visible.load());
  EXPECT_TRUE(o.TakeActions().empty());
  EXPECT_TRUE(o.TakeInputEvents().empty());
  EXPECT_EQ(o.controls_view.profile, "quillmere");
  EXPECT_EQ(o.controls_view.capture, -1);
  EXPECT_TRUE(o.mods_snapshot.preload_offered);
  EXPECT_EQ(o.mods_snapshot.pack_progress, -1.0f);
  EXPECT_EQ(o.launcher_view.build_progress, -1.0f);
  EXPECT_EQ(o.launcher_view.move_progress, -1.0f);
  EXPECT_EQ(&QM::Overlay::Get(), &o);
}

TEST_F(OverlayObject, OpeningHoldsTheControlsAndEveryCloseQueuesMenuClosed) {
  o.SetVisible(true);
  EXPECT_TRUE(o.visible.load());
  EXPECT_EQ(qm_controls_held(), 1);
  EXPECT_TRUE(o.TakeActions().empty()) << "opening queues nothing";

  o.SetVisible(false);
  o.SetVisible(false);  // already closed: still a save request
  EXPECT_FALSE(o.visible.load());
  std::vector<OverlayAction> taken = o.TakeActions();
  EXPECT_EQ(Kinds(taken),
            (std::vector<int32_t>{OverlayAction::MenuClosed, OverlayAction::MenuClosed}));
  for (const OverlayAction& a : taken) {
    EXPECT_EQ(a.value, 0);
    EXPECT_TRUE(a.text.empty());
  }
  EXPECT_TRUE(o.TakeActions().empty()) << "taken once only";
}

// A view with is_launcher false only stores its record. One with it true also switches launcher
// mode on and opens the window, and from then on SetVisible(false) neither closes it nor queues
// MenuClosed.
TEST_F(OverlayObject, LauncherViewKeepsTheWindowOpen) {
  LauncherView game_side;
  game_side.is_launcher = false;
  game_side.report_state = 3;
  o.SetLauncherView(game_side);
  EXPECT_FALSE(o.launcher_mode.load());
  EXPECT_FALSE(o.visible.load());
  EXPECT_EQ(o.launcher_view.report_state, 3);

  LauncherView view;
  view.is_launcher = true;
  view.product = "Quillmere 0.1.1";
  o.SetLauncherView(view);
  EXPECT_TRUE(o.launcher_mode.load());
  EXPECT_TRUE(o.visible.load());
  EXPECT_EQ(o.launcher_view.product, "Quillmere 0.1.1");
  o.SetVisible(false);
  EXPECT_TRUE(o.visible.load());
  EXPECT_TRUE(o.TakeActions().empty());
}

// The display record is copied into an action when it is pushed, not when it is taken. The first
// action is pushed at volume 40 and the record moves to 70 before the queue is drained, yet
// taken[0] still says 40 and the later ones say 70.
TEST_F(OverlayObject, EachActionCarriesTheDisplayRecordOfItsMoment) {
  QM::DisplayState d;
  d.volume = 40;
  o.SetDisplayState(d);
  o.PushDisplayChange();
  d.volume = 70;
  d.fullscreen = true;
  o.SetDisplayState(d);
  o.PushAction(OverlayAction::EnterGameFile, 0, "/games/game.3ds");
  o.PushAction(OverlayAction::SetTriggerPress, 35, std::string());
  o.CommitSettings(true);

  std::vector<OverlayAction> taken = o.TakeActions();
  ASSERT_EQ(Kinds(taken),
            (std::vector<int32_t>{OverlayAction::ApplyDisplay, OverlayAction::EnterGameFile,
                                  OverlayAction::SetTriggerPress, OverlayAction::SettingsEdited}));
  EXPECT_EQ(taken[0].display.volume, 40);
  EXPECT_FALSE(taken[0].display.fullscreen);
  EXPECT_EQ(taken[1].display.volume, 70);
  EXPECT_TRUE(taken[1].display.fullscreen);
  EXPECT_EQ(taken[1].text, "/games/game.3ds");
  EXPECT_EQ(taken[2].value, 35);
  EXPECT_EQ(taken[3].display.volume, 70);
}

// PushSnapshotEdit runs the edit on the overlay's own snapshot at once and queues the action
// beside it, so the switch already reads as enabled while the action still waits in the queue.
TEST_F(OverlayObject, SnapshotEditShowsBeforeTheActionIsApplied) {
  QM::ModsSnapshot snap;
  snap.mod_entries.push_back({"first", "", false});
  snap.mod_entries.push_back({"second", "", true});
  o.SetModsSnapshot(snap);
  o.PushSnapshotEdit(OverlayAction::ToggleGameMod, 0,
                     [](QM::ModsSnapshot& s) { s.mod_entries[0].enabled = true; });
  {
    // The block ends the lock before the next call into the overlay; a method locking this
    // std::mutex again on the same thread would deadlock.
    std::lock_guard<std::mutex> lock(o.overlay_mutex);
    EXPECT_TRUE(o.mods_snapshot.mod_entries[0].enabled);
  }
  std::vector<OverlayAction> taken = o.TakeActions();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, OverlayAction::ToggleGameMod);
  EXPECT_EQ(taken[0].value, 0);
}

TEST_F(OverlayObject, JobStatusesLandInTheSnapshot) {
  o.SetPackDownloadStatus(1, "Downloading: 10 of 175 MB", false, 0.05f);
  o.SetFps60Status(3, "Installed.", true);
  // Taken only after both setters have returned, and held to the end because s refers to the live
  // snapshot, not to a copy.
  std::lock_guard<std::mutex> lock(o.overlay_mutex);
  const QM::ModsSnapshot& s = o.mods_snapshot;
  EXPECT_EQ(s.pack_state, 1);
  EXPECT_EQ(s.pack_status, "Downloading: 10 of 175 MB");
  EXPECT_FALSE(s.pack_installed);
  EXPECT_EQ(s.pack_progress, 0.05f);
  EXPECT_EQ(s.fps60_state, 3);
  EXPECT_EQ(s.fps60_status, "Installed.");
  EXPECT_TRUE(s.fps60_installed);
}

TEST_F(OverlayObject, InputEventsKeepTheirOrderAndFields) {
  o.QueueKeyEvent(7, true);
  o.QueueAnalogKeyEvent(9, false, 0.25f);
  o.QueueMousePos(12.5f, 30.0f);
  o.QueueMouseButton(1, true);
  o.QueueMouseWheel(-1.5f);
  std::vector<OverlayInputEvent> e = o.TakeInputEvents();
  ASSERT_EQ(e.size(), 5u);
  struct Want {
    int32_t type, code;
    bool down;
    float x, y;
  };
  // The columns are type, code, down, x and y. An analog key's value travels in x and the wheel's
  // movement in y; fields an event has no use for are expected to be zero.
  const Want want[] = {{0, 7, true, 0, 0},
                       {1, 9, false, 0.25f, 0},
                       {2, 0, false, 12.5f, 30.0f},
                       {3, 1, true, 0, 0},
                       {4, 0, false, 0, -1.5f}};
  for (size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].type, want[i].type);
    EXPECT_EQ(e[i].code, want[i].code);
    EXPECT_EQ(e[i].down, want[i].down);
    EXPECT_EQ(e[i].x, want[i].x);
    EXPECT_EQ(e[i].y, want[i].y);
  }
  EXPECT_TRUE(o.TakeInputEvents().empty());
}

TEST_F(OverlayObject, TextBecomesOneCharacterEventPerCodePoint) {
  struct Case {
    const char* text;
    std::vector<int32_t> codes;
  };
  // Well-formed UTF-8 gives its code point: C3 A9 is (3 << 6) + 0x29 = 0xE9. A sequence that
  // starts correctly but is cut off gives a single U+FFFD for all its bytes, as E2 82 does before
  // the x. Bytes that can never form a character give one each: ED may not be followed by A0, so
  // ED A0 80 yields three.
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC", {0x61, 0xE9, 0x20AC}},
      {"", {}},
      {"\xF0\x9F\x98\x80!", {0x1F600, 0x21}},
      {"\xC3", {0xFFFD}},                                      // cut off at the end
      {"\xE2\x82x", {0xFFFD, 'x'}},                            // cut off before a plain character
      {"\x80y", {0xFFFD, 'y'}},                                // a stray continuation byte
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // a surrogate half
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    // PrintToString escapes the malformed bytes, so a failure message stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    o.QueueText(c.text);
    std::vector<int32_t> got;
    for (const OverlayInputEvent& e : o.TakeInputEvents()) {
      EXPECT_EQ(e.type, OverlayInputEvent::Char);
      got.push_back(e.code);
    }
    EXPECT_EQ(got, c.codes);
  }
  o.QueueText(nullptr);
  EXPECT_TRUE(o.TakeInputEvents().empty());
}

TEST_F(OverlayObject, StampClockStartsTheBannerAtSteadyClockSeconds) {
  // Sampled before the call. The steady clock never runs backwards, so the stamp can be compared
  // without a tolerance.
  double before =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  double stamped = o.StampClock();
  EXPECT_GE(stamped, before);
  EXPECT_EQ(o.banner_start.load(), stamped);
}

TEST_F(OverlayObject, ModsTabsAreFourAndFiveWhileDrawn) {
  const struct {
    bool was_visible;
    int32_t tab;
    bool shows;
  } cases[] = {{true, 4, true}, {true, 5, true}, {true, 3, false}, {false, 4, false}};
  for (const auto& c : cases) {
    o.was_visible = c.was_visible;
    o.current_tab = c.tab;
    EXPECT_EQ(o.ShowsModsTab(), c.shows) << c.was_visible << " " << c.tab;
  }
  // Reset leaves these two fields alone, so the test puts them back itself.
  o.was_visible = false;
  o.current_tab = 0;
}

}  // namespace

namespace {

TEST(OverlaySettings, CommitPublishesThePagesEditsAndNotifiesOnlyWhenAsked) {
  QM::Overlay& o = QM::Overlay::Get();
  o.SetSettings(QM::MenuSettings{});
  // Drops whatever is queued so far, so that the emptiness check below speaks of
  // CommitSettings(false) alone.
  o.TakeActions();
  {
    std::lock_guard<std::mutex> lock(o.overlay_mutex);
    o.settings_record.fxaa = true;
    o.settings_record.infinite_lives = true;
  }
  EXPECT_FALSE(QM::published_settings.fxaa.load()) << "an edit alone publishes nothing";
  o.CommitSettings(false);
  EXPECT_TRUE(QM::published_settings.fxaa.load());
  // The same commit refreshes the extras mask, which is compared whole rather than bit by bit.
  EXPECT_EQ(qm_extras_mask.load(), 0x143);
  EXPECT_TRUE(o.TakeActions().empty());

  o.CommitSettings(true);
  std::vector<QM::OverlayAction> taken = o.TakeActions();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, QM::OverlayAction::SettingsEdited);
  o.SetSettings(QM::MenuSettings{});
}

}  // namespace

namespace {

// Service handlers read the record on guest threads while the menu writes it.
TEST(OverlaySettings, ReadersOnOtherThreadsSeeWholeRecords) {
  QM::Overlay& o = QM::Overlay::Get();
  // The two records pair their fields differently: fxaa is true exactly when language is 2. A
  // reader that met half of each, such as fxaa true with language 5, would break that pairing and
  // count as torn.
  QM::MenuSettings a, b;
  a.fxaa = true;
  a.language = 2;
  b.fxaa = false;
  b.language = 5;
  // Set before the readers start, since the default record need not keep the pairing they check.
  o.SetSettings(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        QM::MenuSettings s = o.GetSettings();
        if (s.fxaa != (s.language == 2)) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    o.SetSettings(i % 2 ? a : b);
    // Committing on each round makes publishing run against the readers too, not just the plain
    // write.
    o.CommitSettings(false);
  }
  // Has to come before the joins, as the readers loop until they see it.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  o.SetSettings(QM::MenuSettings{});
}

}  // namespace
