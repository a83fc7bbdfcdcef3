// Controls between runs: settings.ini [native_controls] to and from the input
// layer, and the rows of the CONTROLS page.
#include <cmath>
#include <cstdio>
#include <string>

#include "game/game.h"
#include "overlay/overlay_internal.h"
#include "settings/settings.h"
#include "video/video.h"

namespace {

const char kSection[] = "native_controls";

std::string ControlKey(int input, const char* suffix) {
  return std::string(input_button_key(input)) + suffix;
}

double Number(const IniDocument& ini, const char* key, int32_t current) {
  return ini.GetNumber(kSection, key, double(current));
}

// The bits of every button the input layer knows (0 to 20 and the triggers).
uint32_t ButtonBits() {
  uint32_t bits = 0;
  for (int b = 0; b < 128; ++b) bits |= input_button_bit(b);
  return bits;
}

// Combos are button masks; nan and inf count as missing, and a mask of no
// buttons or of bits no button has reads as no combo.
uint32_t ComboMask(double v, uint32_t current) {
  if (!std::isfinite(v)) return current;
  v = std::trunc(v);
  if (v < 0 || v > double(UINT32_MAX)) return 0;
  const uint32_t mask = uint32_t(v);
  return (mask & ~ButtonBits()) == 0 ? mask : 0;
}

// Bindings the input layer would take as none are stored as none (-1), so
// that what is saved is what was in force.
int32_t KeyBinding(double v, int32_t current) {
  const int32_t key = IniInt(v, current);
  return key < -1 ? -1 : key;
}
int32_t PadBinding(double v, int32_t current) {
  const int32_t button = IniInt(v, current);
  return input_button_bit(button) != 0 ? button : -1;
}

}  // namespace

int32_t IniInt(double v, int32_t fallback) {
  if (!std::isfinite(v)) return fallback;
  v = std::trunc(v);
  return v >= double(INT32_MIN) && v <= double(INT32_MAX) ? int32_t(v) : fallback;
}

void LoadControls() {
  IniDocument ini = IniDocument::Load(qm_settings_path());
  input_set_right_stick_dpad(
      ini.GetBool(kSection, "right_stick_dpad", input_right_stick_dpad() != 0) ? 1 : 0);
  qm_buttons_settings_changed(
      ini.GetBool(kSection, "menu_confirm_right", qm_buttons_confirm_right()));
  int32_t press = input_trigger_threshold();
  input_set_trigger_threshold(IniInt(Number(ini, "trigger_press", press), press));
  int32_t zone = input_dead_zone();
  input_set_dead_zone(IniInt(Number(ini, "stick_deadzone", zone), zone));
  const char* combos[2] = {"quick_save_combo", "quick_load_combo"};
  for (int c = 0; c < 2; ++c) {
    std::string raw;
    if (ini.FindValue(kSection, combos[c], &raw))
      input_set_combo(c, ComboMask(ini.GetNumber(kSection, combos[c], NAN), input_combo(c)));
  }
  // Straight into the tables: a file that binds one key to two inputs keeps both.
  std::atomic<int32_t>* keys = input_key_bindings();
  std::atomic<int32_t>* pads = input_pad_bindings();
  for (int i = 0; i < INPUT_COUNT; ++i) {
    std::string raw;
    std::string key = ControlKey(i, "_key");
    if (ini.FindValue(kSection, key, &raw)) {
      int32_t now = keys[i].load();
      keys[i].store(KeyBinding(ini.GetNumber(kSection, key, now), now));
    }
    std::string pad = ControlKey(i, "_pad");
    if (ini.FindValue(kSection, pad, &raw)) {
      int32_t now = pads[i].load();
      pads[i].store(PadBinding(ini.GetNumber(kSection, pad, now), now));
    }
  }
  // Files from before the triggers could be bound get them on ZL and ZR once.
  if (!ini.GetBool(kSection, "triggers_bound", false)) {
    const int zl = 6, zr = 7;
    if (pads[zl].load() < 0) pads[zl].store(100);
    if (pads[zr].load() < 0) pads[zr].store(101);
  }
}

void SaveControls() {
  IniDocument ini = IniDocument::Load(qm_settings_path());
  const std::atomic<int32_t>* keys = input_key_bindings();
  const std::atomic<int32_t>* pads = input_pad_bindings();
  for (int i = 0; i < INPUT_COUNT; ++i) {
    ini.SetNumber(kSection, ControlKey(i, "_key"), keys[i].load());
    ini.SetNumber(kSection, ControlKey(i, "_pad"), pads[i].load());
  }
  ini.SetBool(kSection, "right_stick_dpad", input_right_stick_dpad() != 0);
  ini.SetBool(kSection, "menu_confirm_right", qm_buttons_confirm_right());
  ini.SetNumber(kSection, "trigger_press", input_trigger_threshold());
  ini.SetNumber(kSection, "stick_deadzone", input_dead_zone());
  ini.SetNumber(kSection, "quick_save_combo", input_combo(0));
  ini.SetNumber(kSection, "quick_load_combo", input_combo(1));
  ini.SetBool(kSection, "triggers_bound", true);
  if (!ini.Save()) fprintf(stderr, "qm: could not save the controls\n");
}

void BuildControlsView() {
  QM::ControlsView view;
  char text[128];
  for (int i = 0; i < INPUT_COUNT; ++i) {
    input_describe_binding(i, text, sizeof text);
    view.rows.push_back({i, input_button_label(i), text});
  }
  view.rows.push_back({100, "Circle Pad", "Gamepad left stick (and the arrow keys)"});
  view.rows.push_back({101, "C-Stick", "Not set"});
  input_describe_combo(0, text, sizeof text);
  view.quick_save_combo_text = text;
  input_describe_combo(1, text, sizeof text);
  view.quick_load_combo_text = text;
  auto quick_row = [](const char* key, const std::string& combo) {
    return combo.empty() ? std::string(key) : std::string(key) + ", Gamepad " + combo;
  };
  view.rows.push_back({200, "Quick save", quick_row("Key F5", view.quick_save_combo_text)});
  view.rows.push_back({201, "Quick load", quick_row("Key F8", view.quick_load_combo_text)});
  const OverlayHost& h = overlay_host;
  view.capture = h.key_capture >= 0     ? h.key_capture
                 : h.combo_capture >= 0 ? 200 + h.combo_capture
                                        : -1;
  view.combo_deadline = h.combo_capture_deadline;
  view.has_controller = video_has_controller() != 0;
  view.camera_row_offered = true;
  view.right_stick_dpad = input_right_stick_dpad() != 0;
  view.menu_layout_row_offered = true;
  view.menu_confirm_right = qm_buttons_confirm_right();
  view.stick_rows_offered = true;
  view.trigger_press = input_trigger_threshold();
  view.stick_deadzone = input_dead_zone();
  QM::Overlay::Get().SetControls(view);
}
