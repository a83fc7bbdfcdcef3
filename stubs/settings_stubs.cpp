// Settings store placeholder: defaults only.
#include "settings/settings.h"
#include "stubs/recorder.h"

int LoadSettings(const char*) {
  stub_record("LoadSettings");
  return 0;
}
int qm_apply_3ds_mode() {
  stub_record("qm_apply_3ds_mode");
  return 0;
}
int qm_settings_aspect_4_3() { return 0; }
// Unlike the calls around them, these two getters never reach stub_record, so asking for the
// aspect or the frame rate leaves no record.
int qm_settings_frame_rate() { return 60; }
void qm_frame_rate_chosen() { stub_record("qm_frame_rate_chosen"); }
void qm_native_module_loaded() { stub_record("qm_native_module_loaded"); }
