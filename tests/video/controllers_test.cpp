// Game controllers on SDL virtual joysticks: four slots and the active pad,
// hand-over on removal, the plain joystick's axes, triggers as buttons, the
// scripted test pad and the connection texts.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/video/input_fixture.h"

namespace {

using inputtest::g;
using inputtest::HidBlock;

// Events as the frame's event phase hands them over (button presses go
// straight to the pad state here).
void pump() {
  // SDL_PollEvent() first updates the joysticks, which turns the values stored in virtual devices
  // into events, and then hands the queue out. Looping until it is empty also delivers events that
  // a handler caused.
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    switch (ev.type) {
      // An added event carries a device index; the other events carry an instance id. A game
      // controller is announced both as a joystick and as a controller, so
      // video_controller_added() hears of it twice and must open it once.
      case SDL_CONTROLLERDEVICEADDED:
        video_controller_added(ev.cdevice.which);
        break;
      case SDL_JOYDEVICEADDED:
        video_controller_added(ev.jdevice.which);
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        video_controller_removed(ev.cdevice.which);
        break;
      case SDL_JOYDEVICEREMOVED:
        video_joystick_removed(ev.jdevice.which);
        break;
      case SDL_CONTROLLERAXISMOTION:
        video_controller_axis(ev.caxis.which, ev.caxis.axis, ev.caxis.value);
        break;
      case SDL_JOYAXISMOTION:
        video_joystick_axis(ev.jaxis.which, ev.jaxis.axis, ev.jaxis.value);
        break;
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP:
        input_pad_button_event(ev.cbutton.button, ev.cbutton.state == SDL_PRESSED);
        break;
      default:
        break;
    }
  }
}

// Detaching goes by position in SDL's list, which can shift when a device leaves, while the
// instance id stays with its device. So tests keep ids and look the index up just before use; -1
// means the device is gone.
int device_index_of(SDL_JoystickID id) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  }
  return -1;
}

struct PadSpec {
  const char* name;
  bool controller = true;
  int axes = 6;
  uint16_t vendor = 0, product = 0;
};

// Runs the input code on SDL's own joystick layer, with virtual devices instead of hardware. Each
// test starts and quits SDL, and the controller state is reset on both sides, so open slots and
// the active pad do not carry over.
class Controllers : public ::testing::Test {
 protected:
  void SetUp() override {
    inputtest::install_fakes();
    video_controllers_reset_for_tests();
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  void TearDown() override {
    video_controllers_reset_for_tests();
    for (SDL_JoystickID id : attached_) {
      int index = device_index_of(id);
      if (index >= 0) SDL_JoystickDetachVirtual(index);
    }
    SDL_Quit();
    unsetenv("ZUM_TEST_PAD");
    input_state_reset_for_tests();
  }

  // A virtual device; its instance id.
  SDL_JoystickID attach(const PadSpec& spec) {
    SDL_VirtualJoystickDesc d;
    memset(&d, 0, sizeof d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = spec.controller ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.naxes = uint16_t(spec.axes);
    d.nbuttons = 21;
    d.vendor_id = spec.vendor;
    d.product_id = spec.product;
    // All 21 low bits, 0x1FFFFF: SDL maps the buttons of the mask in order, so device button n
    // arrives as controller button n, and set_button(id, 10, 1) is the right shoulder. Six axes
    // give the mask 0x3F, with 4 and 5 as the triggers.
    d.button_mask = (1u << 21) - 1;
    d.axis_mask = (1u << spec.axes) - 1;
    d.name = spec.name;
    int index = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(index, 0) << SDL_GetError();
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    attached_.push_back(id);
    return id;
  }
  void detach(SDL_JoystickID id) { SDL_JoystickDetachVirtual(device_index_of(id)); }
  // The device's SDL joystick (open once our code opened it).
  static SDL_Joystick* joystick(SDL_JoystickID id) { return SDL_JoystickFromInstanceID(id); }
  // SDL reports an axis when its value changes, so storing the value it already has brings no
  // event. For a game controller's triggers v is the raw value, which SDL scales to 0..32767:
  // -2768 arrives as (-2768 + 32768) / 2 = 15000.
  static void set_axis(SDL_JoystickID id, int axis, int16_t v) {
    SDL_JoystickSetVirtualAxis(joystick(id), axis, v);
    pump();
  }
  static void set_button(SDL_JoystickID id, int button, int down) {
    SDL_JoystickSetVirtualButton(joystick(id), button, uint8_t(down));
    pump();
  }

  std::vector<SDL_JoystickID> attached_;
};

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (size_t a = 0, b; a < text.size(); a = b + 1) {
    b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    std::string line = text.substr(a, b - a);
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

using Style = std::pair<int, int>;

TEST_F(Controllers, FourSlotsAndAFifthIgnored) {
  testing::internal::CaptureStderr();
  SDL_JoystickID ids[5];
  const char* names[5] = {"pad1", "pad2", "pad3", "pad4", "pad5"};
  for (int i = 0; i < 5; ++i) ids[i] = attach({names[i]});
  pump();
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> opened = lines_with(err, "zum: controller opened:");
  ASSERT_EQ(opened.size(), 4u) << err;
  EXPECT_EQ(opened[0],
            "zum: controller opened: pad1 (virtual; 0000:0000, connection unknown, no gyro "
            "reported)");
  EXPECT_TRUE(lines_with(err, "pad5").empty()) << err;
  EXPECT_EQ(g.styles, (std::vector<Style>{{1, 6}}));  // the first one became the active pad
  EXPECT_TRUE(video_has_controller());

  testing::internal::CaptureStderr();
  detach(ids[1]);
  pump();
  // SDL announced pad5 once, while the slots were full, and does not repeat it, so the test offers
  // the device again itself. Of the two calls only the first may open it.
  video_controller_added(device_index_of(ids[4]));  // a slot is free now
  video_controller_added(device_index_of(ids[4]));  // already open
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "zum: controller removed:"),
            std::vector<std::string>{"zum: controller removed: pad2"});
  EXPECT_EQ(lines_with(err, "zum: controller opened:").size(), 1u) << err;
  EXPECT_EQ(lines_with(err, "pad5").size(), 1u) << err;
  EXPECT_EQ(g.styles.size(), 1u);  // the active pad stayed
}

TEST_F(Controllers, AnotherControllerTakesOverPastItsThreshold) {
  SDL_JoystickID xbox = attach({"xbox", true, 6, 0x045E, 0x028E});
  SDL_JoystickID ps = attach({"ps", true, 6, 0x054C, 0x09CC});
  pump();
  // The fake records the style sent for the active pad: the first number is 1 with a pad and 0
  // without, the second goes with the pad's kind, here 1 for the first pad and 4 for the second.
  // The list grows at a hand-over, so its size shows whether one took place.
  ASSERT_EQ(g.styles, (std::vector<Style>{{1, 1}}));
  set_axis(ps, 0, 15000);
  EXPECT_FALSE(input_circle_pad_moved());
  EXPECT_EQ(g.styles.size(), 1u);
  // The size of the push counts, not its direction: 15000 leaves the pad where it was, -16001
  // moves it, and the -16000 further down does not.
  set_axis(ps, 0, -16001);
  EXPECT_EQ(g.styles, (std::vector<Style>{{1, 1}, {1, 4}}));
  EXPECT_TRUE(input_circle_pad_moved());  // the moving axis counts at once

  // Only the active pad's buttons count for the menu.
  set_button(xbox, 0, 1);
  EXPECT_EQ(video_pad_buttons(), 0u);
  EXPECT_FALSE(video_pad_button_held());
  set_button(ps, 10, 1);
  EXPECT_EQ(video_pad_buttons(), 1u << 10);
  EXPECT_TRUE(video_pad_button_held());
  set_axis(ps, 4, 32767);
  EXPECT_EQ(video_pad_buttons(), 1u << 10 | 1u << 24);

  // Small moves of the other one do not take the pad back.
  set_axis(xbox, 1, -16000);
  EXPECT_EQ(g.styles.size(), 2u);
}

TEST_F(Controllers, RemovingTheActivePadHandsOverAndReleases) {
  SDL_JoystickID first = attach({"first", true, 6, 0x045E, 0x028E});
  SDL_JoystickID second = attach({"second", true, 6, 0x054C, 0x09CC});
  SDL_JoystickID third = attach({"third"});
  pump();
  set_axis(third, 0, 20000);
  ASSERT_EQ(g.styles.back(), Style(1, 6));
  input_pad_button_event(9, 1);            // LB: L, held through the pad
  video_controller_axis(third, 5, 30000);  // RT: R
  ASSERT_EQ(input_digital_state(), PAD_L | PAD_R);
  ASSERT_TRUE(input_circle_pad_moved());

  detach(third);
  pump();
  EXPECT_EQ(input_digital_state(), 0u);
  EXPECT_FALSE(input_circle_pad_moved());
  EXPECT_EQ(g.styles.back(), Style(1, 1));  // the lowest slot
  // The new pad's trigger presses from a released state.
  video_controller_axis(first, 5, 30000);
  EXPECT_EQ(input_digital_state(), PAD_R);

  detach(first);
  pump();
  EXPECT_EQ(g.styles.back(), Style(1, 4));
  detach(second);
  pump();
  EXPECT_EQ(g.styles.back(), Style(0, 0));  // keyboard icons again
  EXPECT_FALSE(video_has_controller());
  EXPECT_EQ(video_pad_buttons(), 0u);
}

// A hand-over of the active pad lets go of what the old pad drove through its
// axes (its later releases are no longer heard) and takes up the new pad's.
TEST_F(Controllers, HandOverReleasesTheOldPadAndSendsTheNew) {
  enum { A, B };
  enum Kind { AXIS, BUTTON };
  struct Step {
    int pad;
    Kind kind;
    int index, value;
    uint32_t digital;  // the 3DS buttons held afterwards
    bool moved;        // the circle pad pushed afterwards
  };
  // The third case traced: at threshold 40 a trigger is pressed from 0.4 * 32767 = 13106.8 on. B's
  // stick at 15000 and its trigger at raw -2768, also 15000, are too small to take the pad over,
  // so A's R stays held. Then B's button 5 comes with B's activation: R is let go, and B's trigger
  // and stick count at once, giving PAD_L and a moved circle pad. Button 5 presses no 3DS button
  // itself, so its steps show the hand-over alone.
  const struct {
    const char* name;
    int threshold;
    std::vector<Step> steps;
  } cases[] = {
      {"a trigger held, a stick takes over",
       50,
       {{A, AXIS, 4, 32767, PAD_L, false},
        {B, AXIS, 0, 20000, 0, true},
        {A, AXIS, 4, -32768, 0, true},
        {B, AXIS, 4, 32767, PAD_L, true},
        {B, AXIS, 4, -32768, 0, true}}},
      {"a stick pushed, a button takes over",
       50,
       {{A, AXIS, 0, 30000, 0, true},
        {B, BUTTON, 5, 1, 0, false},
        {A, AXIS, 0, 0, 0, false},
        {B, BUTTON, 5, 0, 0, false}}},
      {"the new pad's stick and trigger count at once",
       40,  // the trigger at 15000 is pressed without taking over
       {{A, AXIS, 5, 32767, PAD_R, false},
        {B, AXIS, 0, 15000, PAD_R, false},
        {B, AXIS, 4, -2768, PAD_R, false},  // SDL gives a trigger's raw range as 0..32767
        {B, BUTTON, 5, 1, PAD_L, true},
        {B, BUTTON, 5, 0, PAD_L, true},
        {B, AXIS, 4, -32768, 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SDL_JoystickID pads[2] = {attach({"A"}), attach({"B"})};
    pump();
    for (SDL_JoystickID pad : pads) {  // triggers at rest
      // A raw 0 would be scaled to about 16383, half pulled, so a trigger at rest has to be put at
      // the raw minimum, which arrives as 0.
      set_axis(pad, 4, -32768);
      set_axis(pad, 5, -32768);
    }
    input_set_trigger_threshold(c.threshold);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.kind == AXIS) {
        set_axis(pads[s.pad], s.index, int16_t(s.value));
      } else {
        // Done before the press is delivered, as pump() does not pass on whose button it is. A
        // release activates nothing.
        if (s.value) video_activate_pad_of(pads[s.pad]);  // as the event phase does
        set_button(pads[s.pad], s.index, s.value);
      }
      EXPECT_EQ(input_digital_state(), s.digital) << "step " << i;
      EXPECT_EQ(input_circle_pad_moved(), s.moved) << "step " << i;
    }
    detach(pads[0]);
    detach(pads[1]);
    pump();
    input_state_reset_for_tests();
  }
}

TEST_F(Controllers, TriggersAreButtonsWithHysteresis) {
  SDL_JoystickID pad = attach({"pad"});
  SDL_JoystickID other = attach({"other"});
  pump();
  // By default a trigger is pressed from half of 32767, 16383.5, so 16383 is not enough and 16384
  // is. Once pressed it holds down to 9830 and lets go at 9829, so small movements near the
  // threshold do not make it flicker. R stays held while L is released.
  const struct {
    int axis, value;
    uint32_t bits;
  } steps[] = {{4, 16383, 0},    {4, 16384, PAD_L}, {4, 9830, PAD_L}, {5, 20000, PAD_L | PAD_R},
               {4, 9829, PAD_R}, {5, 0, 0}};
  for (const auto& s : steps) {
    video_controller_axis(pad, s.axis, int16_t(s.value));
    EXPECT_EQ(input_digital_state(), s.bits) << s.axis << " " << s.value;
  }
  input_set_trigger_threshold(90);
  video_controller_axis(pad, 4, 29490);
  EXPECT_EQ(input_digital_state(), 0u);
  // A trigger of a pad that is not active presses nothing until it takes over.
  video_controller_axis(other, 4, 16000);
  EXPECT_EQ(input_digital_state(), 0u);
  video_controller_axis(other, 4, 32767);
  EXPECT_EQ(input_digital_state(), PAD_L);
  EXPECT_EQ(g.styles.size(), 2u);
  video_controller_axis(12345, 4, 32767);  // no such controller
  video_controller_axis(pad, 6, 32767);    // no such axis
  EXPECT_EQ(g.styles.size(), 2u);
}

TEST_F(Controllers, PlainJoystickAxesByTheirCount) {
  HidBlock hid;
  // The rows share their values, so the axis count alone explains the differences. Axis 2 at
  // -30000 gives LEFT when it is the last of three. Axis 3 at 32000 is read as down with four
  // axes, but as right with six or eight. The circle pad takes axes 0 and 1 with the vertical sign
  // turned: -20000 gives +94. With a single axis the vertical stays 0.
  const struct {
    int axes;
    uint32_t right_stick;
    std::pair<int, int> circle;
  } cases[] = {
      {1, 0, {92, 0}},         {2, 0, {94, 94}},         {3, PAD_LEFT, {94, 94}},
      {4, PAD_DOWN, {94, 94}}, {6, PAD_RIGHT, {94, 94}}, {8, PAD_RIGHT, {94, 94}},
  };
  const int16_t values[8] = {20000, -20000, -30000, 32000, 0, 0, 0, 0};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    SDL_JoystickID id = attach({"stick", false, c.axes});
    pump();
    for (int a = 0; a < c.axes; ++a) set_axis(id, a, values[a]);
    input_update_hid();
    EXPECT_EQ(input_digital_state(), c.right_stick) << c.axes << " axes";
    EXPECT_EQ(hid.circle(), c.circle) << c.axes << " axes";
    detach(id);
    pump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "zum: controller "),
              (std::vector<std::string>{
                  "zum: controller opened: stick (joystick, 21 buttons, " + std::to_string(c.axes) +
                      " axes, 0 hats; 0000:0000, connection unknown, no gyro reported)",
                  "zum: controller removed: stick"}));
    // The pushed axes were not centred before the joystick left, so the removal itself has to let
    // go of the circle pad.
    EXPECT_FALSE(input_circle_pad_moved());
    EXPECT_FALSE(video_has_controller());
  }

  // A game controller leaves the plain joystick open; while it is active the
  // joystick's axes do not count, and no second joystick opens.
  testing::internal::CaptureStderr();
  SDL_JoystickID stick = attach({"stick", false, 2});
  pump();
  SDL_JoystickID pad = attach({"pad"});
  attach({"stick2", false, 2});
  pump();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "zum: controller opened:").size(), 2u) << err;
  EXPECT_TRUE(lines_with(err, "stick2").empty()) << err;
  set_axis(stick, 0, 30000);
  EXPECT_FALSE(input_circle_pad_moved());
  detach(pad);
  pump();
  EXPECT_TRUE(video_has_controller());
  // One more than before, since SDL would send no event for an unchanged 30000.
  set_axis(stick, 0, 30001);
  EXPECT_TRUE(input_circle_pad_moved());
}

TEST_F(Controllers, ScriptedTestPad) {
  // Entries are time:names, divided by commas, with the names joined by +. An entry replaces what
  // was held before, so "1.0:" lets go of everything. SetUp() ran before the variable was set, so
  // the fakes and the reset are run again with it in place.
  setenv("ZUM_TEST_PAD", "0.5:a,1.0:,2:sright+lt", 1);
  inputtest::install_fakes();
  video_controllers_reset_for_tests();
  // This pad is still waiting to be announced when the capture starts, yet the log below names
  // ZUM_TEST_PAD alone: the scripted pad is the one that opens.
  attach({"not the test pad"});
  testing::internal::CaptureStderr();
  // The script's clock starts at the first video_test_pad() call, not at 0: the entry for 0.5 is
  // due at 50.5.
  g.now = 50.0;
  video_test_pad();
  pump();
  EXPECT_TRUE(video_has_controller());
  const double times[] = {0.3, 0.5, 0.7, 1.0, 1.5, 2.0, 2.5};
  for (double t : times) {
    g.now = 50.0 + t;
    video_test_pad();
    pump();
    if (t == 0.5) {
      EXPECT_EQ(video_pad_buttons(), 1u);
    }
    if (t == 1.0) {
      EXPECT_EQ(video_pad_buttons(), 0u);
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "ZUM_TEST_PAD at"),
            (std::vector<std::string>{"native: ZUM_TEST_PAD at 0.5 s: 0x1",
                                      "native: ZUM_TEST_PAD at 1.0 s: 0",
                                      "native: ZUM_TEST_PAD at 2.0 s: 0x5000000"}));
  EXPECT_EQ(lines_with(err, "zum: controller opened:"),
            std::vector<std::string>{"zum: controller opened: ZUM_TEST_PAD (virtual; 0000:0000, "
                                     "connection unknown, no gyro reported)"});
  SDL_Joystick* test_pad = nullptr;
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (std::string(SDL_JoystickNameForIndex(i)) == "ZUM_TEST_PAD") {
      test_pad = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
    }
  }
  ASSERT_NE(test_pad, nullptr);
  EXPECT_EQ(SDL_JoystickGetAxis(test_pad, 4), 32767);
  EXPECT_EQ(SDL_JoystickGetAxis(test_pad, 0), 32767);
  // The script word 0x5000000 above is bit 26 for sright and bit 24 for lt; video_pad_buttons()
  // reports the trigger but not the stick.
  EXPECT_EQ(video_pad_buttons(), 1u << 24);
  EXPECT_EQ(input_digital_state(), PAD_L);  // LT is the second L
  EXPECT_TRUE(input_circle_pad_moved());
}

TEST_F(Controllers, ScriptEntries) {
  // With a as bit 0, the ten names of the first row fill bits 1 to 10: 0x7FE. The twelve names of
  // the second set twelve other bits, which leave out lt's 24 and sright's 26. 5e-1 is read as
  // 0.5, so at 0.6 b has replaced a. An unknown name is skipped and the rest of its entry counts:
  // x gives 0x4.
  const struct {
    const char* script;
    double t;
    uint32_t word;
  } cases[] = {
      {"0:b+x+y+back+guide+start+l3+r3+lb+rb", 1, 0x7FE},
      {"0:up+down+left+right+rright+rleft+rup+rdown+rt+sleft+sup+sdown", 1, 0x3A0F7800},
      {"0:a,5e-1:b,1:nonsense+x", 0.6, 0x2},
      {"0:a,5e-1:b,1:nonsense+x", 1, 0x4},
      {"0:a,0.5b,1:x", 2, 0x1},  // an entry without a colon ends the script
  };
  for (const auto& c : cases) {
    setenv("ZUM_TEST_PAD", c.script, 1);
    inputtest::install_fakes();
    video_controllers_reset_for_tests();
    testing::internal::CaptureStderr();
    g.now = 0;
    video_test_pad();
    g.now = c.t;
    video_test_pad();
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = lines_with(err, "ZUM_TEST_PAD at");
    ASSERT_FALSE(lines.empty()) << c.script;
    char want[64];
    snprintf(want, sizeof want, "%#x", c.word);
    EXPECT_EQ(lines.back().substr(lines.back().rfind(' ') + 1), want) << c.script;
  }

}

TEST_F(Controllers, ConnectionTexts) {
  std::string long_path(600, 'x');
  long_path += "USB";
  // The first row is known by its vendor and product together, for its path holds no clue; the
  // second has the same vendor and goes by its path. Bluetooth and Bluetooth LE are told apart by
  // the number in braces, 1124 or 1812, or by bthenum and bthle. The gyro text depends on the flag
  // alone.
  const struct {
    uint16_t vendor, product;
    const char* path;
    int gyro;
    const char* connection;
  } cases[] = {
      {0x28DE, 0x11FF, "/dev/input/event3", 0,
       "Steam Input's virtual pad (the real one is behind Steam)"},
      {0x28DE, 0x1205, "usb-0000:00:14.0-3", 0, "USB or a 2.4 GHz receiver"},
      {0x054C, 0x09CC, "\\\\?\\HID#{00001124-0000-1000-8000-00805f9b34fb}_VID&0002054c", 1,
       "Bluetooth"},
      {0x045E, 0x0B13, "bthenum\\dev", 0, "Bluetooth"},
      {0x045E, 0x0B13, "x_vid&0002045e", 0, "Bluetooth"},
      {0x045E, 0x0B13, "\\\\?\\HID#{00001812-0000}", 0, "Bluetooth LE"},
      {0x045E, 0x0B13, "bthle", 0, "Bluetooth LE"},
      {0x045E, 0x028E, "XInput#0", 0,
       "XInput (USB, Bluetooth or a receiver: Windows does not say)"},
      {0x057E, 0x2009, "\\\\?\\hid#vid_057e&pid_2009", 1, "USB or a 2.4 GHz receiver"},
      {0x057E, 0x2009, "/dev/input/event7", 0, "connection unknown"},
      {0x057E, 0x2009, nullptr, 0, "connection unknown"},
      {0x057E, 0x2009, long_path.c_str(), 0, "connection unknown"},  // past 511 characters
  };
  for (const auto& c : cases) {
    char out[200];
    video_describe_connection(c.vendor, c.product, c.path, c.gyro, out);
    char want[200];
    snprintf(want, sizeof want, "%04x:%04x, %s, %s", c.vendor, c.product, c.connection,
             c.gyro ? "a gyro" : "no gyro reported");
    EXPECT_STREQ(out, want) << (c.path ? c.path : "(null)");
  }

  testing::internal::CaptureStderr();
  attach({"Steam Virtual Gamepad", true, 6, 0x28DE, 0x11FF});
  pump();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "zum: controller opened:"),
            std::vector<std::string>{"zum: controller opened: Steam Virtual Gamepad (virtual; "
                                     "28de:11ff, Steam Input's virtual pad (the real one is "
                                     "behind Steam), no gyro reported)"});
}

}  // namespace
