// Game layer placeholders: the touch-frame overlay is not built yet.
#include "game/game.h"

// The touch-screen frame's recording and replays: nothing recorded, no replay.
void pica_touch_frame_record(uint32_t, uint32_t, uint32_t) {}
void pica_screen_transfer_hook(uint32_t, uint32_t, uint32_t) {}
