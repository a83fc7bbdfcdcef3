// The presentation programs: GLSL texts and their SPIR-V, both made at build
// time from video/shaders.
#include <cstring>

#include "video/video.h"

#include "composite_frag_spv.h"
#include "fsr_easu_frag_spv.h"
#include "fsr_rcas_frag_spv.h"
#include "present_frag_spv.h"
#include "present_vert_spv.h"
#include "qm_frag_spv.h"
#include "qm_vert_spv.h"
#include "shader_texts.h"

const char VIDEO_GL_PRELUDE[] = "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n";

namespace {

// sizeof needs the SPIR-V arrays themselves, not pointers, and gives bytes.
#define STAGE(id) \
  VideoShaderStage { text_##id, spirv_##id, sizeof(spirv_##id) }

const VideoShaderProgram g_programs[VIDEO_PROGRAM_COUNT] = {
    {"present", STAGE(present_vert), STAGE(present_frag)},
    {"qm", STAGE(qm_vert), STAGE(qm_frag)},
    {"fsr_easu", STAGE(present_vert), STAGE(fsr_easu_frag)},
    {"fsr_rcas", STAGE(present_vert), STAGE(fsr_rcas_frag)},
    {"composite", STAGE(present_vert), STAGE(composite_frag)},
};

#undef STAGE

}  // namespace

const VideoShaderProgram& video_shader_program(int id) {
  if (id < 0 || id >= VIDEO_PROGRAM_COUNT) id = VIDEO_PROGRAM_PRESENT;
  return g_programs[id];
}

// Returns a pointer into text, not a copy; without a newline it points at the terminator, an empty
// body.
const char* video_shader_body(const char* text) {
  const char* nl = strchr(text, '\n');
  return nl ? nl + 1 : text + strlen(text);
}
