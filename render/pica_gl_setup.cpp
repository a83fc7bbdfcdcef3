// The OpenGL renderer's one-time set-up on the GX thread (or at start, on a
// thread of its own that hands the context over): capabilities, the
// depth-range decision, base shaders and programs, the draw-data buffer and
// the objects every draw binds, and the cache identity.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "render/pica_gl_internal.h"
#include "render/render.h"
#include "render/vsgen_internal.h"
#include "render_shader_texts.h"
#include "video/video_gl.h"

// Constant-initialised, so a test's doubles set before main are not undone.
constinit PicaGlHost pica_gl_host = {video_gl_bind_3d_context,
                                     video_gl_bind_worker_context,
                                     video_gl_release_context,
                                     video_gl_version,
                                     text_pica_frag,
                                     text_pica_vert,
                                     text_pica_vs_vert,
                                     vsgen_identity,
                                     vsgen_shader_key,
                                     vsgen_glsl_for_gl,
                                     video_gl_bind_presenter_context};

// The text set_up pastes in as the body of the CLIP_Z(z, w) macro, so z and w here are macro
// parameters. It has to be settled before make_base_programs compiles the vertex shaders.
const char* pica_gl_clip_z = "(z)";
int pica_gl_specialize = 1;
int pica_gl_binaries = 0;
int pica_gl_debug = 0;
int pica_gl_prof = 0;
float pica_gl_max_anisotropy = 1.0f;
int pica_gl_ubo_align = 256;
// The first index is the vertex side, 0 for the CPU vertex shader and 1 for the interpreter; the
// second is 1 for the variant built with NO_FRAG_DEPTH. Row 0 must be complete for set-up to
// succeed, while zeros in row 1 only keep vertex shaders on the CPU.
uint32_t pica_gl_base_programs[2][2];
uint32_t pica_gl_base_fragment[2], pica_gl_base_cpu_vertex, pica_gl_base_interpreter;
char pica_gl_identity[256];
PicaGlObjects pica_gl_objects;
PFNGLSAMPLERPARAMETERFVPROC pica_gl_sampler_parameterfv;
PFNGLGETPROGRAMBINARYPROC pica_gl_get_program_binary;
PFNGLPROGRAMBINARYPROC pica_gl_program_binary;
PFNGLPROGRAMPARAMETERIPROC pica_gl_program_parameteri;

namespace {

constexpr const char* kClipZControl = "(z)";
// Stretches a depth of 0..w over OpenGL's -w..w: z = 0.25 with w = 1 gives -0.5, which the
// viewport turns back into (-0.5 + 1) / 2 = 0.25.
constexpr const char* kClipZPlain = "(2.0 * (z) - (w))";
constexpr uint32_t kDrawBufferMax = 64u << 20;
// 6272 words of four bytes, 25088 bytes in all, read as one R32UI texel per word.
constexpr uint32_t kLutBytes = (24 * 256 + 128) * 4;
constexpr uint32_t kProgramBytes = (4096 + 128) * 4;

// What set-up leaves for later calls. The plain fields are written by whichever thread runs
// set_up, and handed_over publishes them to the GX thread.
struct SetUp {
  bool tried = false;
  bool on = false;
  bool clip_control = false;
  // Names the worker while a handover is pending; pica_gl_take_context then replaces it with the
  // caller.
  std::thread::id gx_thread;
  // Set up on a thread of its own, the context waits for the GX thread.
  std::atomic<bool> handed_over{false};
};
SetUp g_setup;

// Entry i names the constant that receives word i in pica_gl_fragment_header, so the order is part
// of the word layout. Swapping two names would still compile but give each the other's value.
const char* const kSpecNames[PICA_GL_WORDS] = {
    "SC_ON",     "SC_SRC0",  "SC_SRC1",  "SC_SRC2",  "SC_SRC3",  "SC_SRC4", "SC_SRC5",
    "SC_OPS0",   "SC_OPS1",  "SC_OPS2",  "SC_OPS3",  "SC_OPS4",  "SC_OPS5", "SC_CMB0",
    "SC_CMB1",   "SC_CMB2",  "SC_CMB3",  "SC_CMB4",  "SC_CMB5",  "SC_SCL0", "SC_SCL1",
    "SC_SCL2",   "SC_SCL3",  "SC_SCL4",  "SC_SCL5",  "SC_BUFCFG", "SC_ALPHA", "SC_TEXEN",
    "SC_LIGHT",  "SC_ZBUF",  "SC_LC0",   "SC_LC1",   "SC_LNUM",  "SC_LPERM", "SC_LABS",
    "SC_LIN",    "SC_LSCL",  "SC_LCFG"};

bool has(const char* extension) { return video_gl_has_extension(extension) != 0; }

// The step of the translator's key hash, over a text up to its terminator.
uint64_t hash_text(uint64_t h, const char* text) {
  // A null text leaves the hash as it was, so a missing shader source needs no test at the caller.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
    h = (h ^ *p) * 0x100000001b3ull;
    // Folds the high bits back down, since the multiplication alone only carries changes upwards.
    h ^= h >> 31;
  }
  return h;
}

const char* gl_string(GLenum name) {
  // GetString may return null, which must not reach the %s conversions in write_identity.
  const GLubyte* s = video_gl.GetString(name);
  return s ? reinterpret_cast<const char*>(s) : "";
}

// Changes the GL state and the flag together, because the flag later decides which CLIP_Z text the
// shaders get.
void set_clip_control(PFNGLCLIPCONTROLPROC clip_control, bool zero_to_one) {
  clip_control(GL_LOWER_LEFT, zero_to_one ? GL_ZERO_TO_ONE : GL_NEGATIVE_ONE_TO_ONE);
  g_setup.clip_control = zero_to_one;
}

// Clip control makes the PICA's 0..-w depth a plain negation; a driver that
// accepts the call but keeps OpenGL's range is caught by drawing one point.
void choose_depth_range(int version) {
  auto clip_control = reinterpret_cast<PFNGLCLIPCONTROLPROC>(video_gl_proc("glClipControl"));
  // Versions are major times ten plus minor, so 45 is OpenGL 4.5. Returning here leaves
  // clip_control false, which selects the plain OpenGL depth formula.
  if ((version < 45 && !has("GL_ARB_clip_control")) || !clip_control) return;
  set_clip_control(clip_control, true);
  const char* choice = getenv("ZUM_GL_CLIP_CONTROL");
  // A value of 0, or text that does not parse as a number, forces OpenGL's range. Any other number
  // keeps clip control and skips the test draw.
  if (choice && strtol(choice, nullptr, 10) == 0) {
    set_clip_control(clip_control, false);
    return;
  }
  if (choice) return;
  // With w = 1, a working zero-to-one range stores 0.25 unchanged, whereas the -1..1 range would
  // store (0.25 + 1) / 2 = 0.625, far outside the 0.01 tolerance.
  float depth = pica_gl_probe_clip_depth("0.25");
  // A negative result means the probe itself failed, which proves nothing about the driver, so
  // clip control stays on.
  if (depth < 0) {
    fprintf(stderr, "pica_gl: glClipControl: its depth could not be tested\n");
  } else if (depth - 0.25f > 0.01f || 0.25f - depth > 0.01f) {
    set_clip_control(clip_control, false);
    // In the restored -1..1 range, -0.5 should come out as 0.25. The result is only reported and
    // changes no decision.
    float plain = pica_gl_probe_clip_depth("-0.5");
    fprintf(stderr,
            "pica_gl: glClipControl: a test point's depth was %.3f, not 0.250: OpenGL's depth "
            "range instead (%.3f)\n",
            depth, plain);
  }
}

void read_anisotropy(int version) {
  if (version >= 46 || has("GL_EXT_texture_filter_anisotropic") ||
      has("GL_ARB_texture_filter_anisotropic")) {
    // Starts at 1 so that a missing glGetFloatv, or a query that writes nothing, means no
    // anisotropy.
    float largest = 1.0f;
    if (auto get_float = reinterpret_cast<PFNGLGETFLOATVPROC>(video_gl_proc("glGetFloatv")))
      get_float(GL_MAX_TEXTURE_MAX_ANISOTROPY, &largest);
    pica_gl_max_anisotropy = largest > 1.0f ? largest : 1.0f;
  }
  pica_gl_sampler_parameterfv =
      reinterpret_cast<PFNGLSAMPLERPARAMETERFVPROC>(video_gl_proc("glSamplerParameterfv"));
}

void find_program_binaries(int version) {
  if (version < 41 && !has("GL_ARB_get_program_binary")) return;
  GLint formats = 0;
  video_gl.GetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  // A driver may offer the entry points yet support no binary format, in which case nothing could
  // be stored and pica_gl_binaries stays 0.
  if (formats <= 0) return;
  pica_gl_get_program_binary =
      reinterpret_cast<PFNGLGETPROGRAMBINARYPROC>(video_gl_proc("glGetProgramBinary"));
  pica_gl_program_binary =
      reinterpret_cast<PFNGLPROGRAMBINARYPROC>(video_gl_proc("glProgramBinary"));
  pica_gl_program_parameteri =
      reinterpret_cast<PFNGLPROGRAMPARAMETERIPROC>(video_gl_proc("glProgramParameteri"));
  // Saving, loading and setting the program parameter are needed together, so one missing entry
  // point turns binaries off.
  pica_gl_binaries =
      pica_gl_get_program_binary && pica_gl_program_binary && pica_gl_program_parameteri;
}

GLuint compile_gl_shader(const char* name, GLenum kind, const char* header, const char* source) {
  return source ? video_gl_compile_shader(name, kind, header, source) : 0;
}

// Steps 8 and 9: the two base fragment shaders, both vertex shaders, and the
// four programs they make. False when a kind 0 program cannot exist.
bool make_base_programs() {
  char header[2048];
  const char* names[2] = {"pica", "pica (no depth write)"};
  for (int ndw = 0; ndw < 2; ++ndw) {
    // Null words make every SC_ constant zero in the base fragment shaders.
    pica_gl_fragment_header(header, ndw, nullptr);
    pica_gl_base_fragment[ndw] =
        compile_gl_shader(names[ndw], GL_FRAGMENT_SHADER, header, pica_gl_host.fragment_source);
  }
  snprintf(header, sizeof header, "#version 330 core\n#define UNROLL\n#define CLIP_Z(z, w) %s",
           pica_gl_clip_z);
  pica_gl_base_cpu_vertex =
      compile_gl_shader("pica", GL_VERTEX_SHADER, header, pica_gl_host.cpu_vertex_source);
  // This compile may fail without ending set-up; row 1 of the programs then stays zero and the CPU
  // path is used.
  pica_gl_base_interpreter =
      compile_gl_shader("pica_vs", GL_VERTEX_SHADER, header, pica_gl_host.interpreter_source);
  if (!pica_gl_base_fragment[0] || !pica_gl_base_fragment[1] || !pica_gl_base_cpu_vertex)
    return false;

  for (int ndw = 0; ndw < 2; ++ndw) {
    GLuint fragment = pica_gl_base_fragment[ndw];
    pica_gl_base_programs[0][ndw] = video_gl_link_program("pica", pica_gl_base_cpu_vertex, fragment);
    if (pica_gl_base_interpreter)
      pica_gl_base_programs[1][ndw] =
          video_gl_link_program("pica_vs", pica_gl_base_interpreter, fragment);
    // Block bindings and sampler units are stored in the program object, so assigning them once
    // after linking is enough.
    for (int kind = 0; kind < 2; ++kind)
      if (pica_gl_base_programs[kind][ndw]) pica_gl_bind_program_slots(pica_gl_base_programs[kind][ndw]);
  }
  if (!pica_gl_base_programs[0][0] || !pica_gl_base_programs[0][1]) return false;
  // Both depth variants must have linked, since a draw may need either. Setting ZUM_GL_CPU_VS to
  // anything, even 0, keeps vertex shaders on the CPU.
  pica_gl_gpu_vs_on = pica_gl_base_programs[1][0] && pica_gl_base_programs[1][1] &&
                      !getenv("ZUM_GL_CPU_VS");
  return true;
}

// Step 11: persistently mapped when the driver allows, else written per draw.
void make_draw_buffer(int version) {
  const VideoGlApi& gl = video_gl;
  PicaGlObjects& o = pica_gl_objects;
  gl.GenBuffers(1, &o.draw_buffer);
  // The copy-write target belongs to no vertex array or texture unit, so working through it
  // disturbs neither. draw_buffer_size must already be set.
  gl.BindBuffer(GL_COPY_WRITE_BUFFER, o.draw_buffer);
  auto storage = reinterpret_cast<PFNGLBUFFERSTORAGEPROC>(video_gl_proc("glBufferStorage"));
  if ((version >= 44 || has("GL_ARB_buffer_storage")) && !getenv("ZUM_GL_NO_PERSISTENT") &&
      storage) {
    // The coherent bit makes CPU writes visible to later draws without explicit flushes, and the
    // persistent bit allows drawing while the buffer stays mapped.
    const GLbitfield bits = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
    storage(GL_COPY_WRITE_BUFFER, o.draw_buffer_size, nullptr, bits);
    if (gl.GetError() == GL_NO_ERROR)
      o.draw_map = gl.MapBufferRange(GL_COPY_WRITE_BUFFER, 0, o.draw_buffer_size, bits);
    // Covers both a refused allocation and a failed mapping; the fresh buffer name then takes the
    // ordinary BufferData path below.
    if (!o.draw_map) {
      // Immutable storage cannot be given a second allocation.
      gl.DeleteBuffers(1, &o.draw_buffer);
      gl.GenBuffers(1, &o.draw_buffer);
      gl.BindBuffer(GL_COPY_WRITE_BUFFER, o.draw_buffer);
    }
  }
  if (!o.draw_map) gl.BufferData(GL_COPY_WRITE_BUFFER, o.draw_buffer_size, nullptr, GL_STREAM_DRAW);
}

// Leaves the texture bound to its unit. Units 3 to 6 must agree with the sampler order in
// pica_gl_bind_program_slots.
GLuint buffer_texture(GLenum unit, GLenum format, GLuint buffer) {
  const VideoGlApi& gl = video_gl;
  GLuint texture = 0;
  gl.GenTextures(1, &texture);
  gl.ActiveTexture(unit);
  gl.BindTexture(GL_TEXTURE_BUFFER, texture);
  gl.TexBuffer(GL_TEXTURE_BUFFER, format, buffer);
  return texture;
}

// Step 12.
void make_objects() {
  const VideoGlApi& gl = video_gl;
  PicaGlObjects& o = pica_gl_objects;
  gl.GenVertexArrays(1, &o.cpu_vao);
  gl.BindVertexArray(o.cpu_vao);
  // VertexAttribPointer records the array buffer bound at the time of the call, and the element
  // buffer binding is stored in the bound vertex array, so both follow BindVertexArray.
  gl.BindBuffer(GL_ARRAY_BUFFER, o.draw_buffer);
  gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, o.draw_buffer);
  // The layout of PicaVertexOut: 22 floats.
  const int sizes[6] = {4, 4, 4, 3, 4, 3}, offsets[6] = {0, 16, 32, 48, 60, 76};
  for (GLuint i = 0; i < 6; ++i) {
    gl.EnableVertexAttribArray(i);
    // The stride is 22 floats of four bytes, 88. The last attribute starts at byte 76 and its
    // three floats end exactly there.
    gl.VertexAttribPointer(i, sizes[i], GL_FLOAT, GL_FALSE, 88,
                           reinterpret_cast<const void*>(uintptr_t(offsets[i])));
  }
  // This vertex array enables no attributes and holds only the index buffer; vertex data can be
  // fetched through the buffer textures over the draw buffer instead.
  gl.GenVertexArrays(1, &o.gpu_vao);
  gl.BindVertexArray(o.gpu_vao);
  gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, o.draw_buffer);
  // Unbound so that a later element buffer binding cannot alter gpu_vao.
  gl.BindVertexArray(0);

  gl.GenBuffers(1, &o.lut_buffer);
  gl.BindBuffer(GL_TEXTURE_BUFFER, o.lut_buffer);
  gl.BufferData(GL_TEXTURE_BUFFER, kLutBytes, nullptr, GL_DYNAMIC_DRAW);
  gl.GenBuffers(1, &o.program_buffer);
  gl.BindBuffer(GL_TEXTURE_BUFFER, o.program_buffer);
  gl.BufferData(GL_TEXTURE_BUFFER, kProgramBytes, nullptr, GL_DYNAMIC_DRAW);
  gl.BindBuffer(GL_TEXTURE_BUFFER, 0);
  o.lut_texture = buffer_texture(GL_TEXTURE3, GL_R32UI, o.lut_buffer);
  o.program_texture = buffer_texture(GL_TEXTURE4, GL_R32UI, o.program_buffer);
  // The same draw buffer is exposed twice, here as four floats per texel and below as single
  // 32-bit words, without copying any data.
  o.attr_texture = buffer_texture(GL_TEXTURE5, GL_RGBA32F, o.draw_buffer);
  o.raw_texture = buffer_texture(GL_TEXTURE6, GL_R32UI, o.draw_buffer);

  const uint32_t white = 0xFFFFFFFFu;
  gl.GenTextures(1, &o.white_texture);
  // Unit 7 lies outside the 0 to 6 used by the base programs, so this binding does not displace
  // the buffer textures just made.
  gl.ActiveTexture(GL_TEXTURE7);
  gl.BindTexture(GL_TEXTURE_2D, o.white_texture);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, &white);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  gl.BindTexture(GL_TEXTURE_2D, 0);
  gl.ActiveTexture(GL_TEXTURE0);

  // The transfer engine's 2x2 mean truncates; a linear blit would round.
  o.halve_program = pica_gl_build_program(
      "down-scale", nullptr,
      "#version 330 core\nvoid main() { vec2 p = vec2(float(gl_VertexID & 1), "
      "float(gl_VertexID >> 1)) * 4.0 - 1.0; gl_Position = vec4(p, 0.0, 1.0); }\n",
      "#version 330 core\nuniform sampler2D source;\nout vec4 o;\n"
      "void main() {\n"
      "  ivec2 p = ivec2(gl_FragCoord.xy) * 2;\n"
      "  uvec4 sum = uvec4(0u);\n"
      "  for (int i = 0; i < 4; ++i)\n"
      "    sum += uvec4(texelFetch(source, p + ivec2(i & 1, i >> 1), 0) * 255.0 + 0.5);\n"
      "  o = vec4(sum >> 2u) / 255.0;\n"
      "}\n");
  // As an example of the truncation, channel values 1, 2, 2 and 2 add up to 7, and 7 >> 2 gives 1
  // where rounding would give 2. A failed build leaves the program at 0 without failing set-up.
  if (o.halve_program) {
    gl.UseProgram(o.halve_program);
    gl.Uniform1i(gl.GetUniformLocation(o.halve_program, "source"), 7);
    gl.UseProgram(0);
  }
  gl.GenFramebuffers(2, o.framebuffers);
  gl.GenQueries(64, o.queries);
  gl.FrontFace(GL_CW);
}

// Joins what a stored program depends on: the translator's identity, the shader texts, the depth
// formula and the driver strings. It needs a current context and the final pica_gl_clip_z, so it
// runs late in set_up.
void write_identity() {
  uint64_t h = 0xcbf29ce484222325ull;
  h = hash_text(h, pica_gl_host.cpu_vertex_source);
  h = hash_text(h, pica_gl_host.fragment_source);
  h = hash_text(h, pica_gl_host.interpreter_source);
  const char* vsgen = pica_gl_host.identity ? pica_gl_host.identity() : "";
  // Clears the bytes after the terminator as well, so the whole array is the same for the same
  // inputs. Text beyond 255 characters is cut off.
  memset(pica_gl_identity, 0, sizeof pica_gl_identity);
  snprintf(pica_gl_identity, sizeof pica_gl_identity, "%s|%016llx|%s|%s|%s|%s", vsgen,
           (unsigned long long)h, pica_gl_clip_z, gl_string(GL_VENDOR), gl_string(GL_RENDERER),
           gl_string(GL_VERSION));
}

// The order matters: the context comes first, the depth range before the shaders, the buffer size
// before the buffer, and the buffer before the vertex arrays and textures that refer to it.
int set_up() {
  const VideoGlApi& gl = video_gl;
  if (const int bound = pica_gl_host.bind_3d_context(); bound != 0) {
    // Closed already: the game is ending, and the software path is as good.
    if (bound == -2) return PICA_GL_CLOSED;
    fprintf(stderr, "pica_gl: no context for the renderer\n");
    return -1;
  }
  g_setup.gx_thread = std::this_thread::get_id();
  const int version = pica_gl_host.version();

  pica_gl_prof = getenv("ZUM_GL_PROF") ? 1 : 0;
  pica_gl_debug = getenv("ZUM_GL_DEBUG") ? 1 : 0;
  if (pica_gl_debug) {
    if (auto callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(
            video_gl_proc("glDebugMessageCallback"))) {
      gl.Enable(GL_DEBUG_OUTPUT);
      // Makes the driver call back on this thread, inside the GL call at fault, so the static
      // table in pica_gl_debug_message needs no lock.
      gl.Enable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
      callback(reinterpret_cast<GLDEBUGPROC>(pica_gl_debug_message), nullptr);
    }
  }
  choose_depth_range(version);
  read_anisotropy(version);
  find_program_binaries(version);
  pica_gl_clip_z = g_setup.clip_control ? kClipZControl : kClipZPlain;
  pica_gl_specialize = getenv("ZUM_VK_NOSPEC") ? 0 : 1;

  if (!make_base_programs()) return -1;

  GLint align = 0, texels = 0;
  gl.GetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
  // Offsets of uniform blocks must be multiples of this; 16 is kept as the least even when the
  // driver allows less or the query wrote nothing.
  pica_gl_ubo_align = align < 16 ? 16 : align;
  gl.GetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &texels);
  // The limit counts texels, and the narrowest view of the buffer has four bytes each: 65536
  // texels allow 262144 bytes. The product is taken in 64 bits because a large limit would
  // overflow 32, then rounded down to a multiple of 256 and capped at 64 MiB.
  uint64_t limit = (uint64_t(texels > 0 ? texels : 0) * 4) & ~uint64_t(255);
  pica_gl_objects.draw_buffer_size = limit < kDrawBufferMax ? uint32_t(limit) : kDrawBufferMax;

  make_draw_buffer(version);
  make_objects();
  // GL keeps an error until it is read, so this one check also catches failures in the buffer and
  // object creation above.
  if (GLenum e = gl.GetError(); e != GL_NO_ERROR) {
    fprintf(stderr, "pica_gl: OpenGL error %#x starting\n", e);
    return -1;
  }
  gl.Finish();
  write_identity();

  g_setup.on = true;
  // Set only once every object exists, as pica_gl_init put the state to 0 before starting.
  pica_gl_state.store(1);
  fprintf(stderr,
          "pica_gl: hardware renderer on (OpenGL %d.%d, %s depth range, vertex shaders on the %s, "
          "%s fragment shaders, program binaries %s, draw data %s)\n",
          version / 10, version % 10, g_setup.clip_control ? "Vulkan's" : "OpenGL's",
          pica_gl_gpu_vs_on ? "GPU" : "CPU", pica_gl_specialize ? "specialized" : "generic",
          pica_gl_binaries ? "kept" : "unavailable",
          pica_gl_objects.draw_map ? "mapped for good" : "mapped per draw");
  // Follows write_identity so that the cache identity is complete before stored programs are read.
  if (pica_gl_preload_on.load() && !getenv("ZUM_NO_PRELOAD")) pica_gl_read_program_cache();
  return 0;
}

}  // namespace

int pica_gl_init() {
  // Set-up is attempted once. Later calls repeat the outcome as 0 or -1, so a PICA_GL_CLOSED
  // result is reported only by the first.
  if (g_setup.tried) return g_setup.on ? 0 : -1;
  g_setup.tried = true;
  pica_gl_state.store(0);
  return set_up();
}

int pica_gl_init_elsewhere() {
  // Remains -2 if the thread cannot be started. pica_gl_init has not run then, so tried is still
  // false and a later call can make the attempt.
  int result = -2;
  try {
    std::thread([&result] {
      result = pica_gl_init();
      // A context can be current on only one thread, so it is released before the flag invites the
      // GX thread to bind it. The join keeps result alive for the lambda's reference.
      pica_gl_host.release_context();
      if (result == 0) g_setup.handed_over.store(true, std::memory_order_release);
    }).join();
  } catch (const std::system_error&) {
  }
  return result;
}

void pica_gl_take_context() {
  // Does nothing unless a handover is waiting, so repeated calls cost one load. The acquire pairs
  // with the worker's release store and makes its set-up results visible.
  if (!g_setup.handed_over.load(std::memory_order_acquire)) return;
  if (const int bound = pica_gl_host.bind_3d_context(); bound != 0) {
    // A window closed before this first entry: the game is ending, quietly.
    if (bound != -2) {
      fprintf(stderr, "pica_gl: no context for the renderer\n");
      fprintf(stderr, "pica_gl: unavailable, using the software renderer\n");
    }
    // Either kind of failure turns the renderer's state off; only the message depends on the
    // reason.
    pica_gl_state.store(0);
  }
  g_setup.gx_thread = std::this_thread::get_id();
  // Cleared after gx_thread is written, so a thread that sees false also sees the new owner. It is
  // cleared after a failed bind too, so binding is tried only once.
  g_setup.handed_over.store(false, std::memory_order_release);
}

// False for every thread while a handover is pending, because gx_thread still names the worker
// that did the set-up.
bool pica_gl_on_gx_thread() {
  return g_setup.on && !g_setup.handed_over.load(std::memory_order_acquire) &&
         std::this_thread::get_id() == g_setup.gx_thread;
}

// Writes the preamble for one fragment shader, ending in a single declaration such as const uint
// SC_ON = 0x1u, SC_SRC0 = 0x0u and so on. With null words each value is 0.
void pica_gl_fragment_header(char out[2048], int no_depth_write, const uint32_t* words) {
  constexpr size_t kSize = 2048;
  size_t n = size_t(snprintf(out, kSize, "#version 330 core\n#define UNROLL\n%sconst uint",
                             no_depth_write ? "#define NO_FRAG_DEPTH\n" : ""));
  // snprintf returns the length it wanted, so n can pass kSize when the text is cut. Testing n
  // first keeps kSize - n from wrapping to a huge size.
  for (int i = 0; i < PICA_GL_WORDS && n < kSize; ++i) {
    n += size_t(snprintf(out + n, kSize - n, "%s %s = 0x%Xu", i ? "," : "", kSpecNames[i],
                         words ? words[i] : 0u));
  }
  if (n < kSize) snprintf(out + n, kSize - n, ";");
}

void pica_gl_bind_program_slots(uint32_t program) {
  const VideoGlApi& gl = video_gl;
  GLuint block = gl.GetUniformBlockIndex(program, "Draw");
  // A program that does not use a block reports an invalid index, so the same routine serves
  // programs with either block, both or neither.
  if (block != GL_INVALID_INDEX) gl.UniformBlockBinding(program, block, 0);
  block = gl.GetUniformBlockIndex(program, "VsDraw");
  if (block != GL_INVALID_INDEX) gl.UniformBlockBinding(program, block, 1);
  // Uniform1i acts on the program in use, so it must be selected first. It is still in use on
  // return.
  gl.UseProgram(program);
  const char* samplers[7] = {"tex0", "tex1", "tex2", "lut", "prog_buf", "attr_buf", "raw_buf"};
  // The position in the array is the texture unit: tex0 to tex2 take 0 to 2, lut 3 and raw_buf 6.
  for (int unit = 0; unit < 7; ++unit) {
    GLint location = gl.GetUniformLocation(program, samplers[unit]);
    if (location >= 0) gl.Uniform1i(location, unit);
  }
}

// Takes depth as shader text and pastes it in as clip z with w = 1. Returns the window depth the
// driver computed, or -1 on failure, which no real depth between 0 and 1 can equal.
float pica_gl_probe_clip_depth(const char* depth) {
  const VideoGlApi& gl = video_gl;
  char vertex[512];
  snprintf(vertex, sizeof vertex,
           "#version 330 core\nvoid main() { vec2 p = vec2(float(gl_VertexID & 1), "
           "float(gl_VertexID >> 1)) * 4.0 - 1.0; gl_Position = vec4(p, %s, 1.0); }\n",
           depth);
  GLuint program = pica_gl_build_program(
      "depth test", nullptr, vertex,
      "#version 330 core\nout vec4 o;\nvoid main() { o = vec4(gl_FragCoord.z); }\n");
  if (!program) return -1;
  GLint viewport[4];
  // Saved because the test draw needs a 4x4 viewport; it is restored at the end.
  gl.GetIntegerv(GL_VIEWPORT, viewport);
  GLuint texture = 0, framebuffer = 0, vao = 0;
  gl.GenTextures(1, &texture);
  gl.BindTexture(GL_TEXTURE_2D, texture);
  // A float colour target returns gl_FragCoord.z without the rounding an 8-bit format would add.
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 4, 4, 0, GL_RED, GL_FLOAT, nullptr);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.GenFramebuffers(1, &framebuffer);
  gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  float value = -1;
  bool complete = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    gl.GenVertexArrays(1, &vao);
    gl.BindVertexArray(vao);
    gl.Viewport(0, 0, 4, 4);
    gl.UseProgram(program);
    // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), one triangle covering the whole
    // viewport, so the pixel read next is certain to be drawn.
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.ReadPixels(1, 1, 1, 1, GL_RED, GL_FLOAT, &value);
  }
  gl.UseProgram(0);
  gl.BindVertexArray(0);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.BindTexture(GL_TEXTURE_2D, 0);
  if (vao) gl.DeleteVertexArrays(1, &vao);
  gl.DeleteFramebuffers(1, &framebuffer);
  gl.DeleteTextures(1, &texture);
  gl.DeleteProgram(program);
  gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  // Checked after the clean-up so that failures also free their objects; the read clears an error
  // flag that would otherwise surface in set_up.
  if (gl.GetError() != GL_NO_ERROR || !complete) return -1;
  return value;
}

void pica_gl_debug_message(uint32_t, uint32_t type, uint32_t id, uint32_t severity, int,
                           const char* message, const void*) {
  if (severity == GL_DEBUG_SEVERITY_NOTIFICATION) return;
  // A driver repeats one complaint per draw: five lines per id are enough.
  static struct {
    uint32_t id;
    int count;
  } seen[64];
  static int used = 0;
  int k = 0;
  while (k < used && seen[k].id != id) ++k;
  // Once 64 different ids are known, a new one gets no entry; k is then 64 and its messages are
  // printed without a limit.
  if (k == used && used < 64) seen[used++] = {id, 0};
  // The count is compared before it grows, so values 0 to 4 print and the sixth message with that
  // id is dropped. Testing k first keeps the index inside the table.
  if (k < 64 && seen[k].count++ >= 5) return;
  fprintf(stderr, "pica_gl: OpenGL says (type %#x): %s\n", type, message);
}
