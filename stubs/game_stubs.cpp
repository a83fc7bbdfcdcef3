// Game layer placeholders: the font glyphs, the main loop's own step and the
// presence state are not built yet.
#include "game/game.h"
#include "stubs/recorder.h"

void qm_font_glyphs_frame() {}
void qm_main_loop_stub() {}
void qm_discord_start(int) { stub_record("qm_discord_start"); }
void qm_discord_poll() {}
void qm_discord_stop() { stub_record("qm_discord_stop"); }
