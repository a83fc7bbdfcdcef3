// The Vulkan renderer's set-up and batches on a real (lavapipe) device: the
// modes and the depth format, the objects every draw uses, passes built from
// recorded draws, dynamic state, staging room, set rotation and the waits.
// Commands are counted through the renderer's function table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/render/vk_renderer.h"
#include "tests/render/vk_suite.h"

namespace {

using qmtest::VkRenderer;

// Unset before and after each test, so a switch exported in the shell or left behind by another
// test cannot steer the set-up. ZUM_NO_PRELOAD is not among them because each set-up here sets it
// itself.
const char* const SWITCHES[] = {"ZUM_VK_DEPTH",       "ZUM_VK_NO_D32S8",   "ZUM_VK_NO_DEPTH_BLIT",
                                "ZUM_VK_STATIC_DS",   "ZUM_VK_GPU_INTERP", "ZUM_VK_CPU_VS",
                                "ZUM_VK_DBG",         "ZUM_VK_LIGHT_SPEC", "ZUM_VK_DEPTH_LOADSTORE",
                                "ZUM_VK_SYNC"};

// ---------------------------------------------------------------------------
// Doubles behind the function table
// ---------------------------------------------------------------------------
PicaVkFunctions g_real;

// Format support as a faked device reports it: every candidate with every
// feature unless taken away.
std::map<VkFormat, VkFormatFeatureFlags> g_formats_removed;
// start() installs the fake query for each set-up; while this is false the device's own answer
// passes through unchanged.
bool g_fake_formats = false;
VKAPI_ATTR void VKAPI_CALL fake_format_properties(VkPhysicalDevice p, VkFormat f,
                                                  VkFormatProperties* out) {
  // The real query fills the whole structure first, so only the optimal-tiling features are
  // replaced below; the linear and buffer features stay the device's own.
  g_real.GetPhysicalDeviceFormatProperties(p, f, out);
  if (!g_fake_formats) return;
  const VkFormatFeatureFlags all =
      VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
      VK_FORMAT_FEATURE_TRANSFER_DST_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT |
      VK_FORMAT_FEATURE_BLIT_DST_BIT;
  // Indexing the map adds a zero entry for a format that is not in it, and so takes nothing away.
  // With D24S8 mapped to TRANSFER_SRC, that format keeps the attachment, transfer-destination and
  // both blit bits.
  out->optimalTilingFeatures = all & ~g_formats_removed[f];
}

// Queue families whose timestamps have this many valid bits.
uint32_t g_timestamp_bits = 64;
VKAPI_ATTR void VKAPI_CALL fake_timestamp_bits(VkPhysicalDevice p, uint32_t* n,
                                               VkQueueFamilyProperties* out) {
  g_real.GetPhysicalDeviceQueueFamilyProperties(p, n, out);
  // Vulkan callers ask twice, first with a null array to learn the count; the test on out leaves
  // that first call alone.
  for (uint32_t i = 0; out && i < *n; ++i) out[i].timestampValidBits = g_timestamp_bits;
}

// What the draw command buffers received, as short lines.
std::vector<std::string> g_events;
// Filled by target(). The key is the view, so a pass can be reported by the name the test gave its
// attachment.
std::map<VkImageView, std::string> g_names;  // attachment views by name
std::map<std::string, int> g_counts;         // per dynamic-state call
// Carries the offset from the last index-buffer bind to the draw that follows it, since the draw
// call itself does not say which record it came from.
VkDeviceSize g_index_offset = 0;

// A null view reads "-", so a pass without depth shows as "pass A -". A view the test did not name
// comes out as an empty string.
std::string name_of(VkImageView v) { return v ? g_names[v] : "-"; }

VKAPI_ATTR void VKAPI_CALL count_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo* ri) {
  // The first colour attachment is read without a check, so each counted pass must have one. The
  // depth attachment may be absent.
  g_events.push_back("pass " + name_of(ri->pColorAttachments[0].imageView) + " " +
                     name_of(ri->pDepthAttachment ? ri->pDepthAttachment->imageView : nullptr));
  g_real.CmdBeginRendering(cb, ri);
}
VKAPI_ATTR void VKAPI_CALL count_index_buffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o,
                                              VkIndexType t) {
  g_index_offset = o;
  g_real.CmdBindIndexBuffer(cb, b, o, t);
}
VKAPI_ATTR void VKAPI_CALL count_draw(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f,
                                      int32_t v, uint32_t first) {
  // add_draw puts the indices of draw `tag` at tag x 16, so the bound offset gives the tag back:
  // an offset of 32 is logged as "draw 2". This holds only while each record's index_offset is
  // what gets bound.
  g_events.push_back("draw " + std::to_string(g_index_offset / 16));
  g_real.CmdDrawIndexed(cb, n, i, f, v, first);
}
// Makes a double named count_<name> that adds one under the function's own name and passes the
// call on. The parameter and argument lists come in their own parentheses so that their commas do
// not split the macro's arguments. The keys are the strings the dynamic-state test compares.
#define COUNTING(name, params, args)           \
  VKAPI_ATTR void VKAPI_CALL count_##name params { \
    ++g_counts[#name];                         \
    g_real.name args;                          \
  }
COUNTING(CmdSetViewport, (VkCommandBuffer c, uint32_t a, uint32_t n, const VkViewport* v), (c, a, n, v))
COUNTING(CmdSetScissor, (VkCommandBuffer c, uint32_t a, uint32_t n, const VkRect2D* r), (c, a, n, r))
COUNTING(CmdSetBlendConstants, (VkCommandBuffer c, const float b[4]), (c, b))
COUNTING(CmdSetFrontFace, (VkCommandBuffer c, VkFrontFace f), (c, f))
COUNTING(CmdSetCullMode, (VkCommandBuffer c, VkCullModeFlags m), (c, m))
COUNTING(CmdSetDepthTestEnable, (VkCommandBuffer c, VkBool32 e), (c, e))
COUNTING(CmdSetDepthWriteEnable, (VkCommandBuffer c, VkBool32 e), (c, e))
COUNTING(CmdSetStencilTestEnable, (VkCommandBuffer c, VkBool32 e), (c, e))
COUNTING(CmdSetStencilOp,
         (VkCommandBuffer c, VkStencilFaceFlags f, VkStencilOp a, VkStencilOp b, VkStencilOp d,
          VkCompareOp o),
         (c, f, a, b, d, o))
COUNTING(CmdSetStencilReference, (VkCommandBuffer c, VkStencilFaceFlags f, uint32_t v), (c, f, v))
COUNTING(CmdBindPipeline, (VkCommandBuffer c, VkPipelineBindPoint p, VkPipeline x), (c, p, x))
#undef COUNTING

// Fence waits: the fences waited for, and time-outs handed out first.
std::vector<VkFence> g_waited;
// How many of the next fence waits return g_timeout_result without reaching the driver.
int g_timeouts = 0;
VkResult g_timeout_result = VK_TIMEOUT;
// The batches' clock, moved on only by the fence waits (by g_wait_ns each).
uint64_t g_clock_ns = 0, g_wait_ns = 0;
// Stands in for the host's now_ns. Time is frozen between fence waits, so a measured duration is
// made of waits alone and comes out exact.
uint64_t test_clock() { return g_clock_ns; }

// A submission that keeps the queue shut until it is opened: the batches
// queued behind it stay unsignalled. A call of the renderer's that could wait
// for them opens it first, so such a wait ends (and shows) instead of hanging.
class QueueGate {
 public:
  // The event starts unsignalled and the command buffer waits on it ahead of all later commands.
  // Submission order on a queue covers later submissions too, so batches sent after this one are
  // held until open() sets the event from the host.
  explicit QueueGate(const qmtest::VkTestDevice& dev) : dev_(dev) {
    VkEventCreateInfo ei{};
    ei.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    vkCreateEvent(dev.device, &ei, nullptr, &event_);
    cb_ = dev.begin_commands();
    vkCmdWaitEvents(cb_, 1, &event_, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                    0, nullptr, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(cb_);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb_;
    // Vulkan wants access to a queue synchronised by the caller, and this queue is shared with the
    // renderer, so each direct use here sits between the take and give calls.
    video_vk_take_queue();
    vkQueueSubmit(dev.queue, 1, &si, VK_NULL_HANDLE);
    video_vk_give_queue();
    // Registered once the submission is made, so the doubles can find the gate without being
    // handed it. There is one slot, so only one gate can be shut at a time.
    shut_ = this;
  }
  ~QueueGate() {
    // Must come before the idle wait: with the event still unset the queue would not drain and the
    // wait would hang. It does nothing if the gate is already open.
    open("the test's end");
    video_vk_take_queue();
    // The command buffer and the event are in use until the queue has drained, and Vulkan forbids
    // freeing them before that.
    vkQueueWaitIdle(dev_.queue);
    video_vk_give_queue();
    vkFreeCommandBuffers(dev_.device, dev_.pool, 1, &cb_);
    vkDestroyEvent(dev_.device, event_, nullptr);
  }
  // The call that opened it; empty while shut.
  std::string opened_by() const { return opened_by_ ? opened_by_ : ""; }
  // The first caller wins: later calls return at once, so opened_by() names the call that would
  // have blocked first and not the last one to come along.
  void open(const char* by) {
    if (opened_by_) return;
    opened_by_ = by;
    vkSetEvent(dev_.device, event_);
    shut_ = nullptr;
  }
  // Called by the doubles ahead of a wait. With no shut gate it does nothing, so the doubles also
  // work in tests that have none.
  static void open_before(const char* call) {
    if (shut_) shut_->open(call);
  }

 private:
  const qmtest::VkTestDevice& dev_;
  VkEvent event_ = VK_NULL_HANDLE;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  // Also the flag for being open. The pointer is kept, not the text, so callers pass string
  // literals.
  const char* opened_by_ = nullptr;
  static inline QueueGate* shut_ = nullptr;
};

VKAPI_ATTR VkResult VKAPI_CALL counting_wait(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all,
                                             uint64_t timeout) {
  // Only the first fence is kept, which identifies a wait for a single fence. Waits that are then
  // made to time out are recorded too, so the length of g_waited is the number of attempts.
  g_waited.push_back(f[0]);
  // Moved on for timed-out waits as well, before the result is decided.
  g_clock_ns += g_wait_ns;
  if (g_timeouts > 0) {
    --g_timeouts;
    return g_timeout_result;
  }
  // Opens the gate only if this fence is still unsignalled. Waiting for a batch that has already
  // finished leaves the gate shut, and that is how a test tells a harmless wait from one that
  // depends on the backlog.
  if (vkGetFenceStatus(d, f[0]) == VK_NOT_READY) QueueGate::open_before("vkWaitForFences");
  return g_real.WaitForFences(d, n, f, all, timeout);
}
VKAPI_ATTR VkResult VKAPI_CALL gate_opening_query_results(VkDevice d, VkQueryPool p, uint32_t first,
                                                          uint32_t n, size_t size, void* data,
                                                          VkDeviceSize stride,
                                                          VkQueryResultFlags flags) {
  // Opens on any read of the query pool, whatever its flags, so a test with a gate notices the
  // call even where it would have returned at once.
  QueueGate::open_before("vkGetQueryPoolResults");
  return g_real.GetQueryPoolResults(d, p, first, n, size, data, stride, flags);
}
VKAPI_ATTR VkResult VKAPI_CALL gate_opening_queue_wait(VkQueue q) {
  // An idle wait on the queue includes the gate's own submission, so it could not return while the
  // gate is shut.
  QueueGate::open_before("vkQueueWaitIdle");
  return g_real.QueueWaitIdle(q);
}
VKAPI_ATTR VkResult VKAPI_CALL gate_opening_device_wait(VkDevice d) {
  QueueGate::open_before("vkDeviceWaitIdle");
  return g_real.DeviceWaitIdle(d);
}

// ---------------------------------------------------------------------------

class VkRendererTest : public qmtest::VkSuite {
 protected:
  void SetUp() override {
    VkSuite::SetUp();
    // A fatal failure in the base's set-up returns only from that function, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    for (const char* s : SWITCHES) unsetenv(s);
    g_fake_formats = false;
    g_formats_removed.clear();
    g_events.clear();
    g_names.clear();
    g_counts.clear();
    g_waited.clear();
    g_clock_ns = g_wait_ns = 0;
    g_timeouts = 0;
    g_timeout_result = VK_TIMEOUT;
  }
  void TearDown() override {
    // A failed ASSERT leaves a test early, perhaps while submits are still made to fail; putting
    // the real function back here keeps that from reaching the next test.
    video_vk_calls.queue_submit = vkQueueSubmit;
    // Comes before the base's TearDown, so the renderer is gone before whatever the base does at
    // the end.
    VkRenderer::stop();
    for (const char* s : SWITCHES) unsetenv(s);
    VkSuite::TearDown();
  }

  // Set-up with its lines; the function table's physical-device queries
  // faked where the test asks (timestamp_bits: the queue's valid bits, -1
  // the device's own).
  static int start(std::string* lines = nullptr, int timestamp_bits = -1) {
    // Puts the default function table and host back, so doubles from an earlier start are gone. It
    // also zeroes the driver id and version, which is why the tests that pose as a certain driver
    // spell out these steps instead of calling start().
    VkRenderer::stop();
    g_real = pica_vk_default_functions();
    // The doubles have to be in the table before pica_vk_init, which asks about formats and queue
    // families while it runs.
    pica_vk_fn.GetPhysicalDeviceFormatProperties = fake_format_properties;
    if (timestamp_bits >= 0) {
      g_timestamp_bits = uint32_t(timestamp_bits);
      pica_vk_fn.GetPhysicalDeviceQueueFamilyProperties = fake_timestamp_bits;
    }
    setenv("ZUM_NO_PRELOAD", "1", 1);
    // After stop(), which would put the default host back over it.
    VkRenderer::lend_device();
    // googletest allows one stderr capture at a time, so a test must not be capturing when it
    // calls start().
    testing::internal::CaptureStderr();
    int r = pica_vk_init();
    std::string out = testing::internal::GetCapturedStderr();
    if (lines) *lines = out;
    return r;
  }

  // The device's own functions counted from here on.
  static void count_commands() {
    // Saves the table as it stands, then puts the doubles over it. Call it once per start: a
    // second call would save the doubles as the real functions, and each would call itself without
    // end.
    g_real = pica_vk_fn;
    pica_vk_fn.CmdBeginRendering = count_begin_rendering;
    pica_vk_fn.CmdBindIndexBuffer = count_index_buffer;
    pica_vk_fn.CmdDrawIndexed = count_draw;
    pica_vk_fn.CmdSetViewport = count_CmdSetViewport;
    pica_vk_fn.CmdSetScissor = count_CmdSetScissor;
    pica_vk_fn.CmdSetBlendConstants = count_CmdSetBlendConstants;
    pica_vk_fn.CmdSetFrontFace = count_CmdSetFrontFace;
    pica_vk_fn.CmdSetCullMode = count_CmdSetCullMode;
    pica_vk_fn.CmdSetDepthTestEnable = count_CmdSetDepthTestEnable;
    pica_vk_fn.CmdSetDepthWriteEnable = count_CmdSetDepthWriteEnable;
    pica_vk_fn.CmdSetStencilTestEnable = count_CmdSetStencilTestEnable;
    pica_vk_fn.CmdSetStencilOp = count_CmdSetStencilOp;
    pica_vk_fn.CmdSetStencilReference = count_CmdSetStencilReference;
    pica_vk_fn.CmdBindPipeline = count_CmdBindPipeline;
    pica_vk_fn.WaitForFences = counting_wait;
  }

  static RenderTarget* target(const char* name, uint32_t address, bool depth) {
    RenderTarget* t = VkRenderer::make_target(address, depth);
    // Named by view, as that is what a rendering pass carries. make_target returns null when its
    // image cannot be made, and the callers assert on that.
    if (t) g_names[t->image.view] = name;
    return t;
  }
};

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

TEST_F(VkRendererTest, SetUpMakesEveryObjectAndSaysSo) {
  std::string lines;
  ASSERT_EQ(start(&lines), 0) << lines;
  EXPECT_NE(lines.find("pica_vk: hardware renderer on\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("pica_vk: depth and stencil state in the pipelines"), std::string::npos)
      << "lavapipe keeps the dynamic state";
  EXPECT_EQ(pica_vk_static_ds, 0);
  EXPECT_EQ(pica_vk_gpu_vs_on, 1);
  EXPECT_EQ(pica_vk_no_gpu_interp, 0);
  EXPECT_EQ(pica_vk.light_spec, 1);
  EXPECT_EQ(pica_vk.debug_mode, PICA_VK_DBG_NONE);
  EXPECT_NE(pica_vk.depth_format, VK_FORMAT_UNDEFINED);
  EXPECT_TRUE(pica_vk.pool && pica_vk.set_layout && pica_vk.pipeline_layout &&
              pica_vk.pipeline_cache && pica_vk.alias_fence && pica_vk.alias_cb);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pica_vk.readback_fence[i] && pica_vk.readback_cb[i]);
  for (VkShaderModule m : pica_vk.module) EXPECT_TRUE(m);
  const uint64_t MIB = PICA_VK_MIB;
  // One size per ring, in the order of the ring enumeration. The sixth depends on the device,
  // since the download ring is larger where depth cannot be blitted, so it is worked out by the
  // renderer's own function at scale 1.
  const uint64_t sizes[PICA_VK_RING_COUNT] = {
      4 * MIB, 1 * MIB, 2 * MIB, 1 * MIB, 8 * MIB,
      pica_vk_download_ring_size(pica_vk.depth_blit, 1), 4 * MIB, 1 * MIB};
  for (const BatchSet& set : pica_vk_sets) {
    EXPECT_TRUE(set.fence && set.queries) << "lavapipe has timestamps";
    for (int p = 0; p < PICA_VK_PAIRS; ++p) EXPECT_TRUE(set.transfer[p] && set.draw[p]);
    for (int r = 0; r < PICA_VK_RING_COUNT; ++r) {
      EXPECT_EQ(set.ring[r].size, sizes[r]) << r;
      EXPECT_TRUE(set.ring[r].mapped) << r;
    }
  }
  // The blank texture went out with the set-up's own batch.
  EXPECT_FALSE(pica_vk_batch.open);
  EXPECT_EQ(pica_vk_batch.count, 2u);
}

// Reads the single texel back through a copy and expects four 0xFF bytes: full red, green, blue
// and alpha.
TEST_F(VkRendererTest, BlankTextureIsOpaqueWhite) {
  ASSERT_EQ(start(), 0);
  std::string bytes = VkRenderer::read_image(pica_vk.blank.image, 1, 1);
  EXPECT_EQ(bytes, std::string(4, '\xFF'));
}

TEST_F(VkRendererTest, DownloadRingGrowsWithoutDepthBlit) {
  // With depth blits the scale does not matter. Without them the ring gains 960000 bytes times the
  // scale squared: once that at scale 1, nine times at scale 3.
  EXPECT_EQ(pica_vk_download_ring_size(1, 3), 8 * PICA_VK_MIB);
  EXPECT_EQ(pica_vk_download_ring_size(0, 1), 8 * PICA_VK_MIB + 960000);
  EXPECT_EQ(pica_vk_download_ring_size(0, 3), 8 * PICA_VK_MIB + 9 * 960000);
  setenv("ZUM_VK_NO_DEPTH_BLIT", "1", 1);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(pica_vk.depth_blit, 0);
  // Checks one set other than the first, to see that the larger size reaches the sets and not only
  // the function that works it out.
  EXPECT_EQ(pica_vk_sets[5].ring[PICA_VK_RING_DOWNLOAD].size, 8 * PICA_VK_MIB + 960000);
}

// The rows show two ways of choosing. Unset or empty, the switch lets the renderer go from D32S8
// to D24S8 to D32 until one is usable; a named format is taken or the set-up fails, with no
// fallback. An empty value still counts as set in the wording: with D32S8 ruled out, its line
// names ZUM_VK_DEPTH where the unset one says there is no D32_SFLOAT_S8_UINT.
TEST_F(VkRendererTest, DepthFormatBySwitchesAndDeviceSupport) {
  const VkFormat D32S8 = VK_FORMAT_D32_SFLOAT_S8_UINT, D24S8 = VK_FORMAT_D24_UNORM_S8_UINT,
                 D32 = VK_FORMAT_D32_SFLOAT, NONE = VK_FORMAT_UNDEFINED;
  const VkFormatFeatureFlags ATTACH = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT,
                             COPY = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
  const std::string D24_NAMED = "pica_vk: depth targets in D24_UNORM_S8_UINT (ZUM_VK_DEPTH)\n";
  const std::string D24_FALLBACK =
      "pica_vk: depth targets in D24_UNORM_S8_UINT (no D32_SFLOAT_S8_UINT)\n";
  const std::string NO_STENCIL = "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n";
  struct Row {
    const char* depth;  // ZUM_VK_DEPTH, null unset
    bool no_d32s8;      // ZUM_VK_NO_D32S8
    // Features taken from a format that otherwise has them all. Losing either the attachment or
    // the transfer-source bit is enough to rule a format out.
    std::map<VkFormat, VkFormatFeatureFlags> removed;
    VkFormat want;
    std::string line;  // the depth line, or the failure
  } rows[] = {
      {nullptr, false, {}, D32S8, ""},
      {nullptr, true, {}, D24S8, D24_FALLBACK},
      {"", false, {}, D32S8, ""},
      {"", true, {}, D24S8, D24_NAMED},
      {"d32s8", false, {}, D32S8, ""},
      {"d24s8", false, {}, D24S8, D24_NAMED},
      {"d32", false, {}, D32, NO_STENCIL},
      {"d32s8", true, {}, NONE, "pica_vk: no depth format for the targets (ZUM_VK_DEPTH)\n"},
      {"d16", false, {}, NONE, "pica_vk: no depth format for the targets (ZUM_VK_DEPTH)\n"},
      {"d24s8", false, {{D24S8, COPY}}, NONE,
       "pica_vk: no depth format for the targets (ZUM_VK_DEPTH)\n"},
      {nullptr, false, {{D32S8, ATTACH}}, D24S8, D24_FALLBACK},
      {nullptr, false, {{D32S8, ATTACH}, {D24S8, COPY}}, D32, NO_STENCIL},
      {nullptr, false, {{D32S8, ATTACH}, {D24S8, ATTACH}, {D32, ATTACH}}, NONE,
       "pica_vk: no depth format for the targets\n"},
  };
  for (const Row& row : rows) {
    std::string where = std::string("ZUM_VK_DEPTH=") + (row.depth ? row.depth : "(unset)") +
                        (row.no_d32s8 ? " ZUM_VK_NO_D32S8" : "") + " removed " +
                        std::to_string(row.removed.size());
    // Both switches are set or unset for each row, as the previous row's values are still in the
    // environment.
    if (row.depth)
      setenv("ZUM_VK_DEPTH", row.depth, 1);
    else
      unsetenv("ZUM_VK_DEPTH");
    if (row.no_d32s8)
      setenv("ZUM_VK_NO_D32S8", "1", 1);
    else
      unsetenv("ZUM_VK_NO_D32S8");
    std::string lines;
    g_fake_formats = true;
    // Copied in before start(), which runs the format queries. Lookups in the double add zero
    // entries to this copy, and the next row replaces it.
    g_formats_removed = row.removed;
    int r = start(&lines);
    EXPECT_EQ(r, row.want == NONE ? -1 : 0) << where << "\n" << lines;
    EXPECT_EQ(pica_vk.depth_format, row.want == NONE ? VK_FORMAT_UNDEFINED : row.want) << where;
    if (row.line.empty()) {
      // An empty line in the row means more than no expectation: the renderer must print nothing
      // about the depth format when it gets its first choice.
      EXPECT_EQ(lines.find("depth targets in"), std::string::npos) << where << "\n" << lines;
    } else {
      EXPECT_NE(lines.find(row.line), std::string::npos) << where << "\n" << lines;
    }
    if (row.want == D32) {
      EXPECT_EQ(pica_vk.depth_has_stencil, 0);
      EXPECT_EQ(pica_vk.depth_aspect, VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
    }
    if (row.want == D24S8) {
      EXPECT_EQ(pica_vk.depth_copyable, 1) << where;
    }
  }
}

// The version is packed as Vulkan does it, with the major number from bit 22 and the minor from
// bit 12, so 26 and 3 make 26.3. Driver id 3 is RADV in Vulkan's list.
TEST_F(VkRendererTest, RadvFromVersion26_3KeepsDepthStateInThePipelines) {
  std::string lines;
  VkRenderer::driver_id = 3;
  VkRenderer::driver_version = (26u << 22) | (3u << 12);
  // start() forgets the driver: set it again after the reset.
  VkRenderer::stop();
  g_real = pica_vk_default_functions();
  VkRenderer::lend_device();
  // Set after stop(), which zeroes both, and before pica_vk_init, which reads them through the
  // host's functions.
  VkRenderer::driver_id = 3;
  VkRenderer::driver_version = (26u << 22) | (3u << 12);
  setenv("ZUM_NO_PRELOAD", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pica_vk_init(), 0);
  lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pica_vk_static_ds, 1);
  EXPECT_NE(lines.find("pica_vk: RADV 26.3: the depth and stencil state in the pipelines (its "
                       "dynamic state crashed in 26.3)\n"
                       "pica_vk: depth and stencil state in the pipelines (not dynamic state)\n"),
            std::string::npos)
      << lines;

  // The same driver again with the switch at 0: the explicit switch beats the driver rule, and
  // neither of the two lines is printed.
  setenv("ZUM_VK_STATIC_DS", "0", 1);
  VkRenderer::stop();
  VkRenderer::lend_device();
  VkRenderer::driver_id = 3;
  VkRenderer::driver_version = (26u << 22) | (3u << 12);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pica_vk_init(), 0);
  lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pica_vk_static_ds, 0);
  EXPECT_EQ(lines.find("RADV"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("in the pipelines"), std::string::npos) << lines;
}

// Each row sets one switch, starts the renderer afresh and unsets the switch again, so the rows do
// not add up. The values are read differently: for ZUM_VK_GPU_INTERP both "0" and "yes" turn the
// interpreter off, ZUM_VK_CPU_VS acts even when empty, and an unknown ZUM_VK_DBG is ignored.
TEST_F(VkRendererTest, ModeSwitchesAndTheirLines) {
  const char* CPU = "pica_vk: vertex shaders not yet translated run on the CPU (no GPU interpreter)\n";
  const char* LIGHT = "pica_vk: lighting read from the registers, not built into each material's "
                      "shader (ZUM_VK_LIGHT_SPEC=0)\n";
  struct Row {
    const char* name;
    const char* value;
    const char* line;  // expected, or null for none of the above
    std::function<void()> check;
  } rows[] = {
      {"ZUM_VK_GPU_INTERP", "0", CPU, [] { EXPECT_EQ(pica_vk_no_gpu_interp, 1); }},
      {"ZUM_VK_GPU_INTERP", "1", nullptr, [] { EXPECT_EQ(pica_vk_no_gpu_interp, 0); }},
      {"ZUM_VK_GPU_INTERP", "yes", CPU, [] { EXPECT_EQ(pica_vk_no_gpu_interp, 1); }},
      {"ZUM_VK_CPU_VS", "", nullptr, [] { EXPECT_EQ(pica_vk_gpu_vs_on, 0); }},
      {"ZUM_VK_LIGHT_SPEC", "0", LIGHT, [] { EXPECT_EQ(pica_vk.light_spec, 0); }},
      {"ZUM_VK_DBG", "half", "pica_vk: ZUM_VK_DBG=half: a GPU cost test, the picture is wrong\n",
       [] { EXPECT_EQ(pica_vk.debug_mode, PICA_VK_DBG_HALF); }},
      {"ZUM_VK_DBG", "simplefs",
       "pica_vk: ZUM_VK_DBG=simplefs: a GPU cost test, the picture is wrong\n",
       [] {
         EXPECT_EQ(pica_vk.debug_mode, PICA_VK_DBG_SIMPLEFS);
         // Both fragment modules, with and without depth, must be replaced by the flat one;
         // otherwise some draws would still pay for the full shader.
         EXPECT_EQ(pica_vk.module[PICA_VK_MODULE_FRAGMENT], pica_vk.flat_fragment);
         EXPECT_EQ(pica_vk.module[PICA_VK_MODULE_FRAGMENT_NO_DEPTH], pica_vk.flat_fragment);
       }},
      {"ZUM_VK_DBG", "everything", nullptr, [] { EXPECT_EQ(pica_vk.debug_mode, PICA_VK_DBG_NONE); }},
  };
  for (const Row& row : rows) {
    setenv(row.name, row.value, 1);
    std::string lines;
    ASSERT_EQ(start(&lines), 0) << lines;
    if (row.line) {
      EXPECT_NE(lines.find(row.line), std::string::npos) << row.name << "\n" << lines;
    } else {
      // A row without a line only checks that the CPU line is missing; what the switch did is left
      // to check().
      EXPECT_EQ(lines.find("pica_vk: vertex shaders not yet"), std::string::npos) << lines;
    }
    EXPECT_EQ(lines.find("ZUM_VK_DBG=everything"), std::string::npos) << lines;
    row.check();
    unsetenv(row.name);
  }
  // Qualcomm's driver reads lighting from the registers unless told otherwise.
  VkRenderer::stop();
  g_real = pica_vk_default_functions();
  VkRenderer::lend_device();
  // Set by hand after stop(), as start() would clear it. ZUM_VK_LIGHT_SPEC is unset by now, so the
  // driver alone decides.
  VkRenderer::driver_id = 8;
  setenv("ZUM_NO_PRELOAD", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pica_vk_init(), 0);
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pica_vk.light_spec, 0);
  EXPECT_NE(lines.find("pica_vk: lighting read from the registers, not built into each material's "
                       "shader (Qualcomm's Adreno driver; ZUM_VK_LIGHT_SPEC=1 builds it in)\n"),
            std::string::npos)
      << lines;
}

TEST_F(VkRendererTest, DeviceWithoutTimestampsStillSetsUpAndDraws) {
  // Zero valid bits is how Vulkan says a queue family has no timestamps. The renderer must then
  // make no query pools and still complete a batch.
  ASSERT_EQ(start(nullptr, 0), 0);
  for (const BatchSet& set : pica_vk_sets) EXPECT_FALSE(set.queries);
  RenderTarget* a = target("A", 0x1F000000, false);
  ASSERT_TRUE(a);
  const float red[4] = {1, 0, 0, 1};
  VkRenderer::write_vertices(red);
  VkRenderer::add_draw(a, nullptr, 0);
  pica_vk_end_batch();
  std::string pixels = VkRenderer::read_image(a->image.image, 16, 16);
  // The length is given because the expected pixel holds zero bytes, where a plain C string would
  // end. The first and last of the 1024 bytes' pixels are compared, so the triangle has to reach
  // opposite corners of the target.
  EXPECT_EQ(pixels.substr(0, 4), std::string("\xFF\x00\x00\xFF", 4));
  EXPECT_EQ(pixels.substr(pixels.size() - 4), std::string("\xFF\x00\x00\xFF", 4));
}

// ---------------------------------------------------------------------------
// Passes and draws
// ---------------------------------------------------------------------------

TEST_F(VkRendererTest, DrawsGroupByColourTargetAndBreakOnDepthChanges) {
  ASSERT_EQ(start(), 0);
  RenderTarget* a = target("A", 0x1F000000, false);
  RenderTarget* b = target("B", 0x1F100000, false);
  RenderTarget* d1 = target("D1", 0x1F200000, true);
  RenderTarget* d2 = target("D2", 0x1F300000, true);
  ASSERT_TRUE(a && b && d1 && d2);
  // After the targets are made, so only commands from the draws below go through the doubles.
  count_commands();
  const float green[4] = {0, 1, 0, 1};
  VkRenderer::write_vertices(green);
  // In the first case A's draws 0 and 2 share a pass although B's came between, as B does not
  // touch A. In the second, draw 3 uses D1 again but may not join the first pass: draw 2 wrote to
  // the same colour target in between, and draws to one target keep their order.
  struct Case {
    std::vector<std::pair<RenderTarget*, RenderTarget*>> draws;  // colour, depth
    std::vector<std::string> want;
  } cases[] = {
      {{{a, d1}, {b, d1}, {a, d1}}, {"pass A D1", "draw 0", "draw 2", "pass B D1", "draw 1"}},
      {{{a, d1}, {a, d1}, {a, d2}, {a, d1}},
       {"pass A D1", "draw 0", "draw 1", "pass A D2", "draw 2", "pass A D1", "draw 3"}},
      {{{a, nullptr}, {b, d1}, {a, nullptr}, {b, d2}},
       {"pass A -", "draw 0", "draw 2", "pass B D1", "draw 1", "pass B D2", "draw 3"}},
  };
  for (const Case& c : cases) {
    g_events.clear();
    // The counters run on across cases and set-ups, so the check below uses the difference.
    uint64_t passes = pica_vk_stats.passes.load();
    uint32_t generation = pica_vk_batch.flush_generation;
    for (size_t i = 0; i < c.draws.size(); ++i)
      VkRenderer::add_draw(c.draws[i].first, c.draws[i].second, uint32_t(i));
    pica_vk_flush_draws();
    EXPECT_EQ(g_events, c.want);
    EXPECT_EQ(pica_vk_batch.draw_count, 0u);
    EXPECT_EQ(pica_vk_batch.flush_generation, generation + 1);
    size_t pass_lines = 0;
    // Counts the events that begin with "pass": rfind from position 0 can match only at the start.
    for (auto& e : g_events) pass_lines += e.rfind("pass", 0) == 0;
    EXPECT_EQ(pica_vk_stats.passes.load() - passes, pass_lines);
  }
  // Timestamps for each pass, with whether it used its depth attachment.
  const BatchSet& set = pica_vk_sets[pica_vk_batch.set];
  // The three cases made 2, 3 and 3 passes. Flushing records them without ending the batch, so
  // they all add up in one set.
  EXPECT_EQ(set.pass_count, 8);
  pica_vk_end_batch();
  std::string pixels = VkRenderer::read_image(b->image.image, 16, 16);
  EXPECT_EQ(pixels.substr(0, 4), std::string("\x00\xFF\x00\xFF", 4));
}

// All three draws go to the same colour target, but the change from D1 to none and back splits
// them into three passes. A pass with D1 attached still counts as depthless when none of its draws
// tests or writes depth.
TEST_F(VkRendererTest, PassUsesDepthOnlyWhenItsDrawsTestOrWriteIt) {
  ASSERT_EQ(start(), 0);
  RenderTarget* a = target("A", 0x1F000000, false);
  RenderTarget* d1 = target("D1", 0x1F200000, true);
  ASSERT_TRUE(a && d1);
  const float blue[4] = {0, 0, 1, 1};
  VkRenderer::write_vertices(blue);
  // The first pass's draws leave depth alone; the second writes it.
  VkRenderer::add_draw(a, d1, 0);
  VkRenderer::add_draw(a, nullptr, 1);
  // The record can be changed after add_draw, since nothing is recorded from it until the flush.
  VkRenderer::add_draw(a, d1, 2)->depth_write = 1;
  uint64_t without = pica_vk_stats.passes_no_depth.load();
  pica_vk_flush_draws();
  EXPECT_EQ(pica_vk_stats.passes_no_depth.load() - without, 2u) << "the first and the depthless";
  const BatchSet& set = pica_vk_sets[pica_vk_batch.set];
  ASSERT_EQ(set.pass_count, 3);
  EXPECT_EQ(set.depth_pass[0], 0);
  EXPECT_EQ(set.depth_pass[1], 0);
  EXPECT_EQ(set.depth_pass[2], 1);
  pica_vk_end_batch();
}

TEST_F(VkRendererTest, DynamicStateIsSetOnlyWhenItChanges) {
  ASSERT_EQ(start(), 0);
  RenderTarget* a = target("A", 0x1F000000, false);
  RenderTarget* d1 = target("D1", 0x1F200000, true);
  ASSERT_TRUE(a && d1);
  count_commands();
  const float white[4] = {1, 1, 1, 1};
  VkRenderer::write_vertices(white);
  VkRenderer::add_draw(a, d1, 0);
  VkRenderer::add_draw(a, d1, 1);                        // the same state
  VkRenderer::add_draw(a, d1, 2)->viewport.width = 8;    // a new viewport
  DrawRecord* stencil = VkRenderer::add_draw(a, d1, 3);  // stencil on, new reference
  // Keeps draw 2's width so that the viewport does not change again. Only the stencil test and its
  // reference differ, and those are the two stencil counts expected to reach 2.
  stencil->viewport.width = 8;
  stencil->stencil_test = 1;
  stencil->stencil_reference = 5;
  pica_vk_kick_batch();
  // The kick submits the current pair of command buffers and goes on with the next pair of the
  // same set, so the batch stays open.
  EXPECT_EQ(pica_vk_batch.pair, 1);
  // The first draw sets everything once. Draw 1 adds nothing, draw 2 changes the viewport from 16
  // to 8, and draw 3 changes the stencil test and reference. The whole map is compared, so one
  // needless call to a counted function fails the test.
  std::map<std::string, int> want = {
      {"CmdBindPipeline", 1},         {"CmdSetViewport", 2},         {"CmdSetScissor", 1},
      {"CmdSetBlendConstants", 1},    {"CmdSetFrontFace", 1},        {"CmdSetCullMode", 1},
      {"CmdSetDepthTestEnable", 1},   {"CmdSetDepthWriteEnable", 1}, {"CmdSetStencilTestEnable", 2},
      {"CmdSetStencilOp", 1},         {"CmdSetStencilReference", 2},
  };
  EXPECT_EQ(g_counts, want);
  // After a kick the next command buffer gets everything again.
  g_counts.clear();
  // Vulkan does not carry dynamic state from one command buffer to the next, so skipping a value
  // because the last buffer had it would leave it undefined here.
  VkRenderer::add_draw(a, d1, 4);
  pica_vk_end_batch();
  EXPECT_EQ(g_counts["CmdSetViewport"], 1);
  EXPECT_EQ(g_counts["CmdSetFrontFace"], 1);
  EXPECT_EQ(g_counts["CmdSetStencilReference"], 1);
  EXPECT_EQ(g_counts["CmdBindPipeline"], 1);
}

TEST_F(VkRendererTest, DebugModeHalfLeavesEverySecondDrawOut) {
  // Set before start(), which reads the switch. Of draws 0 to 3 the first of each two is kept, so
  // only 0 and 2 are recorded.
  setenv("ZUM_VK_DBG", "half", 1);
  ASSERT_EQ(start(), 0);
  RenderTarget* a = target("A", 0x1F000000, false);
  ASSERT_TRUE(a);
  count_commands();
  const float white[4] = {1, 1, 1, 1};
  VkRenderer::write_vertices(white);
  for (uint32_t i = 0; i < 4; ++i) VkRenderer::add_draw(a, nullptr, i);
  pica_vk_end_batch();
  EXPECT_EQ(g_events, (std::vector<std::string>{"pass A -", "draw 0", "draw 2"}));
}

// ---------------------------------------------------------------------------
// Staging, rotation, waits and failures
// ---------------------------------------------------------------------------

TEST_F(VkRendererTest, StagingRoomFromTheRingUpToHalfThenOneOffs) {
  ASSERT_EQ(start(), 0);
  pica_vk_begin_batch();
  const HostRing& up = pica_vk_batch.ring[PICA_VK_RING_UPLOAD];
  // The limit between the two sources: requests up to and including half the upload ring come from
  // the ring, larger ones get a buffer of their own.
  const uint64_t half = up.size / 2;
  VkBuffer buffer;
  VkDeviceSize offset;
  // Three bytes leave the ring at an uneven position, so the next request shows the rounding up to
  // 16.
  ASSERT_TRUE(pica_vk_staging_alloc(3, &buffer, &offset));
  EXPECT_EQ(buffer, up.buffer);
  EXPECT_EQ(offset, 0u);
  // Exactly half still comes from the ring, aligned to 16.
  void* p = pica_vk_staging_alloc(half, &buffer, &offset);
  ASSERT_TRUE(p);
  EXPECT_EQ(buffer, up.buffer);
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(p, up.mapped + 16);
  // The ring cannot hold another half: no room, and no one-off for it.
  EXPECT_FALSE(pica_vk_staging_alloc(half, &buffer, &offset));
  // The ring is filled up to half + 16, so half - 32 more ends 16 bytes short of its size. It also
  // shows that the refused request before it used up no room.
  EXPECT_TRUE(pica_vk_staging_alloc(half - 32, &buffer, &offset));
  // One byte more than half: a buffer of its own, eight of them a batch.
  const BatchSet& set = pica_vk_sets[pica_vk_batch.set];
  for (int i = 0; i < PICA_VK_ONE_OFF_MAX; ++i) {
    p = pica_vk_staging_alloc(half + 1, &buffer, &offset);
    ASSERT_TRUE(p) << i;
    EXPECT_NE(buffer, up.buffer);
    EXPECT_EQ(offset, 0u);
    // Writes each byte, so a buffer mapped for less than its size would show; the differing values
    // tell the buffers apart.
    memset(p, i, half + 1);  // mapped whole
  }
  EXPECT_EQ(set.one_off_count, PICA_VK_ONE_OFF_MAX);
  EXPECT_FALSE(pica_vk_staging_alloc(half + 1, &buffer, &offset)) << "a ninth";
  pica_vk_end_batch();
  // Freed once the set's batch is done.
  pica_vk_wait_idle();
  EXPECT_EQ(set.one_off_count, 0);
}

TEST_F(VkRendererTest, SetIsWaitedForWhenItComesRoundAgain) {
  ASSERT_EQ(start(), 0);
  // Finishes what the set-up sent, so no set is in flight and the count of waits starts from
  // nothing.
  pica_vk_wait_idle();
  count_commands();
  const int first = pica_vk_batch.set;
  for (int i = 0; i < PICA_VK_SETS - 1; ++i) {
    pica_vk_begin_batch();
    pica_vk_end_batch();
  }
  EXPECT_TRUE(g_waited.empty()) << "eleven batches ahead of the GPU need no wait";
  // Each batch that ends moves on to the next set, so after eleven of the twelve sets the current
  // one is first + 11, the only one not in flight.
  for (int s = 0; s < PICA_VK_SETS; ++s) EXPECT_EQ(pica_vk_sets[s].in_flight, s != (first + 11) % 12 ? 1 : 0) << s;
  // The twelfth batch ends in the last free set and moves on to the first, which is still marked
  // in flight, so its fence is waited for once.
  pica_vk_begin_batch();
  pica_vk_end_batch();
  ASSERT_EQ(g_waited.size(), 1u);
  EXPECT_EQ(g_waited[0], pica_vk_sets[first].fence);
  EXPECT_EQ(pica_vk_batch.set, first);
  EXPECT_EQ(pica_vk_sets[first].in_flight, 0);
  // The fence must be unsignalled before it can be submitted again; left signalled, it would make
  // the set's next batch look finished at once.
  EXPECT_EQ(vkGetFenceStatus(dev->device, pica_vk_sets[first].fence), VK_NOT_READY) << "reset";
}

// The other sets' batches, queued after the first set's, that the GPU has done.
int later_batches_done(int first) {
  int done = 0;
  for (int i = 1; i < PICA_VK_SETS; ++i) {
    const BatchSet& set = pica_vk_sets[(first + i) % PICA_VK_SETS];
    // The in_flight test leaves out the set that is still open, whose fence does not belong to a
    // submitted batch.
    done += set.in_flight && vkGetFenceStatus(pica_vk.device, set.fence) == VK_SUCCESS;
  }
  return done;
}

TEST_F(VkRendererTest, ReusedSetWaitsForItsOwnBatchNotForTheQueueBehindIt) {
  ASSERT_EQ(start(), 0);
  pica_vk_wait_idle();
  RenderTarget* a = target("A", 0x1F000000, false);
  ASSERT_TRUE(a);
  const float red[4] = {1, 0, 0, 1};
  VkRenderer::write_vertices(red);
  VkRenderer::add_draw(a, nullptr, 0);
  const int first = pica_vk_batch.set;
  const uint64_t gpu_us = pica_vk_stats.gpu_us.load();
  const uint64_t pass_us = pica_vk_stats.gpu_no_depth_us.load();
  pica_vk_end_batch();
  // Called directly and not through the renderer's table: the GPU is done, but the renderer still
  // has the set marked in flight and its times unread, so that work falls to the reuse below.
  ASSERT_EQ(vkWaitForFences(dev->device, 1, &pica_vk_sets[first].fence, VK_TRUE, UINT64_MAX),
            VK_SUCCESS);
  count_commands();
  // These calls could block behind the gate, so each opens it first and leaves its name for the
  // check below.
  pica_vk_fn.GetQueryPoolResults = gate_opening_query_results;
  pica_vk_fn.QueueWaitIdle = gate_opening_queue_wait;
  pica_vk_fn.DeviceWaitIdle = gate_opening_device_wait;
  // Built after the first batch has finished and before the others are sent, so it holds back only
  // the later ones.
  QueueGate gate(*dev);
  // A backlog behind the gate: a batch in every other set, the last of
  // which comes round to the first set as it ends.
  for (int i = 1; i < PICA_VK_SETS; ++i) {
    pica_vk_begin_batch();
    if (i == PICA_VK_SETS - 1) {
      // Checked before the last batch ends, because that end is what brings the first set round
      // again. Without it, a gate that held nothing would make the result below meaningless.
      ASSERT_EQ(later_batches_done(first), 0) << "the gate holds them";
    }
    pica_vk_end_batch();
  }
  EXPECT_EQ(pica_vk_batch.set, first);
  EXPECT_EQ(pica_vk_sets[first].in_flight, 0);
  EXPECT_EQ(g_waited, std::vector<VkFence>{pica_vk_sets[first].fence});
  // Counted while the gate is still shut, as opening it lets the later batches finish at any
  // moment.
  const int done = later_batches_done(first);
  EXPECT_EQ(done, 0) << "the reuse waited for " << done << " later batches";
  EXPECT_EQ(gate.opened_by(), "") << "a call that waits for the queue";
  gate.open("the test");
  // The first batch's GPU times were counted all the same.
  EXPECT_GT(pica_vk_stats.gpu_us.load(), gpu_us);
  // The draw had no depth target, so its pass time is added to the depthless total.
  EXPECT_GT(pica_vk_stats.gpu_no_depth_us.load(), pass_us);
}

// A batch's GPU time is the difference of its timestamps in the queue's
// valid bits: the bits above them may hold anything, and the counter wraps
// at that width. An idle wait counts the times of the batches it finished,
// as the set's reuse does.
TEST_F(VkRendererTest, GpuTimesAreTimestampDifferencesInTheValidBits) {
  struct Row {
    const char* what;
    int bits;
    bool reuse;                  // read at the set's reuse, else at an idle wait
    // For the wrapped rows the end is below the start in the valid bits: 0x800 - 0xFFFFF000 taken
    // in 32 bits is 0x1800, and 0x100 - 0xFFFFFF00 is 0x200. The 36-bit row differs only above the
    // valid bits, so it gives the plain 2500 and 500.
    uint64_t batch[2], pass[2];  // start and end ticks
    uint64_t batch_us, pass_us;
  } rows[] = {
      {"64 valid bits", 64, false, {1000, 3500}, {1200, 1700}, 2500, 500},
      {"anything above 36 valid bits",
       36,
       false,
       {0xABCull << 36 | 1000, 0x123ull << 36 | 3500},
       {0xFFFull << 36 | 1200, 1ull << 36 | 1700},
       2500,
       500},
      {"wrapped at 32 bits", 32, false, {0xFFFFF000, 0x800}, {0xFFFFFF00, 0x100}, 0x1800, 0x200},
      {"wrapped at 32 bits, at the reuse",
       32,
       true,
       {0x1FFFFF000, 0x3000000800},
       {0xFFFFFF00, 0x100},
       0x1800,
       0x200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(start(nullptr, row.bits), 0);
    // The period is in nanoseconds per tick, so 1000 lets the rows state ticks and expect the same
    // number of microseconds. It is set after start() to replace the device's own.
    pica_vk.timestamp_period = 1000;  // a tick a microsecond
    pica_vk_wait_idle();
    RenderTarget* a = target("A", 0x1F000000, false);
    ASSERT_TRUE(a);
    const float red[4] = {1, 0, 0, 1};
    VkRenderer::write_vertices(red);
    VkRenderer::add_draw(a, nullptr, 0);
    const int set = pica_vk_batch.set;
    pica_vk_end_batch();
    ASSERT_EQ(pica_vk_sets[set].pass_count, 1);
    // Waits without telling the renderer: the GPU's copy of the timestamps must have landed, or it
    // would overwrite the values put in next, while the renderer must not have read them yet.
    ASSERT_EQ(vkWaitForFences(dev->device, 1, &pica_vk_sets[set].fence, VK_TRUE, UINT64_MAX),
              VK_SUCCESS);
    // The results the GPU copied, replaced by the row's, all available.
    uint64_t* q = reinterpret_cast<uint64_t*>(pica_vk_sets[set].times.mapped);
    // Each result takes two words, the tick and then whether it is available. The batch's start
    // and end come first, followed by those of its one pass.
    const uint64_t ticks[4] = {row.batch[0], row.batch[1], row.pass[0], row.pass[1]};
    for (int i = 0; i < 4; ++i) {
      q[2 * i] = ticks[i];
      q[2 * i + 1] = 1;
    }
    const uint64_t batch_us = pica_vk_stats.gpu_us.load();
    const uint64_t pass_us = pica_vk_stats.gpu_no_depth_us.load();
    if (row.reuse) {
      // Eleven empty batches bring this set round again. Their own times are not in the totals
      // yet, since their sets have not been waited for.
      for (int i = 1; i < PICA_VK_SETS; ++i) {
        pica_vk_begin_batch();
        pica_vk_end_batch();
      }
      EXPECT_EQ(pica_vk_batch.set, set);
    } else {
      pica_vk_wait_idle();
    }
    EXPECT_EQ(pica_vk_stats.gpu_us.load() - batch_us, row.batch_us);
    EXPECT_EQ(pica_vk_stats.gpu_no_depth_us.load() - pass_us, row.pass_us);
  }
}

// A list's line reports the wait for the set it ends in: the time spent on
// an earlier batch at the reuse is part of the list's time.
TEST_F(VkRendererTest, SlowListLineComesFromTheListThatWaitedForItsSet) {
  struct Row {
    uint64_t wait_ms;
    std::string line;
  } rows[] = {
      {120,
       "pica_vk: slow list 120 ms: new pipelines 0 (0 ms), vertex shaders 0 (0 ms), texture "
       "uploads 0 (0 ms), target uploads 0 (0 ms), draws 0, passes 0, waiting for an earlier "
       "batch 120 ms\n"},
      {30, ""},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(start(), 0);
    pica_vk_wait_idle();
    count_commands();
    // After start(), as lending the device puts a fresh host in place. With this clock only the
    // fence waits in counting_wait take time.
    pica_vk_host.now_ns = test_clock;
    g_clock_ns = 1000000000;
    g_wait_ns = row.wait_ms * 1000000;
    pica_vk_reread_switches();
    testing::internal::CaptureStderr();
    // These eleven find their next set free, so the clock stands still and no list can be slow.
    for (int i = 0; i < PICA_VK_SETS - 1; ++i) {
      pica_vk_begin_batch();
      pica_vk_end_batch();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "lists that waited for nothing";
    testing::internal::CaptureStderr();
    pica_vk_begin_batch();
    pica_vk_end_batch();  // comes round to a set in flight
    // All of the list's time is the wait, so both figures in the line read 120 ms. At 30 ms the
    // wait still happens but is too short for the line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line) << row.wait_ms << " ms";
    EXPECT_EQ(g_waited.size(), 1u);
    // count_commands does not clear the list, so the next row would otherwise count this row's
    // wait as well.
    g_waited.clear();
  }
}

TEST_F(VkRendererTest, EndlessWaitRetriesTimeOutsAndSleepsAfterAThousand) {
  ASSERT_EQ(start(), 0);
  count_commands();
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Already signalled, so the first wait that gets past the made-up time-outs returns at once.
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  VkFence fence;
  ASSERT_EQ(vkCreateFence(dev->device, &fi, nullptr, &fence), VK_SUCCESS);
  pica_vk_reread_switches();
  // 1005 time-outs and the wait that succeeds make 1006 calls. The first thousand are retried
  // without a pause and the other five each sleep once.
  g_timeouts = 1005;
  testing::internal::CaptureStderr();
  pica_vk_wait_fence(fence);
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "video: vkWaitForFences returned 2: waiting again (Mali drivers do this)\n");
  EXPECT_EQ(g_waited.size(), 1006u);
  EXPECT_EQ(VkRenderer::sleeps, 5u);
  // The line is said once a run, whatever the result retried.
  g_timeouts = 3;
  // An error code is retried just like a time-out. Three are far from a thousand, so the sleeps
  // stay at 5; a count kept from the wait before would give 8.
  g_timeout_result = VK_ERROR_INITIALIZATION_FAILED;
  testing::internal::CaptureStderr();
  pica_vk_wait_fence(fence);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(VkRenderer::sleeps, 5u) << "the count starts again per wait";
  vkDestroyFence(dev->device, fence, nullptr);
}

TEST_F(VkRendererTest, FailedSubmitLosesTheBatchButNotTheRenderer) {
  ASSERT_EQ(start(), 0);
  pica_vk_wait_idle();
  pica_vk_reread_switches();
  RenderTarget* a = target("A", 0x1F000000, false);
  ASSERT_TRUE(a);
  a->ring_offset = 0;  // as if its download were recorded
  const int set = pica_vk_batch.set;
  const uint32_t count = pica_vk_batch.count;
  video_vk_calls.queue_submit = VkRenderer::failing_submit;
  testing::internal::CaptureStderr();
  pica_vk_end_batch();
  EXPECT_EQ(qmtest::without_slow_lists(testing::internal::GetCapturedStderr()),
            "pica_vk: submit failed (-2)\n");
  // A failed batch still counts as ended and moves on to the next set, just as a submitted one
  // would.
  EXPECT_EQ(pica_vk_batch.count, count + 1);
  EXPECT_FALSE(pica_vk_batch.open);
  // The fence of a failed submit will not be signalled, so a set left in flight would make its
  // next use wait for ever.
  EXPECT_EQ(pica_vk_sets[set].in_flight, 0);
  EXPECT_EQ(a->wb_pending, 0);
  // The offset goes back to -1 because the download that would have filled that place in the ring
  // was lost with the batch.
  EXPECT_EQ(a->ring_offset, -1);
  // The next batch goes out.
  video_vk_calls.queue_submit = vkQueueSubmit;
  const float red[4] = {1, 0, 0, 1};
  pica_vk_begin_batch();
  // The target's first move to the general layout was in the lost batch and did not happen, so it
  // is recorded again before the image is drawn to.
  pica_vk_image_to_general(pica_vk_batch.transfer_cb, a->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
  VkRenderer::write_vertices(red);
  VkRenderer::add_draw(a, nullptr, 0);
  pica_vk_end_batch();
  EXPECT_EQ(pica_vk_sets[(set + 1) % PICA_VK_SETS].in_flight, 1);
  EXPECT_EQ(VkRenderer::read_image(a->image.image, 16, 16).substr(0, 4),
            std::string("\xFF\x00\x00\xFF", 4));
}

// Objects handed over while a batch is open stay until its commands ran,
// even when the GPU is waited for in between.
TEST_F(VkRendererTest, IdleWaitKeepsWhatTheOpenBatchStillUses) {
  ASSERT_EQ(start(), 0);
  RenderTarget* a = target("A", 0x1F000000, false);
  RenderTarget* old = target("OLD", 0x1F100000, false);
  ASSERT_TRUE(a && old);
  const float red[4] = {1, 0, 0, 1};
  VkRenderer::write_vertices(red);
  VkRenderer::add_draw(old, nullptr, 0);
  pica_vk_flush_draws();  // recorded, not submitted
  const int set = pica_vk_batch.set;
  pica_vk_defer_destroy(old->image);
  // The list now owns the image; emptying the target's copy keeps the handles from being used or
  // destroyed a second time.
  old->image = {};
  // The draw to the image is recorded but not submitted, so an idle GPU says nothing about it.
  // Destroying the image here would leave the open command buffer pointing at a dead one.
  pica_vk_wait_idle();
  EXPECT_EQ(pica_vk_sets[set].deferred_count, 1) << "still used by the open batch";
  pica_vk_end_batch();
  pica_vk_wait_idle();
  EXPECT_EQ(pica_vk_sets[set].deferred_count, 0);

  // A full list: the work that uses them is submitted before they go.
  pica_vk_begin_batch();
  VkRenderer::add_draw(a, nullptr, 0);
  pica_vk_flush_draws();
  const int open_set = pica_vk_batch.set;
  // One image more than the list holds. The last one finds it full, so the batch is kicked, the
  // earlier images go, and this one is left as the single entry checked below.
  for (int i = 0; i <= PICA_VK_DEFERRED_MAX; ++i) {
    GpuImage image;
    ASSERT_EQ(pica_vk_create_image(&image, 4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    pica_vk_defer_destroy(image);
  }
  EXPECT_EQ(pica_vk_batch.pair, 1) << "the full list kicked the batch";
  EXPECT_EQ(pica_vk_sets[open_set].deferred_count, 1);
  pica_vk_end_batch();
}

}  // namespace
