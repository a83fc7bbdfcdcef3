// The presentation programs' SPIR-V drawn on a real Vulkan device: every
// case of program_cases.cpp through render passes and descriptor pushes of
// the shared caches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "tests/video/program_cases.h"
#include "tests/video/vk_device.h"
#include "video/video_internal.h"

namespace qmtest {
namespace {

// Draws every case through the project's Vulkan helpers, converts the read-back bytes to floats
// and passes them to the case's check; a last test looks at the program table without a device.
// Suite setup creates the device and points the shared cache state at it. For each case, draw
// fetches a pipeline kept per program and format, then records upload, render pass and copy in one
// command buffer. Teardown destroys the pipelines and caches and resets the shared state before it
// deletes the device.
VkFormat vk_format(Target t) {
  switch (t) {
    case Target::RGBA16F: return VK_FORMAT_R16G16B16A16_SFLOAT;
    // Red sits in the low ten bits and alpha in the top two, the order in which draw unpacks the
    // word.
    case Target::RGB10A2: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    default: return VK_FORMAT_R8G8B8A8_UNORM;
  }
}

// Splits a half into sign, 5 exponent bits and 10 fraction bits. Exponent 0 means zero or a
// subnormal, and 31 means infinity or NaN.
float half_to_float(uint16_t h) {
  int e = (h >> 10) & 31, m = h & 1023;
  // The offset 25 is the bias 15 plus the 10 fraction bits. 0x3C00 has e 15 and m 0, giving 1024 *
  // 2^-10 = 1; 0xC000 has e 16, giving 2, and the sign makes it -2.
  float v = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(float(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

class VkPrograms : public ::testing::TestWithParam<ProgramCase> {
 public:
  static VkTestDevice* dev;
  static VkSampler sampler;

  static void SetUpTestSuite() {
    dev = new VkTestDevice(true);
    // The error stays in dev, and each drawing test asserts on it before it touches the sampler or
    // the caches.
    if (!dev->error.empty()) return;
    video_vk_init_push_descriptors(dev->device, dev->push_descriptors);
    video_vk_set_cache_device(dev->device);
    video_vk_shared.device.store(dev->device);
    pica_vk_vk11_mode.store(1);
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Linear filtering and edge clamping match the OpenGL harness, so both can be held to the same
    // references.
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    vkCreateSampler(dev->device, &si, nullptr, &sampler);
  }
  static void TearDownTestSuite() {
    // The device can be null when setup failed, and then there is nothing of it to destroy.
    if (dev->device) {
      vkDeviceWaitIdle(dev->device);
      // The render pass is left out because it came from video_vk_render_pass and was not created
      // by this fixture.
      for (auto& [key, p] : pipelines()) {
        vkDestroyPipeline(dev->device, p.pipeline, nullptr);
        vkDestroyPipelineLayout(dev->device, p.layout, nullptr);
        vkDestroyDescriptorSetLayout(dev->device, p.set_layout, nullptr);
      }
      vkDestroySampler(dev->device, sampler, nullptr);
      video_vk_destroy_caches();
    }
    // Setup's global values are undone so that later code in the process does not see the deleted
    // device.
    video_vk_shared.device.store(VK_NULL_HANDLE);
    pica_vk_vk11_mode.store(0);
    delete dev;
  }

  struct Pipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The clearing pass that draw begins; the pipeline is built from the format and does not take
    // this handle.
    VkRenderPass pass = VK_NULL_HANDLE;
  };
  static std::map<std::pair<int, int>, Pipeline>& pipelines() {
    static std::map<std::pair<int, int>, Pipeline> p;
    return p;
  }

  // Builds on first use and then returns the stored entry. The sampler count and push size are not
  // in the key, so cases sharing a program and format must agree on both: the first one fixes the
  // layout.
  static const Pipeline& pipeline(int program, VkFormat format, uint32_t samplers, uint32_t push_size) {
    Pipeline& p = pipelines()[{program, int(format)}];
    if (p.pipeline) return p;
    // Room for two samplers, so a case may have at most two inputs; draw has the same limit.
    VkDescriptorSetLayoutBinding bindings[2] = {};
    for (uint32_t i = 0; i < samplers; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dl{};
    dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // Vulkan needs this flag for pushing descriptors directly and forbids it on sets allocated
    // from a pool, so it follows what the device offers.
    dl.flags = dev->push_descriptors ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    dl.bindingCount = samplers;
    dl.pBindings = bindings;
    vkCreateDescriptorSetLayout(dev->device, &dl, nullptr, &p.set_layout);
    // Both stages share one range, and vkCmdPushConstants in draw must name the same stages.
    // Blocks of 64 or 80 bytes fit the 128 that Vulkan guarantees.
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_size};
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &p.set_layout;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    vkCreatePipelineLayout(dev->device, &li, nullptr, &p.layout);
    video_vk_register_push_layout(p.layout, p.set_layout);
    // GENERAL must match the layout draw moves the target to before the pass and names in the copy
    // after it.
    p.pass = video_vk_render_pass(format, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_CLEAR, 0, 0, 0, 0);

    // The presenter's own builder, for the cached render pass of the format
    // (compatible with the clearing one the cases begin).
    const VideoShaderProgram& prog = video_shader_program(program);
    p.pipeline = video_vk_create_pipeline(prog.vertex.spirv, prog.vertex.spirv_bytes,
                                          prog.fragment.spirv, prog.fragment.spirv_bytes, format,
                                          p.layout, VIDEO_BLEND_NONE);
    EXPECT_NE(p.pipeline, VK_NULL_HANDLE);
    return p;
  }

  static Picture draw(const ProgramCase& pc) {
    VkFormat format = vk_format(pc.target);
    const Pipeline& p = pipeline(pc.program, format, uint32_t(pc.inputs.size()), uint32_t(pc.block.size()));
    std::vector<VkImageRes> textures;
    size_t upload_size = 0;
    // All inputs share one upload buffer, one after another. Texels are 4 bytes, so each offset
    // stays a multiple of 4, as the copy requires.
    for (auto& t : pc.inputs) upload_size += t.rgba.size();
    VkBufferRes upload = dev->make_buffer(upload_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // 8 bytes a pixel suit RGBA16F, the largest target; the other two use only the first half.
    VkBufferRes readback = dev->make_buffer(VkDeviceSize(pc.out_w * pc.out_h * 8), VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkImageRes target = dev->make_image(uint32_t(pc.out_w), uint32_t(pc.out_h), format,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Declared outside the recording because it must outlive the commands that use its
    // descriptors.
    PushDescriptorPool pool;
    EXPECT_EQ(dev->run([&](VkCommandBuffer cb) {
      size_t offset = 0;
      for (auto& t : pc.inputs) {
        VkImageRes img = dev->make_image(uint32_t(t.w), uint32_t(t.h), VK_FORMAT_R8G8B8A8_UNORM,
                                         VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        // The copy happens while recording, so the bytes are in place before the GPU reads them.
        memcpy(static_cast<uint8_t*>(upload.mapped) + offset, t.rgba.data(), t.rgba.size());
        barrier(cb, img.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {uint32_t(t.w), uint32_t(t.h), 1};
        vkCmdCopyBufferToImage(cb, upload.buffer, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        barrier(cb, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        offset += t.rgba.size();
        // Kept for the descriptors below and for destruction once run has returned.
        textures.push_back(img);
      }
      barrier(cb, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
      // All zero, the same clear colour as in the OpenGL harness.
      VkClearValue clear{};
      if (!video_vk_begin_render_pass(cb, p.pass, target.view, VK_NULL_HANDLE, uint32_t(pc.out_w),
                                      uint32_t(pc.out_h), &clear)) {
        ADD_FAILURE() << "the render pass did not begin";
        return;
      }
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
      VkViewport viewport{0, 0, float(pc.out_w), float(pc.out_h), 0, 1};
      VkRect2D scissor{{0, 0}, {uint32_t(pc.out_w), uint32_t(pc.out_h)}};
      vkCmdSetViewport(cb, 0, 1, &viewport);
      vkCmdSetScissor(cb, 0, 1, &scissor);
      // The writes keep pointers into this array, so it has to live until the push call.
      VkDescriptorImageInfo infos[2];
      VkWriteDescriptorSet writes[2] = {};
      for (size_t i = 0; i < textures.size(); ++i) {
        infos[i] = {sampler, textures[i].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstBinding = uint32_t(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &infos[i];
      }
      video_vk_push_descriptors(&pool, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.layout, 0,
                                uint32_t(textures.size()), writes);
      vkCmdPushConstants(cb, p.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         uint32_t(pc.block.size()), pc.block.data());
      // No vertex buffer is bound, so the vertex stage must produce the four corners itself.
      vkCmdDraw(cb, 4, 1, 0, 0);
      vkCmdEndRenderPass(cb);
      // Makes the colour writes visible to the copy; without it the copy could read the target
      // before the draw has landed.
      VkMemoryBarrier mb{};
      mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      mb.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           0, 1, &mb, 0, nullptr, 0, nullptr);
      VkBufferImageCopy region{};
      // The row length stays 0, meaning tightly packed, so the loop below can find pixel i without
      // a row stride.
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {uint32_t(pc.out_w), uint32_t(pc.out_h), 1};
      vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_GENERAL, readback.buffer, 1, &region);
      // Makes the copied bytes visible to the CPU, which reads them through the mapped pointer.
      VkMemoryBarrier hb{};
      hb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &hb, 0,
                           nullptr, 0, nullptr);
    }), VK_SUCCESS);

    Picture out{pc.out_w, pc.out_h, std::vector<float>(size_t(pc.out_w * pc.out_h * 4))};
    for (int i = 0; i < pc.out_w * pc.out_h; ++i) {
      float* px = &out.rgba[size_t(i * 4)];
      if (pc.target == Target::RGBA8) {
        const uint8_t* b = static_cast<const uint8_t*>(readback.mapped) + i * 4;
        for (int c = 0; c < 4; ++c) px[c] = b[c] / 255.f;
      } else if (pc.target == Target::RGBA16F) {
        // The index counts 16-bit values here, so pixel i begins at byte 8 * i.
        const uint16_t* h = static_cast<const uint16_t*>(readback.mapped) + i * 4;
        for (int c = 0; c < 4; ++c) px[c] = half_to_float(h[c]);
      } else {
        // For 0xC00003FF the low ten bits give red 1023 / 1023 = 1, green and blue are 0, and
        // alpha is 3 / 3 = 1.
        uint32_t w = static_cast<const uint32_t*>(readback.mapped)[i];
        px[0] = float(w & 1023) / 1023.f;
        px[1] = float((w >> 10) & 1023) / 1023.f;
        px[2] = float((w >> 20) & 1023) / 1023.f;
        px[3] = float(w >> 30) / 3.f;
      }
    }
    // Comes before the view is destroyed, so that no cached framebuffer still refers to it.
    video_vk_forget_framebuffers(target.view);
    dev->destroy(target);
    for (auto& t : textures) dev->destroy(t);
    dev->destroy(upload);
    dev->destroy(readback);
    video_vk_release_descriptor_pools(&pool);
    return out;
  }

  // One helper serves every layout change in draw, so it waits on all stages and names a broad set
  // of accesses. It covers a single colour level and layer. Passing UNDEFINED as the old layout
  // lets Vulkan discard the contents, which suits only images about to be filled or cleared.
  static void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  }
};

VkTestDevice* VkPrograms::dev = nullptr;
VkSampler VkPrograms::sampler = VK_NULL_HANDLE;

TEST_P(VkPrograms, DrawsAsTheReference) {
  ASSERT_TRUE(dev->error.empty()) << dev->error;
  const ProgramCase& pc = GetParam();
  // Taking the count first charges a case only with messages from its own draw, not with those of
  // setup or earlier cases.
  int before = dev->validation_messages.load();
  Picture p = draw(pc);
  pc.check(p);
  EXPECT_EQ(dev->validation_messages.load(), before) << "the validation layer spoke";
}

INSTANTIATE_TEST_SUITE_P(Programs, VkPrograms, ::testing::ValuesIn(program_cases()),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

TEST(VkProgramTexts, EveryStageHasSpirvAndVersionedText) {
  for (int id = 0; id < VIDEO_PROGRAM_COUNT; ++id) {
    const VideoShaderProgram& p = video_shader_program(id);
    for (const VideoShaderStage* s : {&p.vertex, &p.fragment}) {
      EXPECT_EQ(strncmp(s->text, "#version 450\n", 13), 0) << p.name;
      // The version line is 12 characters and a newline, so the body must start at offset 13.
      EXPECT_STREQ(video_shader_body(s->text), s->text + 13);
      // 20 bytes are the five header words of a SPIR-V module; the assertion also guards the read
      // of the first word.
      ASSERT_GE(s->spirv_bytes, 20u) << p.name;
      EXPECT_EQ(s->spirv[0], 0x07230203u) << p.name << ": SPIR-V magic";
    }
  }
  // An id outside the table falls back to the present program.
  EXPECT_STREQ(video_shader_program(99).name, "present");
}

}  // namespace
}  // namespace qmtest
