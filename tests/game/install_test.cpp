// The installers over fixture guest memory: which words they compare, what
// they register and in which order, and what they say when they cannot.
#include "tests/game/game_test_util.h"

namespace {

using namespace gametest;

// The tests compare whole lines, so a changed word in an installer's message must be changed here
// too. Both cheats speak only when they are off; when their code matches they print nothing.
const char kTimerOff[] =
    "[cheats] the timer's code is not where it was expected: Stop the timer is off";
const char kLivesOff[] =
    "[cheats] the lives' code is not where it was expected: Infinite lives is off";
// Unlike the cheats, the job queue reports either way, so one of this pair is expected in each run
// of both installers.
const char kJobqOff[] =
    "qm: the job queue's code is not where it was expected: a request queued twice is not mended";
const char kJobqOn[] = "qm: a job request queued twice is mended (the freeze at 0x1FB114)";

// The order is the order of registration: with two free slots it is 0x176AA4, the last one here,
// that finds the table full.
const std::vector<uint32_t> kTimerHooks = {0x176A98, 0x176AF0, 0x176AA4};
const std::vector<uint32_t> kLivesHooks = {0x138C38};
const std::vector<uint32_t> kJobqHooks = {0x1FB0C8, 0x1FB0D0, 0x1FB0F8};

class Install : public GameTest {
 protected:
  // Runs both installers and returns what they printed. The cheats go first, so their lines come
  // before the job queue's, and the expected lists below depend on that.
  std::string install_game_hooks() {
    return captured([] {
      qm_install_cheat_hooks();
      qm_install_jobq_mend();
    });
  }
  // Checks a whole group for one state, because a group is either hooked completely or not at all
  // when a code word differs. Addresses are printed in hex on failure, to match the lists above.
  void expect_hooked(const std::vector<uint32_t>& addresses, bool hooked) {
    for (uint32_t a : addresses) EXPECT_EQ(native_address_hooked(a), hooked) << std::hex << a;
  }
};

TEST_F(Install, MatchingCodeRegistersEveryGroupInOrder) {
  put_game_code();
  EXPECT_EQ(lines_of(install_game_hooks()), std::vector<std::string>{kJobqOn});
  expect_hooked(kTimerHooks, true);
  expect_hooked(kLivesHooks, true);
  expect_hooked(kJobqHooks, true);
  // 3 timer hooks, 1 for the lives and 3 for the job queue.
  EXPECT_EQ(hook_count_then_fill(), 7);

  // Two slots left: the timer's first two hooks take them, the rest are refused by name.
  native_hooks_reset();
  // The table holds 32 hooks, so 30 dummies leave two free slots. Five of the seven hooks are then
  // refused, one line each, in order of registration.
  add_dummy_hooks(30);
  EXPECT_EQ(
      lines_of(install_game_hooks()),
      (std::vector<std::string>{"qm: the hook table is full: 176aa4 is not hooked",
                                "qm: the hook table is full: 138c38 is not hooked",
                                "qm: the hook table is full: 1fb0c8 is not hooked",
                                "qm: the hook table is full: 1fb0d0 is not hooked",
                                "qm: the hook table is full: 1fb0f8 is not hooked", kJobqOn}));
  expect_hooked({0x176A98, 0x176AF0}, true);
  expect_hooked({0x176AA4, 0x138C38}, false);
}

// The parameter is an index into game_code_words(), so each compared word gets a test of its own.
class OneWordWrong : public Install, public testing::WithParamInterface<int> {};

TEST_P(OneWordWrong, SwitchesOffOnlyItsGroup) {
  put_game_code();
  const CodeWord& w = game_code_words()[GetParam()];
  // Flipping one bit makes the word differ from the expected one whatever its value is, and shows
  // that a single bit is enough to switch a group off.
  put(w.address, w.word ^ 0x00010000);
  // Turns the index into a group by the ranges given at the instantiation: 7 is not below 6 but is
  // below 10, so it gives group 1, the lives. If words are added to or moved in game_code_words(),
  // these limits and the range must follow.
  const int group = GetParam() < 6 ? 0 : GetParam() < 10 ? 1 : 2;
  std::vector<std::string> expected;
  if (group == 0) expected.push_back(kTimerOff);
  if (group == 1) expected.push_back(kLivesOff);
  expected.push_back(group == 2 ? kJobqOff : kJobqOn);
  EXPECT_EQ(lines_of(install_game_hooks()), expected) << std::hex << w.address;
  // The damaged group must have no hook left, not even those whose own words are intact, while the
  // other two groups keep theirs.
  expect_hooked(kTimerHooks, group != 0);
  expect_hooked(kLivesHooks, group != 1);
  expect_hooked(kJobqHooks, group != 2);
}

// Every word of the timer (0-5), lives (6-9) and job-queue (10-14) groups.
INSTANTIATE_TEST_SUITE_P(EachWord, OneWordWrong, testing::Range(0, 15));

TEST_F(Install, VsyncOverrideOnlyWithANumber) {
  struct Case {
    const char* value;
    bool hooked;
    const char* line;
  };
  // An unset variable and a valid number are both silent. An empty value counts as set, so it gets
  // the same message as a text that is no number.
  const Case cases[] = {
      {nullptr, false, ""},
      {"2", true, ""},
      {"x", false, "qm: ZUM_QM_VSYNC=x is no number of vblanks: the game's own count is kept\n"},
      {"", false, "qm: ZUM_QM_VSYNC= is no number of vblanks: the game's own count is kept\n"},
  };
  for (const Case& c : cases) {
    // Without this the hook put in by the case "2" would still be there when "x" is checked.
    native_hooks_reset();
    ScopedEnv env("ZUM_QM_VSYNC", c.value);
    EXPECT_EQ(captured([] { qm_install_vsync_override(); }), c.line) << c.value;
    EXPECT_EQ(native_address_hooked(0x1CEE48), c.hooked) << (c.value ? c.value : "unset");
  }
}

TEST_F(Install, TracesOnlyWhenAsked) {
  EXPECT_EQ(captured([] {
              qm_install_gxq_trace();
              qm_install_hooklog();
            }),
            "");
  // With neither variable set, the two installers must leave the table empty as well as print
  // nothing.
  EXPECT_EQ(hook_count_then_fill(), 0);

  native_hooks_reset();
  ScopedEnv gxq("ZUM_QM_GXQ_TRACE", "1");
  // The addresses are hexadecimal, separated by commas, and are taken in the order given. The
  // trace uses seven of the eight free slots, 1FB0D0 gets the last one and 176A98 is refused.
  ScopedEnv log("ZUM_QM_HOOKLOG", "1FB0D0,176A98");
  qm_game_hooks_reset_for_tests();
  add_dummy_hooks(32 - 8);  // room for the seven trace hooks and one more
  EXPECT_EQ(lines_of(captured([] {
              qm_install_gxq_trace();
              qm_install_hooklog();
            })),
            (std::vector<std::string>{"gxq: tracing the GPU request queue",
                                      "qm: the hook table is full: 176a98 is not hooked"}));
  // Seven addresses of the trace, then the one hook-log address that still found a slot.
  for (uint32_t a :
       {0x28C638u, 0x1072E8u, 0x1072ECu, 0x1072E4u, 0x107218u, 0x28AEE8u, 0x28488Cu, 0x1FB0D0u}) {
    EXPECT_TRUE(native_address_hooked(a)) << std::hex << a;
  }
}

// --- the camera's first frame --------------------------------------------------------

const char kCameraOn[] = "qm: the world's camera set up for the whole view (0x265BC0)";
// The address in this text is not the one that is hooked: the map objects' hook is 0x24DDF8, the
// last in the list below.
const char kMapOn[] = "qm: the map objects drawn to 3000 from the camera (0x1C5994)";
// In order of registration: the camera's set-up, the two read-backs of its field of view, the map
// objects. The cases with a nearly full table rely on this order.
const std::vector<uint32_t> kCameraHooks = {0x265BC0, 0x158CB8, 0x324338, 0x24DDF8};

class CameraInstall : public Install {
 protected:
  // Installs the camera's hooks on the first call only. Another call does nothing until
  // qm_game_hooks_reset_for_tests(), so a test that loops over cases must call that as well as
  // native_hooks_reset().
  std::string first_frame() {
    return captured([] { qm_camera_patches_frame(100.0); });
  }
};

TEST_F(CameraInstall, MatchingCodeHooksTheCameraReadBacksAndMapObjects) {
  put_game_code();
  EXPECT_EQ(lines_of(first_frame()), (std::vector<std::string>{kCameraOn, kMapOn}));
  expect_hooked(kCameraHooks, true);
  EXPECT_EQ(hook_count_then_fill(), 4);
  // Later frames install nothing more.
  native_hooks_reset();
  // The table was just emptied, yet nothing is put back: that the set-up is done is remembered
  // apart from the table.
  EXPECT_EQ(first_frame(), "");
  EXPECT_EQ(hook_count_then_fill(), 0);
}

TEST_F(CameraInstall, CameraKeptAtTheThreeDsViewSaysWhy) {
  struct Case {
    const char* name;
    // Address 0 leaves the game's code as it is.
    uint32_t address, word;  // a word put over the game's
    const char* wide_camera;
    int dummies;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"switched off",
       0,
       0,
       "0",
       0,
       {"qm: the world's camera kept at the 3DS's view (ZUM_QM_WIDE_CAMERA=0)"}},
      {"no push at the set-up",
       0x265BC0,
       0xE59F4FF0,
       nullptr,
       0,
       {"qm: the world's camera kept at the 3DS's view (not this game's code)"}},
      {"another call",
       0x274638,
       0xEBFFC561,
       nullptr,
       0,
       {"qm: the world's camera kept at the 3DS's view (not this game's code)"}},
      {"full table",
       0,
       0,
       nullptr,
       32,
       {"qm: the hook table is full: 265bc0 is not hooked",
        "qm: the world's camera kept at the 3DS's view (the hook table is full)",
        "qm: the hook table is full: 001000 is not hooked"}},
  };
  for (const Case& c : cases) {
    native_hooks_reset();
    qm_game_hooks_reset_for_tests();
    // Writes the game's words again in each round, which also undoes the word the previous case
    // put over them.
    put_game_code();
    if (c.address) put(c.address, c.word);
    ScopedEnv env("ZUM_QM_WIDE_CAMERA", c.wide_camera);
    // The same frame also installs the hook log, so 0x1000 shows whether the set-up went on after
    // the camera gave up.
    ScopedEnv log("ZUM_QM_HOOKLOG", "1000");
    add_dummy_hooks(c.dummies);
    EXPECT_EQ(lines_of(first_frame()), c.lines) << c.name;
    // The read-backs and the map objects depend on the camera: when it is kept, they are not
    // hooked and print nothing, even with free slots.
    expect_hooked({0x158CB8, 0x324338, 0x24DDF8}, false);
    // The debug set-up runs whatever the camera gave.
    if (c.dummies == 0) {
      EXPECT_TRUE(native_address_hooked(0x1000)) << c.name;
    }
  }
}

TEST_F(CameraInstall, ReadBacksCountedWithTheirReason) {
  struct Case {
    const char* own_fov;
    // The call checked is the word just before the hook: a wrong word at 0x324334 keeps 0x324338
    // from being hooked.
    uint32_t wrong;  // a read-back call not in place (0 none)
    int dummies;     // hooks taken before the frame
    std::vector<std::string> lines;
  };
  // The count is printed only when fewer than both read-backs are in place. In the last case two
  // slots are free: the camera and the first read-back take them, the second read-back is refused,
  // which leaves 1, and so is the map objects' hook.
  const Case cases[] = {
      {"0",
       0,
       0,
       {kCameraOn,
        "qm: 0 of the camera's copies of its field of view see the game's own "
        "(ZUM_QM_OWN_FOV=0)",
        kMapOn}},
      {nullptr,
       0x324334,
       0,
       {kCameraOn,
        "qm: 1 of the camera's copies of its field of view see the game's own (not this game's "
        "code)",
        kMapOn}},
      {nullptr,
       0,
       30,
       {kCameraOn, "qm: the hook table is full: 324338 is not hooked",
        "qm: 1 of the camera's copies of its field of view see the game's own (the hook table is "
        "full)",
        "qm: the hook table is full: 24ddf8 is not hooked"}},
  };
  for (const Case& c : cases) {
    native_hooks_reset();
    qm_game_hooks_reset_for_tests();
    put_game_code();
    if (c.wrong) put(c.wrong, 0);
    ScopedEnv env("ZUM_QM_OWN_FOV", c.own_fov);
    add_dummy_hooks(c.dummies);
    EXPECT_EQ(lines_of(first_frame()), c.lines);
  }
}

TEST_F(CameraInstall, TracesAndHookLogsFillTheTableBeforeTheCamera) {
  // The trace, seven hook-log addresses and the vsync override take 15 + 7
  // slots before the first frame; the frame wants 4 + 7 more.
  put_game_code();
  ScopedEnv gxq("ZUM_QM_GXQ_TRACE", "1");
  ScopedEnv log("ZUM_QM_HOOKLOG", "1000,1004,1008,100c,1010,1014,1018");
  ScopedEnv vsync("ZUM_QM_VSYNC", "2");
  qm_game_hooks_reset_for_tests();
  // What these installers print is dropped, as only the frame's lines matter here.
  captured([] {
    qm_install_gxq_trace();
    qm_install_hooklog();
    qm_install_cheat_hooks();
    qm_install_jobq_mend();
    qm_install_vsync_override();
  });
  // 7 trace, 7 hook-log, 4 cheat, 3 job-queue hooks and the vsync override make 22. The frame adds
  // 4 for the camera and then the hook log's 7 again, 33 in all, so just the last log address is
  // refused. The camera's hooks must come before the log's, or one of them would be lost instead.
  EXPECT_EQ(lines_of(first_frame()),
            (std::vector<std::string>{kCameraOn, kMapOn,
                                      "qm: the hook table is full: 001018 is not hooked"}));
  EXPECT_EQ(hook_count_then_fill(), 32);
}

}  // namespace
