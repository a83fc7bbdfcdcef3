// The camera callbacks, the field-of-view ring, the far-plane switches and
// the aspect tools.
#include <algorithm>
#include <cmath>

#include "tests/game/game_test_util.h"

namespace {

using namespace gametest;

// The projection callback acts on a call only when r14 holds this return address; the "other
// caller" row, four bytes further on, is left alone.
constexpr uint32_t kWorldCall = 0x27463C;
// Degrees in a radian: the projection callback works in radians, the ring and the read-back in
// degrees, so 1.0 becomes 57.296.
constexpr float kRad = 57.295776f;

// The tests play the game's part: they load the registers, call a callback directly and read the
// same registers again. A projection that widens leaves a pair of widened and own field of view in
// the ring, and the read-back looks its value up there, so a projection has to come before a
// read-back that should match.
class Camera : public GameTest {
 protected:
  // One call of the camera set-up; returns {s2, s3}.
  std::pair<float, float> project(float fov, float aspect, uint32_t lr = kWorldCall) {
    cpu().r[14] = lr;
    cpu().s[2] = qm_bits(fov);
    cpu().s[3] = qm_bits(aspect);
    qm_wide_camera_projection(&t);
    return {qm_float(cpu().s[2]), qm_float(cpu().s[3])};
  }
  // The pc does not affect the lookup here; it is the address that the projection log prints,
  // 158cb8 by default.
  float read_back(float degrees, uint32_t pc = 0x158CB8) {
    cpu().r[15] = pc;
    cpu().s[0] = qm_bits(degrees);
    qm_fov_readback(&t);
    return qm_float(cpu().s[0]);
  }
};

// Widening scales the tangent of half the angle. For 16:9 shown, tan(0.5) = 0.5463 times 1.7778 /
// 1.6667 gives 0.5827, and twice its arctangent is 1.0552. Below 5:3 the factor is a reference
// aspect over the shown one: 16:9 with widescreen, so 1.3333 and 1.2591 rad at 4:3, or 5:3 without
// it, so 1.25 and 1.1983 rad.
TEST_F(Camera, WorldCameraGetsTheShownAspect) {
  struct Case {
    const char* name;
    float output, zoom;
    bool culling, widescreen;
    float fov, aspect;
    uint32_t lr;
    float want_fov, want_aspect;
  };
  constexpr float k53 = 1.6666666f, k169 = 1.7777778f, k43 = 1.3333334f;
  // The shown aspect is the output divided by the zoom: 1.7778 / 1.2 = 1.4815, so the tangent
  // grows by 1.2. Rows that expect their own input back are refusals, where neither register may
  // change. With 7.99 shown, 2.499 rad would widen to about 3.003, so the aspect stays 5:3 as
  // well.
  const Case cases[] = {
      {"16:9 widened", k169, 1.0f, true, true, 1.0f, k53, kWorldCall, 1.0552f, k169},
      {"16:9 without wide culling", k169, 1.0f, false, true, 1.0f, k53, kWorldCall, 1.0f, k169},
      {"4:3 with widescreen", k43, 1.0f, true, true, 1.0f, k53, kWorldCall, 1.2591f, k43},
      {"4:3 without widescreen", k43, 1.0f, true, false, 1.0f, k53, kWorldCall, 1.1983f, k43},
      {"4:3 without wide culling", k43, 1.0f, false, true, 1.0f, k53, kWorldCall, 1.0f, k53},
      {"zoom 1.2", k169, 1.2f, true, true, 1.0f, k53, kWorldCall, 1.1606f, k169 / 1.2f},
      {"zoom 2.0", k169, 2.0f, true, true, 1.0f, k53, kWorldCall, 1.0f, k53},
      {"5:3 shown", k53, 1.0f, true, true, 1.0f, k53, kWorldCall, 1.0f, k53},
      {"other caller", k169, 1.0f, true, true, 1.0f, k53, 0x274640, 1.0f, k53},
      {"not 5:3", k169, 1.0f, true, true, 1.0f, 1.6f, kWorldCall, 1.0f, 1.6f},
      {"fov too small", k169, 1.0f, true, true, 0.01f, k53, kWorldCall, 0.01f, k53},
      {"fov too large", k169, 1.0f, true, true, 2.5f, k53, kWorldCall, 2.5f, k53},
      {"aspect 8", 8.0f, 1.0f, false, true, 1.0f, k53, kWorldCall, 1.0f, k53},
      {"widened to 3 rad or more", 7.99f, 1.0f, true, true, 2.499f, k53, kWorldCall, 2.499f, k53},
      {"aspect not a number", NAN, 1.0f, true, true, 1.0f, k53, kWorldCall, 1.0f, k53},
  };
  for (const Case& c : cases) {
    // Empties the ring, so that entry 0 tells of this case alone; otherwise a pair from an earlier
    // row would pass for this one's.
    qm_camera_reset_for_tests();
    qm_output_aspect.store(c.output);
    qm_map_zoom.store(c.zoom);
    QM::published_settings.wide_culling.store(c.culling);
    QM::published_settings.widescreen.store(c.widescreen);
    auto [fov, aspect] = project(c.fov, c.aspect, c.lr);
    EXPECT_NEAR(fov, c.want_fov, 1e-4) << c.name;
    EXPECT_EQ(aspect, c.want_aspect) << c.name;
    // Only a widened field of view is remembered.
    EXPECT_EQ(qm_fov_ring_entry(0).widened > 0, fov != c.fov) << c.name;
  }
}

TEST_F(Camera, NothingInTheThreeDsMode) {
  qm_3ds_mode_on.store(true);
  // The same input is widened to 1.0552 when the mode is off, so an unchanged pair shows that the
  // mode alone stops the callback.
  EXPECT_EQ(project(1.0f, 1.6666666f), std::make_pair(1.0f, 1.6666666f));
}

TEST_F(Camera, ReadBackGivesTheGameItsOwnFieldOfView) {
  project(1.0f, 1.6666666f);
  const QmFovPair pair = qm_fov_ring_entry(0);
  EXPECT_NEAR(pair.widened, 60.46f, 0.01f);
  EXPECT_NEAR(pair.game, 57.30f, 0.01f);
  // The match allows a small difference, since the game may hand back a slightly rounded angle:
  // 0.0005 degrees off still finds the pair, while 61.0, about half a degree off, passes through
  // unchanged.
  EXPECT_FLOAT_EQ(read_back(pair.widened + 0.0005f), 1.0f * kRad);
  EXPECT_EQ(read_back(61.0f), 61.0f);
  EXPECT_EQ(read_back(0.0f), 0.0f);  // an empty entry matches nothing

  // The same widened value again adds no entry.
  project(1.0f, 1.6666666f);
  // A repeated camera must not use up the ring, or four equal frames would push out the other
  // values still in use.
  EXPECT_EQ(qm_fov_ring_entry(1).widened, 0.0f);
}

// Five different angles go into four entries, so the fifth, 0.9, lands in entry 0 over 0.5, and
// entries 1 to 3 still hold 0.6 to 0.8.
TEST_F(Camera, RingKeepsTheLastFourValues) {
  const float fovs[] = {0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  for (float d : fovs) project(d, 1.6666666f);
  EXPECT_FLOAT_EQ(qm_fov_ring_entry(0).game, 0.9f * kRad);  // the oldest went first
  for (int i = 1; i < 4; ++i) EXPECT_FLOAT_EQ(qm_fov_ring_entry(i).game, fovs[i] * kRad);
  // The widened value of the lost 0.5, about 30.47 degrees, worked out here because the ring no
  // longer has it. With its pair gone, the read-back has to return it as it came.
  const float oldest = 2.0f * std::atan((1.7777778f / 1.6666666f) * std::tan(0.25f)) * kRad;
  EXPECT_EQ(read_back(oldest), oldest);
}

TEST_F(Camera, ProjectionLogWritesTwentyLines) {
  ScopedEnv env("ZUM_QM_PROJLOG", "1");
  captured([] { qm_camera_patches_frame(0); });
  project(1.0f, 1.6666666f);
  // Taken from the ring rather than typed in, so that the read-back surely matches and has
  // something to log.
  const float widened = qm_fov_ring_entry(0).widened;
  EXPECT_EQ(captured([&] { read_back(widened); }),
            "projlog: at 158cb8 the field of view read back as 60.461, given as 57.296\n");
  std::string more = captured([&] {
    for (int i = 0; i < 25; ++i) read_back(widened);
  });
  // One line was written above, so 25 more matching reads may add just 19 before the limit of
  // twenty.
  EXPECT_EQ(lines_of(more).size(), 19u);
}

// The far plane in s3 gets a floor of 3000 rather than a factor: 2000 rises to 3000, but 4000
// stays 4000. The caller, the setting and the mode are each spoilt in one row to show that each
// can stop it.
TEST_F(Camera, MapObjectsDrawnFarther) {
  struct Case {
    const char* name;
    uint32_t lr;
    bool culling, three_ds;
    float far, want;
  };
  const Case cases[] = {
      {"raised", 0x1C5998, true, false, 2000, 3000},
      {"already farther", 0x1C5998, true, false, 4000, 4000},
      {"without wide culling", 0x1C5998, false, false, 2000, 2000},
      {"in the 3DS mode", 0x1C5998, true, true, 2000, 2000},
      {"other caller", 0x1C599C, true, false, 2000, 2000},
  };
  for (const Case& c : cases) {
    QM::published_settings.wide_culling.store(c.culling);
    qm_3ds_mode_on.store(c.three_ds);
    cpu().r[14] = c.lr;
    cpu().s[3] = qm_bits(c.far);
    qm_far_map_objects(&t);
    EXPECT_EQ(qm_float(cpu().s[3]), c.want) << c.name;
  }
}

TEST_F(Camera, FarAtScalesOneCallerAndSaysSoThreeTimes) {
  struct Case {
    const char* value;
    float want;
  };
  // An address without a factor still gets its log lines but leaves the far plane at 2000; hex
  // digits count in either case.
  for (const Case& c : {Case{"1C5998:1.5", 3000.0f}, Case{"1c5998", 2000.0f}}) {
    // The hooks of the previous pass have to go first, so that this pass's frame sets them up from
    // its own value.
    native_hooks_reset();
    qm_game_hooks_reset_for_tests();
    put_game_code();
    ScopedEnv env("ZUM_QM_FAR_AT", c.value);
    captured([] { qm_camera_patches_frame(0); });
    ASSERT_TRUE(native_address_hooked(0x24DDF8));
    std::string out = captured([&] {
      for (int i = 0; i < 4; ++i) {
        cpu().r[14] = 0x1C5998;
        cpu().s[2] = qm_bits(1.0f);
        // The callback scales s3 in place, so it is loaded afresh for each call; otherwise 2000
        // would go to 3000 and then 4500.
        cpu().s[3] = qm_bits(2000.0f);
        qm_far_at_scale(&t);
        EXPECT_EQ(qm_float(cpu().s[3]), c.want) << c.value;
      }
      cpu().r[14] = 0x1C599C;  // another caller: not scaled, not counted
      cpu().s[3] = qm_bits(2000.0f);
      qm_far_at_scale(&t);
      EXPECT_EQ(qm_float(cpu().s[3]), 2000.0f);
    });
    const std::string line =
        std::string("farat: near 1 far 2000 -> ") + (c.want == 3000.0f ? "3000" : "2000");
    // Four matching calls give three lines, while the fourth is still scaled.
    EXPECT_EQ(lines_of(out), std::vector<std::string>(3, line)) << c.value;
  }
}

TEST_F(Camera, OwnFovAtHooksEachListedAddress) {
  put_game_code();
  ScopedEnv env("ZUM_QM_OWN_FOV_AT", "100200, 100300,zz,100400");
  // The blank after a comma is skipped, but "zz" has no hex digits and ends the list, so the valid
  // address behind it is never hooked.
  captured([] { qm_camera_patches_frame(0); });
  EXPECT_TRUE(native_address_hooked(0x100200));
  EXPECT_TRUE(native_address_hooked(0x100300));
  EXPECT_FALSE(native_address_hooked(0x100400));
}

// Parsing stops at the first thing it can't take and keeps what came before. A blank may precede a
// number but not the comma after it, and 100000000 needs 33 bits, so it ends the list instead of
// wrapping to 0. A null text, as from an unset variable, gives an empty list.
TEST(AddressList, ParsesUpToTheFirstItemWithoutDigits) {
  const struct {
    const char* text;
    std::vector<uint32_t> want;
  } cases[] = {
      {"1FB0D0,176A98", {0x1FB0D0, 0x176A98}},
      {"1FB0D0;176A98", {0x1FB0D0}},
      {"  1fb0d0,\t176a98,", {0x1FB0D0, 0x176A98}},
      {"0x1FB0D0,0X10", {0x1FB0D0, 0x10}},
      {"", {}},
      {nullptr, {}},
      {",1FB0D0", {}},
      {"1FB0D0 ,176A98", {0x1FB0D0}},
      {"FFFFFFFF,100000000,1", {0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm_parse_address_list(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

// --- aspect tools ---------------------------------------------------------------------------

constexpr uint32_t kFiveThirds = 0x3FD55555;

class AspectTools : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    kernel_add_region(0x00100000, 0x1000, 5, 4);  // code: never scanned
    kernel_add_region(kHeap, 0x1000, 3, 5);
    // A bait: if the scan read this region, an extra find would appear in the counts that the
    // tests expect.
    put(0x00100040, kFiveThirds);
  }
  std::string frame(double now) {
    return captured([&] { qm_camera_patches_frame(now); });
  }
  // What a frame wrote, without the first frame's camera line.
  std::string scan_lines(double now) {
    std::string out = frame(now);
    const size_t kept = out.find("qm: the world's camera kept");
    if (kept != std::string::npos) out.erase(kept, out.find('\n', kept) + 1 - kept);
    return out;
  }
};

// A find is listed with eight words on each side, 32 bytes either way, so 1 and 2 stand at the two
// ends of the second line. The find at offset 4 has just one word before it. Its bits are one
// above those of 5/3, so the comparison is not exact.
TEST_F(AspectTools, ScanListsFindsWithTheirNeighbours) {
  put(kHeap + 0x40, kFiveThirds);
  put_float(kHeap + 0x40 - 32, 1.0f);
  put_float(kHeap + 0x40 + 32, 2.0f);
  put(kHeap + 0x4, 0x3FD55556);  // near the region's start: its context is cut there
  ScopedEnv env("ZUM_QM_ASPECT_SCAN", "0");
  EXPECT_EQ(scan_lines(50.0),
            "aspectscan: 08000004 (region 08000000+1000): 0 1.66667 0 0 0 0 0 0 1 0\n"
            "aspectscan: 08000040 (region 08000000+1000): 1 0 0 0 0 0 0 0 1.66667 0 0 0 0 0 0 0 "
            "2\n"
            "aspectscan: 2 found\n");
  EXPECT_EQ(frame(51.0), "");  // once per process
}

TEST_F(AspectTools, WideContextShowsSixtyFiveWords) {
  put(kHeap + 0x200, kFiveThirds);
  ScopedEnv env("ZUM_QM_ASPECT_SCAN", "0");
  ScopedEnv wide("ZUM_QM_ASPECT_WIDE", "1");
  const std::string out = scan_lines(0);
  // Each word opens with a bracket: from -96 to +160 bytes is 256 bytes, or 64 steps of four,
  // which makes 65 words. The find lies far enough inside the region for none to be cut.
  EXPECT_EQ(std::count(out.begin(), out.end(), '['), 65);
  EXPECT_NE(out.find(" [-96]00000000=0 "), std::string::npos) << out;
  EXPECT_NE(out.find(" [+0]3fd55555=1.66667 "), std::string::npos) << out;
  EXPECT_NE(out.find(" [+160]00000000=0\n"), std::string::npos) << out;
}

TEST_F(AspectTools, ScanStopsAtTwoHundred) {
  for (uint32_t i = 0; i < 250; ++i) put(kHeap + 0x100 + 8 * i, kFiveThirds);
  ScopedEnv env("ZUM_QM_ASPECT_SCAN", "0");
  const std::vector<std::string> lines = lines_of(scan_lines(0));
  // Two hundred finds and the closing line; the other 50 planted values are neither listed nor
  // counted.
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), "aspectscan: 200 found");
}

// The wait runs from the first frame, not from zero: at 102.0 only 2.0 seconds have passed, and at
// 102.5 the full 2.5, which is enough.
TEST_F(AspectTools, ScanWaitsForItsTime) {
  ScopedEnv env("ZUM_QM_ASPECT_SCAN", "2.5");
  EXPECT_EQ(scan_lines(100.0), "");
  EXPECT_EQ(frame(102.0), "");
  EXPECT_EQ(frame(102.5), "aspectscan: 0 found\n");
}

double g_since_load = -1;
int clock_from_load(double, double* seconds) {
  *seconds = g_since_load;
  return 1;
}

// With a test clock set, the wait follows the seconds since the load and not the frame's time:
// both later frames say 200.0, yet only the one at 1.0 second scans. The patch is held back by the
// same delay.
TEST_F(AspectTools, FromTheLastLoadWithTheTestClock) {
  qm_test_clock = clock_from_load;
  ScopedEnv env("ZUM_QM_ASPECT_SCAN", "1");
  ScopedEnv patch("ZUM_QM_ASPECT_PATCH", "8000100:2.5");
  g_since_load = -1;  // no load yet
  EXPECT_EQ(scan_lines(100.0), "");
  EXPECT_EQ(word(kHeap + 0x100), 0u);
  g_since_load = 0.4;
  EXPECT_EQ(frame(200.0), "");
  EXPECT_EQ(word(kHeap + 0x100), 0u);
  g_since_load = 1.0;
  EXPECT_EQ(frame(200.0), "aspectscan: 0 found\n");
  EXPECT_EQ(get_float(kHeap + 0x100), 2.5f);
}

TEST_F(AspectTools, PatchesWrittenEveryFrameUpToTheFirstItemWithoutAColon) {
  ScopedEnv patch("ZUM_QM_ASPECT_PATCH",
                  "8000100:1.5, 8000104:2.5,9000000:4,f0000:5,8000108,800010c:3");
  // Mapped on purpose, so that the refusal of f0000 comes from its low address and not from
  // missing memory.
  kernel_add_region(0x000F0000, 0x1000, 3, 5);
  frame(0);
  EXPECT_EQ(get_float(kHeap + 0x100), 1.5f);
  EXPECT_EQ(get_float(kHeap + 0x104), 2.5f);
  EXPECT_EQ(word(0x09000000), 0u);  // not mapped
  EXPECT_EQ(word(0x000F0000), 0u);  // too low
  EXPECT_EQ(word(kHeap + 0x10C), 0u);
  // Stands for the game overwriting the value; the next frame has to put 1.5 back.
  put(kHeap + 0x100, 0);
  frame(1);
  EXPECT_EQ(get_float(kHeap + 0x100), 1.5f);
}

}  // namespace
