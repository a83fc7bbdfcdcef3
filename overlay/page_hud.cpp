// The HUD tab: where the game's HUD and touch-screen menus sit in a single
// screen's view.
#include <imgui.h>

#include <cfloat>

#include "overlay/menu_layout.h"
#include "overlay/widgets.h"

namespace QM {

// Draws the placing and dimming rows for the game's HUD and menus, writing each change into the
// frame's settings and raising settings_changed. The 3DS mode notice comes first and stays
// readable, while the rows under it are greyed out as long as that mode is on. The 16:9 switch
// appears only when a wide view is offered.
void DrawHudPage(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  const float lw = f.label_width;
  ThreeDsNotice(f,
                "The HUD and the menus are the game's own, on the touch screen: these rows are for "
                "the single screen, and wait until it's off.");
  ImGui::BeginDisabled(f.three_ds_mode);
  if (f.display.wide_view_offered) {
    if (SwitchRow("HUD within 16:9", "##hud169", &s.hud_within_16_9, lw)) f.settings_changed = true;
    // A greyed-out row must not take the focus, hence the test for the mode.
    if (!f.three_ds_mode) FocusRow(&f.just_opened, &f.tab_changed);
    HelpText(
        "In a view wider than 16:9 (21:9, 32:9), the coins, the time and the rest of the game's "
        "HUD keep to the edges of its middle 16:9 instead of the window's. Off by default.");
  }
  RowLabel("Touch-screen menus' size", lw);
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::SliderFloat("##panel", &s.panel_scale, kPanelScaleRange.lo, kPanelScaleRange.hi,
                         "%.2f"))
    f.settings_changed = true;
  HelpText(
      "The file select, the pause menu and the game's other menus and notices, which the 3DS "
      "shows on its touch screen, are drawn in the middle of the view: their height there.");
  RowLabel("Behind the menus", lw);
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::SliderFloat("##backdrop", &s.menu_backdrop, kMenuBackdropRange.lo,
                         kMenuBackdropRange.hi, "%.2f"))
    f.settings_changed = true;
  HelpText("How much the game behind those menus is darkened.");
  // Closes the BeginDisabled above on every path, so it stays outside the conditions.
  ImGui::EndDisabled();
}

}  // namespace QM
