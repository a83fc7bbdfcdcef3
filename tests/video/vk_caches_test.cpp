// Descriptor pushing without the extension, the render-pass and framebuffer
// caches, on a real device (the extension is switched off at set-up though
// the device has it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/video/vk_device.h"
#include "video/video_internal.h"

namespace {

using qmtest::VkImageRes;
using qmtest::VkTestDevice;

// Device, layouts, sampler and image last for the whole suite, while each test records into a
// command buffer of its own that is never submitted. TearDown fails a test during which the
// validation layer's message count rose.
class VkCaches : public ::testing::Test {
 public:
  static VkTestDevice* dev;
  static VkDescriptorSetLayout set_layout;
  static VkPipelineLayout layout;
  static VkSampler sampler;
  static VkImageRes image;
  // What the set-up of descriptor pushing printed. It runs once for the suite, so the text is kept
  // for the test that checks it.
  static std::string init_output;

  static void SetUpTestSuite() {
    dev = new VkTestDevice(true);
    if (!dev->error.empty()) return;
    testing::internal::CaptureStderr();
    video_vk_init_push_descriptors(dev->device, 0);
    init_output = testing::internal::GetCapturedStderr();
    video_vk_set_cache_device(dev->device);
    dev->make_sampler_layout(&set_layout, &layout);
    // A push names only the pipeline layout, but a descriptor set is allocated from a set layout.
    // Registering the pair lets the fallback find one from the other; a layout left out is
    // refused.
    video_vk_register_push_layout(layout, set_layout);
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    vkCreateSampler(dev->device, &si, nullptr, &sampler);
    // Both usages are needed: the push tests sample this image, and the framebuffer test renders
    // to it.
    image = dev->make_image(4, 4, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  }

  static void TearDownTestSuite() {
    if (dev->device) {
      // The caches go first, since a cached framebuffer may still refer to the image's view.
      video_vk_destroy_caches();
      dev->destroy(image);
      vkDestroySampler(dev->device, sampler, nullptr);
      vkDestroyPipelineLayout(dev->device, layout, nullptr);
      vkDestroyDescriptorSetLayout(dev->device, set_layout, nullptr);
    }
    delete dev;
  }

  void SetUp() override {
    ASSERT_TRUE(dev->error.empty()) << dev->error;
    // The counter runs on through the suite, so TearDown compares with its value at the start of
    // the test.
    messages_before_ = dev->validation_messages.load();
    cb_ = dev->begin_commands();
  }
  void TearDown() override {
    // Null when the test freed the buffer itself, or when SetUp stopped before making one.
    if (cb_) {
      vkEndCommandBuffer(cb_);
      vkFreeCommandBuffers(dev->device, dev->pool, 1, &cb_);
    }
    // Done here as well as in the tests, so a test that stops at an ASSERT does not leave a
    // failing call in the table for the next one.
    video_vk_calls = saved_calls_;
    EXPECT_EQ(dev->validation_messages.load(), messages_before_) << "the validation layer spoke";
  }

  // Pushes one sampled image n times through the fallback pools of pool.
  void push(PushDescriptorPool* pool, int n, uint32_t writes = 1, VkPipelineLayout to = layout) {
    VkDescriptorImageInfo info{sampler, image.view, VK_IMAGE_LAYOUT_GENERAL};
    std::vector<VkWriteDescriptorSet> w(writes);
    // Each write is zeroed and so names binding 0, with the same image. The number of writes can
    // then vary without a larger set layout.
    for (auto& x : w) {
      x = {};
      x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      x.descriptorCount = 1;
      x.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      x.pImageInfo = &info;
    }
    for (int i = 0; i < n; ++i)
      video_vk_push_descriptors(pool, cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, to, 0, writes, w.data());
  }

 protected:
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  int messages_before_ = 0;
  // Copied when the test object is made, before the test's body can replace an entry.
  VideoVkCalls saved_calls_ = video_vk_calls;
};

VkTestDevice* VkCaches::dev = nullptr;
VkDescriptorSetLayout VkCaches::set_layout = VK_NULL_HANDLE;
VkPipelineLayout VkCaches::layout = VK_NULL_HANDLE;
VkSampler VkCaches::sampler = VK_NULL_HANDLE;
VkImageRes VkCaches::image;
std::string VkCaches::init_output;

TEST_F(VkCaches, WithoutTheExtensionPushesFillASecondPoolAndReuseItAfterAReset) {
  EXPECT_EQ(init_output, "video: no push descriptors: descriptor sets stand in for them\n");
  EXPECT_EQ(video_vk_has_push_descriptors(), 0);
  PushDescriptorPool pool;
  // Each push takes a new descriptor set, and 300 are more than one pool holds but no more than
  // two. current is an index from 0, so 1 is the second pool.
  push(&pool, 300);
  EXPECT_EQ(pool.made, 2);
  EXPECT_EQ(pool.current, 1);
  // Starts again at the first pool but keeps both. No set is in use on the device at this point,
  // because cb_ is never submitted.
  video_vk_reset_descriptor_pools(&pool);
  EXPECT_EQ(pool.current, 0);
  push(&pool, 300);
  EXPECT_EQ(pool.made, 2) << "the reset pools serve the next frame";
  // The 300 pushes since the reset ended in the second pool. Four pools' worth more fills what was
  // left there and ends in the sixth: 2 + 4 = 6.
  push(&pool, 4 * VIDEO_SETS_PER_POOL);
  EXPECT_EQ(pool.made, 6) << "the pool array grows past its first four";
  EXPECT_GE(pool.capacity, 6);
  video_vk_release_descriptor_pools(&pool);
  EXPECT_EQ(pool.made, 0);
}

TEST_F(VkCaches, PushesToAnUnknownLayoutOrWithTooManyWritesAreRefused) {
  PushDescriptorPool pool;
  testing::internal::CaptureStderr();
  // One write past the limit of 16. The layout is registered, yet the message is the one for an
  // unknown layout: both refusals share it.
  push(&pool, 1, 17);
  std::string too_many = testing::internal::GetCapturedStderr();
  EXPECT_EQ(too_many, "video: a push to an unknown layout\n");
  VkPipelineLayout unknown = VK_NULL_HANDLE;
  VkPipelineLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  // A valid layout, but never registered, so the lookup fails although the handle is good.
  vkCreatePipelineLayout(dev->device, &li, nullptr, &unknown);
  testing::internal::CaptureStderr();
  push(&pool, 1, 1, unknown);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "video: a push to an unknown layout\n");
  EXPECT_EQ(pool.made, 0) << "nothing was allocated";
  // The limit itself is allowed, and this first accepted push is the one that makes a pool.
  push(&pool, 1, 16);
  EXPECT_EQ(pool.made, 1) << "sixteen writes are fine";
  vkDestroyPipelineLayout(dev->device, unknown, nullptr);
  video_vk_release_descriptor_pools(&pool);
}

int g_allocations = 0;
VkResult g_allocation_result = VK_SUCCESS;
// Counts the calls and fails with the row's result, leaving the caller's set unwritten, so a push
// that went on regardless would have no set to bind.
VKAPI_ATTR VkResult VKAPI_CALL failing_allocate(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet*) {
  ++g_allocations;
  return g_allocation_result;
}
VKAPI_ATTR VkResult VKAPI_CALL failing_create_pool(VkDevice, const VkDescriptorPoolCreateInfo*,
                                                   const VkAllocationCallbacks*, VkDescriptorPool*) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(VkCaches, AFailedAllocationMovesOnOnceAndNeverLoops) {
  struct Row {
    VkResult result;
    int allocations;  // calls made by one push
    int pools_made;   // new pools
  } rows[] = {
      {VK_ERROR_OUT_OF_POOL_MEMORY, 2, 2},  // a full pool: one fresh pool, then give up
      {VK_ERROR_FRAGMENTED_POOL, 2, 2},
      {VK_ERROR_OUT_OF_HOST_MEMORY, 1, 1},  // anything else fails the same way again
  };
  for (const Row& row : rows) {
    // New for each row, so made counts from zero and includes the first pool. For a full pool: one
    // pool, a failed allocation, a second pool, another failure, which gives 2 and 2.
    PushDescriptorPool pool;
    video_vk_calls.allocate_descriptor_sets = failing_allocate;
    g_allocations = 0;
    g_allocation_result = row.result;
    testing::internal::CaptureStderr();
    push(&pool, 1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_allocations, row.allocations) << row.result;
    EXPECT_EQ(pool.made, row.pools_made) << row.result;
    // One line for the push, however many allocations it tried.
    EXPECT_EQ(out, "video: no descriptor set for a push (" + std::to_string(row.result) +
                       "): its draw goes without\n");
    // Puts the real allocation back, so that in the part after the rows only the creation of a
    // pool fails.
    video_vk_calls = saved_calls_;
    video_vk_release_descriptor_pools(&pool);
  }
  PushDescriptorPool pool;
  video_vk_calls.create_descriptor_pool = failing_create_pool;
  testing::internal::CaptureStderr();
  // Without a pool no allocation is tried, so the message is a different one and made stays at 0.
  push(&pool, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "video: no descriptor pool\n");
  EXPECT_EQ(pool.made, 0);
  video_vk_release_descriptor_pools(&pool);
}

// Puts the arguments that vary most first and gives the rest defaults. stencil and both depth
// operations count only when a depth format is given.
VkRenderPass pass_of(VkFormat colour, VkAttachmentLoadOp load, VkFormat depth = VK_FORMAT_UNDEFINED,
                     VkAttachmentLoadOp depth_load = VK_ATTACHMENT_LOAD_OP_LOAD,
                     VkAttachmentStoreOp depth_store = VK_ATTACHMENT_STORE_OP_STORE, int stencil = 0,
                     VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL) {
  return video_vk_render_pass(colour, layout, load, depth, stencil, depth_load, depth_store);
}

VKAPI_ATTR VkResult VKAPI_CALL failing_framebuffer(VkDevice, const VkFramebufferCreateInfo*,
                                                   const VkAllocationCallbacks*, VkFramebuffer*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(VkCaches, FramebuffersAreCachedAndForgottenWithTheirViews) {
  VkRenderPass colour_only = pass_of(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR);
  VkRenderPass with_depth = pass_of(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_FORMAT_D32_SFLOAT);
  VkImageRes other = dev->make_image(4, 4, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  VkImageRes depth = dev->make_image(4, 4, VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  // The cache may already hold framebuffers of other tests, so the counts below are relative to
  // this.
  int before = video_vk_cached_framebuffer_count();
  VkFramebuffer a = video_vk_framebuffer(colour_only, image.view, VK_NULL_HANDLE, 4, 4);
  ASSERT_NE(a, VK_NULL_HANDLE);
  VkFramebuffer b = video_vk_framebuffer(with_depth, other.view, depth.view, 4, 4);
  EXPECT_EQ(video_vk_framebuffer(colour_only, image.view, VK_NULL_HANDLE, 4, 4), a);
  EXPECT_EQ(video_vk_framebuffer(with_depth, other.view, depth.view, 4, 4), b);
  // Same view as b but another pass and no depth, hence a third entry. other.view now belongs to
  // two framebuffers.
  video_vk_framebuffer(colour_only, other.view, VK_NULL_HANDLE, 4, 4);
  EXPECT_EQ(video_vk_cached_framebuffer_count(), before + 3);

  // The view of two framebuffers takes both with it, and nothing else.
  video_vk_forget_framebuffers(other.view);
  EXPECT_EQ(video_vk_cached_framebuffer_count(), before + 1);
  EXPECT_EQ(video_vk_framebuffer(colour_only, image.view, VK_NULL_HANDLE, 4, 4), a);
  // a was made with a null depth view, so taking null for a view to match would wrongly drop it.
  video_vk_forget_framebuffers(VK_NULL_HANDLE);
  EXPECT_EQ(video_vk_cached_framebuffer_count(), before + 1) << "no view, nothing forgotten";

  VkClearValue clear{};
  // Returns 1 when the pass has begun, and only then may the caller end it.
  EXPECT_EQ(video_vk_begin_render_pass(cb_, colour_only, image.view, VK_NULL_HANDLE, 4, 4, &clear), 1);
  vkCmdEndRenderPass(cb_);

  // No framebuffer: the pass does not begin and says so.
  video_vk_calls.create_framebuffer = failing_framebuffer;
  testing::internal::CaptureStderr();
  // 3x2 has not been cached, so creation is really tried; at 4x4 the cached framebuffer would come
  // back and the failing call would not be reached. After a 0 no vkCmdEndRenderPass may follow.
  EXPECT_EQ(video_vk_begin_render_pass(cb_, colour_only, image.view, VK_NULL_HANDLE, 3, 2, &clear), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "video: framebuffer creation failed (3x2)\n");
  video_vk_calls = saved_calls_;
  // A framebuffer goes only once no command buffer uses it.
  vkEndCommandBuffer(cb_);
  vkFreeCommandBuffers(dev->device, dev->pool, 1, &cb_);
  // Tells TearDown that the buffer is already gone.
  cb_ = VK_NULL_HANDLE;

  video_vk_forget_framebuffers(image.view);
  EXPECT_EQ(video_vk_cached_framebuffer_count(), before);
  // The framebuffers made here with these views went when other.view was forgotten, so the images
  // can go now.
  dev->destroy(other);
  dev->destroy(depth);
}

// Last: it fills the process's render-pass cache.
TEST_F(VkCaches, RenderPassesAreCachedUpToThirtyTwo) {
  VkRenderPass p = pass_of(VK_FORMAT_B8G8R8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD);
  ASSERT_NE(p, VK_NULL_HANDLE);
  EXPECT_EQ(pass_of(VK_FORMAT_B8G8R8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD), p);
  // Without depth, the depth and stencil arguments do not matter.
  EXPECT_EQ(pass_of(VK_FORMAT_B8G8R8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_UNDEFINED,
                    VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE, 1),
            p);
  // With a depth attachment its load operation is part of the key, so these two must differ.
  EXPECT_NE(pass_of(VK_FORMAT_B8G8R8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_D32_SFLOAT,
                    VK_ATTACHMENT_LOAD_OP_CLEAR),
            pass_of(VK_FORMAT_B8G8R8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_D32_SFLOAT,
                    VK_ATTACHMENT_LOAD_OP_LOAD));
  // 4 formats, 3 load operations and 3 variants make 36 keys, more than the 32 the cache takes, so
  // at least 4 stay uncached.
  const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
                              VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_A2B10G10R10_UNORM_PACK32};
  const VkAttachmentLoadOp loads[] = {VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                      VK_ATTACHMENT_LOAD_OP_DONT_CARE};
  struct Variant {
    VkImageLayout layout;
    VkFormat depth;
  } variants[] = {{VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_UNDEFINED},
                  {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_FORMAT_UNDEFINED},
                  {VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_D32_SFLOAT}};
  // Each key asked twice: a cached pass comes back, an uncached one is made anew
  // (and belongs to its caller).
  int uncached = 0;
  testing::internal::CaptureStderr();
  for (const Variant& v : variants) {
    for (VkFormat f : formats) {
      for (VkAttachmentLoadOp op : loads) {
        VkRenderPass a = pass_of(f, op, v.depth, VK_ATTACHMENT_LOAD_OP_LOAD,
                                 VK_ATTACHMENT_STORE_OP_STORE, 0, v.layout);
        VkRenderPass b = pass_of(f, op, v.depth, VK_ATTACHMENT_LOAD_OP_LOAD,
                                 VK_ATTACHMENT_STORE_OP_STORE, 0, v.layout);
        ASSERT_NE(a, VK_NULL_HANDLE);
        // Two handles for one key mean that neither was cached, so both are the test's to destroy.
        // An equal pair belongs to the cache and must be left alone.
        if (a != b) {
          ++uncached;
          vkDestroyRenderPass(dev->device, a, nullptr);
          vkDestroyRenderPass(dev->device, b, nullptr);
        }
      }
    }
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(video_vk_cached_render_pass_count(), 32);
  EXPECT_GT(uncached, 0);
  std::string line = "video: too many render passes\n", want;
  // Each uncached key was asked for twice and prints a line each time. At least 4 such keys make 8
  // lines or more, so the cap of 8 is reached.
  for (int i = 0; i < std::min(2 * uncached, 8); ++i) want += line;  // the line is capped
  EXPECT_EQ(out, want);
  // A full cache turns new keys away instead of dropping old ones, so the first pass keeps its
  // handle.
  EXPECT_EQ(pass_of(VK_FORMAT_B8G8R8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD), p) << "still cached";
}

}  // namespace
