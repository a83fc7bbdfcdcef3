// The game layer's side of the controls is not built: the game keeps its
// controls, no button makes a touch, and the button icons keep one style.
#include <cstdio>

#include "game/game.h"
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
