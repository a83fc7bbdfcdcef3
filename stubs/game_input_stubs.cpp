// The game layer's side of the controls is not built: the game keeps its
// controls, no button makes a touch, and the button icons keep one style.
#include <cstdio>

#include "game/game.h"
#include "game/game_internal.h"
#include "stubs/recorder.h"

int qm_controls_held() { return 0; }
int qm_world_map_touch_shortcuts(uint32_t*, uint32_t, int*, int*, int*, int*, int*) { return 0; }
int qm_pad_touch_shortcuts(uint32_t*, int*, int*) { return 0; }
int qm_input_touch_stub() { return 0; }
bool qm_buttons_fixed_ab() { return false; }
void qm_buttons_update_style(int has_pad, int pad_type) {
  char line[48];
  snprintf(line, sizeof line, "qm_buttons_update_style %d %d", has_pad, pad_type);
  stub_record(line);
}

// No shortcut targets a touch button and no course is selected on the map.
std::atomic<int32_t> qm_shortcut_mode{0};
bool qm_touch_target_for_mode(QmTouchRect*) { return false; }
bool qm_world_map_overlay_rect(float*) { return false; }
void qm_buttons_set_context(bool, bool) {}
