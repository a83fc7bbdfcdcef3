#include "render/render.h"
#include "stubs/recorder.h"

PicaVkStats pica_vk_stats;

void pica_vk_set_preload(int on) {
  stub_record(on ? "pica_vk_set_preload 1" : "pica_vk_set_preload 0");
}
void pica_vk_wait_saver() { stub_record("pica_vk_wait_saver"); }
int pica_vk_pipeline_count() { return 0; }
void pica_vk_reset_after_load() {}
void pica_vk_write_back_all() {}
void pica_vk_retire_write_backs() {}
