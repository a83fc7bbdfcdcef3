// The CHEATS tab: the two built-in cheats the menu offers.
#include <imgui.h>

#include "overlay/menu_layout.h"
#include "overlay/widgets.h"

namespace QM {

// Draws two switches that write straight into the frame state's settings. A flip changes the value
// at once and raises settings_changed, the flag that tells the frame state's owner of an edit; no
// cheat is carried out here.
void DrawCheatsPage(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  if (SwitchRow("Infinite lives", "##lives", &s.infinite_lives, f.label_width))
    f.settings_changed = true;
  FocusRow(&f.just_opened, &f.tab_changed);
  HelpText("Vellik loses no life when he falls, is hit or runs out of time: the count stays where it is.");
  if (SwitchRow("Stop the timer", "##stoptimer", &s.stop_timer, f.label_width))
    f.settings_changed = true;
  HelpText(
      "A course's timer stays at its full time while this is on: it never runs down or out. "
      "Turned on partway through a course, the timer fills back up; time a clock adds is kept.");
}

}  // namespace QM
