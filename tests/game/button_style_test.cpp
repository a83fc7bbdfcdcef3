// The button style: what chooses it, the words the icons and the input
// mapping read, the accept and back buttons, and the menu's labels.
#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>

#include <string>

#include "game/game.h"
#include "game/game_internal.h"
#include "tests/game/game_test_util.h"
#include "video/input_internal.h"
#include "video/video.h"

namespace {

using gametest::ScopedEnv;

// SDL controller types.
constexpr int kXbox360 = 1, kPs4 = 4, kSwitchPro = 5, kJoyConPair = 13;

class ButtonStyle : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  void Reset() {
    input_bindings_reset_for_tests();
    qm_buttons_reset_for_tests();
  }
  template <typename F>
  std::string Log(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(ButtonStyle, NothingChosenBeforeTheFirstInput) {
  EXPECT_EQ(qm_button_style.load(), QM_BUTTONS_UNKNOWN);
  EXPECT_EQ(qm_keycap_label_fn.load(), nullptr);
  EXPECT_EQ(qm_button_label_3ds_fn.load(), nullptr);
  EXPECT_EQ(qm_button_label_hint_fn.load(), nullptr);
  EXPECT_EQ(qm_icon_face_map.load(), 0xE4);
  EXPECT_EQ(qm_menu_face_map.load(), 0xE4);
  EXPECT_EQ(qm_icons_generation(), 1);
  EXPECT_FALSE(qm_buttons_pad_style());

  qm_buttons_update_style(0, 0);
  EXPECT_EQ(qm_button_style.load(), QM_BUTTONS_KEYBOARD);
  EXPECT_EQ(qm_keycap_label_fn.load(), &qm_keycap_label);
  EXPECT_EQ(qm_button_label_3ds_fn.load(), &qm_button_label_3ds);
  EXPECT_EQ(qm_button_label_hint_fn.load(), &qm_button_label_hint);
}

TEST_F(ButtonStyle, ControllerTypesGiveTheirMakersStyle) {
  const struct {
    int type;
    int style;
  } rows[] = {{0, 2},  {1, 2}, {2, 2},  {3, 3},  {4, 3},  {5, 4},  {6, 2},  {7, 3},
              {8, 2},  {9, 2}, {10, 2}, {11, 4}, {12, 4}, {13, 4}, {99, 2}, {-1, 2}};
  for (const auto& r : rows) {
    qm_buttons_update_style(1, r.type);
    EXPECT_EQ(qm_button_style.load(), r.style) << "type " << r.type;
    EXPECT_TRUE(qm_buttons_pad_style());
  }
  // The keyboard takes over, and the last pad's type stays for the menus' rules.
  qm_buttons_update_style(1, kSwitchPro);
  qm_buttons_update_style(0, 0);
  EXPECT_EQ(qm_button_style.load(), QM_BUTTONS_KEYBOARD);
  EXPECT_EQ(qm_buttons_accept_index(), 1) << "still a Nintendo pad";
}

TEST_F(ButtonStyle, TheEnvironmentFixesTheStyle) {
  const struct {
    const char* value;
    int with_xbox_pad;
    int after_a_key;
  } rows[] = {
      {"xbox", 2, 2},     {"playstation", 3, 3}, {"ps", 3, 3}, {"nintendo", 4, 4}, {"keyboard", 1, 1},
      {"XBOX", 2, 1},     {"psx", 2, 1},         {"", 2, 1},
  };
  for (const auto& r : rows) {
    Reset();
    ScopedEnv env("QM_BUTTON_ICONS", r.value);
    qm_buttons_update_style(1, kXbox360);
    EXPECT_EQ(qm_button_style.load(), r.with_xbox_pad) << r.value;
    qm_buttons_update_style(0, 0);
    EXPECT_EQ(qm_button_style.load(), r.after_a_key) << r.value;
  }
  // Read once: a later change of the variable is not seen.
  Reset();
  {
    ScopedEnv env("QM_BUTTON_ICONS", "ps");
    EXPECT_TRUE(qm_buttons_fixed_ab());
  }
  qm_buttons_update_style(0, 0);
  EXPECT_EQ(qm_button_style.load(), QM_BUTTONS_PLAYSTATION);
}

TEST_F(ButtonStyle, FaceMapsOfTheDefaultBindings) {
  // A on east, B on south, X on north, Y on west.
  qm_buttons_update_style(1, kJoyConPair);
  EXPECT_EQ(qm_button_style.load(), QM_BUTTONS_NINTENDO);
  EXPECT_EQ(qm_icon_face_map.load(), 0xE4);
  EXPECT_EQ(qm_menu_face_map.load(), 0xE4);

  // Xbox in menus: A and B keep their letters, X and Y change places.
  qm_buttons_update_style(1, kXbox360);
  EXPECT_EQ(qm_icon_face_map.load(), 0xB4);
  EXPECT_EQ(qm_menu_face_map.load(), 0xB4);
  // In play A shows B and B shows A; the menu word stays as in menus.
  qm_buttons_set_context(false, false);
  EXPECT_EQ(qm_icon_face_map.load(), 0xB1);
  EXPECT_EQ(qm_menu_face_map.load(), 0xB4);
  // Confirming on the right reads the bindings as they are, in menus too.
  qm_buttons_set_context(true, true);
  qm_buttons_settings_changed(true);
  EXPECT_EQ(qm_icon_face_map.load(), 0xB1);
  EXPECT_EQ(qm_menu_face_map.load(), 0xB1);

  // PlayStation: identity maps and a symbol per face button.
  qm_buttons_settings_changed(false);
  qm_buttons_update_style(1, kPs4);
  EXPECT_EQ(qm_icon_face_map.load(), 0xE4);
  // In menus: A cross, B circle, X triangle, Y square.
  EXPECT_EQ(qm_icon_symbols.load(), 1 | 2 << 3 | 4 << 6 | 3 << 9);
  qm_buttons_set_context(false, false);
  EXPECT_EQ(qm_icon_symbols.load(), 2 | 1 << 3 | 4 << 6 | 3 << 9);
  EXPECT_EQ(qm_menu_symbols.load(), 1 | 2 << 3 | 4 << 6 | 3 << 9);
  EXPECT_EQ(qm_face_keys.load(), 0);

  // A face input bound off the face buttons keeps its own letter.
  input_bind_pad_button(2, 9);
  qm_buttons_update_style(1, kXbox360);
  EXPECT_EQ(qm_icon_face_map.load() >> 4 & 3, 2);
}

TEST_F(ButtonStyle, KeyboardWordsFromTheKeyNames) {
  qm_buttons_update_style(0, 0);
  EXPECT_EQ(uint32_t(qm_face_keys.load()), 'F' | 0x20u << 8 | 'R' << 16 | uint32_t('V') << 24);
  EXPECT_EQ(qm_shoulder_keys.load(), 'Q' | 'E' << 8);
  EXPECT_EQ(qm_dpad_keys.load(), '1' | '4' << 8 | '2' << 16 | '3' << 24);
  EXPECT_EQ(qm_icon_face_map.load(), 0xE4);
  EXPECT_EQ(qm_icon_symbols.load(), 0);

  // The space bar counts only on a face key; arrows and Return have no character.
  input_bind_key(4, SDLK_SPACE);
  input_bind_key(0, SDLK_RETURN);
  const int32_t arrows[4] = {SDLK_UP, SDLK_DOWN, SDLK_LEFT, SDLK_RIGHT};
  for (int i = 0; i < 4; ++i) input_bind_key(10 + i, arrows[i]);
  qm_buttons_refresh();
  EXPECT_EQ(qm_face_keys.load() & 0xFFFF, 0) << "A on Return, B's space bar taken by L";
  EXPECT_EQ(qm_shoulder_keys.load(), 'E' << 8);
  EXPECT_EQ(qm_dpad_keys.load(), 0);
}

TEST_F(ButtonStyle, ChangeCounterAndLog) {
  qm_buttons_update_style(1, kXbox360);
  int g = qm_icons_generation();
  EXPECT_EQ(Log([] { qm_buttons_update_style(1, kPs4); }), "qm: buttons: PlayStation\n");
  EXPECT_EQ(qm_icons_generation(), g + 1);
  // The same style with nothing changed: no count, no line.
  EXPECT_EQ(Log([] { qm_buttons_update_style(1, 7); }), "");
  EXPECT_EQ(qm_icons_generation(), g + 1);
  // A refresh always counts.
  EXPECT_EQ(Log([] { qm_buttons_refresh(); }), "");
  EXPECT_EQ(qm_icons_generation(), g + 2);
  // The context: only a change of the icons' side applies the style again.
  qm_buttons_set_context(true, true);
  EXPECT_EQ(qm_icons_generation(), g + 2);
  qm_buttons_set_context(false, false);
  EXPECT_EQ(qm_icons_generation(), g + 3);
  // Keyboard words do not change in the other context.
  qm_buttons_update_style(0, 0);
  g = qm_icons_generation();
  qm_buttons_set_context(true, true);
  EXPECT_EQ(qm_icons_generation(), g);
}

TEST_F(ButtonStyle, ContextTraceLine) {
  ScopedEnv env("ZUM_QM_TRACE", "1");
  EXPECT_EQ(Log([] { qm_buttons_set_context(true, true); }), "");
  EXPECT_EQ(Log([] { qm_buttons_set_context(false, false); }), "qm: buttons: play layout, icons play\n");
  EXPECT_EQ(Log([] { qm_buttons_set_context(true, true); }),
            "qm: buttons: menus' layout, icons menus'\n");
}

TEST_F(ButtonStyle, FixedAAndBInMenusOnly) {
  qm_buttons_update_style(1, kXbox360);
  EXPECT_TRUE(qm_buttons_fixed_ab());
  qm_buttons_set_context(false, false);
  EXPECT_FALSE(qm_buttons_fixed_ab());
  qm_buttons_set_context(true, true);
  qm_buttons_settings_changed(true);
  EXPECT_FALSE(qm_buttons_fixed_ab());
  qm_buttons_settings_changed(false);
  qm_buttons_update_style(1, kJoyConPair);
  EXPECT_FALSE(qm_buttons_fixed_ab()) << "a Nintendo pad's bindings already are the menus'";
  Reset();
  ScopedEnv env("QM_BUTTON_ICONS", "xbox");
  qm_buttons_update_style(1, kJoyConPair);
  EXPECT_TRUE(qm_buttons_fixed_ab()) << "the fixed style decides what counts as Nintendo";
}

TEST_F(ButtonStyle, AcceptAndBackButtons) {
  const struct {
    int pad_type;
    bool confirm_right;
    int a_button, b_button;  // bindings of 3DS A and B
    int accept, back;
  } rows[] = {
      {kXbox360, false, 1, 0, 0, 1},   {kJoyConPair, false, 1, 0, 1, 0},
      {kXbox360, true, 1, 0, 1, 0},    {kXbox360, true, 9, 0, 1, 0},
      {kXbox360, true, 9, 1, 1, 0},    {kXbox360, true, 9, 3, 1, 3},
      {kXbox360, true, 2, 0, 2, 0},    {kXbox360, true, 0, 10, 0, 1},
  };
  for (const auto& r : rows) {
    Reset();
    input_bind_pad_button(0, r.a_button);
    input_bind_pad_button(1, r.b_button);
    qm_buttons_update_style(1, r.pad_type);
    qm_buttons_settings_changed(r.confirm_right);
    EXPECT_EQ(qm_buttons_accept_index(), r.accept)
        << r.pad_type << " " << r.confirm_right << " " << r.a_button << " " << r.b_button;
    EXPECT_EQ(qm_buttons_back_index(), r.back)
        << r.pad_type << " " << r.confirm_right << " " << r.a_button << " " << r.b_button;
  }
  qm_buttons_settings_changed(true);
  EXPECT_TRUE(qm_buttons_confirm_right());
}

TEST_F(ButtonStyle, LabelsOfInputsAndHints) {
  qm_buttons_update_style(1, kXbox360);
  // In menus A and B sit on south and east whatever the bindings.
  EXPECT_STREQ(qm_button_label_3ds(0), "A");
  EXPECT_STREQ(qm_button_label_3ds(1), "B");
  EXPECT_STREQ(qm_button_label_3ds(2), "Y");
  EXPECT_STREQ(qm_button_label_3ds(6), "LT");
  EXPECT_STREQ(qm_button_label_3ds(10), "D-pad up");
  EXPECT_STREQ(qm_button_label_3ds(14), "") << "circle pad unbound";
  EXPECT_STREQ(qm_button_label_3ds(18), "");
  EXPECT_STREQ(qm_button_label_3ds(-1), "");
  qm_buttons_set_context(false, false);
  EXPECT_STREQ(qm_button_label_3ds(0), "B");

  qm_buttons_update_style(1, kPs4);
  EXPECT_STREQ(qm_button_label_3ds(0), "Circle");
  EXPECT_STREQ(qm_button_label_3ds(7), "R2");
  EXPECT_STREQ(qm_button_label_3ds(8), "Options");
  qm_buttons_update_style(1, kSwitchPro);
  EXPECT_STREQ(qm_button_label_3ds(0), "A");
  EXPECT_STREQ(qm_button_label_3ds(9), "-");
  EXPECT_STREQ(qm_button_name(100), "ZL");
  EXPECT_STREQ(qm_button_name(15), "");
  EXPECT_STREQ(qm_button_name(102), "");

  const char* xbox[12] = {"A", "B", "X", "Y", "LB", "RB", "LS", "View", "Left stick", "D-pad", "A", "B"};
  const char* ps[12] = {"Cross", "Circle", "Square", "Triangle", "L1", "R1",
                        "L3",    "Create", "Left stick", "D-pad", "Cross", "Circle"};
  const char* nintendo[12] = {"B", "A", "Y", "X", "L", "R", "LS", "-", "Left stick", "D-pad", "A", "B"};
  const struct {
    int type;
    const char** texts;
  } styles[] = {{kXbox360, xbox}, {kPs4, ps}, {kSwitchPro, nintendo}};
  for (const auto& s : styles) {
    qm_buttons_update_style(1, s.type);
    for (int h = 0; h < 12; ++h) EXPECT_STREQ(qm_button_label_hint(h), s.texts[h]) << s.type << " " << h;
    EXPECT_STREQ(qm_button_label_hint(12), "");
  }
}

TEST_F(ButtonStyle, KeyCapTexts) {
  qm_buttons_update_style(0, 0);
  EXPECT_STREQ(qm_keycap_label(0), "F");
  EXPECT_STREQ(qm_keycap_label(1), "Space");
  EXPECT_STREQ(qm_keycap_label(8), "Tab");
  EXPECT_STREQ(qm_keycap_label(100), "WASD");
  EXPECT_STREQ(qm_keycap_label(101), "WASD / arrows");
  EXPECT_STREQ(qm_keycap_label(102), "T");
  EXPECT_STREQ(qm_keycap_label(103), "F / Enter");
  EXPECT_STREQ(qm_keycap_label(104), "Space / Esc");
  EXPECT_STREQ(qm_keycap_label(105), "");
  EXPECT_STREQ(qm_keycap_label(18), "");
  // Two labels of one line stay apart.
  const char* a = qm_keycap_label(2);
  const char* b = qm_keycap_label(3);
  EXPECT_STREQ(a, "R");
  EXPECT_STREQ(b, "V");

  input_bind_key(0, SDLK_RETURN);
  input_bind_key(1, SDLK_ESCAPE);
  EXPECT_STREQ(qm_keycap_label(0), "Enter");
  EXPECT_STREQ(qm_keycap_label(1), "Esc");
  input_bind_key(0, -1);
  EXPECT_STREQ(qm_keycap_label(103), "Enter");
  input_bind_key(17, -1);
  EXPECT_STREQ(qm_keycap_label(100), "W A S ");
  input_bind_key(17, SDLK_RIGHT);
  EXPECT_STREQ(qm_keycap_label(100), "W A S Right");
  for (int i = 14; i < 18; ++i) input_bind_key(i, -1);
  EXPECT_STREQ(qm_keycap_label(100), "arrows");
  EXPECT_STREQ(qm_keycap_label(101), "arrows");
}

TEST_F(ButtonStyle, IconSlotOfAnInput) {
  int button = 7;
  EXPECT_EQ(qm_button_icon_slot(0, &button), -2);
  EXPECT_EQ(button, -1);
  qm_buttons_update_style(1, kXbox360);
  EXPECT_EQ(qm_button_icon_slot(18, &button), -1);
  // In menus the east button (bound to A) is B's icon; in play it is A's.
  EXPECT_EQ(qm_button_icon_slot(0, &button), 1);
  EXPECT_EQ(button, 1);
  qm_buttons_set_context(false, false);
  EXPECT_EQ(qm_button_icon_slot(0, &button), 0);
  EXPECT_EQ(qm_button_icon_slot(4, &button), -1);
  EXPECT_EQ(button, 9);
}

}  // namespace
