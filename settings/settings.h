// Settings store: everything of this subsystem that other subsystems use.
#pragma once

int LoadSettings(const char* path);
int qm_apply_3ds_mode();
int qm_settings_aspect_4_3();
int qm_settings_frame_rate();
void qm_frame_rate_chosen();
void qm_native_module_loaded();
