// Game layer placeholders: the font glyphs, the main loop's own step and the
// touch-frame overlay are not built yet.
#include "game/game.h"
#include "stubs/recorder.h"

void qm_font_glyphs_frame() {}
void qm_main_loop_stub() {}

// The touch-screen frame's recording and replays: nothing recorded, no replay.
void pica_touch_frame_record(uint32_t, uint32_t, uint32_t) {}
void pica_screen_transfer_hook(uint32_t, uint32_t, uint32_t) {}

// Button-icon sheets: none is recognised, so none is redrawn.
int qm_icon_sheet_match(const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }
void qm_icon_sheet_redraw(int, uint8_t*, uint32_t, uint32_t) {}
int qm_icons_generation() { return 0; }
