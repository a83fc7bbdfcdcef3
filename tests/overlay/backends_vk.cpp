// The menu through ImGui's Vulkan back end on lavapipe, inside a render pass;
// and the set-ups that leave the back end off.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "overlay/overlay.h"
#include "tests/overlay/menu_pixels.h"
#include "tests/video/vk_device.h"

namespace {

constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;

struct Target {
  const qmtest::VkTestDevice& dev;
  qmtest::VkImageRes image;
  qmtest::VkBufferRes pixels;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;

  explicit Target(const qmtest::VkTestDevice& d) : dev(d) {
    image = dev.make_image(qmtest::kMenuW, qmtest::kMenuH, kFormat,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    pixels = dev.make_buffer(VkDeviceSize(qmtest::kMenuW) * qmtest::kMenuH * 4,
                             VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkAttachmentDescription a{};
    a.format = kFormat;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency dep{};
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
    vkDestroyFramebuffer(dev.device, framebuffer, nullptr);
    vkDestroyRenderPass(dev.device, pass, nullptr);
    dev.destroy(image);
    dev.destroy(pixels);
  }

  // One frame: the pass cleared to black, the menu drawn into it, then read back.
  std::vector<uint8_t> Frame(QM::Overlay& o) {
    VkResult r = dev.run([&](VkCommandBuffer cb) {
      VkClearValue clear{};
      clear.color.float32[3] = 1;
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
      VkBufferImageCopy copy{};
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      copy.imageExtent = {uint32_t(qmtest::kMenuW), uint32_t(qmtest::kMenuH), 1};
      vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pixels.buffer,
                             1, &copy);
    });
    EXPECT_EQ(r, VK_SUCCESS);
    std::vector<uint8_t> out(size_t(qmtest::kMenuW) * qmtest::kMenuH * 4);
    memcpy(out.data(), pixels.mapped, out.size());
    return out;
  }
};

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

TEST(OverlayVulkan, SetUpFailuresLeaveTheBackEndOff) {
  qmtest::VkTestDevice dev(false);
  ASSERT_EQ(dev.error, "");
  QM::Overlay& o = QM::Overlay::Get();
  Target t(dev);
  std::mutex upload;

  OverlayVulkanInit no_loader = Record(dev, t.pass, &upload);
  no_loader.get_instance_proc_addr = nullptr;
  OverlayVulkanInit no_pass = Record(dev, VK_NULL_HANDLE, &upload);
  testing::internal::CaptureStderr();
  o.InitVulkan(no_loader);
  EXPECT_FALSE(o.backend_ready);
  // This ImGui's renderer needs a render pass; without one the menu stays off.
  o.InitVulkan(no_pass);
  EXPECT_FALSE(o.backend_ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qm: Frontend <Error> Settings overlay: Vulkan functions unavailable\n"
            "qm: Frontend <Error> Settings overlay: initialization failed\n");
  o.SetVisible(true);
  const std::vector<uint8_t> picture = t.Frame(o);
  EXPECT_EQ(qmtest::PixelAt(picture, qmtest::kMenuW / 2, qmtest::kMenuH / 2).r, 0);
  EXPECT_EQ(dev.validation_messages.load(), 0);
}

TEST(OverlayVulkan, DrawsTheMenuInsideTheHostsRenderPass) {
  qmtest::VkTestDevice dev(false);
  ASSERT_EQ(dev.error, "");
  QM::Overlay& o = QM::Overlay::Get();
  Target t(dev);
  std::mutex upload;
  o.InitVulkan(Record(dev, t.pass, &upload));
  ASSERT_TRUE(o.backend_ready);
  EXPECT_FALSE(o.backend_opengl);
  EXPECT_TRUE(upload.try_lock());  // released after the font upload
  upload.unlock();

  std::vector<uint8_t> picture;
  qmtest::ShowGameMenu([&] { picture = t.Frame(o); });
  qmtest::ExpectMenuPicture(picture);

  o.Shutdown();
  EXPECT_FALSE(o.backend_ready);
  o.Shutdown();
  EXPECT_EQ(qmtest::PixelAt(t.Frame(o), qmtest::kMenuW / 2, qmtest::kMenuH / 2).r, 0);
  EXPECT_EQ(dev.validation_messages.load(), 0);
}

}  // namespace
