// Game-specific layer: everything of this subsystem that other subsystems use.
#pragma once

#include <cstdint>

struct GuestThread;

void qm_install_gxq_trace();
void qm_install_hooklog();
void qm_install_cheat_hooks();
void qm_install_jobq_mend();
void qm_install_vsync_override();
void qm_font_glyphs_frame();
void qm_camera_patches_frame(double now_seconds);
void qm_main_loop_stub();
void qm_discord_start(int flag);
void qm_discord_poll();
void qm_discord_stop();
int qm_guest_call_trap(GuestThread* t);
void qm_hooks_reset_after_load();
