// Batches: the twelve rotating sets, opening, kicking and ending a batch,
// staging room, and the waits for the GPU.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

BatchSet pica_vk_sets[PICA_VK_SETS];
PicaVkBatch pica_vk_batch;
PicaVkTargets pica_vk_targets;
PicaVkCaptures pica_vk_captures;
int pica_vk_scale = 1;

namespace {

constexpr int WAIT_FAILURE_LINES = 5;
constexpr int SLOW_LIST_LINES = 100;
constexpr double SLOW_LIST_MS = 50;
constexpr uint32_t FIRST_DRAW_CAPACITY = 4096;

struct BatchSwitches {
  std::atomic<int> sync{-1};  // ZUM_VK_SYNC
};
BatchSwitches g_switches;

// Shared by the renderer's waits: the once-a-run retry line and the failure lines.
struct WaitNotes {
  std::atomic<bool> retry_said{false};
  std::atomic<int> failures{0};
} g_waits;

PicaVkWarning g_submit_failed;
std::atomic<uint32_t> g_slow_lists{0};

bool switch_on(std::atomic<int>& cache, const char* name) {
  int v = cache.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv(name) ? 1 : 0;
    cache.store(v);
  }
  return v != 0;
}

double now_ms() { return double(pica_vk_host.now_ns()) / 1e6; }

void begin_commands(VkCommandBuffer cb) {
  pica_vk_fn.ResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  pica_vk_fn.BeginCommandBuffer(cb, &bi);
}

// Transfers recorded so far are visible to everything after them.
void transfers_before_all(VkCommandBuffer cb) {
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                             VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT);
}

void checkpoint(VkCommandBuffer cb, uint32_t kind) {
  if (video_vk_has_checkpoints())
    video_vk_checkpoint(cb, video_checkpoint_marker(kind, pica_vk_batch.serial));
}

// Both command buffers of the current pair, transfers first. Once a part of
// the batch is lost the rest is not submitted either: it refers to images
// whose uploads and first layout changes never ran.
int32_t submit_pair(VkFence fence) {
  PicaVkBatch& b = pica_vk_batch;
  pica_vk_fn.EndCommandBuffer(b.transfer_cb);
  pica_vk_fn.EndCommandBuffer(b.draw_cb);
  if (b.part_lost) return VK_ERROR_UNKNOWN;
  VkCommandBuffer buffers[2] = {b.transfer_cb, b.draw_cb};
  int32_t r = video_vk_gx_submit(2, buffers, fence);
  if (r != VK_SUCCESS) pica_vk_warn(g_submit_failed, "pica_vk: submit failed (%d)\n", r);
  return r;
}

// One result of an endless wait: true to wait again.
bool wait_again(const char* call, VkResult r, uint64_t* retries) {
  if (r == VK_TIMEOUT || r == VK_ERROR_INITIALIZATION_FAILED) {
    if (!g_waits.retry_said.exchange(true))
      fprintf(stderr, "video: %s returned %d: waiting again (Mali drivers do this)\n", call, r);
    if (++*retries > 1000) pica_vk_host.sleep_ns(1000000);
    return true;
  }
  if (g_waits.failures.fetch_add(1) < WAIT_FAILURE_LINES)
    fprintf(stderr, "video: %s failed (%d)\n", call, r);
  if (r == VK_INCOMPLETE) return true;
  if (r == VK_ERROR_DEVICE_LOST) video_gpu_lost(call);
  return false;
}

// The queue taken, then waited on until idle.
void wait_queue_idle() {
  video_vk_take_queue();
  double since = 0;
  const char* previous = native_set_activity(ACTIVITY_GX, "waiting for the GPU to go idle", &since);
  uint64_t retries = 0;
  for (;;) {
    VkResult r = pica_vk_fn.QueueWaitIdle(pica_vk.queue);
    if (r == VK_SUCCESS || !wait_again("vkQueueWaitIdle", r, &retries)) break;
  }
  native_put_activity(ACTIVITY_GX, previous, since);
  video_vk_give_queue();
}

// Times whose queries were not available when the batch copied them are
// left out; each copy is read once.
void read_gpu_times(BatchSet& set) {
  struct Result {
    uint64_t ticks, available;
  };
  Result* q = reinterpret_cast<Result*>(set.times.mapped);
  auto us = [](uint64_t ticks) {
    return uint64_t(double(ticks) * pica_vk.timestamp_period / 1000);
  };
  // Only the queue's valid bits count, and the counter wraps at their width.
  const uint32_t bits = pica_vk.timestamp_bits;
  const uint64_t valid = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  auto span = [&](uint32_t start, uint32_t end) -> uint64_t {
    if (!q[start].available || !q[end].available) return 0;
    return us((q[end].ticks - q[start].ticks) & valid);
  };
  PicaVkStats& st = pica_vk_stats;
  st.gpu_us.fetch_add(span(0, 1), std::memory_order_relaxed);
  for (uint32_t p = 0; p < set.pass_count; ++p) {
    (set.depth_pass[p] ? st.gpu_depth_us : st.gpu_no_depth_us)
        .fetch_add(span(2 * p + 2, 2 * p + 3), std::memory_order_relaxed);
  }
  memset(q, 0, sizeof(Result) * (2u * set.pass_count + 2));
}

// After the batch's last timestamp: the results go to the set's buffer for
// the host to read once the fence has signalled.
void copy_gpu_times(VkCommandBuffer cb, const BatchSet& set) {
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0);
  pica_vk_fn.CmdCopyQueryPoolResults(
      cb, set.queries, 0, 2u * set.pass_count + 2, set.times.buffer, 0, 2 * sizeof(uint64_t),
      VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
}

void note_slow_list() {
  const PicaVkSlowFigures& f = pica_vk_batch.slow;
  double elapsed = now_ms() - f.start_ms;
  if (elapsed < SLOW_LIST_MS) return;
  if (g_slow_lists.fetch_add(1) >= SLOW_LIST_LINES) return;
  fprintf(stderr,
          "pica_vk: slow list %.0f ms: new pipelines %u (%.0f ms), vertex shaders %u (%.0f ms), "
          "texture uploads %u (%.0f ms), target uploads %u (%.0f ms), draws %llu, passes %llu, "
          "waiting for an earlier batch %.0f ms\n",
          elapsed, f.pipelines, f.pipeline_ms, f.vertex_shaders, f.vertex_shader_ms,
          f.texture_uploads, f.texture_upload_ms, f.target_uploads, f.target_upload_ms,
          (unsigned long long)(pica_vk_stats.draws.load() - f.draws_at_start),
          (unsigned long long)(pica_vk_stats.passes.load() - f.passes_at_start), f.reuse_wait_ms);
}

// The set comes round again: its batch must be done before it is reused.
// Returns the time that took, in ms.
double reclaim_set(int index) {
  const PicaLandingReason reason(PICA_ROUTE_LAND_SET_REUSE);
  PicaVkBatch& b = pica_vk_batch;
  BatchSet& set = pica_vk_sets[index];
  const double start_ms = now_ms();
  if (set.in_flight) {
    b.wait_reason = PICA_VK_WAIT_SET_REUSE;
    pica_vk_finish_write_backs(index);
    b.wait_reason = PICA_VK_WAIT_TARGETS;
    double since = 0;
    const char* previous = native_set_activity(
        ACTIVITY_GX, "waiting for the GPU to finish a batch (its write-backs)", &since);
    uint64_t start = pica_vk_host.now_ns();
    pica_vk_wait_fence(set.fence);
    uint64_t waited = pica_vk_host.now_ns() - start;
    native_put_activity(ACTIVITY_GX, previous, since);
    PicaVkStats& st = pica_vk_stats;
    st.wait_gpu_ns.fetch_add(waited, std::memory_order_relaxed);
    st.wait_desc_b_ns.fetch_add(waited, std::memory_order_relaxed);
    st.fence_wait_us.fetch_add(waited / 1000, std::memory_order_relaxed);
    pica_vk_fn.ResetFences(pica_vk.device, 1, &set.fence);
    set.in_flight = 0;
    if (set.queries) read_gpu_times(set);
  }
  // Downloads still in the set's ring (a wait for the whole queue let its
  // batch end unseen) are settled before the ring is written again.
  pica_vk_finish_write_backs(index);
  const double waited_ms = now_ms() - start_ms;
  video_vk_reset_descriptor_pools(&set.descriptors);
  pica_vk_free_set_objects(index);
  return waited_ms;
}

void free_deferred_images(BatchSet& set) {
  for (int i = 0; i < set.deferred_count; ++i) pica_vk_destroy_image(&set.deferred[i]);
  set.deferred_count = 0;
}

// Whether a picture still on its way to guest memory is read from the buffer.
bool holds_pending_picture(const HostRing& buffer) {
  const PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    const RenderTarget& r = t.table[i];
    if (r.wb_pending && r.wb_data >= buffer.mapped && r.wb_data < buffer.mapped + buffer.size)
      return true;
  }
  return false;
}

}  // namespace

void pica_vk_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stages,
                            VkAccessFlags src_access, VkPipelineStageFlags dst_stages,
                            VkAccessFlags dst_access) {
  VkMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  pica_vk_fn.CmdPipelineBarrier(cb, src_stages, dst_stages, 0, 1, &b, 0, nullptr, 0, nullptr);
}

void pica_vk_reread_switches() {
  pica_vk_reread_pixel_switches();
  pica_vk_reread_target_switches();
  pica_vk_reread_key_switches();
  pica_vk_reread_write_back_switches();
  pica_vk_reread_transfer_switches();
  g_switches.sync.store(-1);
  g_waits.retry_said.store(false);
  g_waits.failures.store(0);
  g_submit_failed.count.store(0);
  g_slow_lists.store(0);
}

void pica_vk_begin_batch() {
  PicaVkBatch& b = pica_vk_batch;
  BatchSet& set = pica_vk_sets[b.set];
  b.pair = 0;
  b.transfer_cb = set.transfer[0];
  b.draw_cb = set.draw[0];
  b.fence = set.fence;
  b.ring = set.ring;
  for (HostRing& r : set.ring) r.fill = 0;
  b.program_generation = b.lut_generation = -1;
  begin_commands(b.transfer_cb);
  if (set.queries) {
    pica_vk_fn.CmdResetQueryPool(b.transfer_cb, set.queries, 0, PICA_VK_QUERIES);
    pica_vk_fn.CmdWriteTimestamp(b.transfer_cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, set.queries, 0);
  }
  set.pass_count = 0;
  begin_commands(b.draw_cb);
  b.dynamic.valid = false;
  b.open = 1;
  b.part_lost = 0;
  ++b.serial;
  checkpoint(b.transfer_cb, VIDEO_CHECKPOINT_UPLOADS);
  checkpoint(b.draw_cb, VIDEO_CHECKPOINT_BATCH);
  b.slow = PicaVkSlowFigures{};
  b.slow.start_ms = now_ms();
  b.slow.draws_at_start = pica_vk_stats.draws.load(std::memory_order_relaxed);
  b.slow.passes_at_start = pica_vk_stats.passes.load(std::memory_order_relaxed);
}

void pica_vk_kick_batch() {
  PicaVkBatch& b = pica_vk_batch;
  if (!b.open || b.pair >= PICA_VK_PAIRS - 1) return;
  b.draws_since_kick = 0;
  b.kick_wanted = 0;
  pica_vk_flush_draws();
  transfers_before_all(b.transfer_cb);
  checkpoint(b.draw_cb, VIDEO_CHECKPOINT_BATCH_END);
  // A failure loses this part: the batch is recorded to its end, which
  // forgets what the batch made.
  const bool lost = submit_pair(VK_NULL_HANDLE) != VK_SUCCESS;
  BatchSet& set = pica_vk_sets[b.set];
  ++b.pair;
  b.transfer_cb = set.transfer[b.pair];
  b.draw_cb = set.draw[b.pair];
  begin_commands(b.transfer_cb);
  begin_commands(b.draw_cb);
  if (lost) b.part_lost = 1;
  checkpoint(b.transfer_cb, VIDEO_CHECKPOINT_UPLOADS);
  checkpoint(b.draw_cb, VIDEO_CHECKPOINT_BATCH);
  pica_vk_memory_barrier(b.transfer_cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
  b.dynamic.valid = false;
}

void pica_vk_end_batch() {
  PicaVkBatch& b = pica_vk_batch;
  if (!b.open) return;
  b.draws_since_kick = 0;
  b.kick_wanted = 0;
  pica_vk_flush_draws();
  // Everything drawn and sampled before the downloads, and before the next
  // batch's uploads, clears and copies write the same images.
  pica_vk_memory_barrier(
      b.draw_cb,
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
          VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  const bool missed = pica_vk_schedule_downloads();
  pica_vk_memory_barrier(
      b.draw_cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
      VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_ACCESS_HOST_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  transfers_before_all(b.transfer_cb);
  BatchSet& set = pica_vk_sets[b.set];
  if (set.queries) {
    pica_vk_fn.CmdWriteTimestamp(b.draw_cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, set.queries, 1);
    copy_gpu_times(b.draw_cb, set);
  }
  checkpoint(b.draw_cb, VIDEO_CHECKPOINT_BATCH_END);
  pica_vk_stats.batches.fetch_add(1, std::memory_order_relaxed);
  int32_t r = submit_pair(set.fence);
  // A part that never ran (this one, or one kicked early) loses the work of
  // the batch as a whole.
  const bool lost = r != VK_SUCCESS || b.part_lost;
  b.open = 0;
  ++b.count;
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& target = t.table[i];
    if (target.ring_offset < 0) continue;
    if (!lost) {
      target.wb_pending = 1;
      target.wb_set = b.set;
      target.wb_data = target.download_at;
      target.log_mark = pica_game_log_picture(
          target.address, target.address + pica_vk_target_size(target), &target.base);
    }
    target.ring_offset = -1;
  }
  // What the GPU never did is forgotten: the next use makes and uploads it
  // again from guest memory.
  if (lost) {
    pica_vk_forget_batch_targets(b.serial, b.count - 1);
    pica_vk_forget_batch_textures(b.serial);
    pica_vk_forget_batch_aliases(b.serial);
  }
  if (r == VK_SUCCESS) {
    set.in_flight = 1;
    if (t.count > 0 && switch_on(g_switches.sync, "ZUM_VK_SYNC")) pica_vk_finish_write_backs(-1);
  }
  // The list's time includes the wait for the set it leaves open for the next.
  int next = (b.set + 1) % PICA_VK_SETS;
  b.slow.reuse_wait_ms = reclaim_set(next);
  note_slow_list();
  b.set = next;
  b.ring = pica_vk_sets[next].ring;
  b.fence = pica_vk_sets[next].fence;
  t.colour = t.depth = nullptr;
  pica_vk_offer_to_saver();
  // Targets this batch had no download room left for are downloaded by one
  // of their own, from the next set's empty room, before anything draws
  // into them again.
  if (missed && !lost) {
    pica_vk_begin_batch();
    for (int i = 0; i < t.count; ++i)
      if (t.table[i].download_missed) t.table[i].drawn_serial = b.serial;
    pica_vk_end_batch();
  }
}

void* pica_vk_staging_alloc(uint64_t length, VkBuffer* buffer, VkDeviceSize* offset) {
  PicaVkBatch& b = pica_vk_batch;
  HostRing& up = b.ring[PICA_VK_RING_UPLOAD];
  if (length <= up.size / 2) {
    uint64_t at = (up.fill + 15) & ~uint64_t(15);
    if (at + length > up.size) return nullptr;
    up.fill = at + length;
    *buffer = up.buffer;
    *offset = at;
    return up.mapped + at;
  }
  // Large uploads get a buffer of their own, a few per batch.
  BatchSet& set = pica_vk_sets[b.set];
  *offset = 0;
  return pica_vk_one_off_buffer(set.one_off, &set.one_off_count, length,
                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, buffer);
}

bool pica_vk_staging_taken() {
  const PicaVkBatch& b = pica_vk_batch;
  return b.ring[PICA_VK_RING_UPLOAD].fill > 0 || pica_vk_sets[b.set].one_off_count > 0;
}

uint8_t* pica_vk_one_off_buffer(HostRing* list, int* count, uint64_t length,
                                VkBufferUsageFlags usage, int prefer_cached, VkBuffer* buffer) {
  if (*count >= PICA_VK_ONE_OFF_MAX) return nullptr;
  HostRing one;
  if (pica_vk_create_host_buffer(&one, length, usage, prefer_cached) != 0) {
    pica_vk_destroy_host_buffer(&one);
    return nullptr;
  }
  list[(*count)++] = one;
  *buffer = one.buffer;
  return one.mapped;
}

DrawRecord* pica_vk_append_draw() {
  PicaVkBatch& b = pica_vk_batch;
  if (b.draw_count == b.draw_capacity) {
    uint32_t capacity = b.draw_capacity ? b.draw_capacity * 2 : FIRST_DRAW_CAPACITY;
    void* draws = realloc(b.draws, sizeof(DrawRecord) * capacity);
    if (!draws) return nullptr;
    b.draws = static_cast<DrawRecord*>(draws);
    void* emitted = realloc(b.emitted, capacity);
    if (!emitted) return nullptr;
    b.emitted = static_cast<uint8_t*>(emitted);
    b.draw_capacity = capacity;
  }
  DrawRecord* r = &b.draws[b.draw_count++];
  *r = DrawRecord{};
  return r;
}

void pica_vk_wait_fence(VkFence fence) {
  // A held submission carrying the fence goes to the queue first; one that
  // failed still signals it.
  video_vk_submit_held_fence(fence);
  uint64_t retries = 0;
  for (;;) {
    VkResult r = pica_vk_fn.WaitForFences(pica_vk.device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (r == VK_SUCCESS || !wait_again("vkWaitForFences", r, &retries)) return;
  }
}

void pica_vk_wait_idle() {
  // The downloads stay in their sets' rings (or buffers of their own),
  // pending, until a read lands them or their set comes round again.
  wait_queue_idle();
  PicaVkBatch& b = pica_vk_batch;
  for (int s = 0; s < PICA_VK_SETS; ++s) {
    BatchSet& set = pica_vk_sets[s];
    if (set.in_flight) {
      pica_vk_fn.ResetFences(pica_vk.device, 1, &set.fence);
      set.in_flight = 0;
      if (set.queries) read_gpu_times(set);
    }
    // The open batch's commands are not submitted yet and still use its objects.
    if (!(b.open && s == b.set)) pica_vk_free_set_objects(s);
  }
}

void pica_vk_defer_destroy(const GpuImage& image) {
  if (!image.image && !image.view && !image.memory) return;
  PicaVkBatch& b = pica_vk_batch;
  if (pica_vk_sets[b.set].deferred_count == PICA_VK_DEFERRED_MAX) {
    // Submit what uses them, then wait: nothing unsubmitted refers to them.
    if (b.open) {
      if (b.pair < PICA_VK_PAIRS - 1) {
        pica_vk_kick_batch();
      } else {
        pica_vk_end_batch();
        pica_vk_begin_batch();
      }
    }
    pica_vk_wait_idle();
    // Only the images: staging room of the open batch may still be in use.
    if (b.open) free_deferred_images(pica_vk_sets[b.set]);
  }
  BatchSet& set = pica_vk_sets[b.set];
  set.deferred[set.deferred_count++] = image;
}

void pica_vk_free_set_objects(int index) {
  BatchSet& set = pica_vk_sets[index];
  free_deferred_images(set);
  for (int i = 0; i < set.one_off_count; ++i) pica_vk_destroy_host_buffer(&set.one_off[i]);
  set.one_off_count = 0;
  // An idle wait leaves the downloads pending: a buffer one of them lies in
  // stays until it has landed or been held. The set's reuse settles them all
  // before it gets here.
  int kept = 0;
  for (int i = 0; i < set.download_one_off_count; ++i) {
    HostRing buffer = set.download_one_off[i];
    set.download_one_off[i] = HostRing{};
    if (holds_pending_picture(buffer))
      set.download_one_off[kept++] = buffer;
    else
      pica_vk_destroy_host_buffer(&buffer);
  }
  set.download_one_off_count = kept;
  for (int i = 0; i < set.texture_staging_count; ++i)
    pica_vk_destroy_host_buffer(&set.texture_staging[i]);
  set.texture_staging_count = 0;
}

void pica_vk_drop_captures() {
  std::lock_guard<std::mutex> lock(pica_vk_captures.lock);
  wait_queue_idle();
  for (ScreenCapture& c : pica_vk_captures.slot) {
    pica_vk_destroy_image(&c.image);
    c = ScreenCapture{};
  }
  pica_vk_captures_dropped();
}

void pica_vk_finish_write_backs(int set) {
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& target = t.table[i];
    if (!target.wb_pending) continue;
    if (set < 0)
      pica_vk_finish_write_back(&target);
    else if (target.wb_set == set)
      pica_vk_settle_write_back(&target);
  }
}
