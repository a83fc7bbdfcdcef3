// The pipeline table: one record per distinct key, found by an open-addressed
// index, compiled by background workers (or at once when a draw cannot wait),
// and pica_vk_create_pipeline, which turns a key into a Vulkan pipeline.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

namespace {
// Constant-initialised: its megabytes stay untouched until used, so they cost
// nothing at start; never destroyed, as workers wait on its ring until the end.
union TableStorage {
  // Constructing the table in a constexpr constructor lets constinit reject the build if the
  // storage would ever need code at start-up. The empty destructor is what keeps the table's own
  // destructor from running at exit.
  constexpr TableStorage() : table() {}
  ~TableStorage() {}
  PicaVkPipelineTable table;
};
constinit TableStorage g_table_storage;
}  // namespace

PicaVkPipelineTable& pica_vk_pipelines = g_table_storage.table;
// Allocated and never freed, so that detached workers still waiting on it at exit do not have it
// destroyed under them.
std::condition_variable& pica_vk_ring_cond = *new std::condition_variable;
bool pica_vk_hold_pipeline_jobs = false;

namespace {

PicaVkWarning g_creation_failed;
// -1 means the environment has not been read yet. Threads that race on the first read store the
// same answer, so relaxed order is enough.
std::atomic<int> g_trace{-1};  // ZUM_VK_PIPE_TRACE for creations, read once

double pipeline_now_ms() { return double(pica_vk_now_ns()) / 1e6; }

// PICA blend equations 0-4 are Vulkan's; the rest add.
VkBlendOp blend_op(uint32_t e) { return e <= 4 ? VkBlendOp(e) : VK_BLEND_OP_ADD; }
// PICA blend factors 0-14 are Vulkan's; 15 is one.
VkBlendFactor blend_factor(uint32_t f) { return f <= 14 ? VkBlendFactor(f) : VK_BLEND_FACTOR_ONE; }

bool trace_creations() {
  int v = g_trace.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv("ZUM_VK_PIPE_TRACE") ? 1 : 0;
    g_trace.store(v, std::memory_order_relaxed);
  }
  return v;
}

// Publishes a finished compile. The release store pairs with the acquire load in
// pica_vk_pipeline_ready, so a thread that sees state 1 also sees the handle. State 1 means the
// attempt is over: after a failed creation the handle is null.
void ready(PipelineRecord& r, VkPipeline pipeline) {
  r.pipeline = pipeline;
  r.state.store(1, std::memory_order_release);  // after the pipeline
}

void* compile_worker(void*) {
  pica_vk_compile_worker();
  return nullptr;
}

void start_compile_workers() {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  t.workers_started = true;
  const int n = pica_vk_compile_worker_count();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The workers loop for ever and nobody joins them, so they are started detached.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < n; ++i) {
    pthread_t thread;
    pthread_create(&thread, &attr, compile_worker, nullptr);  // a failed start runs one fewer
  }
  pthread_attr_destroy(&attr);
  fprintf(stderr, "pica_vk: %d pipeline compile threads\n", n);
}

}  // namespace

// Hashes the raw bytes of the key, just as the lookup compares them with memcmp. Two keys count as
// equal only if every byte matches, padding included if there is any, so keys must be built with
// no stray bytes.
uint32_t pica_vk_key_hash(const PipelineKey& key) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&key);
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < sizeof key; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Unset, non-numeric, zero and negative values all give 3 threads, and large ones are capped: "2"
// gives 2, "abc" gives 3 and "40" gives 16.
int pica_vk_compile_worker_count() {
  const char* v = getenv("ZUM_VK_PIPE_THREADS");
  long n = v ? strtol(v, nullptr, 10) : 0;
  if (n <= 0) return 3;
  return n > 16 ? 16 : int(n);
}

// Few pipelines are not worth several threads: 0 gives no worker, 1 to 64 give one, and 65 or more
// give four.
int pica_vk_preload_worker_count(int pipelines) {
  return pipelines > 64 ? 4 : pipelines > 0 ? 1 : 0;
}

int pica_vk_pipeline_table_count() {
  // Pairs with the release store in pica_vk_add_pipeline: a reader that sees a count of n finds
  // the first n records with their keys filled in.
  return pica_vk_pipelines.count.load(std::memory_order_acquire);
}

// Finds a key by linear probing from its hash. An index entry holds the record number plus one, so
// 0 marks a free slot and ends the search: entry 5 means record 4. The slot is written only on a
// miss, and is where the key must then be added. The mask needs a power of two for the slot count,
// and the loop ends only because free slots remain, so there must be more slots than records.
PipelineRecord* pica_vk_lookup_pipeline(const PipelineKey& key, uint32_t* slot) {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  uint32_t s = pica_vk_key_hash(key) & (PICA_VK_PIPELINE_SLOTS - 1);
  while (uint32_t n = t.index[s]) {
    PipelineRecord& r = t.records[n - 1];
    if (memcmp(&r.key, &key, sizeof key) == 0) return &r;
    s = (s + 1) & (PICA_VK_PIPELINE_SLOTS - 1);
  }
  *slot = s;
  return nullptr;
}

// Appends a record and links it into the index. The slot must come from a lookup of this same key
// that missed, with no other addition since, or an entry could be overwritten. Returns null when
// the table is full. The record starts in state 0, not compiled, and the caller has to see to its
// compilation.
PipelineRecord* pica_vk_add_pipeline(const PipelineKey& key, uint32_t slot, uint64_t last_use) {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  const int n = t.count.load(std::memory_order_relaxed);
  if (n >= PICA_VK_PIPELINES) return nullptr;
  PipelineRecord& r = t.records[n];
  r.key = key;
  r.pipeline = r.spot_pipeline = VK_NULL_HANDLE;
  r.last_use = last_use;
  r.state.store(0, std::memory_order_relaxed);
  // The count is raised only after the fields are filled, so that a thread reading it never meets
  // a half-written record.
  t.count.store(n + 1, std::memory_order_release);
  t.index[slot] = uint32_t(n + 1);
  return &r;
}

// Adds a compile that held up the caller both to the table's running totals and to the current
// batch's own figures.
void pica_vk_note_spot_compile(double ms) {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  ++t.spot_count;
  t.spot_ms += ms;
  ++pica_vk_batch.slow.pipelines;
  pica_vk_batch.slow.pipeline_ms += ms;
}

// Returns the record for a key, creating it if it is new, or null when the table is full. A new
// record is either compiled before returning or queued for the workers, at the front if urgent. A
// key that is already present comes back as it stands: even with compile_now set, its state may
// still be 0 while a worker has it.
PipelineRecord* pica_vk_find_or_queue_pipeline(const PipelineKey& key, int compile_now,
                                               int urgent) {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  uint32_t slot;
  if (PipelineRecord* found = pica_vk_lookup_pipeline(key, &slot)) {
    // The clock rises with each request, so a larger last_use means a more recently used record.
    found->last_use = ++t.use_clock;
    return found;
  }
  // Checked after the lookup, so keys already in the table are still found when it is full, and
  // before the addition, so the record added below cannot be null.
  if (t.count.load(std::memory_order_relaxed) >= PICA_VK_PIPELINES) {
    if (!t.full_reported) {
      t.full_reported = true;
      fprintf(stderr,
              "pica_vk: the pipeline table is full (%d): new effects draw with their generic "
              "pipeline\n",
              PICA_VK_PIPELINES);
    }
    return nullptr;
  }
  PipelineRecord* r = pica_vk_add_pipeline(key, slot, ++t.use_clock);
  pica_vk_saver.new_entries.store(1);
  if (compile_now) {
    const double start = pipeline_now_ms();
    ready(*r, pica_vk_create_pipeline(key));
    pica_vk_note_spot_compile(pipeline_now_ms() - start);
    if (getenv("ZUM_VK_PIPE_TRACE")) {
      const RenderTarget* colour = pica_vk_targets.colour;
      fprintf(stderr, "vk: pipeline compiled on the spot for target %08x\n",
              colour ? colour->address : 0);
    }
    return r;
  }
  if (!t.workers_started) start_compile_workers();
  // Jobs carry the plain record number, not the index's number plus one.
  const uint32_t number = uint32_t(r - t.records);
  {
    // The lock guards the ring, and also makes the new record's key visible to the worker that
    // takes the job. The ring is empty when head equals tail and nothing here tests for a full
    // one. A record is queued only when created, so the ring must have more slots than the table
    // has records.
    std::lock_guard<std::mutex> lock(t.ring_lock);
    if (urgent) {
      // An urgent job goes in front of those waiting. Adding the size before the subtraction
      // avoids going below zero: a head of 0 steps back to the last slot.
      t.head = (t.head + PICA_VK_JOB_SLOTS - 1) % PICA_VK_JOB_SLOTS;
      t.ring[t.head] = number;
    } else {
      t.ring[t.tail] = number;
      t.tail = (t.tail + 1) % PICA_VK_JOB_SLOTS;
    }
  }
  pica_vk_ring_cond.notify_one();
  return r;
}

// Returns 1 if a draw with this key can go ahead now, with its own pipeline or with the generic
// one, and queues whichever is missing. It never waits for a compile. It also works with a full
// table, where the first request gives null and the generic form may still be found.
int pica_vk_pipeline_ready(const PipelineKey& key) {
  const PipelineRecord* r = pica_vk_find_or_queue_pipeline(key, 0, 0);
  if (r && r->state.load(std::memory_order_acquire) == 1) return 1;
  if (key.spec[SC_ON] == 0) return 0;  // already the generic form
  // The generic form reads every setting from the registers: one pipeline
  // serves all keys with this module, blend, mask, flags and depth state.
  PipelineKey generic = key;
  memset(generic.spec, 0, sizeof generic.spec);
  // Queued as urgent, ahead of waiting specialised jobs, because one generic pipeline can serve
  // many keys while their own are still being compiled.
  const PipelineRecord* g = pica_vk_find_or_queue_pipeline(generic, 0, 1);
  return g && g->state.load(std::memory_order_acquire) == 1;
}

int pica_vk_draw_pipeline_ready(VkShaderModule module) {
  PipelineKey key;
  pica_vk_build_pipeline_key(&key, module, 1);
  return pica_vk_pipeline_ready(key);
}

// Takes jobs from the head of the ring for ever. The lock is released before compiling, so other
// workers and the queueing thread are not held up by a slow driver call.
void pica_vk_compile_worker() {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  for (;;) {
    uint32_t number;
    {
      std::unique_lock<std::mutex> lock(t.ring_lock);
      // The predicate also covers the hold flag, so jobs pile up while it is set. Clearing the
      // flag does not wake a waiting worker by itself; the condition must be notified as well.
      pica_vk_ring_cond.wait(lock, [&] { return t.head != t.tail && !pica_vk_hold_pipeline_jobs; });
      number = t.ring[t.head];
      t.head = (t.head + 1) % PICA_VK_JOB_SLOTS;
    }
    // The reference stays valid without the lock, because records live in a fixed array and are
    // not moved when others are added.
    PipelineRecord& r = t.records[number];
    ready(r, pica_vk_create_pipeline(r.key));
  }
}

namespace {

// One job list shared by all preload threads. Each fetch_add hands out a different position, so no
// entry is compiled twice as long as the list has no duplicates.
struct PreloadWork {
  const uint32_t* list;
  int length;
  std::atomic<int> next{0};
};

void* preload_worker(void* arg) {
  auto* work = static_cast<PreloadWork*>(arg);
  for (;;) {
    const int i = work->next.fetch_add(1);
    if (i >= work->length) return nullptr;
    PipelineRecord& r = pica_vk_pipelines.records[work->list[i]];
    ready(r, pica_vk_create_pipeline(r.key));
  }
}

}  // namespace

// Compiles the listed records, given by record number, and returns when all are done. At most 16
// threads are used, and the calling thread does the work itself if none could be started.
void pica_vk_compile_preloaded(const uint32_t* list, int length, int workers) {
  PreloadWork work;
  work.list = list;
  work.length = length;
  pthread_t threads[16];
  int started = 0;
  for (int i = 0; i < workers && i < 16; ++i) {
    if (pthread_create(&threads[started], nullptr, preload_worker, &work) == 0) ++started;
  }
  // Nothing started: the set-up compiles them itself.
  if (started == 0) preload_worker(&work);
  // The work description lives on this stack frame, so every started thread must be joined before
  // returning. Failed starts leave no gaps in the array, because a slot is used up only on
  // success.
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

// Describes the 88-byte vertex of draws not fetched by the GPU. The offsets follow from the sizes:
// three vec4 at 0, 16 and 32, a vec3 at 48, a vec4 at 60 and a vec3 at 76, which ends at 88. The
// arrays are static because the returned structure only points to them.
VkPipelineVertexInputStateCreateInfo pica_vk_cpu_vertex_input() {
  static constexpr VkVertexInputBindingDescription binding{0, 88, VK_VERTEX_INPUT_RATE_VERTEX};
  constexpr VkFormat V4 = VK_FORMAT_R32G32B32A32_SFLOAT, V3 = VK_FORMAT_R32G32B32_SFLOAT;
  static constexpr VkVertexInputAttributeDescription attributes[6] = {
      {0, 0, V4, 0}, {1, 0, V4, 16}, {2, 0, V4, 32}, {3, 0, V3, 48}, {4, 0, V4, 60}, {5, 0, V3, 76}};
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &binding;
  vi.vertexAttributeDescriptionCount = 6;
  vi.pVertexAttributeDescriptions = attributes;
  return vi;
}

// Builds a complete pipeline from the key and the global mode settings, and returns null with a
// warning if that fails. It runs on worker threads as well as on the drawing thread, so it reads
// the key and shared settings and leaves the table alone; the caller publishes the result.
VkPipeline pica_vk_create_pipeline(const PipelineKey& key) {
  const double start = pipeline_now_ms();
  const bool static_ds = pica_vk_static_ds != 0;

  VkSpecializationMapEntry entries[PICA_SPEC_WORDS];
  // Specialization constant i is the i-th 32-bit word of the key's spec array, at byte offset 4i.
  // Only the fragment stage receives them.
  for (uint32_t i = 0; i < PICA_SPEC_WORDS; ++i) entries[i] = {i, 4 * i, 4};
  VkSpecializationInfo spec{PICA_SPEC_WORDS, entries, sizeof key.spec, key.spec};
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = reinterpret_cast<VkShaderModule>(uintptr_t(key.vs_module));
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = pica_vk.module[key.no_frag_depth ? PICA_VK_MODULE_FRAGMENT_NO_DEPTH
                                                      : PICA_VK_MODULE_FRAGMENT];
  stages[1].pName = "main";
  stages[1].pSpecializationInfo = &spec;

  // A GPU-fetch vertex module reads the guest's own arrays: no vertex input.
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  if (!key.gpu_fetch) vi = pica_vk_cpu_vertex_input();
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  vp.viewportCount = vp.scissorCount = 1;

  const uint32_t ds = key.ds_state;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.lineWidth = 1;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  // In dynamic mode the value given here is ignored, as set_dynamic_state supplies the cull mode
  // for each draw.
  rs.cullMode = static_ds ? VkCullModeFlags(ds & 3) : VkCullModeFlags(VK_CULL_MODE_NONE);
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  VkPipelineDepthStencilStateCreateInfo dss{};
  dss.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  if (static_ds) {
    dss.depthTestEnable = (ds & PICA_DS_DEPTH_TEST) != 0;
    dss.depthWriteEnable = (ds & PICA_DS_DEPTH_WRITE) != 0;
    // Each operation takes three bits holding Vulkan's own number. A field value of 3 in bits 4 to
    // 6, for example, is 0x30, and 0x30 >> 4 gives VK_COMPARE_OP_LESS_OR_EQUAL.
    dss.depthCompareOp = VkCompareOp((ds >> 4) & 7);
    dss.stencilTestEnable = (ds & PICA_DS_STENCIL_TEST) != 0;
    VkStencilOpState face{};
    face.compareOp = VkCompareOp((ds >> 8) & 7);
    face.failOp = VkStencilOp((ds >> 11) & 7);
    face.depthFailOp = VkStencilOp((ds >> 14) & 7);
    face.passOp = VkStencilOp((ds >> 17) & 7);
    dss.front = dss.back = face;  // masks and reference are dynamic
  }

  const uint32_t f = key.blend_func;
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = key.blend_on ? VK_TRUE : VK_FALSE;
  // The packed word holds the two equations in the low half and four 4-bit factors in the high
  // half. For 0x76760000 both equations are 0, which is add, both source factors are 6, source
  // alpha, and both destination factors are 7, one minus source alpha.
  blend.colorBlendOp = blend_op(f & 7);
  blend.alphaBlendOp = blend_op((f >> 8) & 7);
  blend.srcColorBlendFactor = blend_factor((f >> 16) & 0xF);
  blend.dstColorBlendFactor = blend_factor((f >> 20) & 0xF);
  blend.srcAlphaBlendFactor = blend_factor((f >> 24) & 0xF);
  blend.dstAlphaBlendFactor = blend_factor(f >> 28);
  blend.colorWriteMask = key.write_mask & 0xF;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;

  // The order matters: the first six entries are dynamic in both modes, and the last seven only
  // when depth and stencil state is not baked in. They must match what set_dynamic_state sends,
  // since a dynamic state that is never set leaves a draw undefined.
  static const VkDynamicState DYNAMIC[13] = {
      VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
      VK_DYNAMIC_STATE_BLEND_CONSTANTS,    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
      VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
      VK_DYNAMIC_STATE_CULL_MODE,          VK_DYNAMIC_STATE_FRONT_FACE,
      VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,  VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
      VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,   VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
      VK_DYNAMIC_STATE_STENCIL_OP};
  VkPipelineDynamicStateCreateInfo dy{};
  dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dy.dynamicStateCount = static_ds ? 6 : 13;  // the first six stay dynamic either way
  dy.pDynamicStates = DYNAMIC;

  const VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
  const VkFormat depth = key.has_depth ? pica_vk.depth_format : VK_FORMAT_UNDEFINED;
  const bool stencil = key.has_depth && pica_vk.depth_has_stencil;
  VkPipelineRenderingCreateInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachmentFormats = &colour;
  ri.depthAttachmentFormat = depth;
  ri.stencilAttachmentFormat = stencil ? depth : VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &rs;
  pi.pMultisampleState = &ms;
  pi.pDepthStencilState = &dss;
  pi.pColorBlendState = &cb;
  pi.pDynamicState = &dy;
  pi.layout = pica_vk.pipeline_layout;
  // The pipeline must match the kind of pass open_pass begins: a render pass object in this mode,
  // otherwise the attachment formats chained through pNext. Load and store operations play no part
  // in render pass compatibility, so plain load and store also fit passes that skip depth.
  if (pica_vk_vk11_mode.load(std::memory_order_relaxed)) {
    // Any pass compatible with the ones the draws begin.
    pi.renderPass = video_vk_render_pass(colour, VK_IMAGE_LAYOUT_GENERAL,
                                         VK_ATTACHMENT_LOAD_OP_LOAD, depth, stencil,
                                         VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
  } else {
    pi.pNext = &ri;
  }

  VkPipeline pipeline = VK_NULL_HANDLE;
  if ((pica_vk_vk11_mode.load(std::memory_order_relaxed) && !pi.renderPass) ||
      pica_vk_fn.CreateGraphicsPipelines(pica_vk.device, pica_vk.pipeline_cache, 1, &pi, nullptr,
                                         &pipeline) != VK_SUCCESS) {
    pipeline = VK_NULL_HANDLE;
    pica_vk_warn(g_creation_failed, "pica_vk: pipeline creation failed\n");
  }
  if (trace_creations()) {
    char line[640];
    int n = snprintf(line, sizeof line,
                     "vk: pipeline (%.0f ms) vs %llx blend %x/%u cmask %x depth %u nd %u sc",
                     pipeline_now_ms() - start, (unsigned long long)key.vs_module, key.blend_func,
                     key.blend_on, key.write_mask, key.has_depth, key.no_frag_depth);
    for (uint32_t w : key.spec) n += snprintf(line + n, sizeof line - size_t(n), " %x", w);
    fprintf(stderr, "%s\n", line);
  }
  pica_vk_saver.pipelines_dirty.exchange(1);
  return pipeline;
}

// Destroys every pipeline and empties the table, index and ring. The lock covers only the ring, so
// no worker may still be compiling a job it has already taken. The workers keep running and
// workers_started stays set, so they serve the jobs queued afterwards.
void pica_vk_reset_pipelines_for_tests() {
  PicaVkPipelineTable& t = pica_vk_pipelines;
  std::lock_guard<std::mutex> lock(t.ring_lock);
  const int n = t.count.load();
  for (int i = 0; i < n; ++i) {
    PipelineRecord& r = t.records[i];
    for (VkPipeline p : {r.pipeline, r.spot_pipeline}) {
      if (p && pica_vk.device && pica_vk_fn.DestroyPipeline)
        pica_vk_fn.DestroyPipeline(pica_vk.device, p, nullptr);
    }
    r.pipeline = r.spot_pipeline = VK_NULL_HANDLE;
    r.state.store(0);
  }
  t.count.store(0);
  memset(t.index, 0, sizeof t.index);
  t.use_clock = 0;
  t.head = t.tail = 0;
  t.full_reported = false;
  t.spot_count = 0;
  t.spot_ms = 0;
  g_trace.store(-1);
  g_creation_failed.count.store(0);
}
