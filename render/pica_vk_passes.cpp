// The recorded draws of a batch turned into passes grouped by colour target,
// and each draw's commands with only the state that changed.
#include <cstdio>
#include <cstring>

#include "hle/hle.h"
#include "render/pica_vk_internal.h"

namespace {

constexpr VkAttachmentLoadOp LOAD_OP_NONE = VkAttachmentLoadOp(1000400000);  // EXT/KHR_load_store_op_none

// Whether the pass for (colour, depth) that starts at record `from` touches
// its depth attachment before the colour target's draws move to another one.
bool pass_uses_depth(const RenderTarget* colour, const RenderTarget* depth, uint32_t from) {
  // With no depth target there is nothing to load or store, so the pass counts as one without
  // depth, and open_pass keeps the default operations.
  if (!depth) return false;
  const PicaVkBatch& b = pica_vk_batch;
  for (uint32_t k = from; k < b.draw_count; ++k) {
    const DrawRecord& r = b.draws[k];
    // Records for other colour targets are skipped instead of ending the scan, because
    // pica_vk_flush_draws moves them after this target's draws and they never land in this pass.
    if (b.emitted[k] || r.colour != colour) continue;
    // A different depth target makes the flush end this pass, so later records cannot touch this
    // depth attachment. With records using depth D1, D1, D2, a scan from the first looks at two
    // records and stops at the third.
    if (r.depth != depth) return false;
    if (r.depth_test || r.depth_write || r.stencil_test) return true;
  }
  return false;
}

// Starts the pass for one colour and depth pair in the batch's draw command buffer: barrier,
// choice of depth operations, optional start timestamp, then a render pass or dynamic rendering.
// No pass may be open on entry. It sets pass_open even when no render pass could be begun, so that
// end_pass still runs and closes the timing pair, while pass_began tells pica_vk_emit_draw whether
// drawing is possible.
void open_pass(RenderTarget* colour, RenderTarget* depth, uint32_t from) {
  PicaVkBatch& b = pica_vk_batch;
  BatchSet& set = pica_vk_sets[b.set];
  VkCommandBuffer cb = b.draw_cb;
  bool uses_depth = pass_uses_depth(colour, depth, from);

  // Earlier passes' attachment writes before this pass reads, samples or writes.
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  // Only attachment writes are made available here. Shader reads are among the destinations
  // because a draw in this pass may sample what an earlier pass rendered.
  mb.srcAccessMask =
      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT;
  pica_vk_fn.CmdPipelineBarrier(
      cb, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
          VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
      0, 1, &mb, 0, nullptr, 0, nullptr);

  // The contents are loaded and stored by default, since a target can be split over several passes
  // and each must continue from what the last one left.
  VkAttachmentLoadOp depth_load = VK_ATTACHMENT_LOAD_OP_LOAD;
  VkAttachmentStoreOp depth_store = VK_ATTACHMENT_STORE_OP_STORE;
  if (!uses_depth) {
    pica_vk_stats.passes_no_depth.fetch_add(1, std::memory_order_relaxed);
    // No draw of this pass tests or writes depth or stencil, so the attachment need be neither
    // read in nor written back. The NONE operations leave its contents as they were, whereas
    // DONT_CARE would allow them to be lost. Without support for them, the pass falls back to load
    // and store.
    if (depth && pica_vk.load_store_none) {
      depth_load = LOAD_OP_NONE;
      depth_store = VK_ATTACHMENT_STORE_OP_NONE;
    }
  }

  // Stays at -1 when the pass is not timed, which is how end_pass knows to write no closing
  // timestamp.
  b.pass_query = -1;
  // Pass n uses queries 2n+2 for its start and 2n+3 for its end: pass 0 takes 2 and 3, pass 1
  // takes 4 and 5. Queries 0 and 1 are left alone here. Passes beyond PICA_VK_TIMED_PASSES still
  // draw but are not timed.
  if (set.queries && set.pass_count < PICA_VK_TIMED_PASSES) {
    int n = set.pass_count++;
    set.depth_pass[n] = uses_depth;
    pica_vk_fn.CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, set.queries,
                                 uint32_t(2 * n + 2));
    b.pass_query = 2 * n + 3;
  }

  // Target sizes are kept in unscaled pixels, while the images are rendered at the scale factor:
  // 240x400 at scale 2 gives a render area of 480x800.
  uint32_t width = colour->width * uint32_t(pica_vk_scale);
  uint32_t height = colour->height * uint32_t(pica_vk_scale);
  VkImageView depth_view = depth ? depth->image.view : VK_NULL_HANDLE;
  int stencil = depth && pica_vk.depth_has_stencil;
  // The mode is read once and kept for the whole pass, so that end_pass closes it with the call
  // that matches how it was begun, even if the atomic changes in between.
  b.pass_vk11 = pica_vk_vk11_mode.load(std::memory_order_relaxed);
  if (b.pass_vk11) {
    VkRenderPass pass = video_vk_render_pass(
        VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_LOAD,
        depth ? pica_vk.depth_format : VK_FORMAT_UNDEFINED, stencil, depth_load, depth_store);
    // Both the render pass object and the begin must succeed. Otherwise pass_began is 0, the
    // pass's draws are dropped in pica_vk_emit_draw, and end_pass issues no end command.
    b.pass_began = pass && video_vk_begin_render_pass(cb, pass, colour->image.view, depth_view,
                                                      width, height, nullptr);
  } else {
    VkRenderingAttachmentInfo colour_at{};
    colour_at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour_at.imageView = colour->image.view;
    colour_at.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    colour_at.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour_at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Depth starts as a copy of the colour attachment to share its type and GENERAL layout. The
    // view and both operations must then be replaced. The same structure serves as the stencil
    // attachment when the format has stencil.
    VkRenderingAttachmentInfo depth_at = colour_at;
    depth_at.imageView = depth_view;
    depth_at.loadOp = depth_load;
    depth_at.storeOp = depth_store;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {width, height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour_at;
    ri.pDepthAttachment = depth ? &depth_at : nullptr;
    ri.pStencilAttachment = stencil ? &depth_at : nullptr;
    pica_vk_fn.CmdBeginRendering(cb, &ri);
    b.pass_began = 1;
  }
  b.pass_open = 1;
  b.pass_colour = colour;
  b.pass_depth = depth;

  uint64_t passes = pica_vk_stats.passes.fetch_add(1, std::memory_order_relaxed) + 1;
  if (video_vk_has_checkpoints()) {
    uint32_t marker = video_checkpoint_marker(VIDEO_CHECKPOINT_PASS, uint32_t(passes));
    video_vk_checkpoint(cb, marker);
    video_vk_note_checkpoint(marker, colour->address, colour->width, colour->height,
                             colour->format, depth ? depth->address : 0, pica_vk_scale);
  }
  kernel_evtrace(19, colour->address, (colour->width << 16) | colour->height);
  if (pica_vk_trace_on)
    fprintf(stderr, "vk: pass %08x %ux%u fmt%d depth %08x\n", colour->address, colour->width,
            colour->height, colour->format, depth ? depth->address : 0);
  // Forces the first draw of each pass to bind its pipeline, even if it is the one the previous
  // pass ended with.
  b.bound_pipeline = VK_NULL_HANDLE;
}

// Closes what open_pass started and resets the pass fields. The closing timestamp comes after the
// end command so that it takes in the whole pass, and it is written even if the pass never began,
// so a query pair is not left half filled.
void end_pass() {
  PicaVkBatch& b = pica_vk_batch;
  if (b.pass_began) {
    if (b.pass_vk11)
      pica_vk_fn.CmdEndRenderPass(b.draw_cb);
    else
      pica_vk_fn.CmdEndRendering(b.draw_cb);
  }
  if (b.pass_query >= 0)
    pica_vk_fn.CmdWriteTimestamp(b.draw_cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                 pica_vk_sets[b.set].queries, uint32_t(b.pass_query));
  b.pass_open = 0;
  b.pass_began = 0;
  b.pass_query = -1;
}

// Compares raw bytes, so floats that are equal but stored differently, such as 0.0 and -0.0, count
// as a change. That costs one redundant command and never skips a needed one.
template <typename T>
bool differs(const T& a, const T& b) {
  return memcmp(&a, &b, sizeof(T)) != 0;
}

// Records only the state that differs from what this command buffer was last given, as remembered
// in the batch's dynamic cache. While the cache is not valid every value is unknown, so all of
// them are sent. A cached value may be updated only together with its command, or later draws
// would skip a change they need.
void set_dynamic_state(VkCommandBuffer cb, const DrawRecord& r) {
  PicaVkDynamicState& c = pica_vk_batch.dynamic;
  const PicaVkFunctions& f = pica_vk_fn;
  bool all = !c.valid;
  if (all || differs(c.viewport, r.viewport)) {
    f.CmdSetViewport(cb, 0, 1, &r.viewport);
    c.viewport = r.viewport;
  }
  if (all || differs(c.scissor, r.scissor)) {
    // A 1x1 scissor measures the cost of everything but the fragments.
    const VkRect2D tiny = {{0, 0}, {1, 1}};
    f.CmdSetScissor(cb, 0, 1, pica_vk.debug_mode == PICA_VK_DBG_SCISSOR ? &tiny : &r.scissor);
    c.scissor = r.scissor;
  }
  if (all || differs(c.blend_constants, r.blend_constants)) {
    f.CmdSetBlendConstants(cb, r.blend_constants);
    memcpy(c.blend_constants, r.blend_constants, sizeof c.blend_constants);
  }
  // Stencil values have no effect while the test is off, so a draw without it leaves both the
  // command buffer and the cache alone. The next draw with the test on is then compared with what
  // was really last sent.
  const bool stencil = r.stencil_test || all;
  // With static depth and stencil state, these settings are baked into the pipeline by
  // pica_vk_create_pipeline and are not dynamic there, so they must not be set here. The reference
  // and masks below are dynamic in both modes.
  if (!pica_vk_static_ds) {
    if (all) f.CmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    if (all || c.cull_mode != r.cull_mode) f.CmdSetCullMode(cb, VkCullModeFlags(r.cull_mode));
    if (all || c.depth_test != r.depth_test) f.CmdSetDepthTestEnable(cb, r.depth_test);
    if (all || c.depth_write != r.depth_write) f.CmdSetDepthWriteEnable(cb, r.depth_write);
    if (all || c.depth_compare_op != r.depth_compare_op)
      f.CmdSetDepthCompareOp(cb, VkCompareOp(r.depth_compare_op));
    if (all || c.stencil_test != r.stencil_test) f.CmdSetStencilTestEnable(cb, r.stencil_test);
    c.cull_mode = r.cull_mode;
    c.depth_test = r.depth_test;
    c.depth_write = r.depth_write;
    c.depth_compare_op = r.depth_compare_op;
    c.stencil_test = r.stencil_test;
    if (stencil && (all || c.stencil_fail_op != r.stencil_fail_op ||
                    c.stencil_pass_op != r.stencil_pass_op ||
                    c.stencil_depth_fail_op != r.stencil_depth_fail_op ||
                    c.stencil_compare_op != r.stencil_compare_op)) {
      f.CmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VkStencilOp(r.stencil_fail_op),
                        VkStencilOp(r.stencil_pass_op), VkStencilOp(r.stencil_depth_fail_op),
                        VkCompareOp(r.stencil_compare_op));
      c.stencil_fail_op = r.stencil_fail_op;
      c.stencil_pass_op = r.stencil_pass_op;
      c.stencil_depth_fail_op = r.stencil_depth_fail_op;
      c.stencil_compare_op = r.stencil_compare_op;
    }
  }
  if (stencil) {
    if (all || c.stencil_reference != r.stencil_reference)
      f.CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_reference);
    if (all || c.stencil_compare_mask != r.stencil_compare_mask)
      f.CmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_compare_mask);
    if (all || c.stencil_write_mask != r.stencil_write_mask)
      f.CmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_write_mask);
    c.stencil_reference = r.stencil_reference;
    c.stencil_compare_mask = r.stencil_compare_mask;
    c.stencil_write_mask = r.stencil_write_mask;
  }
  c.valid = true;
}

void push_descriptors(VkCommandBuffer cb, const DrawRecord& r) {
  static const uint32_t BUFFER_BINDINGS[5] = {0, 1, 5, 6, 7};
  static const VkDescriptorType BUFFER_TYPES[5] = {
      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
      VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
  // Eight entries are the most one draw can need: two buffers, three images and three more buffers
  // for a GPU-shaded draw. The entries point into the record, which must stay in place until the
  // push below.
  VkWriteDescriptorSet w[8];
  uint32_t n = 0;
  auto add = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
    VkWriteDescriptorSet& x = w[n++];
    x = {};
    x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    x.dstBinding = binding;
    x.descriptorCount = 1;
    x.descriptorType = type;
    return x;
  };
  add(0, BUFFER_TYPES[0]).pBufferInfo = &r.buffers[0];
  add(1, BUFFER_TYPES[1]).pBufferInfo = &r.buffers[1];
  for (uint32_t i = 0; i < 3; ++i)
    add(2 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER).pImageInfo = &r.images[i];
  // Only draws the GPU shades read the vertex-side bindings.
  if (r.gpu_shaded) {
    // Indices 2 to 4 of the tables map to bindings 5 to 7, because the three images occupy
    // bindings 2 to 4.
    for (uint32_t i = 2; i < 5; ++i) add(BUFFER_BINDINGS[i], BUFFER_TYPES[i]).pBufferInfo = &r.buffers[i];
  }
  video_vk_push_descriptors(&pica_vk_sets[pica_vk_batch.set].descriptors, cb,
                            VK_PIPELINE_BIND_POINT_GRAPHICS, pica_vk.pipeline_layout, 0, n, w);
}

}  // namespace

// Emits the recorded draws grouped by colour target, in the order the targets first appear. For
// records with targets A, B, A, B, the outer loop stops at the first A and emits records 0 and 2,
// then stops at B and emits 1 and 3. The emitted flags keep a record from being drawn twice.
void pica_vk_flush_draws() {
  PicaVkBatch& b = pica_vk_batch;
  uint32_t n = b.draw_count;
  if (n == 0) return;
  memset(b.emitted, 0, n);
  for (uint32_t i = 0; i < n; ++i) {
    if (b.emitted[i]) continue;
    // Draws into one colour target keep their order; other targets' draws
    // move after them.
    RenderTarget* colour = b.draws[i].colour;
    for (uint32_t j = i; j < n; ++j) {
      const DrawRecord& r = b.draws[j];
      if (b.emitted[j] || r.colour != colour) continue;
      // Draws to one colour target keep their order even when the depth target changes, so a
      // change splits the group into several passes instead of sorting by depth.
      if (b.pass_open && r.depth != b.pass_depth) end_pass();
      if (!b.pass_open) open_pass(colour, r.depth, j);
      pica_vk_emit_draw(r);
      b.emitted[j] = 1;
    }
    // The next group has another colour target, so the pass must be closed here: the inner loop
    // compares only the depth target and would otherwise draw into the wrong image.
    if (b.pass_open) end_pass();
  }
  ++b.flush_generation;
  b.draw_count = 0;
}

void pica_vk_emit_draw(const DrawRecord& r) {
  PicaVkBatch& b = pica_vk_batch;
  // In this debug mode every second draw is dropped. The counter advances only in this mode, and a
  // dropped draw leaves the cached pipeline and dynamic state untouched.
  if (pica_vk.debug_mode == PICA_VK_DBG_HALF && (b.half_counter++ & 1)) return;
  if (!b.pass_began) return;  // no framebuffer could be had for the pass
  VkCommandBuffer cb = b.draw_cb;
  const PicaVkFunctions& f = pica_vk_fn;
  if (r.pipeline != b.bound_pipeline) {
    f.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
    b.bound_pipeline = r.pipeline;
  }
  set_dynamic_state(cb, r);
  push_descriptors(cb, r);
  // GPU-shaded draws fetch their vertices through the pushed buffers, and their pipelines have no
  // vertex input, so only the others bind the vertex ring.
  if (!r.gpu_shaded) {
    VkDeviceSize offset = r.vertex_offset;
    f.CmdBindVertexBuffers(cb, 0, 1, &b.ring[PICA_VK_RING_VERTEX].buffer, &offset);
  }
  f.CmdBindIndexBuffer(cb, b.ring[PICA_VK_RING_INDEX].buffer, r.index_offset, VK_INDEX_TYPE_UINT32);
  if (pica_vk.debug_mode != PICA_VK_DBG_NODRAW) f.CmdDrawIndexed(cb, r.index_count, 1, 0, 0, 0);
}
