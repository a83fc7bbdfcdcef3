// GLSL vertex shaders compiled to SPIR-V through glslang, for the tests that
// run or validate the Vulkan builds of the renderer's shaders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

// SPIR-V 1.3 of a vertex shader for Vulkan 1.1 (glslang defines VULKAN);
// empty with glslang's log in *error.
std::vector<uint32_t> glsl_spirv_vertex(const std::string& text, std::string* error);

}  // namespace qmtest
