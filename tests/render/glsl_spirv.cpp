// glslang's C interface stays in this file: the test programs see only the
// header.
#include "tests/render/glsl_spirv.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

namespace qmtest {

// Preprocess, parse, link and generate run in that order, and a failure in any of the first three
// skips the rest and returns an empty vector. *error is written only on such a failure, so a
// caller that tests it must pass it in empty.
std::vector<uint32_t> glsl_spirv_vertex(const std::string& text, std::string* error) {
  // Once a process, before the first shader.
  static const int initialised = glslang_initialize_process();
  (void)initialised;
  glslang_input_t input{};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = GLSLANG_STAGE_VERTEX;
  input.client = GLSLANG_CLIENT_VULKAN;
  input.client_version = GLSLANG_TARGET_VULKAN_1_1;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_3;
  input.code = text.c_str();
  // Used only for text without a #version line; the zeroed input leaves the forcing flags off.
  input.default_version = 100;
  input.default_profile = GLSLANG_NO_PROFILE;
  input.messages = GLSLANG_MSG_DEFAULT_BIT;
  input.resource = glslang_default_resource();
  glslang_shader_t* shader = glslang_shader_create(&input);
  glslang_program_t* program = nullptr;
  std::vector<uint32_t> out;
  // Parsing works on the preprocessed text, so the order matters; the || skips it when
  // preprocessing fails.
  if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
    *error = std::string("glslang: ") + glslang_shader_get_info_log(shader);
  } else {
    program = glslang_program_create();
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
      *error = std::string("glslang link: ") + glslang_program_get_info_log(program);
    } else {
      glslang_program_SPIRV_generate(program, GLSLANG_STAGE_VERTEX);
      const unsigned* words = glslang_program_SPIRV_get_ptr(program);
      // The size counts 32-bit words, not bytes. The words belong to the program, so they are
      // copied before it is deleted.
      out.assign(words, words + glslang_program_SPIRV_get_size(program));
    }
  }
  // Still null when preprocessing or parsing failed. The program refers to the shader, so it goes
  // first.
  if (program) glslang_program_delete(program);
  glslang_shader_delete(shader);
  return out;
}

}  // namespace qmtest
