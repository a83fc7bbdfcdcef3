// The CONTROLS tab, the capture buttons it shares with the pause menu's quick
// rows, and the start banner over the first seconds of play. The page changes
// no binding itself: it queues actions and shows the host's controls record.
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "game/game.h"
#include "overlay/menu_frame.h"
#include "overlay/menu_layout.h"
#include "overlay/overlay.h"
#include "overlay/widgets.h"

namespace QM {

namespace {

// Draws the key and button bindings from a copy of the host's controls record and turns clicks
// into queued actions. DrawControls copies the record under overlay_mutex, then draws without the
// lock; a changed binding shows up once the host has updated the record. Row ids carry the kind of
// binding: below 100 a button, 100 to 199 a stick, from 200 a combo, and the record's capture
// field holds the id being captured. The start banner is separate and lives by the time stamp in
// banner_start.
constexpr const char* kOwnProfile = "quillmere";

// Whole seconds until a combo capture reads the held buttons, never below 0.
int SecondsLeft(double deadline) {
  // Rounding up keeps the count above 0 until the deadline itself: 2.1 seconds left read as 3, and
  // 0.1 as 1.
  const double left = std::ceil(deadline - menu_clock());
  return left > 0 ? int(left) : 0;
}

// A capture button for row id: shown pressed while its capture runs, so a
// second click reads as "stop".
void CaptureButton(Overlay& o, const std::string& label, int32_t id, const ControlsView& view) {
  // Taken once before the button is drawn, so the colour push and its pop match, and the click is
  // judged by the state the player saw.
  const bool capturing = view.capture == id;
  if (capturing)
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
  const bool clicked = ImGui::Button(label.c_str(), ImVec2(-FLT_MIN, 0));
  if (capturing) ImGui::PopStyleColor();
  if (!clicked) return;
  if (capturing)
    o.PushAction(OverlayAction::CancelCapture, 0, std::string());
  else
    o.PushAction(OverlayAction::StartCapture, id, std::string());
}

std::string Expanded(const char* text) {
  return ExpandHintTokens(text, std::char_traits<char>::length(text));
}

}  // namespace

// The product's own profile names the player's buttons; another profile gets
// the plain 3DS names.
std::vector<std::string> ControlsReferenceLines(const ControlsView& view) {
  std::vector<std::string> lines;
  if (view.profile != kOwnProfile) {
    lines.push_back("Jump: A or B        Run: Y or X        Crouch: L or R        Stocked item: Select");
    lines.push_back("Settings: F1 or Back + Start        Fullscreen: F11");
    return lines;
  }
  lines.push_back(Expanded("Move: {Stick}        Jump: {A} or {B}        Run: hold {Y} or {X}"));
  lines.push_back(Expanded("Crouch: {L} or {R} (also {ZL} or {ZR})        Stocked item: {Select}"));
  lines.push_back(Expanded("Settings: {Close}        Fullscreen: F11"));
  lines.push_back("Fast-forward, held: the right stick's click, or G");
  // Loaded once, so both tests below see the same style. A style that fits neither adds no line
  // about menus or the camera.
  const int32_t style = qm_button_style.load();
  if (style >= QM_BUTTONS_XBOX && style <= QM_BUTTONS_NINTENDO) {
    lines.push_back(Expanded(view.menu_confirm_right
                                 ? "In menus: {Choose} chooses, {Back} goes back"
                                 : "In menus: {Choose} chooses, {Back} goes back (the rows above "
                                   "are for play)"));
    if (view.right_stick_dpad)
      lines.push_back("Camera: the right stick        The D-pad moves Vellik, as the left stick");
  } else if (style == QM_BUTTONS_KEYBOARD) {
    lines.push_back("Camera: the D-pad's Left and Right keys, or drag with the right mouse button");
  }
  return lines;
}

// Outside its own capture a row shows its binding. During it, the id range picks the prompt; only
// the combo prompt counts down, so its text changes while the button stays on screen.
std::string BindingButtonText(const ControlsView& view, const ControlsView::Row& row) {
  if (view.capture != row.id) return row.binding;
  if (row.id < 100) return "Press a button, trigger or key...   (Esc cancels)";
  if (row.id < 200) return "Move a stick...   (Esc cancels)";
  char line[96];
  snprintf(line, sizeof line, "Hold two gamepad buttons or more: %d   (Esc cancels)",
           SecondsLeft(view.combo_deadline));
  return line;
}

// Combo 0 is the quick save and has row id 200, combo 1 the quick load with 201. These are the ids
// of the combo rows on the CONTROLS tab, so a capture started in one place shows as running in the
// other.
std::string QuickComboText(const ControlsView& view, int combo) {
  if (view.capture == 200 + combo) {
    char line[96];
    snprintf(line, sizeof line, "Hold the buttons: %d", SecondsLeft(view.combo_deadline));
    return line;
  }
  const std::string& text = combo == 0 ? view.quick_save_combo_text : view.quick_load_combo_text;
  return text.empty() ? "Set a gamepad combo" : "Gamepad " + text;
}

void Overlay::DrawBindingRow(const ControlsView& view, const ControlsView::Row& row,
                             float labelWidth) {
  ImGui::PushID(row.id);
  RowLabel(row.label.c_str(), labelWidth);
  // ImGui takes the button's id from "###bind" on, not from the text before it. The button
  // therefore stays the same item when its text turns into a prompt or a countdown, and the pushed
  // row id keeps the rows apart.
  CaptureButton(*this, BindingButtonText(view, row) + "###bind", row.id, view);
  ImGui::PopID();
}

void Overlay::DrawQuickRow(const ControlsView& view, const char* label, OverlayAction::Kind kind,
                           int combo, bool enabled) {
  const float row = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The combo button gets 45 percent of the width left after the gap, in whole pixels, and the
  // action button the rest. With a row of 500 and a gap of 8, w is floor(221.4) = 221 and the left
  // button is 271 wide.
  const float w = std::floor(0.45f * (row - spacing));
  ImGui::BeginDisabled(!enabled);
  if (ImGui::Button(label, ImVec2(row - spacing - w, 0))) {
    PushAction(kind, 0, std::string());
    // The action is queued first, then the menu is hidden, so play is in view again when the save
    // or load is done.
    SetVisible(false);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  const int id = 200 + combo;
  ImGui::PushID(id);
  CaptureButton(*this, QuickComboText(view, combo) + "###combo", id, view);
  ImGui::PopID();
}

void Overlay::DrawControls(const std::function<void()>& focus, float labelWidth) {
  ControlsView view;
  {
    std::lock_guard<std::mutex> lock(overlay_mutex);
    // A copy keeps the lock short: PushAction and the slider code below run without it being held,
    // and the latter takes the same mutex itself.
    view = controls_view;
  }
  const bool own = view.profile == kOwnProfile;
  if (!own) ImGui::TextDisabled("Profile: %s", view.profile.c_str());

  SectionHeader("LAYOUT");
  const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
  ImGui::BeginDisabled(!view.has_controller);
  if (ImGui::Button("Gamepad layout", ImVec2(half, 0)))
    PushAction(OverlayAction::ResetPadBindings, 0, std::string());
  ImGui::EndDisabled();
  // Focus goes to the first button that can be used: this one with a controller, the keyboard
  // button without one. Exactly one of the two calls runs in a frame.
  if (view.has_controller) focus();
  ImGui::SameLine();
  if (ImGui::Button("Keyboard layout", ImVec2(half, 0)))
    PushAction(OverlayAction::ResetKeyBindings, 0, std::string());
  if (!view.has_controller) focus();

  if (view.camera_row_offered) {
    // The switch works on a local value and leaves the record alone. The host gets the wanted
    // state as 1 or 0 and the row shows the record's value again in the next frame.
    bool on = view.right_stick_dpad;
    if (ToggleSwitch("Camera on the right stick (the D-pad moves Vellik); on by default", &on))
      PushAction(OverlayAction::SetCameraOnRightStick, on ? 1 : 0, std::string());
  }
  if (view.menu_layout_row_offered) {
    bool on = view.menu_confirm_right;
    if (ToggleSwitch("Nintendo menu layout (the game's A confirms, as bound below)", &on))
      PushAction(OverlayAction::SetNintendoLayout, on ? 1 : 0, std::string());
  }
  if (view.stick_rows_offered) {
    // The record follows the slider at once; the input layer gets the value
    // once, when the slider is let go.
    struct Slider {
      const char* label;
      const char* id;
      int32_t ControlsView::*field;
      int lo, hi;
      OverlayAction::Kind kind;
    };
    static const Slider kSliders[2] = {
        {"Trigger press point", "##triggerpress", &ControlsView::trigger_press, 10, 90,
         OverlayAction::SetTriggerPress},
        {"Stick dead zone", "##stickdead", &ControlsView::stick_deadzone, 0, 30,
         OverlayAction::SetStickDeadZone},
    };
    for (const Slider& s : kSliders) {
      RowLabel(s.label, labelWidth);
      ImGui::SetNextItemWidth(-FLT_MIN);
      int32_t& value = view.*s.field;
      if (ImGui::SliderInt(s.id, &value, s.lo, s.hi, "%d%% of its travel")) {
        std::lock_guard<std::mutex> lock(overlay_mutex);
        // Only this field is written back, since the host may have changed others since the copy
        // was taken. Without the write, the next frame's copy would pull the slider back to its
        // old value in the middle of a drag.
        controls_view.*s.field = value;
      }
      // Asks about the last item drawn, so no other widget may come between the slider and this
      // line.
      if (ImGui::IsItemDeactivatedAfterEdit()) PushAction(s.kind, value, std::string());
    }
  }

  const std::vector<std::string> reference = ControlsReferenceLines(view);
  SectionHeader("BUTTONS");
  for (const ControlsView::Row& row : view.rows)
    if (row.id < 200) DrawBindingRow(view, row, labelWidth);
  if (own) {
    SectionHeader("QUICK SAVE AND LOAD");
    for (const ControlsView::Row& row : view.rows)
      if (row.id >= 200) DrawBindingRow(view, row, labelWidth);
  }
  SectionHeader("REFERENCE");
  for (const std::string& line : reference) HelpText(line.c_str());
}

void Overlay::DrawStartBanner(float scale, float /*width*/, float height) {
  // A negative stamp means that there is no banner to show.
  const double start = banner_start.load();
  if (start < 0) return;
  // Seven seconds in full, then a two-second fade.
  const double t = (menu_clock() - start - 7) * 0.5;
  // A smooth step down from 1 to 0. Eight seconds after the start t is 0.5 and the opacity 1 -
  // 0.25 * 2 = 0.5; at nine seconds t is 1 and the opacity 0.
  const double opacity = t < 0 ? 1.0 : 1.0 - t * t * (3 - 2 * t);
  if (t > 1 || opacity <= 0) {
    double seen = start;  // a new stamp from the host stays
    banner_start.compare_exchange_strong(seen, -1.0);
    return;
  }
  const std::string text =
      Expanded("Press {Choose} to start        F1 or Back + Start: settings");
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  // Anchored to the lower left corner. The text's own height is taken off, so its bottom edge, not
  // its top, lies 28 scaled pixels above the window's.
  const ImVec2 pos(28 * scale, height - 28 * scale - extent.y);
  const float pad = 10 * scale;
  ImDrawList* list = ImGui::GetForegroundDrawList();
  // The box is at most 200 of 255 opaque, so the game shows through it, and it fades in step with
  // the text: at half opacity their alphas are 100 and 128.
  list->AddRectFilled(ImVec2(pos.x - pad, pos.y - pad),
                      ImVec2(pos.x + extent.x + pad, pos.y + extent.y + pad),
                      IM_COL32(30, 17, 10, int(std::lround(200 * opacity))), 6 * scale);
  list->AddText(font, size, pos, IM_COL32(255, 247, 230, int(std::lround(255 * opacity))),
                text.c_str());
}

}  // namespace QM
