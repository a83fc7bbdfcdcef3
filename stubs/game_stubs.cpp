// No game-specific hooks.
#include "game/game.h"
#include "stubs/recorder.h"

void qm_install_gxq_trace() { stub_record("qm_install_gxq_trace"); }
void qm_install_hooklog() { stub_record("qm_install_hooklog"); }
void qm_install_cheat_hooks() { stub_record("qm_install_cheat_hooks"); }
void qm_install_jobq_mend() { stub_record("qm_install_jobq_mend"); }
void qm_install_vsync_override() { stub_record("qm_install_vsync_override"); }
void qm_font_glyphs_frame() {}
void qm_camera_patches_frame(double) {}
void qm_main_loop_stub() {}
void qm_discord_start(int) { stub_record("qm_discord_start"); }
void qm_discord_poll() {}
void qm_discord_stop() { stub_record("qm_discord_stop"); }
int qm_guest_call_trap(GuestThread*) { return -1; }
void qm_hooks_reset_after_load() {}
