// The pipeline table without a device: pipelines are made by a stand-in
// create function that records what it was asked. Lookup and probing, the
// full table, the job ring's order, the worker counts, the generic fallback,
// and the creation info a key turns into. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "render/pica_vk_internal.h"
#include "tests/support/wait_for.h"

namespace {

// What the stand-in create function saw of the last pipeline.
struct Seen {
  uint32_t bindings, attributes, stride, dynamic_states, spec_entries, spec_bytes;
  // Indexed by constant ID, not by the order of the map entries, so it can be compared word for
  // word with the key's spec array.
  uint32_t spec[PICA_SPEC_WORDS];
  VkPipelineColorBlendAttachmentState blend;
  VkCullModeFlags cull;
  VkPipelineDepthStencilStateCreateInfo ds;
  VkFormat depth_format, stencil_format;
  VkShaderModule vertex, fragment;
};
// Guards g_seen: compile workers may call fake_create at the same time as the test thread calls
// seen().
std::mutex g_seen_lock;
Seen g_seen;
// Counts successes over the whole run; SetUp does not reset it. The value after each increment
// becomes the pipeline's handle, so handles start at 1 and never equal VK_NULL_HANDLE.
std::atomic<uint64_t> g_made{0};
std::atomic<bool> g_fail{false};

VKAPI_ATTR VkResult VKAPI_CALL fake_create(VkDevice, VkPipelineCache, uint32_t,
                                           const VkGraphicsPipelineCreateInfo* pi,
                                           const VkAllocationCallbacks*, VkPipeline* out) {
  // Filled in locally and copied out under the lock in one go, so a reader never gets half of one
  // pipeline and half of another. Zeroing it first leaves 0 in each constant that has no map
  // entry.
  Seen s{};
  s.bindings = pi->pVertexInputState->vertexBindingDescriptionCount;
  s.attributes = pi->pVertexInputState->vertexAttributeDescriptionCount;
  // A key with gpu_fetch set has no vertex binding, so element 0 may be read only after the count
  // has been checked.
  s.stride = s.bindings ? pi->pVertexInputState->pVertexBindingDescriptions[0].stride : 0;
  s.dynamic_states = pi->pDynamicState->dynamicStateCount;
  // Stage 1 has to be the fragment stage and must carry specialization info, since the pointer is
  // followed without a check. Stage 0 gives the vertex module further down.
  const VkSpecializationInfo* spec = pi->pStages[1].pSpecializationInfo;
  s.spec_entries = spec->mapEntryCount;
  s.spec_bytes = uint32_t(spec->dataSize);
  for (uint32_t i = 0; i < spec->mapEntryCount; ++i) {
    const VkSpecializationMapEntry& e = spec->pMapEntries[i];
    memcpy(&s.spec[e.constantID], static_cast<const uint8_t*>(spec->pData) + e.offset, e.size);
  }
  s.blend = pi->pColorBlendState->pAttachments[0];
  s.cull = pi->pRasterizationState->cullMode;
  // The create info's pointers are only good during this call, so the struct is copied by value.
  // Tests should read its plain fields only, not its pNext.
  s.ds = *pi->pDepthStencilState;
  // The rendering info must be first in the pNext chain, because its sType is not looked at.
  // Without a chain both formats read as VK_FORMAT_UNDEFINED.
  auto* ri = static_cast<const VkPipelineRenderingCreateInfo*>(pi->pNext);
  s.depth_format = ri ? ri->depthAttachmentFormat : VK_FORMAT_UNDEFINED;
  s.stencil_format = ri ? ri->stencilAttachmentFormat : VK_FORMAT_UNDEFINED;
  s.vertex = pi->pStages[0].module;
  s.fragment = pi->pStages[1].module;
  {
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen = s;
  }
  // Tested after the recording, so a creation that is made to fail still shows up in seen().
  if (g_fail.load()) {
    *out = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  *out = reinterpret_cast<VkPipeline>(uintptr_t(g_made.fetch_add(1) + 1));
  return VK_SUCCESS;
}

Seen seen() {
  std::lock_guard<std::mutex> lock(g_seen_lock);
  return g_seen;
}

class PipelineTable : public testing::Test {
 protected:
  void SetUp() override {
    // Some tests set these variables and leave them set; clearing them here keeps one test's
    // settings out of the next.
    for (const char* s : {"ZUM_VK_PIPE_THREADS", "ZUM_VK_PIPE_TRACE", "ZUM_VK_NOSPEC"}) unsetenv(s);
    pica_vk_fn = pica_vk_default_functions();
    pica_vk_fn.CreateGraphicsPipelines = fake_create;
    // The handles are only counter values, so no real destroy function may be given them.
    pica_vk_fn.DestroyPipeline = nullptr;
    pica_vk = PicaVkDevice{};
    pica_vk.depth_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    pica_vk.depth_has_stencil = 1;
    pica_vk.module[PICA_VK_MODULE_FRAGMENT] = reinterpret_cast<VkShaderModule>(uintptr_t(0xF0));
    pica_vk.module[PICA_VK_MODULE_FRAGMENT_NO_DEPTH] =
        reinterpret_cast<VkShaderModule>(uintptr_t(0xF1));
    pica_vk_static_ds = 0;
    g_fail = false;
    {
      // The hold has to be off before wait_idle, which otherwise waits for queued jobs that no
      // worker may take.
      std::lock_guard<std::mutex> lock(pica_vk_pipelines.ring_lock);
      pica_vk_hold_pipeline_jobs = false;
    }
    wait_idle();
    pica_vk_reset_pipelines_for_tests();
  }
  void TearDown() override {
    // Comes first because a test that stops at a failed ASSERT may leave the hold on. The table is
    // reset only after the workers have finished with its records.
    release();
    wait_idle();
    pica_vk_reset_pipelines_for_tests();
    pica_vk_fn = pica_vk_default_functions();
  }

  // Keys differ only in SC_SRC0, so each n gives a distinct key. SC_ON is set, which keeps even
  // key(0) apart from the generic form, whose spec words are all zero.
  static PipelineKey key(uint32_t n) {
    PipelineKey k{};
    k.vs_module = 0x1000;
    k.spec[SC_ON] = 1;
    k.spec[SC_SRC0] = n;
    return k;
  }
  // Keeps new jobs in the ring so that a test can look at their order. The flag shares ring_lock
  // with the ring itself.
  static void hold() {
    std::lock_guard<std::mutex> lock(pica_vk_pipelines.ring_lock);
    pica_vk_hold_pipeline_jobs = true;
  }
  static void release() {
    {
      std::lock_guard<std::mutex> lock(pica_vk_pipelines.ring_lock);
      pica_vk_hold_pipeline_jobs = false;
    }
    // Notified after the lock is dropped, so a woken worker can take it at once. Clearing the flag
    // alone would leave sleeping workers asleep.
    pica_vk_ring_cond.notify_all();
  }
  // Record numbers waiting in the ring, next first.
  static std::vector<uint32_t> jobs() {
    PicaVkPipelineTable& t = pica_vk_pipelines;
    std::lock_guard<std::mutex> lock(t.ring_lock);
    std::vector<uint32_t> out;
    // Equal head and tail mean an empty ring. After a wrap head can be the larger of the two,
    // hence the test for inequality and the modulo step.
    for (int i = t.head; i != t.tail; i = (i + 1) % PICA_VK_JOB_SLOTS) out.push_back(t.ring[i]);
    return out;
  }
  // Every queued record compiled.
  static void wait_idle() {
    ASSERT_TRUE(qmtest::wait_for(
        [] {
          const int n = pica_vk_pipeline_table_count();
          for (int i = 0; i < n; ++i)
            if (pica_vk_pipelines.records[i].state.load(std::memory_order_acquire) != 1)
              return false;
          // jobs() takes ring_lock itself, so wait_idle must not be called with that lock held.
          return jobs().empty();
        },
        30000));
  }
  // The position in records, counted from 0, which is also what the ring stores.
  static uint32_t number(const PipelineRecord* r) {
    return uint32_t(r - pica_vk_pipelines.records);
  }
};

TEST_F(PipelineTable, KeysCollidingAcrossTheWrapAreFoundAgain) {
  // Keys whose slot is the last one: each after the first probes on, past
  // the end to slots 0 and 1.
  std::vector<PipelineKey> last;
  // The low 15 bits of the hash pick one of 32768 slots. If the hash spreads evenly, one key in
  // 32768 fits, so three take about 98,000 tries.
  for (uint32_t n = 0; last.size() < 3; ++n) {
    if ((pica_vk_key_hash(key(n)) & 0x7FFF) == 0x7FFF) last.push_back(key(n));
  }
  std::vector<PipelineRecord*> records;
  for (const PipelineKey& k : last) records.push_back(pica_vk_find_or_queue_pipeline(k, 1, 0));
  const PicaVkPipelineTable& t = pica_vk_pipelines;
  // The index holds the record number plus one: record 0 appears as 1 in the last slot, and
  // records 1 and 2 appear as 2 and 3 in the slots after the wrap.
  EXPECT_EQ(t.index[0x7FFF], 1u);
  EXPECT_EQ(t.index[0], 2u);
  EXPECT_EQ(t.index[1], 3u);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < last.size(); ++i) {
      // Copied before the call because t refers to the live table. A lookup that finds its key
      // moves the clock on by one and stamps the record: with the clock at 3, last_use becomes 4.
      const uint64_t clock = t.use_clock;
      EXPECT_EQ(pica_vk_find_or_queue_pipeline(last[i], 1, 0), records[i]);
      EXPECT_EQ(records[i]->last_use, clock + 1);
    }
  }
  EXPECT_EQ(pica_vk_pipeline_table_count(), 3);
  // Only a lower bound, as g_made still holds the pipelines of earlier tests; spot_count below
  // gives the exact number.
  EXPECT_EQ(g_made.load() >= 3, true);
  EXPECT_EQ(t.spot_count, 3u);  // made at once, each only once
}

TEST_F(PipelineTable, FullTableGivesNullAndOneLine) {
  // Records are handed out in order, so key n lands in record n. The check of key 77 below depends
  // on that.
  for (uint32_t n = 0; n < uint32_t(PICA_VK_PIPELINES); ++n)
    ASSERT_NE(pica_vk_find_or_queue_pipeline(key(n), 1, 0), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pica_vk_find_or_queue_pipeline(key(PICA_VK_PIPELINES), 1, 0), nullptr);
  EXPECT_EQ(pica_vk_find_or_queue_pipeline(key(PICA_VK_PIPELINES + 1), 1, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pica_vk: the pipeline table is full (16384): new effects draw with their generic "
            "pipeline\n");
  // Known keys are still found.
  EXPECT_EQ(pica_vk_find_or_queue_pipeline(key(77), 0, 0), &pica_vk_pipelines.records[77]);
  // The two refused keys took no record.
  EXPECT_EQ(pica_vk_pipeline_table_count(), PICA_VK_PIPELINES);
}

TEST_F(PipelineTable, UrgentJobsGoFirst) {
  hold();
  const PipelineRecord* a = pica_vk_find_or_queue_pipeline(key(1), 0, 0);
  const PipelineRecord* b = pica_vk_find_or_queue_pipeline(key(2), 0, 0);
  const PipelineRecord* c = pica_vk_find_or_queue_pipeline(key(3), 0, 1);
  const PipelineRecord* d = pica_vk_find_or_queue_pipeline(key(4), 0, 0);
  const PipelineRecord* e = pica_vk_find_or_queue_pipeline(key(5), 0, 1);
  // An urgent job goes to the front and others to the back: a b, then c a b, then c a b d, then e
  // c a b d. Of two urgent jobs the later one therefore runs first.
  EXPECT_EQ(jobs(), (std::vector<uint32_t>{number(e), number(c), number(a), number(b), number(d)}));
  // Found again: not queued twice.
  pica_vk_find_or_queue_pipeline(key(1), 0, 1);
  EXPECT_EQ(jobs().size(), 5u);
  // Zero means not compiled yet, which holds here because no worker may take a job.
  EXPECT_EQ(a->state.load(), 0u);
  release();
  wait_idle();
  for (const PipelineRecord* r : {a, b, c, d, e}) EXPECT_NE(r->pipeline, VK_NULL_HANDLE);
}

TEST_F(PipelineTable, WorkerCounts) {
  struct Row {
    const char* value;
    int workers;
  };
  // Unset, zero, negative, empty and non-numeric values all give 3 workers, and 40 is cut to the
  // limit of 16. The variable has to be read on each call for these rows to work in one process.
  const Row rows[] = {{nullptr, 3}, {"0", 3}, {"-1", 3},  {"many", 3}, {"", 3},
                      {"1", 1},     {"5", 5}, {"16", 16}, {"40", 16}};
  for (const Row& r : rows) {
    if (r.value)
      setenv("ZUM_VK_PIPE_THREADS", r.value, 1);
    else
      unsetenv("ZUM_VK_PIPE_THREADS");
    EXPECT_EQ(pica_vk_compile_worker_count(), r.workers) << (r.value ? r.value : "unset");
  }
  // Pairs of pipelines to preload and workers expected. The step is between 64, still one worker,
  // and 65, which gets four.
  const int preload[][2] = {{0, 0}, {1, 1}, {64, 1}, {65, 4}, {200, 4}};
  for (const auto& p : preload) EXPECT_EQ(pica_vk_preload_worker_count(p[0]), p[1]) << p[0];
}

TEST_F(PipelineTable, GenericFormStandsInUntilTheKeyIsReady) {
  hold();
  PipelineKey k = key(9);
  k.ds_state = 0;
  k.blend_on = 1;
  // Asking is not passive: it returns 0 and queues both the key and its generic form.
  EXPECT_EQ(pica_vk_pipeline_ready(k), 0);
  PipelineKey generic = k;
  // Only the spec words are cleared. Blend, masks and the rest stay, so the generic pipeline can
  // replace the exact one without changing fixed-function state.
  memset(generic.spec, 0, sizeof generic.spec);
  uint32_t slot;
  const PipelineRecord* g = pica_vk_lookup_pipeline(generic, &slot);
  const PipelineRecord* r = pica_vk_lookup_pipeline(k, &slot);
  ASSERT_TRUE(g && r);
  EXPECT_EQ(g->key.blend_on, 1);
  EXPECT_EQ(jobs(), (std::vector<uint32_t>{number(g), number(r)}));  // generic first

  // Only the generic one done: the key counts as ready.
  {
    // Does a worker's part by hand while the hold is on: the generic job is taken off the head, so
    // no worker compiles it again after release().
    std::lock_guard<std::mutex> lock(pica_vk_pipelines.ring_lock);
    PicaVkPipelineTable& t = pica_vk_pipelines;
    t.head = (t.head + 1) % PICA_VK_JOB_SLOTS;
  }
  pica_vk_pipelines.records[number(g)].pipeline = pica_vk_create_pipeline(generic);
  // Stored after the pipeline and with release order, so a thread that reads 1 with acquire also
  // sees the handle.
  pica_vk_pipelines.records[number(g)].state.store(1, std::memory_order_release);
  EXPECT_EQ(pica_vk_pipeline_ready(k), 1);
  EXPECT_EQ(jobs().size(), 1u);

  // A generic key that is not ready asks for no other form.
  PipelineKey other = key(0);
  memset(other.spec, 0, sizeof other.spec);
  other.write_mask = 3;
  EXPECT_EQ(pica_vk_pipeline_ready(other), 0);
  // The job for k is still waiting and other adds just one, because it already equals its own
  // generic form.
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(pica_vk_pipeline_table_count(), 3);
  release();
  wait_idle();
  EXPECT_EQ(pica_vk_pipeline_ready(other), 1);
}

TEST_F(PipelineTable, WorkersPublishWhatTheyMake) {
  // Several workers against one drawing thread: a ready record always shows
  // its pipeline.
  setenv("ZUM_VK_PIPE_THREADS", "4", 1);
  const uint32_t n = 3000;
  // Every seventh key is urgent (0, 7, 14 and so on), so jobs go in at both ends of the ring while
  // workers take them out.
  for (uint32_t i = 0; i < n; ++i) pica_vk_find_or_queue_pipeline(key(i), 0, i % 7 == 0);
  uint32_t seen_ready = 0;
  while (seen_ready < n) {
    // Counted afresh on each pass; the loop ends only when a single pass finds all n records
    // ready.
    seen_ready = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const PipelineRecord& r = pica_vk_pipelines.records[i];
      // The acquire load must come before the read of pipeline, or the handle could be read while
      // a worker is writing it.
      if (r.state.load(std::memory_order_acquire) != 1) continue;
      ASSERT_NE(r.pipeline, VK_NULL_HANDLE);
      ++seen_ready;
    }
  }
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(pica_vk_pipeline_ready(key(i)), 1);
}

TEST_F(PipelineTable, FailedCreationLeavesAReadyRecordWithoutPipeline) {
  g_fail = true;
  testing::internal::CaptureStderr();
  // Cleared first so that the check at the end sees what this one creation did.
  pica_vk_saver.pipelines_dirty.store(0);
  PipelineRecord* r = pica_vk_find_or_queue_pipeline(key(1), 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: pipeline creation failed\n");
  // State 1 means finished, not succeeded. Code that uses a ready record must still check its
  // pipeline for VK_NULL_HANDLE.
  EXPECT_EQ(r->state.load(), 1u);
  EXPECT_EQ(r->pipeline, VK_NULL_HANDLE);
  EXPECT_EQ(pica_vk_saver.pipelines_dirty.load(), 1);
}

TEST_F(PipelineTable, TraceLines) {
  setenv("ZUM_VK_PIPE_TRACE", "1", 1);
  pica_vk_reset_pipelines_for_tests();  // its creation switch is read once
  PipelineKey k = key(0x2A);
  k.blend_func = 0xABC;
  k.blend_on = 1;
  k.write_mask = 0xF;
  testing::internal::CaptureStderr();
  pica_vk_find_or_queue_pipeline(k, 1, 0);
  std::string out = testing::internal::GetCapturedStderr();
  // Spec words are printed in hex: SC_ON is 1, SC_SRC0 is 2a, and the remaining words are zero.
  std::string words = " 1 2a";
  for (int i = 2; i < PICA_SPEC_WORDS; ++i) words += " 0";
  // The search starts at " ms)" because the time printed before it differs from run to run.
  EXPECT_NE(out.find(" ms) vs 1000 blend abc/1 cmask f depth 0 nd 0 sc" + words + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("vk: pipeline compiled on the spot for target 00000000\n"), std::string::npos);
}

TEST_F(PipelineTable, CreationInfoFromTheKey) {
  // CPU-shaded, dynamic state: six attributes of an 88-byte vertex, 13
  // dynamic states, no cull or depth state of its own.
  PipelineKey k = key(5);
  k.has_depth = 1;
  k.no_frag_depth = 1;
  k.blend_on = 1;
  k.write_mask = 0x9;
  // Equations: colour 5 (none such: add), alpha 4 (max); factors 15 (one),
  // 14, 2, 0.
  k.blend_func = 0x02EF0405u | 0u << 28;
  // Called directly, past the table and the ring, so fake_create runs on this thread and seen()
  // returns this very pipeline.
  pica_vk_create_pipeline(k);
  Seen s = seen();
  EXPECT_EQ(s.bindings, 1u);
  EXPECT_EQ(s.attributes, 6u);
  EXPECT_EQ(s.stride, 88u);
  EXPECT_EQ(s.dynamic_states, 13u);
  EXPECT_EQ(s.spec_entries, 38u);
  // 38 constants of four bytes each make 152.
  EXPECT_EQ(s.spec_bytes, 152u);
  EXPECT_EQ(memcmp(s.spec, k.spec, sizeof s.spec), 0);
  EXPECT_EQ(s.vertex, reinterpret_cast<VkShaderModule>(uintptr_t(0x1000)));
  EXPECT_EQ(s.fragment, pica_vk.module[PICA_VK_MODULE_FRAGMENT_NO_DEPTH]);
  EXPECT_EQ(s.blend.blendEnable, VK_TRUE);
  // blend_func is read from the low end: byte 0 is the colour equation (5), byte 1 the alpha
  // equation (4), then four bits per factor: F, E, 2, 0. Factor 15 turns into VK_BLEND_FACTOR_ONE,
  // while 14, 2 and 0 pass through as Vulkan's own numbers.
  EXPECT_EQ(s.blend.colorBlendOp, VK_BLEND_OP_ADD);
  EXPECT_EQ(s.blend.alphaBlendOp, VK_BLEND_OP_MAX);
  EXPECT_EQ(s.blend.srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
  EXPECT_EQ(s.blend.dstColorBlendFactor, VkBlendFactor(14));
  EXPECT_EQ(s.blend.srcAlphaBlendFactor, VkBlendFactor(2));
  EXPECT_EQ(s.blend.dstAlphaBlendFactor, VkBlendFactor(0));
  EXPECT_EQ(s.blend.colorWriteMask, 0x9u);
  EXPECT_EQ(s.cull, VkCullModeFlags(VK_CULL_MODE_NONE));
  EXPECT_EQ(s.ds.depthTestEnable, VK_FALSE);
  EXPECT_EQ(s.ds.stencilTestEnable, VK_FALSE);
  EXPECT_EQ(s.depth_format, VK_FORMAT_D32_SFLOAT_S8_UINT);
  // Matches the depth format because SetUp sets depth_has_stencil.
  EXPECT_EQ(s.stencil_format, VK_FORMAT_D32_SFLOAT_S8_UINT);

  // GPU-shaded, static state from the word, no depth target.
  pica_vk_static_ds = 1;
  // Starts again from a zeroed key, which drops has_depth, no_frag_depth and blend_on from the
  // first half.
  k = key(6);
  k.gpu_fetch = 1;
  // From bit 0: cull mode 2, depth test at bit 2, depth write at bit 3, depth compare 4 at bit 4,
  // stencil test at bit 7, stencil compare 2 at bit 8, then fail 1, depth-fail 6 and pass 3 at
  // bits 11, 14 and 17. The numbers are Vulkan's enum values, so 4 is VK_COMPARE_OP_GREATER.
  k.ds_state = 0x80000000u | 2 | 1u << 2 | 1u << 3 | 4u << 4 | 1u << 7 | 2u << 8 | 1u << 11 |
               6u << 14 | 3u << 17;
  pica_vk_create_pipeline(k);
  s = seen();
  EXPECT_EQ(s.bindings, 0u);
  EXPECT_EQ(s.attributes, 0u);
  EXPECT_EQ(s.dynamic_states, 6u);
  EXPECT_EQ(s.fragment, pica_vk.module[PICA_VK_MODULE_FRAGMENT]);
  EXPECT_EQ(s.blend.blendEnable, VK_FALSE);
  EXPECT_EQ(s.cull, VkCullModeFlags(VK_CULL_MODE_BACK_BIT));
  EXPECT_EQ(s.ds.depthTestEnable, VK_TRUE);
  EXPECT_EQ(s.ds.depthWriteEnable, VK_TRUE);
  EXPECT_EQ(s.ds.depthCompareOp, VK_COMPARE_OP_GREATER);
  EXPECT_EQ(s.ds.stencilTestEnable, VK_TRUE);
  // One set of stencil fields in the word serves both faces.
  for (const VkStencilOpState& f : {s.ds.front, s.ds.back}) {
    EXPECT_EQ(f.compareOp, VK_COMPARE_OP_EQUAL);
    EXPECT_EQ(f.failOp, VK_STENCIL_OP_ZERO);
    EXPECT_EQ(f.depthFailOp, VK_STENCIL_OP_INCREMENT_AND_WRAP);
    EXPECT_EQ(f.passOp, VK_STENCIL_OP_INCREMENT_AND_CLAMP);
    // The OR is zero only if all three are zero.
    EXPECT_EQ(f.writeMask | f.compareMask | f.reference, 0u);
  }
  EXPECT_EQ(s.depth_format, VK_FORMAT_UNDEFINED);
  EXPECT_EQ(s.stencil_format, VK_FORMAT_UNDEFINED);
}

}  // namespace
