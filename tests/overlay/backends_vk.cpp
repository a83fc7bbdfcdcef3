// The menu through its Vulkan back ends on lavapipe: ImGui's inside a render
// pass, the menu's own inside dynamic rendering; and a set-up that leaves the
// back end off.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "tests/overlay/menu_pixels.h"
#include "tests/video/vk_device.h"

namespace {

constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;

// One device for the program, with dynamic rendering on as the presenter has it.
qmtest::VkTestDevice& Device() {
  // Built on the first call and shared by the tests below. They compare its validation_messages
  // with 0 and do not reset it between tests, so a message raised in one test can also fail those
  // that run after it.
  static qmtest::VkTestDevice dev(false, true);
  return dev;
}

// One colour image with what it takes to draw into it and read it back: a render pass and
// framebuffer for the classic route, and a buffer that receives the pixels. It keeps a reference
// to the device, which must outlive it. Both routes through Frame() leave the image in the
// transfer source layout and copy it to the buffer.
struct Target {
  const qmtest::VkTestDevice& dev;
  qmtest::VkImageRes image;
  qmtest::VkBufferRes pixels;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;

  explicit Target(const qmtest::VkTestDevice& d) : dev(d) {
    image = dev.make_image(qmtest::kMenuW, qmtest::kMenuH, kFormat,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Four bytes per pixel with no padding between rows, which is the layout the copy commands
    // below write and Pixels() reads.
    pixels = dev.make_buffer(VkDeviceSize(qmtest::kMenuW) * qmtest::kMenuH * 4,
                             VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkAttachmentDescription a{};
    a.format = kFormat;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined starting layout discards the old contents. That is fine because the load
    // operation clears them, and it lets one target serve several frames although each frame
    // leaves the image in another layout.
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The render pass itself moves the image to the layout the copy needs, so Frame() records no
    // barrier on this route.
    a.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency dep{};
    // Makes the colour writes finish and become visible before the transfer stage reads them.
    // Without this dependency the copy after the pass could read the image too early.
    dep.srcSubpass = 0;
    dep.dstSubpass = VK_SUBPASS_EXTERNAL;
    dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dep.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp.attachmentCount = 1;
    rp.pAttachments = &a;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 1;
    rp.pDependencies = &dep;
    vkCreateRenderPass(dev.device, &rp, nullptr, &pass);
    VkFramebufferCreateInfo fb{};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fb.renderPass = pass;
    fb.attachmentCount = 1;
    fb.pAttachments = &image.view;
    fb.width = qmtest::kMenuW;
    fb.height = qmtest::kMenuH;
    fb.layers = 1;
    vkCreateFramebuffer(dev.device, &fb, nullptr, &framebuffer);
  }
  ~Target() {
    // The framebuffer refers to the image's view, so it goes before the image does.
    vkDestroyFramebuffer(dev.device, framebuffer, nullptr);
    vkDestroyRenderPass(dev.device, pass, nullptr);
    dev.destroy(image);
    dev.destroy(pixels);
  }

  // One frame: the target cleared to black, the menu drawn into it inside a
  // render pass or a dynamic rendering, then read back.
  std::vector<uint8_t> Frame(QM::Overlay& o, bool dynamic = false) {
    VkResult r = dev.run([&](VkCommandBuffer cb) {
      VkClearValue clear{};
      // The braces above set the other channels to zero, so this gives opaque black.
      clear.color.float32[3] = 1;
      if (dynamic) {
        // Draw() records its own layout changes and its own copy, so the callback must return here
        // and not go on to the render pass.
        Draw(cb, o, clear);
        return;
      }
      VkRenderPassBeginInfo bi{};
      bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
      bi.renderPass = pass;
      bi.framebuffer = framebuffer;
      bi.renderArea.extent = {uint32_t(qmtest::kMenuW), uint32_t(qmtest::kMenuH)};
      bi.clearValueCount = 1;
      bi.pClearValues = &clear;
      vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
      o.RenderOpenGLFrame(qmtest::kMenuW, qmtest::kMenuH);  // not this back end's
      o.RenderVulkanFrame(cb, qmtest::kMenuW, qmtest::kMenuH);
      vkCmdEndRenderPass(cb);
      // Copies are not allowed inside a render pass, so this comes after its end. The row length
      // and image height left at zero mean tightly packed rows: pixel (x, y) lands at byte (y *
      // kMenuW + x) * 4.
      VkBufferImageCopy copy{};
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      copy.imageExtent = {uint32_t(qmtest::kMenuW), uint32_t(qmtest::kMenuH), 1};
      vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pixels.buffer,
                             1, &copy);
    });
    EXPECT_EQ(r, VK_SUCCESS);
    // Reads the mapped buffer straight away, so it counts on run() having waited for the commands
    // to finish.
    return Pixels();
  }

  // The dynamic rendering route. Unlike a render pass, vkCmdBeginRendering changes no image
  // layouts and adds no dependency towards the copy, so both are done by barriers: one before the
  // drawing and one between the drawing and the copy.
  void Draw(VkCommandBuffer cb, QM::Overlay& o, const VkClearValue& clear) {
    // Waits on all commands on both sides. That is broader than either use needs, but it lets one
    // helper serve both, with only the layouts and access masks changing.
    auto barrier = [&](VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
      VkImageMemoryBarrier b{};
      b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      b.srcAccessMask = src;
      b.dstAccessMask = dst;
      b.oldLayout = from;
      b.newLayout = to;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = image.image;
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
    };
    // The source access is 0 because the old contents are thrown away and no earlier write has to
    // be made visible.
    barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = image.view;
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue = clear;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea.extent = {uint32_t(qmtest::kMenuW), uint32_t(qmtest::kMenuH)};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(cb, &ri);
    o.RenderVulkanFrame(cb, qmtest::kMenuW, qmtest::kMenuH);
    vkCmdEndRendering(cb);
    // Makes the finished colour writes visible to the transfer read and moves the image to the
    // layout named in the copy below.
    barrier(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {uint32_t(qmtest::kMenuW), uint32_t(qmtest::kMenuH), 1};
    vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pixels.buffer, 1,
                           &copy);
  }

  // Returns a copy, so a picture stays valid after the next frame overwrites the buffer. Vulkan's
  // first row is the top one, so no flip is needed as it is for OpenGL.
  std::vector<uint8_t> Pixels() const {
    std::vector<uint8_t> out(size_t(qmtest::kMenuW) * qmtest::kMenuH * 4);
    memcpy(out.data(), pixels.mapped, out.size());
    return out;
  }
};

// Fills the set-up record from the test device. A null pass selects dynamic rendering; the colour
// format is given in either case, since without a render pass nothing else in the record names it.
// The mutex is passed by pointer and stays owned by the test.
OverlayVulkanInit Record(const qmtest::VkTestDevice& dev, VkRenderPass pass, std::mutex* upload) {
  OverlayVulkanInit init;
  init.api_version = VK_API_VERSION_1_3;
  init.instance = dev.instance;
  init.physical_device = dev.physical;
  init.device = dev.device;
  init.queue_family = dev.family;
  init.queue = dev.queue;
  init.render_pass = pass;
  init.image_count = 2;
  init.get_instance_proc_addr = vkGetInstanceProcAddr;
  init.upload_mutex = upload;
  init.color_format = kFormat;
  return init;
}

TEST(OverlayVulkan, WithoutItsLoaderFunctionTheMenuNeverDraws) {
  qmtest::VkTestDevice& dev = Device();
  ASSERT_EQ(dev.error, "");
  QM::Overlay& o = QM::Overlay::Get();
  Target t(dev);
  std::mutex upload;

  OverlayVulkanInit no_loader = Record(dev, t.pass, &upload);
  // Everything else in the record is valid, so the refusal can only come from the missing
  // function.
  no_loader.get_instance_proc_addr = nullptr;
  // The capture surrounds InitVulkan alone, because the text is compared whole: any further line
  // on stderr would fail the test.
  testing::internal::CaptureStderr();
  o.InitVulkan(no_loader);
  EXPECT_FALSE(o.backend_ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qm: Frontend <Error> Settings overlay: Vulkan functions unavailable\n");
  o.SetVisible(true);
  // The target's render pass still runs and clears to black, so a red value of 0 shows that the
  // overlay added nothing at the centre.
  const std::vector<uint8_t> picture = t.Frame(o);
  EXPECT_EQ(qmtest::PixelAt(picture, qmtest::kMenuW / 2, qmtest::kMenuH / 2).r, 0);
  EXPECT_EQ(dev.validation_messages.load(), 0);
}

// The parameter is false for the render pass route and true for dynamic rendering.
class OverlayVulkanModes : public testing::TestWithParam<bool> {};

TEST_P(OverlayVulkanModes, DrawsTheMenuInsideTheHostsRendering) {
  const bool dynamic = GetParam();
  qmtest::VkTestDevice& dev = Device();
  ASSERT_EQ(dev.error, "");
  QM::Overlay& o = QM::Overlay::Get();
  Target t(dev);
  std::mutex upload;
  // The set-up and the later Frame() calls must agree on the route: a null pass here goes with
  // dynamic set to true there.
  o.InitVulkan(Record(dev, dynamic ? VK_NULL_HANDLE : t.pass, &upload));
  ASSERT_TRUE(o.backend_ready);
  EXPECT_FALSE(o.backend_opengl);
  // Taking the lock succeeds only if InitVulkan gave it back. It is released again at once, so
  // that drawing does not run with it held and it is not destroyed while locked.
  EXPECT_TRUE(upload.try_lock());  // released after the font upload
  upload.unlock();

  std::vector<uint8_t> picture;
  // Each run of the callback replaces the picture, so the last frame drawn is the one compared.
  qmtest::ShowGameMenu([&] { picture = t.Frame(o, dynamic); });
  qmtest::ExpectMenuPicture(picture);

  o.Shutdown();
  EXPECT_FALSE(o.backend_ready);
  o.Shutdown();
  // This frame clears the target again, so the centre is black unless the overlay still draws
  // after the shutdown.
  EXPECT_EQ(qmtest::PixelAt(t.Frame(o, dynamic), qmtest::kMenuW / 2, qmtest::kMenuH / 2).r, 0);
  EXPECT_EQ(dev.validation_messages.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(RenderPassAndDynamicRendering, OverlayVulkanModes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           // Gives the two cases readable names in place of 0 and 1. Test names
                           // may hold only letters, digits and underscores.
                           return i.param ? std::string("Dynamic") : std::string("RenderPass");
                         });

}  // namespace
