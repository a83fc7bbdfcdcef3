// The GPU interpreter shader (render/shaders/pica_vs.vert) run for real, built
// with PICA_VS_COUNT_WORDS so that each vertex also tells the words it ran:
// the OpenGL build on llvmpipe (EGL, no display; outputs captured by transform
// feedback) and the Vulkan build on lavapipe (a test entry point stores them).
// Outputs and word counts are held to the CPU interpreter's, with the VsDraw
// block as the renderers fill it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/pica_draw_common.h"
#include "render/pica_gl_internal.h"
#include "tests/render/glsl_spirv.h"
#include "tests/render/vs_feedback_gl.h"
#include "tests/render/vsgen_util.h"
#include "tests/support/egl_gl.h"
#include "tests/video/vk_device.h"
#include "video/video.h"

namespace {

constexpr int kVertices = 6, kAttributes = 2;
constexpr int kFloats = 22;           // the outputs, as PicaVertexOut
constexpr int kStride = kFloats + 1;  // then the words run

// The shader's text with the count on and its main() renamed, so that a
// test's own main() can run it and read words_run.
std::string counting(std::string text, const std::string& wrapper) {
  text.insert(text.find('\n') + 1, "#define PICA_VS_COUNT_WORDS\n");
  const size_t main_at = text.find("void main()");
  text.replace(main_at, strlen("void main()"), "void interpreter_main()");
  return text + wrapper;
}

// What both builds are given: the VsDraw block, the program buffer and the
// attributes (vertex v's attribute a at v * kAttributes + a).
struct Input {
  PicaVsDrawBlock block;
  std::vector<uint32_t> words;
  std::vector<float> attributes;
};

// ---------------------------------------------------------------------------
// OpenGL
// ---------------------------------------------------------------------------
struct GlInterpreter {
  GLuint program = 0;
  qmtest::FeedbackDraw draw;
  std::string error;

  static GlInterpreter& get() {
    static GlInterpreter gl;
    return gl;
  }
  GlInterpreter() {
    if (!qmtest::EglGl::get().ok()) {
      error = qmtest::EglGl::get().error;
      return;
    }
    const std::string text = counting(qmtest::interpreter_gl_text(),
                                      "out float v_words;\n"
                                      "void main() {\n"
                                      "  interpreter_main();\n"
                                      "  v_words = float(words_run);\n"
                                      "}\n");
    program = qmtest::feedback_program(text, &error, "v_words");
    if (!program) return;
    draw.make();
    qmtest::bind_offscreen_framebuffer();
  }

  std::vector<float> run(const Input& in) {
    draw.bind_interpreter(program, in.words, in.attributes);
    std::vector<float> out = draw.capture(program, in.block, kVertices, kStride);
    if (glGetError() != GL_NO_ERROR) return {};
    return out;
  }
};

// ---------------------------------------------------------------------------
// Vulkan
// ---------------------------------------------------------------------------
// The renderer's bindings 5-7 (VsDraw, Prog, Attrs) and binding 8, where the
// test's main() stores each vertex's outputs and words.
struct VkInterpreter {
  qmtest::VkTestDevice* dev = nullptr;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::string error;

  static VkInterpreter& get() {
    static VkInterpreter vk;
    return vk;
  }
  VkInterpreter() {
    dev = new qmtest::VkTestDevice(false, true, false, true);
    if (!dev->error.empty()) {
      error = dev->error;
      return;
    }
    const std::string text = counting(pica_gl_host.interpreter_source,
                                      "layout(set = 0, binding = 8, std430) writeonly buffer Seen "
                                      "{ float seen[]; };\n"
                                      "void main() {\n"
                                      "  interpreter_main();\n"
                                      "  float f[23] = float[23](\n"
                                      "      gl_Position.x, gl_Position.y, gl_Position.z,\n"
                                      "      gl_Position.w, v_col.x, v_col.y, v_col.z, v_col.w,\n"
                                      "      v_uv01.x, v_uv01.y, v_uv01.z, v_uv01.w, v_uv2tw.x,\n"
                                      "      v_uv2tw.y, v_uv2tw.z, v_quat.x, v_quat.y, v_quat.z,\n"
                                      "      v_quat.w, v_view.x, v_view.y, v_view.z,\n"
                                      "      float(words_run));\n"
                                      "  for (int i = 0; i < 23; i++)\n"
                                      "    seen[gl_VertexIndex * 23 + i] = f[i];\n"
                                      "}\n");
    const std::vector<uint32_t> spirv = qmtest::glsl_spirv_vertex(text, &error);
    if (spirv.empty()) return;
    VkDescriptorSetLayoutBinding bindings[4];
    const VkDescriptorType types[4] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    for (uint32_t i = 0; i < 4; ++i)
      bindings[i] = {5 + i, types[i], 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo dl{};
    dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dl.bindingCount = 4;
    dl.pBindings = bindings;
    vkCreateDescriptorSetLayout(dev->device, &dl, nullptr, &set_layout);
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &set_layout;
    vkCreatePipelineLayout(dev->device, &li, nullptr, &layout);
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 1;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    vkCreateDescriptorPool(dev->device, &pi, nullptr, &pool);

    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = spirv.size() * 4;
    mi.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    vkCreateShaderModule(dev->device, &mi, nullptr, &module);
    VkPipelineShaderStageCreateInfo stage{};
    stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
    stage.module = module;
    stage.pName = "main";
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Nothing is rasterised: only the vertex stage runs.
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.rasterizerDiscardEnable = VK_TRUE;
    raster.lineWidth = 1;
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    VkGraphicsPipelineCreateInfo gi{};
    gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gi.pNext = &rendering;
    gi.stageCount = 1;
    gi.pStages = &stage;
    gi.pVertexInputState = &vertex_input;
    gi.pInputAssemblyState = &assembly;
    gi.pRasterizationState = &raster;
    gi.layout = layout;
    if (vkCreateGraphicsPipelines(dev->device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline) !=
        VK_SUCCESS)
      error = "no pipeline";
    vkDestroyShaderModule(dev->device, module, nullptr);
  }

  std::vector<float> run(const Input& in) {
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    qmtest::VkBufferRes block =
        dev->make_buffer(sizeof in.block, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    qmtest::VkBufferRes words = dev->make_buffer(in.words.size() * 4, storage);
    qmtest::VkBufferRes attributes = dev->make_buffer(in.attributes.size() * 4, storage);
    qmtest::VkBufferRes seen = dev->make_buffer(kVertices * kStride * 4, storage);
    memcpy(block.mapped, &in.block, sizeof in.block);
    memcpy(words.mapped, in.words.data(), in.words.size() * 4);
    memcpy(attributes.mapped, in.attributes.data(), in.attributes.size() * 4);
    memset(seen.mapped, 0xFF, kVertices * kStride * 4);

    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(dev->device, &ai, &set);
    const VkDescriptorBufferInfo infos[4] = {{block.buffer, 0, VK_WHOLE_SIZE},
                                             {words.buffer, 0, VK_WHOLE_SIZE},
                                             {attributes.buffer, 0, VK_WHOLE_SIZE},
                                             {seen.buffer, 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet writes[4];
    for (uint32_t i = 0; i < 4; ++i) {
      writes[i] = {};
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = set;
      writes[i].dstBinding = 5 + i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType =
          i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(dev->device, 4, writes, 0, nullptr);

    const VkResult r = dev->run([&](VkCommandBuffer cb) {
      VkRenderingInfo ri{};
      ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
      ri.renderArea = {{0, 0}, {1, 1}};
      ri.layerCount = 1;
      vkCmdBeginRendering(cb, &ri);
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
      vkCmdDraw(cb, kVertices, 1, 0, 0);
      vkCmdEndRendering(cb);
      VkMemoryBarrier barrier{};
      barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                           1, &barrier, 0, nullptr, 0, nullptr);
    });
    std::vector<float> out;
    if (r == VK_SUCCESS) {
      const float* f = static_cast<const float*>(seen.mapped);
      out.assign(f, f + kVertices * kStride);
    }
    vkFreeDescriptorSets(dev->device, pool, 1, &set);
    for (qmtest::VkBufferRes* b : {&block, &words, &attributes, &seen}) dev->destroy(*b);
    return out;
  }
};

// ---------------------------------------------------------------------------
// The programs
// ---------------------------------------------------------------------------
// Each laid out as games leave shader memory: the words after the program
// are 0 (ADDs), so only END and the ends of blocks stop a walk through it.
struct Case {
  const char* what;
  const char* program;
  uint32_t entry;
  // One past the last word a vertex can run: a lane that reads nothing but
  // zeros (ADDs) walks from the entry point up to there.
  uint32_t reach;
};

const Case kCases[] = {
    {"END early, with words after it that would write the outputs",
     "mov o0, v0\n"
     "mov o1, v1\n"
     "end\n"
     "mov o0, c1\n"
     "mov o1, c1\n",
     0, 3},
    {"a call of the program's last words, its return and END",
     "call sub, subend\n"
     "mov o1, v1\n"
     "end\n"
     "sub:\n"
     "add o0, c0, v0\n"
     "subend:\n",
     0, 4},
    {"a loop left by BREAKC on its third pass, then END",
     "mov r0, c3\n"
     "loop i0, last\n"
     "add r0, c0, r0\n"
     "cmp c2, le, le, r0\n"
     "last:\n"
     "breakc cx\n"
     "mov o0, r0\n"
     "mov o1, v1\n"
     "end\n"
     "mov o0, c1\n",
     0, 8},
    {"an IF whose side each vertex picks, then END",
     "cmp c0, lt, lt, v0\n"
     "ifc cx, else, endif\n"
     "mov r1, c1\n"
     "add o1, c1, r1\n"
     "else:\n"
     "mov o1, c2\n"
     "endif:\n"
     "mov o0, v0\n"
     "end\n"
     "mov o0, c1\n",
     0, 7},
    {"the second of two programs, with a jump over a word",
     "mov o0, c1\n"
     "end\n"
     "mov o0, v0\n"
     "jmpu !b0, skip\n"
     "mov o1, c1\n"
     "skip:\n"
     "mov o1, v1\n"
     "end\n",
     2, 7},
};

// The PICA state of a case: its program, the uniforms, two attributes.
void load_case(const Case& c) {
  vsgen_test::reset_pica();
  vsgen_test::set_attribute_count(kAttributes);
  memset(PicaShaderMemory.program, 0, sizeof PicaShaderMemory.program);
  vsgen_test::load(c.program, c.entry);
  pica_asm::set_uniform(0, 1, 1, 1, 1);
  pica_asm::set_uniform(1, 0.5f, 0.25f, 0.125f, 1);
  pica_asm::set_uniform(2, 2.5f, 2.5f, 2.5f, 2.5f);
  pica_asm::set_uniform(3, 0, 0, 0, 0);
  pica_asm::set_int_uniform(0, 8, 0, 1);  // nine passes
}

float attribute(int v, int a, int k) {
  return a == 0 ? float(v - 2) * 0.75f + float(k) * 0.5f : float(v + 1) * 0.0625f * float(k + 1);
}

// The draw as the renderers give it; `empty`: a buffer that reads as zeros.
Input input_of(bool empty) {
  Input in;
  const float xf[4] = {1, 1, 0, 0};
  memset(&in.block, 0, sizeof in.block);
  pica_fill_vs_draw_block(&in.block, xf);
  in.block.perm[2] = kAttributes;
  in.block.perm[3] = 0;
  in.words.assign(4096 + 128, 0);
  if (!empty) {
    memcpy(in.words.data(), PicaShaderMemory.program, sizeof PicaShaderMemory.program);
    memcpy(in.words.data() + 4096, PicaShaderMemory.descriptors,
           sizeof PicaShaderMemory.descriptors);
  }
  for (int v = 0; v < kVertices; ++v)
    for (int a = 0; a < kAttributes; ++a)
      for (int k = 0; k < 4; ++k) in.attributes.push_back(attribute(v, a, k));
  return in;
}

// The CPU interpreter's vertices as the shaders give them (z negated), each
// followed by the words it ran.
std::vector<float> cpu_vertices() {
  std::vector<float> out;
  for (int v = 0; v < kVertices; ++v) {
    PicaShaderState s;
    memset(&s, 0, sizeof s);
    for (int a = 0; a < kAttributes; ++a)
      for (int k = 0; k < 4; ++k) s.input[a][k] = attribute(v, a, k);
    pica_shader_run(&s);
    PicaVertexOut vertex;
    pica_shader_map_outputs(&s, &vertex);
    float f[kFloats];
    memcpy(f, &vertex, sizeof f);
    f[2] = -f[2];
    out.insert(out.end(), f, f + kFloats);
    out.push_back(float(s.steps));
  }
  return out;
}

enum Api { kOpenGl, kVulkan };

// The vertices and words of a draw held to the CPU interpreter's.
void expect_cpu_vertices(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (int v = 0; v < kVertices; ++v) {
    const float* g = &got[v * kStride];
    const float* w = &want[v * kStride];
    EXPECT_EQ(g[kFloats], w[kFloats]) << "words, vertex " << v;
    for (int k = 0; k < kFloats; ++k) EXPECT_EQ(g[k], w[k]) << "vertex " << v << " float " << k;
  }
}

struct InterpreterOnGpu : testing::TestWithParam<Api> {
  int messages = 0;
  void SetUp() override {
    const std::string& error =
        GetParam() == kOpenGl ? GlInterpreter::get().error : VkInterpreter::get().error;
    if (GetParam() == kOpenGl ? !GlInterpreter::get().program : !VkInterpreter::get().pipeline)
      GTEST_SKIP() << error;
    if (GetParam() == kVulkan) messages = VkInterpreter::get().dev->validation_messages.load();
  }
  void TearDown() override {
    if (GetParam() == kVulkan && VkInterpreter::get().pipeline) {
      EXPECT_EQ(VkInterpreter::get().dev->validation_messages.load(), messages)
          << "the validation layer spoke";
    }
  }
  std::vector<float> run(const Input& in) {
    return GetParam() == kOpenGl ? GlInterpreter::get().run(in) : VkInterpreter::get().run(in);
  }
};

// Each vertex runs the words the CPU interpreter runs and ends with its
// outputs. Some drivers (lavapipe) fill a draw's last group of vertices with
// lanes that take part in the interpreter's loop but read only zeros from the
// program buffer: such a lane, played here by a whole draw over an empty
// buffer, must stop where the program ends rather than walk all 4096 words
// while its group waits.
TEST_P(InterpreterOnGpu, EachVertexRunsTheWordsTheCpuRuns) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    load_case(c);
    expect_cpu_vertices(run(input_of(false)), cpu_vertices());
    const std::vector<float> empty = run(input_of(true));
    ASSERT_EQ(empty.size(), size_t(kVertices * kStride));
    for (int v = 0; v < kVertices; ++v) {
      EXPECT_EQ(empty[v * kStride + kFloats], float(c.reach - c.entry))
          << "words read as zeros, vertex " << v;
    }
  }
}

// A game may switch between two programs of one upload by the entry point
// alone: the second draw walks as far as its own program reaches, not as far
// as the first one's did.
TEST_P(InterpreterOnGpu, ADrawByAnotherEntryPointOfTheSameUpload) {
  const Case c = {"two programs", "mov o0, c1\nend\nmov o0, v0\nmov o1, v1\nend\n", 0, 2};
  load_case(c);
  for (uint32_t entry : {0u, 2u, 0u}) {
    SCOPED_TRACE("entry " + std::to_string(entry));
    PicaRegisterFile[0x2BA] = entry;
    expect_cpu_vertices(run(input_of(false)), cpu_vertices());
  }
}

INSTANTIATE_TEST_SUITE_P(Apis, InterpreterOnGpu, testing::Values(kOpenGl, kVulkan),
                         [](const testing::TestParamInfo<Api>& p) {
                           return std::string(p.param == kOpenGl ? "OpenGl" : "Vulkan");
                         });

}  // namespace
