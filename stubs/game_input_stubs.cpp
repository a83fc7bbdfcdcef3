// The input poll's question of the game layer that this build answers with a
// fixed value: no D-pad press turns into a circle-pad touch.
#include "game/game.h"

int qm_input_touch_stub() { return 0; }
