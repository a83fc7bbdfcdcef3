// The renderer interface: the one-time choice of back end, the settings words,
// and every entry's forwarding to its OpenGL twin while OpenGL presents.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "hle/hle.h"
#include "render/pica_routes.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "runtime/thread_scratch.h"

PicaVkStats pica_vk_stats;

std::atomic<int> pica_vk_state{-1};
int pica_vk_trace_on = 0;
std::atomic<int> pica_vk_scale_requested{1};
std::atomic<int> pica_vk_aniso{1};
std::atomic<int> pica_vk_preload_on{1};
int pica_vk_gpu_vs_on = 1;
int pica_vk_no_gpu_interp = 0;

PicaVkHost pica_vk_default_host() {
  return {video_uses_opengl,       pica_gl_start,
          pica_gl_init_elsewhere,  pica_vk_init,
          video_vk_device_handles, video_vk_driver_id,
          video_vk_driver_version, video_vk_load_store_none,
          kernel_sleep_ns,         pica_vk_now_ns};
}
PicaVkHost pica_vk_host = pica_vk_default_host();

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// gl_init sets the OpenGL renderer up; -2 from it means not tried (the
// choice is made again at the next call).
int choose_back_end(int (*gl_init)()) {
  const char* renderer = getenv("ZUM_RENDERER");
  bool sw = renderer && strcmp(renderer, "sw") == 0;
  pica_vk_trace_on = getenv("ZUM_VK_TRACE") ? 1 : 0;
  if (pica_vk_host.uses_opengl()) {
    const int r = sw ? 0 : gl_init();
    if (r == -2) return -1;
    pica_vk_state.store(0);
    if (r != 0 && r != PICA_GL_CLOSED)
      fprintf(stderr, "pica_gl: unavailable, using the software renderer\n");
    return 0;
  }
  if (sw) {
    pica_vk_state.store(0);
    return 0;
  }
  int on = pica_vk_host.vk_init() == 0 ? 1 : 0;
  if (!on) fprintf(stderr, "pica_vk: unavailable, using the software renderer\n");
  pica_vk_state.store(on);
  return on;
}

int sync_pipes() {
  static const int on = getenv("ZUM_VK_SYNC_PIPES") ? 1 : 0;
  return on;
}

// Under OpenGL, for the entries of the GX command runner: a context set up
// at start is taken by the first of them, on the thread that runs them.
bool gl_here() {
  if (!pica_gl_active()) return false;
  pica_gl_take_context();
  return pica_gl_active();
}

void vk_reset_after_load() {
  // Every GPU copy of guest memory is stale after a load: none is written
  // back. A batch a transfer left open is submitted first (its downloads
  // are dropped with the rest), so nothing unsubmitted uses what goes.
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) t.table[i].wb_pending = 0;
  if (pica_vk_batch.open) pica_vk_end_batch();
  pica_held_drop_all();
  pica_vk_drop_targets(0);
  pica_vk_drop_captures();
  pica_vk_textures_after_load();
  native_mark_all_pages_written();
  ++pica_vk_batch.count;
}

bool hardware_on() { return pica_gl_active() || pica_vk_on(); }

// After an entry that may make, land or drop a picture: what is on its way
// to guest memory now, for the threads that may not look at the tables.
void publish_pending() {
  static thread_local ThreadScratch<std::vector<PicaPendingPicture>> pending_scratch;
  std::vector<PicaPendingPicture>& pending = *pending_scratch;
  pending.clear();
  if (pica_gl_active()) {
    pica_gl_release_bases();
    pica_gl_pending_pictures(&pending);
  } else if (pica_vk_on()) {
    pica_vk_gpu_release_bases();
    pica_vk_gpu_pending_pictures(&pending);
  }
  pica_pending_publish(pending);
  pending.clear();
}

// An entry of the GX command runner that may make, land or drop a picture:
// the OpenGL twin while OpenGL presents, else Vulkan's when it is on; then
// what is pending is published.
template <typename Gl, typename Vk, typename... Args>
auto forward(Gl gl, Vk vk, Args... args) {
  if constexpr (std::is_void_v<decltype(gl(args...))>) {
    if (gl_here())
      gl(args...);
    else if (pica_vk_on())
      vk(args...);
    publish_pending();
  } else {
    decltype(gl(args...)) done{};
    if (gl_here())
      done = gl(args...);
    else if (pica_vk_on())
      done = vk(args...);
    publish_pending();
    return done;
  }
}

}  // namespace

void pica_vk_reset_choice_for_tests() {
  pica_vk_state.store(-1);
  pica_gl_state.store(-1);
  pica_vk_trace_on = 0;
  pica_vk_scale_requested.store(1);
  pica_vk_aniso.store(1);
  pica_vk_preload_on.store(1);
}

uint64_t pica_vk_now_ns() { return now_ns(); }

void pica_vk_start_renderer() {
  if (pica_vk_state.load(std::memory_order_relaxed) >= 0) return;
  double since = 0;
  const char* previous = native_set_activity(ACTIVITY_MAIN, "setting up the renderer", &since);
  choose_back_end(pica_vk_host.gl_init_elsewhere);
  native_put_activity(ACTIVITY_MAIN, previous, since);
}

int pica_vk_enabled() {
  int state = pica_vk_state.load(std::memory_order_relaxed);
  if (state < 0) state = choose_back_end(pica_vk_host.gl_init);
  return gl_here() ? 1 : state;
}

int pica_vk_gpu_vertex_shaders() {
  if (gl_here()) return pica_gl_gpu_vertex_shaders();
  return pica_vk_gpu_vs_on;
}

int pica_vk_prepare_draw() {
  // The GPU interpreter shades whatever has no translation yet.
  if (gl_here() || !pica_vk_no_gpu_interp || !pica_vk_on()) return 1;
  if (pica_vk_setup_targets() != 0) return 1;
  VkShaderModule module = vsgen_module_for_draw(pica_vk.device);
  if (!module) return 0;
  if (sync_pipes()) return 1;
  // Not ready: the front end shades on the CPU while the pipeline compiles.
  return pica_vk_draw_pipeline_ready(module);
}

void pica_vk_draw(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                  const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                  int mode) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_DRAW);
  if (gl_here())
    return pica_gl_draw(vertices, vertex_numbers, slots, distinct, indices, count, mode);
  if (!pica_vk_on()) return;
  uint64_t start = now_ns();
  pica_vk_record_draw(vertices, vertex_numbers, slots, distinct, indices, count, mode);
  pica_vk_stats.draw_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
}

void pica_vk_end_list() { forward(pica_gl_flush, pica_vk_end_batch_timed); }

void pica_vk_end_batch_timed() {
  uint64_t start = now_ns();
  pica_vk_end_batch();
  pica_vk_stats.flush_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
}

void pica_vk_fill(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel) {
  forward(pica_gl_fill, pica_vk_gpu_fill, start, end, value, bytes_per_pixel);
}

void pica_vk_before_fill(uint32_t start, uint32_t end) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_FILL);
  forward(pica_gl_before_fill, pica_vk_gpu_before_fill, start, end);
}

void pica_vk_forget_range(const GxLines& written) {
  forward(pica_gl_forget_range, pica_vk_gpu_forget_range, written);
}

void pica_vk_write_back_range(uint32_t start, uint32_t end) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_READ);
  forward(pica_gl_write_back_range, pica_vk_gpu_write_back_range, start, end);
}

int pica_vk_pictures_pending(uint32_t start, uint32_t end) {
  return pica_pending_over(start, end) ? 1 : 0;
}

void pica_vk_write_back_all() {
  const PicaLandingReason reason(PICA_ROUTE_LAND_SAVE);
  if (pica_gl_active())
    pica_gl_write_back_all();
  else if (pica_vk_on())
    pica_vk_gpu_write_back_all();
  publish_pending();
}

void pica_vk_retire_write_backs() {
  const PicaLandingReason reason(PICA_ROUTE_LAND_VBLANK);
  if (pica_gl_active())
    pica_gl_retire_write_backs();
  else if (pica_vk_on())
    pica_vk_gpu_retire_write_backs();
  publish_pending();
}

void pica_vk_mark_depth_read(uint32_t start, uint32_t end) {
  if (gl_here()) return pica_gl_mark_depth_read(start, end);
  if (pica_vk_on()) pica_vk_gpu_mark_depth_read(start, end);
}

void pica_vk_invalidate_captures(uint32_t start, uint32_t end) {
  if (gl_here()) return pica_gl_invalidate_captures(start, end);
  if (pica_vk_on()) pica_vk_gpu_invalidate_captures(start, end);
}

int pica_vk_texture_copy(uint32_t source, uint32_t destination, uint32_t size, uint32_t input_line,
                         uint32_t output_line) {
  // What it lands (pictures it reads or writes over) lands for a read, as on
  // the GX runner's road.
  const PicaLandingReason reason(PICA_ROUTE_LAND_READ);
  const int done = forward(pica_gl_texture_copy, pica_vk_gpu_texture_copy, source, destination,
                           size, input_line, output_line);
  if (done) pica_route_taken(PICA_ROUTE_GPU_TEXTURE_COPY);
  return done;
}

int pica_vk_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_READ);
  const int done = forward(pica_gl_display_transfer, pica_vk_gpu_display_transfer, input, output,
                           input_size, output_size, flags);
  if (done) pica_route_taken(PICA_ROUTE_GPU_DISPLAY_TRANSFER);
  return done;
}

int pica_vk_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                            uint32_t output_size, uint32_t flags) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_READ);
  const int done = forward(pica_gl_screen_transfer, pica_vk_gpu_screen_transfer, input, output,
                           input_size, output_size, flags);
  if (done) pica_route_taken(PICA_ROUTE_GPU_SCREEN_TRANSFER);
  return done;
}

void pica_captures_written(uint32_t start, uint32_t end, bool flushed) {
  if (pica_gl_active())
    pica_gl_captures_written(start, end, flushed);
  else if (pica_vk_on())
    pica_vk_gpu_captures_written(start, end, flushed);
}

void pica_vk_list_down_scale(uint32_t output) {
  if (gl_here())
    pica_gl_list_texture(output);
  else if (pica_vk_on())
    pica_vk_list_texture(output);
}

void pica_vk_count_cpu_transfer() {
  if (hardware_on()) pica_route_taken(PICA_ROUTE_CPU_DISPLAY_TRANSFER);
}

void pica_vk_count_cpu_copy() {
  if (hardware_on()) pica_route_taken(PICA_ROUTE_CPU_TEXTURE_COPY);
}

void pica_vk_set_resolution(int factor, int aniso) {
  pica_vk_scale_requested.store(factor <= 0 ? 1 : factor > 10 ? 10 : factor);
  pica_vk_aniso.store(aniso <= 0 ? 1 : aniso);  // the sampler caps it by the device
  pica_gl_set_resolution(factor, aniso);
}

void pica_vk_set_preload(int on) {
  pica_vk_preload_on.store(on);
  pica_gl_set_preload(on);
}

int pica_vk_pipeline_count() {
  if (pica_gl_active()) return pica_gl_program_count();
  return pica_vk_pipeline_table_count();
}

void pica_vk_note_new_shader() { pica_vk_saver.new_entries.exchange(1); }

void pica_vk_wait_saver() {
  if (pica_gl_active()) return pica_gl_save_cache_now();
  // Waits for a write in progress; entries found since the last hand-over
  // are not saved.
  std::unique_lock<std::mutex> lock(pica_vk_saver.lock);
  pica_vk_saver.cond.wait(lock, [] { return !pica_vk_saver.busy; });
}

void pica_vk_reset_after_load() {
  if (hardware_on() && pica_pending_anywhere()) pica_route_taken(PICA_ROUTE_LOAD_DROPPED);
  if (pica_gl_active())
    pica_gl_reset_after_load();
  else if (pica_vk_on())
    vk_reset_after_load();
  publish_pending();
}
