// The game layer's controller shortcuts are not built: the game keeps its
// controls and no button makes a touch.
#include "game/game.h"
#include "game/game_internal.h"

int qm_controls_held() { return 0; }
int qm_world_map_touch_shortcuts(uint32_t*, uint32_t, int*, int*, int*, int*, int*) { return 0; }
int qm_pad_touch_shortcuts(uint32_t*, int*, int*) { return 0; }
int qm_input_touch_stub() { return 0; }

// No shortcut targets a touch button and no course is selected on the map.
std::atomic<int32_t> qm_shortcut_mode{0};
bool qm_touch_target_for_mode(QmTouchRect*) { return false; }
bool qm_world_map_overlay_rect(float*) { return false; }
