// The OpenGL renderer's set-up, program requests, compile worker and program
// cache on llvmpipe (EGL, no display). Set-up happens once per process, so
// each case runs the GlChild case of its name in a child process of this
// program with the switches it needs, and reads what it printed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/child.h"
#include "tests/support/wait_for.h"
#include "video/gl_internal.h"
#include "video/video_gl.h"

namespace {

using qmtest::gl_request_until_ready;
using qmtest::gl_translation;

bool is_child() { return getenv("QM_GL_CHILD") != nullptr; }

GLuint attached_fragment(uint32_t program) {
  auto get = reinterpret_cast<PFNGLGETATTACHEDSHADERSPROC>(video_gl_proc("glGetAttachedShaders"));
  GLuint shaders[2] = {};
  GLsizei n = 0;
  get(program, 2, &n, shaders);
  GLint kind = 0;
  for (int i = 0; i < n; ++i) {
    video_gl.GetShaderiv(shaders[i], GL_SHADER_TYPE, &kind);
    if (kind == GL_FRAGMENT_SHADER) return shaders[i];
  }
  return 0;
}

void words_for(uint32_t seed, uint32_t words[PICA_GL_WORDS]) {
  for (int i = 0; i < PICA_GL_WORDS; ++i) words[i] = 0;
  words[0] = 1;
  words[1] = seed;
}

// Programs of every kind the cache keeps: [0] CPU vertices, [1] interpreter,
// [2] interpreter specialised, [3] translated with no depth write.
void make_all_kinds() {
  uint32_t words[PICA_GL_WORDS];
  words_for(200, words);
  std::string text = gl_translation(3);
  int t = pica_gl_add_translation(0x1234, text.c_str(), uint32_t(text.size()));
  ASSERT_EQ(t, 0);
  EXPECT_NE(gl_request_until_ready(0, 0, 0, nullptr), 0u);
  EXPECT_NE(gl_request_until_ready(1, 0, 0, nullptr), 0u);
  EXPECT_NE(gl_request_until_ready(1, pica_gl_fragment_key(words, 0), 0, words), 0u);
  EXPECT_NE(gl_request_until_ready(2 + uint32_t(t), 1, 1, nullptr), 0u);
}

bool all_settled() {
  for (int i = 0; i < pica_gl_program_table_count(); ++i)
    if (pica_gl_program(i)->state.load() == 0) return false;
  return true;
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// ---------------------------------------------------------------------------
// The parent's side.
// ---------------------------------------------------------------------------
qmtest::ChildResult child(const char* name, std::vector<std::pair<std::string, std::string>> env,
                          const std::string& cwd = "") {
  qmtest::ChildCommand c;
  c.args = {"/proc/self/exe", std::string("--gtest_filter=GlChild.") + name};
  env.emplace_back("QM_GL_CHILD", "1");
  c.env = env;
  c.unset_env = {"ZUM_GL_CLIP_CONTROL", "ZUM_GL_NO_PERSISTENT", "ZUM_GL_CPU_VS",   "ZUM_VK_NOSPEC",
                 "ZUM_NO_PRELOAD",      "ZUM_GL_DEBUG",         "ZUM_VSGEN_TRACE", "ZUM_GL_PROF"};
  c.cwd = cwd.empty() ? qmtest::make_temp_dir("gl-programs") : cwd;
  c.timeout_s = 240;
  qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_EQ(r.exit_code, 0) << name << ":\n" << r.output;
  return r;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char kStatus[] = "pica_gl: hardware renderer on (OpenGL 4.5, ";

std::string status_line(const std::string& output) {
  size_t at = output.find(kStatus);
  if (at == std::string::npos) return "";
  return output.substr(at, output.find('\n', at) - at);
}

TEST(GlSetUp, StatusLineBySwitch) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* status;
  } cases[] = {
      {{},
       "Vulkan's depth range, vertex shaders on the GPU, specialized fragment shaders, program "
       "binaries kept, draw data mapped for good)"},
      {{{"ZUM_GL_CLIP_CONTROL", "0"}},
       "OpenGL's depth range, vertex shaders on the GPU, specialized fragment shaders, program "
       "binaries kept, draw data mapped for good)"},
      {{{"ZUM_GL_CLIP_CONTROL", "1"}, {"QM_TEST_GL_CLIP_IGNORED", "1"}},
       "Vulkan's depth range, vertex shaders on the GPU, specialized fragment shaders, program "
       "binaries kept, draw data mapped for good)"},
      {{{"ZUM_GL_NO_PERSISTENT", "1"}, {"ZUM_VK_NOSPEC", "1"}},
       "Vulkan's depth range, vertex shaders on the GPU, generic fragment shaders, program "
       "binaries kept, draw data mapped per draw)"},
      {{{"ZUM_GL_CPU_VS", "1"}},
       "Vulkan's depth range, vertex shaders on the CPU, specialized fragment shaders, program "
       "binaries kept, draw data mapped for good)"},
      {{{"QM_TEST_GL_PICA_SHADERS", "1"}},
       "Vulkan's depth range, vertex shaders on the GPU, specialized fragment shaders, program "
       "binaries kept, draw data mapped for good)"},
      {{{"QM_TEST_GL_BAD_INTERPRETER", "1"}},
       "Vulkan's depth range, vertex shaders on the CPU, specialized fragment shaders, program "
       "binaries kept, draw data mapped for good)"},
  };
  for (const Case& c : cases) {
    qmtest::ChildResult r = child("SetUp", c.env);
    EXPECT_EQ(status_line(r.output), std::string(kStatus) + c.status) << r.output;
    const bool plain = std::string(c.status).find("OpenGL's") == 0;
    EXPECT_EQ(count(r.output, plain ? "test: clip (2.0 * (z) - (w))" : "test: clip (z)"), 1)
        << r.output;
    EXPECT_EQ(count(r.output, "glClipControl"), 0) << r.output;
  }
}

// Chosen at start, the renderer is set up on a thread of its own, which lets
// go of the context; the thread that runs GX commands takes it at its first
// renderer entry and draws there.
TEST(GlSetUp, AtStartOnAThreadOfItsOwnThenTakenByTheGxThread) {
  qmtest::ChildResult r = child("SetUpElsewhere", {});
  EXPECT_EQ(count(r.output, kStatus), 1) << r.output;
  EXPECT_EQ(count(r.output, "pica_gl: called off the GX worker"), 0) << r.output;
}

// The window closed before the GX thread's first renderer entry: the game is
// ending, and the renderer goes off without a word (after the log's end).
TEST(GlSetUp, AWindowClosedBeforeTheFirstEntryEndsTheRendererQuietly) {
  qmtest::ChildResult r = child("SetUpElsewhereThenClosed", {});
  EXPECT_EQ(count(r.output, kStatus), 1) << r.output;
  EXPECT_EQ(count(r.output, "pica_gl: no context"), 0) << r.output;
  EXPECT_EQ(count(r.output, "unavailable"), 0) << r.output;
}

TEST(GlSetUp, ClipControlThatKeepsOpenGLsRangeIsCaught) {
  qmtest::ChildResult r = child("SetUp", {{"QM_TEST_GL_CLIP_IGNORED", "1"}});
  EXPECT_EQ(count(r.output,
                  "pica_gl: glClipControl: a test point's depth was 0.625, not 0.250: OpenGL's "
                  "depth range instead (0.250)\n"),
            1)
      << r.output;
  EXPECT_NE(status_line(r.output).find("OpenGL's depth range"), std::string::npos) << r.output;
  EXPECT_EQ(count(r.output, "test: clip (2.0 * (z) - (w))"), 1) << r.output;
}

TEST(GlSetUp, WithoutContexts) {
  qmtest::ChildResult r = child("NoRendererContext", {{"QM_TEST_GL_NO_3D", "1"}});
  EXPECT_EQ(count(r.output, "pica_gl: no context for the renderer\n"), 1) << r.output;
  r = child("NoWorkerContext", {{"QM_TEST_GL_NO_WORKER", "1"}});
  EXPECT_EQ(
      count(r.output, "pica_gl: no context for the program compiles: the generic programs stay\n"),
      1)
      << r.output;
}

TEST(GlPrograms, RequestsAndTheWorker) {
  qmtest::ChildResult r = child("Requests", {{"ZUM_VSGEN_TRACE", "1"}, {"ZUM_GL_DEBUG", "1"}});
  // One compile for the repeated requests of the first program.
  EXPECT_EQ(count(r.output, "pica_gl: program 0 (vertex 0, generic fragment) made in "), 1)
      << r.output;
  EXPECT_EQ(count(r.output, "specialized fragment) made in "), 2) << r.output;
  // The failed translation: the compile's message, its text, the failed line.
  EXPECT_EQ(count(r.output, "video: OpenGL translated vertex shader: "), 1) << r.output;
  EXPECT_EQ(count(r.output, "void main() { broken }"), 1) << r.output;
  EXPECT_EQ(count(r.output, "(vertex 3, generic fragment) failed in "), 1) << r.output;
}

// A compile thread that cannot start (here: no address space left for its
// stack) leaves the base programs in use; the game goes on.
TEST(GlPrograms, ACompileThreadThatCannotStartLeavesTheBasePrograms) {
  qmtest::ChildResult r = child("NoCompileThread", {});
  EXPECT_EQ(count(r.output,
                  "pica_gl: the program compile thread did not start: the generic "
                  "programs stay\n"),
            1)
      << r.output;
}

TEST(GlPrograms, CacheRoundTrip) {
  const std::string dir = qmtest::make_temp_dir("gl-cache");
  qmtest::ChildResult r = child("CacheWrite", {{"ZUM_VSGEN_TRACE", "1"}}, dir);
  EXPECT_EQ(count(r.output, " made in "), 4) << r.output;
  const std::string file = qmtest::read_file(dir + "/zum_gl_programs.bin");
  ASSERT_GT(file.size(), 272u);

  // GPU vertex shaders: the interpreter and translated programs, from binaries.
  r = child("CacheRead", {{"ZUM_VSGEN_TRACE", "1"}}, dir);
  EXPECT_EQ(count(r.output,
                  "pica_gl: zum_gl_programs.bin: 1 translations, 3 programs (3 "
                  "binaries) queued ("),
            1)
      << r.output;
  EXPECT_EQ(count(r.output, " loaded in "), 3) << r.output;
  EXPECT_EQ(count(r.output, " made in "), 0) << r.output;
  EXPECT_EQ(qmtest::read_file(dir + "/zum_gl_programs.bin"), file);

  // CPU vertex shaders: only the program of CPU vertices.
  r = child("CacheRead", {{"ZUM_VSGEN_TRACE", "1"}, {"ZUM_GL_CPU_VS", "1"}}, dir);
  EXPECT_EQ(count(r.output,
                  "pica_gl: zum_gl_programs.bin: 1 translations, 1 programs (1 "
                  "binaries) queued ("),
            1)
      << r.output;
  EXPECT_EQ(count(r.output, "pica_gl: program 0 (vertex 0, generic fragment) loaded in "), 1)
      << r.output;

  r = child("CacheRead", {{"QM_TEST_GL_IDENTITY", "another translator"}}, dir);
  EXPECT_EQ(count(r.output,
                  "pica_gl: zum_gl_programs.bin is from another build or graphics driver: "
                  "programs are made when needed and saved again\n"),
            1)
      << r.output;
  EXPECT_EQ(count(r.output, "queued ("), 0) << r.output;

  // Cut short: what came before the damage is queued.
  qmtest::write_file(dir + "/zum_gl_programs.bin", file.substr(0, file.size() - 10));
  r = child("CacheRead", {}, dir);
  EXPECT_EQ(count(r.output,
                  "pica_gl: zum_gl_programs.bin: 1 translations, 3 programs (3 "
                  "binaries) queued ("),
            1)
      << r.output;
  EXPECT_EQ(count(r.output, " ms), the rest unreadable\n"), 1) << r.output;

  // The file without its translation: the translated program is skipped.
  const size_t header = 8 + 256, length_at = header + 4 + 8;
  uint32_t length;
  memcpy(&length, file.data() + length_at, 4);
  std::string without =
      file.substr(0, header) + std::string(4, '\0') + file.substr(length_at + 4 + length + 8);
  qmtest::write_file(dir + "/zum_gl_programs.bin", without);
  r = child("CacheRead", {}, dir);
  EXPECT_EQ(count(r.output,
                  "pica_gl: zum_gl_programs.bin: 0 translations, 2 programs (2 "
                  "binaries) queued ("),
            1)
      << r.output;
  EXPECT_EQ(count(r.output, "the rest unreadable"), 0) << r.output;

  // Switched off: nothing read.
  r = child("CacheRead", {{"ZUM_NO_PRELOAD", "1"}}, dir);
  EXPECT_EQ(count(r.output, "zum_gl_programs.bin"), 0) << r.output;
}

// A process that ends by exit() while programs still compile ends cleanly:
// the driver's own exit handlers must not pull the context from under a
// compile.
TEST(GlPrograms, EndingWhileProgramsCompileEndsCleanly) {
  for (int i = 0; i < 3; ++i) {
    qmtest::ChildResult r = child("EndWhileCompiling", {});
    EXPECT_EQ(r.signal, 0) << r.output;
  }
}

TEST(GlPrograms, SavesWithNothingAndFailedWrites) {
  const std::string dir = qmtest::make_temp_dir("gl-save");
  child("SaveEmpty", {}, dir);
  qmtest::ChildResult r = child("SaveFails", {}, dir);
  EXPECT_EQ(count(r.output,
                  "pica_gl: zum_gl_programs.bin: 0 translations, 0 programs (0 "
                  "binaries) queued ("),
            1)
      << r.output;
  r = child("PreloadOff", {}, dir);
  EXPECT_EQ(count(r.output, "zum_gl_programs.bin"), 0) << r.output;
}

// ---------------------------------------------------------------------------
// The children.
// ---------------------------------------------------------------------------
class GlChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_child()) GTEST_SKIP() << "runs as a child of the GlSetUp and GlPrograms cases";
  }
};

TEST_F(GlChild, SetUp) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  fprintf(stderr, "test: clip %s\n", pica_gl_clip_z);
  EXPECT_EQ(pica_gl_init(), 0);
  EXPECT_TRUE(pica_gl_active());
  EXPECT_EQ(pica_gl_program_count(), 4);
  const bool gpu = !getenv("ZUM_GL_CPU_VS") && !getenv("QM_TEST_GL_BAD_INTERPRETER");
  EXPECT_EQ(pica_gl_gpu_vertex_shaders(), gpu ? 1 : 0);
  EXPECT_EQ(pica_gl_base_programs[1][0] != 0, !getenv("QM_TEST_GL_BAD_INTERPRETER"));
  EXPECT_EQ(pica_gl_objects.draw_buffer_size, 64u << 20);
  EXPECT_EQ(video_gl.GetError(), GLenum(GL_NO_ERROR));
  // The identity names the translator, the clip text and the driver.
  EXPECT_EQ(strncmp(pica_gl_identity, "vsgen test|", 11), 0) << pica_gl_identity;
  EXPECT_NE(strstr(pica_gl_identity, "|llvmpipe"), nullptr) << pica_gl_identity;
  if (!getenv("QM_TEST_GL_CLIP_IGNORED") && !getenv("ZUM_GL_CLIP_CONTROL")) {
    EXPECT_NEAR(pica_gl_probe_clip_depth("0.25"), 0.25f, 1e-6f);
  }
}

TEST_F(GlChild, SetUpElsewhere) {
  ASSERT_EQ(qmtest::gl_prepare_renderer(), 0);
  pica_vk_host = pica_vk_default_host();
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_start_renderer();
  ASSERT_EQ(pica_gl_state.load(), 1);
  EXPECT_FALSE(pica_gl_on_gx_thread()) << "nobody holds the context yet";
  std::thread gx([] {
    EXPECT_EQ(pica_vk_enabled(), 1);
    EXPECT_TRUE(pica_gl_on_gx_thread());
    EXPECT_EQ(pica_gl_context_current(), 1);
    EXPECT_NE(gl_request_until_ready(1, 0, 0, nullptr), 0u);
    pica_vk_end_list();
    EXPECT_EQ(video_gl.GetError(), GLenum(GL_NO_ERROR));
  });
  gx.join();
  EXPECT_FALSE(pica_gl_on_gx_thread());
  // Chosen once: a later call leaves it as it is.
  pica_vk_start_renderer();
  EXPECT_EQ(pica_gl_state.load(), 1);
}

TEST_F(GlChild, SetUpElsewhereThenClosed) {
  ASSERT_EQ(qmtest::gl_prepare_renderer(), 0);
  pica_vk_host = pica_vk_default_host();
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_start_renderer();
  ASSERT_EQ(pica_gl_state.load(), 1);
  // The window closes before the GX thread's first renderer entry.
  pica_gl_host.bind_3d_context = [] { return -2; };
  std::thread gx([] {
    EXPECT_EQ(pica_vk_enabled(), 0);
    EXPECT_FALSE(pica_gl_active());
  });
  gx.join();
}

TEST_F(GlChild, NoRendererContext) {
  EXPECT_EQ(qmtest::gl_start_renderer(), -1);
  EXPECT_EQ(pica_gl_init(), -1);  // no second try, no second line
  EXPECT_FALSE(pica_gl_active());
}

TEST_F(GlChild, NoWorkerContext) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  EXPECT_EQ(pica_gl_request_program(0, 0, 0, nullptr), 0u);
  ASSERT_TRUE(qmtest::wait_for([] { return pica_gl_no_compiler.load() != 0; }, 60000));
  EXPECT_EQ(pica_gl_request_program(0, 1, 1, nullptr), 0u);
  EXPECT_EQ(pica_gl_find_or_add_program(1, 0, 0, nullptr), -1);
  EXPECT_EQ(pica_gl_program_table_count(), 1);
}

// The address space this process uses, in bytes.
uint64_t address_space() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}

TEST_F(GlChild, NoCompileThread) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  // Room for small allocations, none for a thread's stack.
  rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &was), 0);
  const uint64_t used = address_space();
  ASSERT_GT(used, 0u);
  rlimit tight = was;
  tight.rlim_cur = rlim_t(used + (2u << 20));
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const uint32_t program = pica_gl_request_program(0, 0, 0, nullptr);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &was), 0);
  EXPECT_EQ(program, 0u);
  EXPECT_EQ(pica_gl_no_compiler.load(), 1);
  // No further entries; the draw takes the base programs.
  EXPECT_EQ(pica_gl_request_program(0, 1, 1, nullptr), 0u);
  EXPECT_EQ(pica_gl_find_or_add_program(1, 0, 0, nullptr), -1);
  EXPECT_NE(pica_gl_base_programs[0][0], 0u);
  EXPECT_EQ(video_gl.GetError(), GLenum(GL_NO_ERROR));
}

PFNGLCLIENTWAITSYNCPROC g_wait;
int g_waits = 0;
GLenum APIENTRY counted_wait(GLsync sync, GLbitfield flags, GLuint64 timeout) {
  ++g_waits;
  return g_wait(sync, flags, timeout);
}

TEST_F(GlChild, Requests) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  g_wait = video_gl.ClientWaitSync;
  video_gl.ClientWaitSync = counted_wait;

  // Not ready before it links; asking again queues nothing more.
  EXPECT_EQ(pica_gl_request_program(0, 0, 0, nullptr), 0u);
  EXPECT_EQ(pica_gl_request_program(0, 0, 0, nullptr), 0u);
  EXPECT_EQ(pica_gl_program_table_count(), 1);
  PicaGlProgram* p = pica_gl_program(0);
  ASSERT_TRUE(qmtest::wait_for([&] { return p->state.load() != 0; }, 60000));
  EXPECT_EQ(p->state.load(), 1);
  uint32_t program = gl_request_until_ready(0, 0, 0, nullptr);
  ASSERT_NE(program, 0u);
  EXPECT_GE(g_waits, 1);
  EXPECT_EQ(p->state.load(), 2);
  g_waits = 0;
  EXPECT_EQ(pica_gl_request_program(0, 0, 0, nullptr), program);
  EXPECT_EQ(g_waits, 0);
  EXPECT_EQ(attached_fragment(program), pica_gl_base_fragment[0]);
  // Stamps grow with each request.
  uint64_t stamp = p->last_use.load();
  pica_gl_request_program(0, 0, 0, nullptr);
  EXPECT_GT(p->last_use.load(), stamp);

  // The generic program with no depth write: key 1 and its own base shader.
  uint32_t ndw = gl_request_until_ready(0, 1, 1, nullptr);
  ASSERT_NE(ndw, 0u);
  EXPECT_EQ(attached_fragment(ndw), pica_gl_base_fragment[1]);

  // Two specialised programs of one fragment key share their shader.
  uint32_t words[PICA_GL_WORDS];
  words_for(7, words);
  const uint64_t key = pica_gl_fragment_key(words, 0);
  uint32_t special = gl_request_until_ready(0, key, 0, words);
  uint32_t twin = gl_request_until_ready(1, key, 0, words);
  ASSERT_NE(special, 0u);
  ASSERT_NE(twin, 0u);
  EXPECT_NE(attached_fragment(special), pica_gl_base_fragment[0]);
  EXPECT_EQ(attached_fragment(special), attached_fragment(twin));
  EXPECT_EQ(pica_gl_ready_programs(), 4);
  EXPECT_EQ(pica_gl_program_count(), 8);

  // A key seen again keeps its first text; a new key without text has none.
  std::string first = gl_translation(1), second = gl_translation(2);
  int t = pica_gl_add_translation(0xABCD, first.c_str(), uint32_t(first.size()));
  EXPECT_EQ(pica_gl_add_translation(0xABCD, second.c_str(), uint32_t(second.size())), t);
  EXPECT_STREQ(pica_gl_translation(t)->text, first.c_str());
  EXPECT_EQ(pica_gl_add_translation(0xABCE, nullptr, 0), -1);
  EXPECT_NE(gl_request_until_ready(2 + uint32_t(t), 0, 0, nullptr), 0u);
  EXPECT_EQ(pica_gl_translation(t)->status.load(), 1);

  // A translation that does not compile fails its program, once.
  const char broken[] = "#version 330 core\nvoid main() { broken }\n";
  int bad = pica_gl_add_translation(0xDEAD, broken, uint32_t(strlen(broken)));
  EXPECT_EQ(pica_gl_request_program(2 + uint32_t(bad), 0, 0, nullptr), 0u);
  ASSERT_TRUE(
      qmtest::wait_for([&] { return pica_gl_translation(bad)->status.load() != 0; }, 60000));
  EXPECT_EQ(pica_gl_translation(bad)->status.load(), -1);
  ASSERT_TRUE(qmtest::wait_for(all_settled, 60000));
  EXPECT_EQ(pica_gl_request_program(2 + uint32_t(bad), 0, 0, nullptr), 0u);
  EXPECT_EQ(video_gl.GetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GlChild, EndWhileCompiling) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  uint32_t words[PICA_GL_WORDS];
  for (uint32_t i = 0; i < 48; ++i) {
    words_for(1000 + i, words);
    pica_gl_request_program(i & 1, pica_gl_fragment_key(words, 0), 0, words);
  }
  // The worker is in the middle of the queue.
  ASSERT_TRUE(qmtest::wait_for([] { return pica_gl_ready_programs() > 0; }, 60000));
  fflush(nullptr);
  exit(0);
}

TEST_F(GlChild, CacheWrite) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  make_all_kinds();
  EXPECT_EQ(pica_gl_unsaved_programs(), 1);
  pica_gl_save_cache_now();
  EXPECT_EQ(pica_gl_unsaved_programs(), 0);
  EXPECT_TRUE(exists("zum_gl_programs.bin"));
  EXPECT_FALSE(exists("zum_gl_programs.bin.tmp"));
}

TEST_F(GlChild, CacheRead) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  ASSERT_TRUE(qmtest::wait_for(all_settled, 60000));
  for (int i = 0; i < pica_gl_program_table_count(); ++i)
    EXPECT_EQ(pica_gl_program(i)->state.load(), 1) << i;
  // Loaded from binaries: nothing new to save.
  EXPECT_EQ(pica_gl_unsaved_programs(), 0);
  pica_gl_save_cache_now();
}

TEST_F(GlChild, SaveEmpty) {
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  pica_gl_save_program_cache();
  std::string file = qmtest::read_file("zum_gl_programs.bin");
  ASSERT_EQ(file.size(), 8u + 256 + 4 + 4);
  EXPECT_EQ(file.substr(0, 8), "QXWGLP02");
  EXPECT_EQ(memcmp(file.data() + 8, pica_gl_identity, 256), 0);
  EXPECT_EQ(file.substr(264), std::string(8, '\0'));
}

TEST_F(GlChild, SaveFails) {
  // A full disk: the flush fails, the old cache stays and no temporary is left.
  const std::string before = qmtest::read_file("zum_gl_programs.bin");
  ASSERT_EQ(symlink("/dev/full", "zum_gl_programs.bin.tmp"), 0);
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  EXPECT_NE(gl_request_until_ready(0, 0, 0, nullptr), 0u);
  pica_gl_save_program_cache();
  EXPECT_EQ(qmtest::read_file("zum_gl_programs.bin"), before);
  struct stat st;
  EXPECT_NE(lstat("zum_gl_programs.bin.tmp", &st), 0);
}

TEST_F(GlChild, PreloadOff) {
  pica_gl_set_preload(0);
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  ASSERT_EQ(remove("zum_gl_programs.bin"), 0);
  EXPECT_NE(gl_request_until_ready(0, 0, 0, nullptr), 0u);
  EXPECT_EQ(pica_gl_unsaved_programs(), 1);
  pica_gl_save_cache_now();
  pica_gl_save_program_cache();
  EXPECT_FALSE(exists("zum_gl_programs.bin"));
}

}  // namespace
