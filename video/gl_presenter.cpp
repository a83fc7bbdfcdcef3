// The OpenGL presenter: three sharing contexts (this one, the renderer's 3D
// context and its compile worker's), the presentation programs, and each
// frame's drawing of the two screens, the one-screen layout's quads and the
// status bar into the window.
#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "game/game.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "settings/settings.h"
#include "video/gl_internal.h"

// Draws a frame in stages, each into a texture of its own: a screen comes from uploaded pixels or
// a renderer capture turned upright, may pass through FSR, and is composed with the quads and
// status bar into an output texture that is finally flipped onto the window. One uniform buffer is
// streamed through all of these draws, and g_gl holds the objects they share. video_gl_init must
// succeed before video_gl_present, on the same thread. The renderer's threads borrow two sharing
// contexts through the bind and release calls, whose marks tell video_gl_close which contexts it
// may delete.
VideoGlCalls video_gl_default_calls() {
  return {SDL_GL_GetProcAddress, SDL_GL_CreateContext,      SDL_GL_MakeCurrent,
          SDL_GL_DeleteContext,  SDL_GL_SwapWindow,         pica_gl_lock_captures,
          pica_gl_find_capture,  pica_gl_set_present_fence, OverlayRenderOpenGL};
}
// A table of plain function pointers, so a test can swap one entry and leave the rest real. A few
// SDL calls below, such as SDL_GL_MakeCurrent in set_up, do not go through it.
VideoGlCalls video_gl_calls = video_gl_default_calls();

namespace {

// Room for many blocks, so the buffer is normally given fresh storage once a frame;
// video_gl_stream_uniforms renews it when a block would not fit.
constexpr GLsizeiptr kUniformBufferSize = 65536;
const char* const kVersion330 = "#version 330 core";
const char* const kVersion400Packing =
    "#version 400 core\n#extension GL_ARB_shading_language_packing : enable";
// For drivers without the packing functions: the macros replace the calls with zeros so that the
// shader text still compiles. Any value passed through them is lost.
const char* const kVersion400Plain =
    "#version 400 core\n#define packHalf2x16(v) 0u\n#define unpackHalf2x16(v) vec2(0.0)";

// Width and height are those of the last TexImage2D on the name. Uploads, viewports and size
// checks trust them, so the storage must change through video_gl_texture_resize alone.
struct VideoGlTexture {
  GLuint name = 0;
  int width = 0, height = 0;
  bool valid = false;  // the bottom screen's frozen copies and the game pictures
};

// Index the pairs screen, capture, fsr in GlPresenter, so the two values must stay 0 and 1.
enum { TOP = 0, BOTTOM = 1 };

// The presenter's context and objects; main thread only.
struct GlPresenter {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  bool up = false;
  GLuint vao = 0, draw_fbo = 0, read_fbo = 0, ubo = 0;
  // Where the next uniform block goes; kept a multiple of ubo_align, as BindBufferRange demands.
  GLintptr ubo_offset = 0;
  GLint ubo_align = 16;
  GLuint present = 0, qm = 0, easu = 0, rcas = 0;
  // The screen textures hold uploaded pixels and keep their size from set_up; the others are made
  // or resized when a frame first needs them.
  VideoGlTexture screen[2], capture[2], fsr[2], status, frozen[2], pictures[5], output;
  // The id last seen for each picture. An unchanged id skips the upload, so new pixels under an
  // old id would not appear.
  int picture_ids[5] = {};
  std::thread::id thread;  // the one whose context `context` is
};
GlPresenter g_gl;

// Read by the renderer's threads.
std::atomic<int> g_version{0};
// Null until set_up and again after the close; bind_shared then refuses with -1 or -2.
std::atomic<SDL_Window*> g_shared_window{nullptr};
std::atomic<SDL_GLContext> g_context_3d{nullptr}, g_context_worker{nullptr};
// True while some thread holds the context. Set and cleared under g_contexts_lock, since the close
// decides by them what it may delete.
std::atomic<bool> g_3d_bound{false}, g_worker_bound{false};
// A renderer thread's bind and the close never overlap: the close deletes
// only contexts no thread holds, and a bind after it finds none (-2).
std::mutex g_contexts_lock;
bool g_closed = false;                              // under the lock
thread_local std::atomic<bool>* t_bound = nullptr;  // the mark of what this thread holds

// Makes one of the renderer's contexts current on the calling thread: 0 when bound, -1 when there
// is no context or SDL refuses, -2 after the close. The lock is held across make_current so that
// the close cannot delete the context between the check and the bind.
int bind_shared(const std::atomic<SDL_GLContext>& context, std::atomic<bool>& bound) {
  std::lock_guard<std::mutex> hold(g_contexts_lock);
  if (g_closed) return -2;
  SDL_GLContext c = context.load();
  SDL_Window* w = g_shared_window.load();
  // On failure the marks stay as they were, so a context this thread held before still counts as
  // held.
  if (!c || !w || video_gl_calls.make_current(w, c) != 0) return -1;
  // Binding a second context implicitly releases the first. Rebinding the same one must not clear
  // its mark, hence the comparison.
  if (t_bound && t_bound != &bound) t_bound->store(false);  // the one held before is let go
  bound.store(true);
  t_bound = &bound;
  return 0;
}

// Debug messages, capped per message id.
struct DebugCounts {
  std::mutex lock;
  GLuint ids[64];
  int counts[64];
  int used = 0;
  int unlisted = 0;  // messages whose id found no room
} g_debug;
constexpr int kDebugCap = 5;

// Counts a message and tells whether to print it: the first five of an id pass and the sixth does
// not. The table holds 64 ids; all later ids share one allowance of five, so a flood of different
// ids also ends.
bool debug_message_allowed(GLuint id) {
  std::lock_guard<std::mutex> hold(g_debug.lock);
  for (int i = 0; i < g_debug.used; ++i) {
    if (g_debug.ids[i] == id) return ++g_debug.counts[i] <= kDebugCap;
  }
  if (g_debug.used < 64) {
    g_debug.ids[g_debug.used] = id;
    g_debug.counts[g_debug.used++] = 1;
    return true;
  }
  return ++g_debug.unlisted <= kDebugCap;
}

void APIENTRY debug_message(GLenum, GLenum type, GLuint id, GLenum severity, GLsizei,
                            const GLchar* message, const void*) {
  // Notifications are dropped before the count, so they take no places in the id table.
  if (severity == GL_DEBUG_SEVERITY_NOTIFICATION || !debug_message_allowed(id)) return;
  fprintf(stderr, "video: OpenGL says (type %#x): %s\n", type, message);
}

// The attribute makes the compiler check the arguments against the format: parameter 3 is the
// format, and the values start at 4.
int fail(char* error, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Returns -1 in every case, so a caller can write the message and leave with one return statement.
// vsnprintf cuts a message that is too long for the buffer.
int fail(char* error, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(error, size, format, ap);
  va_end(ap);
  return -1;
}

// Keeps a texture of the same size (0); else makes or re-specifies it empty (1).
int video_gl_texture_resize(VideoGlTexture& t, int width, int height) {
  const VideoGlApi& gl = video_gl;
  if (t.name && t.width == width && t.height == height) return 0;
  if (!t.name) gl.GenTextures(1, &t.name);
  gl.BindTexture(GL_TEXTURE_2D, t.name);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // With one level only, the maximum level must be 0; the default of 1000 describes a mipmap chain
  // that does not exist.
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  t.width = width;
  t.height = height;
  t.valid = false;
  return 1;
}

// Replaces the whole image. The pixels must be tightly packed RGBA rows of the texture's own size:
// 400 x 240 x 4 = 384000 bytes for the top screen.
void video_gl_texture_upload(const VideoGlTexture& t, const void* pixels) {
  const VideoGlApi& gl = video_gl;
  gl.BindTexture(GL_TEXTURE_2D, t.name);
  // Unpack state belongs to the context and other code drawing in it may change it; a leftover row
  // length would skew the picture.
  gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.width, t.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

// All drawing passes share one framebuffer object, so attaching a texture here ends the previous
// pass's target. The viewport follows the texture because quads are placed in fractions of the
// target.
void attach_draw_target(const VideoGlTexture& t) {
  const VideoGlApi& gl = video_gl;
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.draw_fbo);
  gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name, 0);
  gl.Viewport(0, 0, t.width, t.height);
}

// Copies the source's columns from first_column on into the destination.
void video_gl_copy_texture(VideoGlTexture& dst, const VideoGlTexture& src, int first_column) {
  const VideoGlApi& gl = video_gl;
  video_gl_texture_resize(dst, src.width, src.height);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.read_fbo);
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, src.name, 0);
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.draw_fbo);
  gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst.name, 0);
  gl.BlitFramebuffer(first_column, 0, src.width, src.height, first_column, 0, src.width, src.height,
                     GL_COLOR_BUFFER_BIT, GL_NEAREST);
  dst.valid = true;
}

// One block into the streamed uniform buffer, bound as block binding 0.
void video_gl_stream_uniforms(const void* data, GLsizeiptr length) {
  const VideoGlApi& gl = video_gl;
  if (g_gl.ubo_offset + length > kUniformBufferSize) {
    // BufferData with null gives the buffer new storage, and the driver keeps the old one for
    // draws still using it. Writing at offset 0 without this could make the CPU wait.
    gl.BufferData(GL_UNIFORM_BUFFER, kUniformBufferSize, nullptr, GL_STREAM_DRAW);
    g_gl.ubo_offset = 0;
  }
  gl.BufferSubData(GL_UNIFORM_BUFFER, g_gl.ubo_offset, length, data);
  gl.BindBufferRange(GL_UNIFORM_BUFFER, 0, g_gl.ubo, g_gl.ubo_offset, length);
  // Rounds the step up to the alignment: with an alignment of 256, a block of 100 bytes moves the
  // offset by (100 + 255) / 256 * 256 = 256, and one of 300 bytes by 512.
  g_gl.ubo_offset += (length + g_gl.ubo_align - 1) / g_gl.ubo_align * g_gl.ubo_align;
}

// Needs a vertex array object bound, since the core profile refuses to draw without one, even
// though no vertex attributes are set up here. Texture unit 0 must be active too.
void draw_strip(GLuint program, GLuint texture, const void* block, GLsizeiptr length) {
  const VideoGlApi& gl = video_gl;
  gl.UseProgram(program);
  gl.BindTexture(GL_TEXTURE_2D, texture);
  video_gl_stream_uniforms(block, length);
  gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// A texture into the rectangle (x, y, w, h) of a target W x H, y downwards.
void video_gl_draw_quad(GLuint program, const VideoGlTexture& t, int filter, int alpha,
                        const float* extra, int rotate, float W, float H, float x, float y, float w,
                        float h, int visible, int colours) {
  // A rectangle narrower or lower than one pixel is dropped, as is a program or texture that was
  // never made, so callers need not check first.
  if (!visible || w < 1 || h < 1 || !program || !t.name) return;
  VideoPresentBlock b{};
  // Pixels become clip coordinates from -1 to 1. With W = 800, x = 200 and w = 400, the edges are
  // -0.5 and 0.5. Since y = 0 gives -1, the target's first row is the top of the picture.
  b.dst[0] = x / W * 2 - 1;
  b.dst[1] = y / H * 2 - 1;
  b.dst[2] = (x + w) / W * 2 - 1;
  b.dst[3] = (y + h) / H * 2 - 1;
  b.src[0] = float(t.width);
  b.src[1] = float(t.height);
  b.src[2] = w / float(t.width);
  b.src[3] = h / float(t.height);
  b.mode[0] = filter;
  b.mode[1] = alpha;
  b.mode[2] = rotate;
  b.mode[3] = colours;
  // Without extra values the block keeps the zeros it was initialised with. A caller that passes
  // them must supply as many floats as b.extra holds.
  if (extra) memcpy(b.extra, extra, sizeof b.extra);
  draw_strip(program, t.name, &b, sizeof b);
}

// The screen's capture drawn upright into its capture texture; null when
// there is none of the screen's shape.
const VideoGlTexture* video_gl_draw_capture(int screen, uint32_t address, int long_side) {
  if (!address) return nullptr;
  GLuint texture = 0;
  int32_t tw = 0, th = 0;
  GLsync fence = nullptr;
  if (!video_gl_calls.find_capture(address, &texture, &tw, &th, &fence)) return nullptr;
  // A capture is the screen buffer on its side: 240 wide, long_side high (scaled).
  if (!texture || tw < 1 || int64_t(th) * 240 != int64_t(long_side) * tw) return nullptr;
  // Makes the GPU, not this thread, wait until the commands before the renderer's fence are done;
  // the capture could otherwise be sampled half drawn.
  if (fence) video_gl.WaitSync(fence, 0, GL_TIMEOUT_IGNORED);
  VideoGlTexture& c = g_gl.capture[screen];
  // Width and height change places because the draw below turns the picture: a 480 x 800 capture
  // fills an 800 x 480 texture.
  video_gl_texture_resize(c, th, tw);
  attach_draw_target(c);
  float adjust[4];
  int colours = qm_settings_color_adjust(adjust) ? 1 : 0;
  VideoGlTexture source{texture, tw, th, true};
  video_gl_draw_quad(
      g_gl.present, source, qm_settings_fxaa() ? VIDEO_FILTER_FXAA : VIDEO_FILTER_NEAREST, 0,
      colours ? adjust : nullptr, 1, float(th), float(tw), 0, 0, float(th), float(tw), 1, colours);
  return &c;
}

// FSR's upscale into the screen's FSR texture; the rectangle becomes whole pixels.
void video_gl_upscale_pass(int screen, const VideoGlTexture& source, ScreenRect& r) {
  if (!r.shown) return;
  // Rounds to the nearest pixel: an x of 100.5 becomes 101 and 100.4 becomes 100. Position and
  // size are rounded separately.
  r.x = floorf(r.x + 0.5f);
  r.y = floorf(r.y + 0.5f);
  r.width = floorf(r.width + 0.5f);
  r.height = floorf(r.height + 0.5f);
  if (r.width < 1 || r.height < 1) {
    // Hiding the rectangle also keeps the later sharpening draw from showing an old texture at
    // this place.
    r.shown = 0;
    return;
  }
  VideoGlTexture& t = g_gl.fsr[screen];
  video_gl_texture_resize(t, int(r.width), int(r.height));
  attach_draw_target(t);
  float extra[4] = {r.width, r.height, 0, 0};
  video_gl_draw_quad(g_gl.easu, source, 0, 0, extra, 0, r.width, r.height, 0, 0, r.width, r.height,
                     1, 0);
}

// Unlike video_gl_draw_quad this checks nothing; video_gl_present filters out empty quads and
// missing sources beforehand.
void draw_qm_quad(const QmQuad& q, const VideoGlTexture& source, float W, float H) {
  VideoQmBlock b = video_qm_block(q, W, H);
  draw_strip(g_gl.qm, source.name, &b, sizeof b);
}

// Builds one presentation program and points its block and sampler at slot 0.
GLuint video_gl_make_program(int id, const char* version_line) {
  const VideoGlApi& gl = video_gl;
  const VideoShaderProgram& p = video_shader_program(id);
  GLuint program = pica_gl_build_program(p.name, version_line, p.vertex.text, p.fragment.text);
  if (!program) return 0;
  GLuint block = gl.GetUniformBlockIndex(program, "P");
  if (block != GL_INVALID_INDEX) gl.UniformBlockBinding(program, block, 0);
  // Uniform1i acts on the program in use, so it has to be made current first. A location of -1
  // means the program has no such sampler.
  gl.UseProgram(program);
  GLint tex = gl.GetUniformLocation(program, "tex");
  if (tex >= 0) gl.Uniform1i(tex, 0);
  return program;
}

// Returns 0, or -1 with the text in error. A failure part way leaves the context in g_gl with up
// false, and video_gl_close then cleans up without shutting down an overlay that was not started.
int set_up(SDL_Window* window, char* error, size_t error_size) {
  // 4.4 is left out on purpose: the list is the one the renderer was proven on.
  static const int kVersions[][2] = {{4, 6}, {4, 5}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}};
  // From the newest to the oldest; the first version the driver grants is kept. The version
  // actually given is read back further down.
  for (auto& v : kVersions) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, v[0]);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, v[1]);
    g_gl.context = video_gl_calls.create_context(window);
    if (g_gl.context) break;
  }
  if (!g_gl.context) return fail(error, error_size, "OpenGL 3.3: %s", SDL_GetError());
  g_gl.window = window;
  g_gl.thread = std::this_thread::get_id();
  g_shared_window.store(window);

  {
    std::lock_guard<std::mutex> hold(g_contexts_lock);
    // Also allows a new start after a close, since bind_shared would otherwise go on answering -2.
    g_closed = false;
    g_3d_bound.store(false);
    g_worker_bound.store(false);
  }
  // SDL shares a new context with the one current at that moment. Creating a context also makes it
  // current, so the worker's shares with the 3D one, and through it with the presenter's: all
  // three form one group.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  SDL_GLContext context_3d = video_gl_calls.create_context(window);
  if (!context_3d) {
    fprintf(stderr, "video: no second OpenGL context for the 3D (%s): it is drawn on the CPU\n",
            SDL_GetError());
  } else {
    g_context_3d.store(context_3d);
    // May be null; binding the worker's context then gives -1 while the 3D context still works.
    g_context_worker.store(video_gl_calls.create_context(window));
  }
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  // The last context created is still current here. Without this switch the objects below would be
  // made in it, and vertex arrays and framebuffers are not shared between contexts.
  SDL_GL_MakeCurrent(window, g_gl.context);

  const char* missing = nullptr;
  // Function pointers can be looked up only now that a context is current; nothing may use
  // video_gl before this succeeds.
  if (!video_gl_load_functions(&missing))
    return fail(error, error_size, "OpenGL lacks %s", missing);
  const VideoGlApi& gl = video_gl;
  auto text = [&](GLenum name) {
    const GLubyte* s = gl.GetString(name);
    return s ? reinterpret_cast<const char*>(s) : "?";
  };
  fprintf(stderr, "video: OpenGL %s (%s, %s), GLSL %s\n", text(GL_VERSION), text(GL_RENDERER),
          text(GL_VENDOR), text(GL_SHADING_LANGUAGE_VERSION));
  GLint major = 0, minor = 0;
  gl.GetIntegerv(GL_MAJOR_VERSION, &major);
  gl.GetIntegerv(GL_MINOR_VERSION, &minor);
  // One number for the version, so 4.6 is stored as 46 and can be compared directly, here and by
  // the callers of video_gl_version.
  g_version.store(major * 10 + minor);
  if (major * 10 + minor < 33)
    return fail(error, error_size, "OpenGL %d.%d (3.3 is needed)", major, minor);

  if (video_switch_on(video_switch_gl_debug, "ZUM_GL_DEBUG")) {
    // The debug callback came with OpenGL 4.3, so an older context may offer no such function;
    // then the switch has no effect.
    if (auto callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(
            video_gl_proc("glDebugMessageCallback"))) {
      gl.Enable(GL_DEBUG_OUTPUT);
      gl.Enable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
      callback(debug_message, nullptr);
    }
  }

  gl.GenVertexArrays(1, &g_gl.vao);
  gl.BindVertexArray(g_gl.vao);
  gl.GenFramebuffers(1, &g_gl.draw_fbo);
  gl.GenFramebuffers(1, &g_gl.read_fbo);
  gl.GenBuffers(1, &g_gl.ubo);
  gl.BindBuffer(GL_UNIFORM_BUFFER, g_gl.ubo);
  gl.BufferData(GL_UNIFORM_BUFFER, kUniformBufferSize, nullptr, GL_STREAM_DRAW);
  gl.GetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &g_gl.ubo_align);
  // The driver's own value may be smaller; 16 is the least step used, the size of a vec4.
  if (g_gl.ubo_align < 16) g_gl.ubo_align = 16;

  g_gl.present = video_gl_make_program(VIDEO_PROGRAM_PRESENT, kVersion330);
  g_gl.qm = video_gl_make_program(VIDEO_PROGRAM_QM, kVersion330);
  if (!g_gl.present || !g_gl.qm)
    return fail(error, error_size, "OpenGL shaders failed (see the log)");
  int version = g_version.load();
  // Both FSR programs are compiled as GLSL 4.00, so contexts below 4.0 leave them at 0. That is no
  // error: video_gl_present picks another filter.
  if (version >= 40) {
    const char* line = version >= 42 || video_gl_has_extension("GL_ARB_shading_language_packing")
                           ? kVersion400Packing
                           : kVersion400Plain;
    g_gl.easu = video_gl_make_program(VIDEO_PROGRAM_FSR_EASU, line);
    g_gl.rcas = video_gl_make_program(VIDEO_PROGRAM_FSR_RCAS, line);
  }
  if (!g_gl.easu || !g_gl.rcas)
    fprintf(stderr, "video: no FSR on this OpenGL: sharp bilinear instead\n");

  // Uploads from the CPU always cover these whole sizes, so the pixel buffers in a VideoGlFrame
  // must match them.
  video_gl_texture_resize(g_gl.screen[TOP], 400, 240);
  video_gl_texture_resize(g_gl.screen[BOTTOM], 320, 240);

  if (GLenum e = gl.GetError(); e != GL_NO_ERROR)
    return fail(error, error_size, "OpenGL error %#x setting up", e);
  OverlayInitOpenGL();
  // Set last, after the overlay has started, because the close shuts the overlay down exactly when
  // this is true.
  g_gl.up = true;
  return 0;
}

}  // namespace

int video_gl_init(SDL_Window* window, char* error, size_t error_size) {
  return set_up(window, error, error_size);
}

int video_gl_version() { return g_version.load(); }

// Works on the current context, so it belongs on the presenter's thread. A refused interval is
// logged and the old one stays; a refused 0 is not even logged.
void video_gl_set_swap_interval(int interval) {
  if (!g_gl.context) return;
  if (SDL_GL_SetSwapInterval(interval) != 0 && interval != 0)
    fprintf(stderr, "video: OpenGL swap interval %d: %s\n", interval, SDL_GetError());
}

int video_gl_bind_3d_context() { return bind_shared(g_context_3d, g_3d_bound); }

// For getting the presenter's context back after something else became current. Other threads get
// -1, since a context can be current on one thread at a time.
int video_gl_bind_presenter_context() {
  if (!g_gl.context || !g_gl.window || std::this_thread::get_id() != g_gl.thread) return -1;
  return SDL_GL_MakeCurrent(g_gl.window, g_gl.context) == 0 ? 0 : -1;
}

void video_gl_release_context() {
  std::lock_guard<std::mutex> hold(g_contexts_lock);
  // The context is let go before its mark is cleared, both under the lock, so the close cannot see
  // it as free while it is still current.
  if (SDL_Window* w = g_shared_window.load()) video_gl_calls.make_current(w, nullptr);
  // What this thread let go of may be deleted at the close.
  if (t_bound) t_bound->store(false);
  t_bound = nullptr;
}

int video_gl_bind_worker_context() { return bind_shared(g_context_worker, g_worker_bound); }

void video_gl_present(const VideoGlFrame& f) {
  // A window without area shows nothing, and the frame ends here without a swap.
  if (f.width < 1 || f.height < 1) return;
  const VideoGlApi& gl = video_gl;
  const float W = float(f.width), H = float(f.height);

  // The overlay and earlier passes leave their own state behind, so everything the draws depend on
  // is set again each frame.
  gl.BindVertexArray(g_gl.vao);
  gl.BindBuffer(GL_UNIFORM_BUFFER, g_gl.ubo);
  gl.BufferData(GL_UNIFORM_BUFFER, kUniformBufferSize, nullptr, GL_STREAM_DRAW);
  g_gl.ubo_offset = 0;
  gl.ActiveTexture(GL_TEXTURE0);
  gl.Disable(GL_DEPTH_TEST);
  gl.Disable(GL_STENCIL_TEST);
  gl.Disable(GL_CULL_FACE);
  gl.Disable(GL_SCISSOR_TEST);
  gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

  if (f.top_pixels) video_gl_texture_upload(g_gl.screen[TOP], f.top_pixels);
  if (f.bottom_pixels) video_gl_texture_upload(g_gl.screen[BOTTOM], f.bottom_pixels);
  // The status picture is uploaded only when pixels come with the frame; otherwise the texture
  // from an earlier frame is reused below if status_shown is set.
  if (f.status_pixels && f.status_width > 0 && f.status_height > 0) {
    video_gl_texture_resize(g_gl.status, int(f.status_width), int(f.status_height));
    video_gl_texture_upload(g_gl.status, f.status_pixels);
  }

  // Screens from the renderer's captures; its next screen transfer waits on
  // our fence before it overwrites one.
  gl.Disable(GL_BLEND);
  // Held from the lookup until the fence is handed over, so the renderer cannot replace a capture
  // between our draw and the fence that protects it.
  video_gl_calls.lock_captures(1);
  const VideoGlTexture* top_capture = video_gl_draw_capture(TOP, f.top_address, 400);
  const VideoGlTexture* bottom_capture = video_gl_draw_capture(BOTTOM, f.bottom_address, 320);
  if (top_capture || bottom_capture) {
    video_gl_calls.set_present_fence(gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    // A fence still waiting in this context's command queue might never be reached by a wait in
    // another context; the flush sends it to the GPU.
    gl.Flush();
  }
  video_gl_calls.lock_captures(0);
  // Falls back per screen: one may come from a capture while the other shows uploaded pixels.
  const VideoGlTexture& top_source = top_capture ? *top_capture : g_gl.screen[TOP];
  const VideoGlTexture& bottom_source = bottom_capture ? *bottom_capture : g_gl.screen[BOTTOM];

  // The one-screen layout's sources: two frozen copies of the bottom screen
  // and the game layer's pictures.
  const QmLayoutView* view = f.view;
  bool quads = view && view->quads && view->quad_count > 0;
  const VideoGlTexture* kind1 = &bottom_source;
  const VideoGlTexture* kind2 = &bottom_source;
  if (quads) {
    // A copy made at another scale would not fit the present layout, so the live bottom screen is
    // used until a new copy is made.
    auto same_size = [&](const VideoGlTexture& t) {
      return t.valid && t.width == bottom_source.width && t.height == bottom_source.height;
    };
    if (!qm_present_option_a_stub())
      video_gl_copy_texture(g_gl.frozen[0], bottom_source, bottom_source.width * 250 / 320);
    else if (same_size(g_gl.frozen[0]))
      kind1 = &g_gl.frozen[0];
    if (qm_present_option_b_stub())
      video_gl_copy_texture(g_gl.frozen[1], bottom_source, 0);
    else if (same_size(g_gl.frozen[1]))
      kind2 = &g_gl.frozen[1];
    for (int i = 0; i < 5; ++i) {
      const uint8_t* pixels = nullptr;
      int w = 0, h = 0;
      int id = qm_screen_rect_override_stub(i, &pixels, &w, &h);
      if (id == g_gl.picture_ids[i]) continue;
      g_gl.picture_ids[i] = id;
      // Cleared before the new pixels are known, so an id of 0 or a picture without pixels hides
      // the old image instead of leaving it up.
      g_gl.pictures[i].valid = false;
      if (id && pixels && w > 0 && h > 0) {
        video_gl_texture_resize(g_gl.pictures[i], w, h);
        video_gl_texture_upload(g_gl.pictures[i], pixels);
        g_gl.pictures[i].valid = true;
      }
    }
  }

  gl.Disable(GL_BLEND);
  // Copies, because the upscale rounds or hides the rectangles and the frame itself is const.
  ScreenRect top = f.top, bottom = f.bottom;
  bool fsr = f.filter == VIDEO_FILTER_FSR && g_gl.easu && g_gl.rcas;
  if (fsr) {
    video_gl_upscale_pass(TOP, top_source, top);
    video_gl_upscale_pass(BOTTOM, bottom_source, bottom);
  }

  video_gl_texture_resize(g_gl.output, f.width, f.height);
  attach_draw_target(g_gl.output);
  gl.ClearColor(0, 0, 0, 1);
  gl.Clear(GL_COLOR_BUFFER_BIT);
  gl.Enable(GL_BLEND);
  gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  // Colour is blended by the source's alpha, while the target takes over that alpha unchanged.
  gl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);

  if (fsr) {
    // The rectangle's corner goes along with the sharpness because this pass draws into the whole
    // window's target, not one that starts at the rectangle.
    float extra_top[4] = {f.fsr_sharpness, 0, top.x, top.y};
    video_gl_draw_quad(g_gl.rcas, g_gl.fsr[TOP], 0, 0, extra_top, 0, W, H, top.x, top.y, top.width,
                       top.height, top.shown, 0);
    float extra_bottom[4] = {f.fsr_sharpness, 0, bottom.x, bottom.y};
    video_gl_draw_quad(g_gl.rcas, g_gl.fsr[BOTTOM], 0, 0, extra_bottom, 0, W, H, bottom.x, bottom.y,
                       bottom.width, bottom.height, bottom.shown, 0);
  } else {
    // FSR can get here only when its programs are missing; it then shares mode 2 with the sharp
    // filter. Filters not named here get mode 1.
    int mode = f.filter == VIDEO_FILTER_NEAREST                                 ? 0
               : f.filter == VIDEO_FILTER_SHARP || f.filter == VIDEO_FILTER_FSR ? 2
               : f.filter == VIDEO_FILTER_FXAA                                  ? 4
                                                                                : 1;
    // A capture had FXAA and the colour adjustment when it was drawn upright.
    float adjust[4];
    bool adjusting = qm_settings_color_adjust(adjust);
    bool fxaa = qm_settings_fxaa() != 0;
    auto draw_screen = [&](const VideoGlTexture& source, const VideoGlTexture& cpu,
                           const ScreenRect& r) {
      // Compares addresses, not contents: the source is the CPU texture itself exactly when no
      // capture was found. This keeps FXAA and the colours from being applied twice.
      bool from_cpu = &source == &cpu;
      int colours = from_cpu && adjusting ? 1 : 0;
      video_gl_draw_quad(g_gl.present, source, from_cpu && fxaa ? VIDEO_FILTER_FXAA : mode, 0,
                         colours ? adjust : nullptr, 0, W, H, r.x, r.y, r.width, r.height, r.shown,
                         colours);
    };
    draw_screen(top_source, g_gl.screen[TOP], top);
    draw_screen(bottom_source, g_gl.screen[BOTTOM], bottom);
  }

  if (quads) {
    // Drawn in list order with blending on, so a later quad covers an earlier one.
    for (int32_t i = 0; i < view->quad_count; ++i) {
      const QmQuad& q = view->quads[i];
      if (q.width <= 0 || q.height <= 0) continue;
      const VideoGlTexture* source = nullptr;
      switch (q.source) {
        case 0:
          source = &bottom_source;
          break;
        case 1:
          source = kind1;
          break;
        case 2:
          source = kind2;
          break;
        case 3:
          // The index comes from the layout, so it is checked before use; a picture that is out of
          // range or not valid leaves the quad out.
          if (q.picture >= 0 && q.picture < 5 && g_gl.pictures[q.picture].valid)
            source = &g_gl.pictures[q.picture];
          break;
        default:
          break;
      }
      if (source && source->name) draw_qm_quad(q, *source, W, H);
    }
  }

  if (f.status_shown && g_gl.status.name) {
    // Centred and moved down to a whole pixel: a bar 301 wide in a window of 1280 starts at 489,
    // not 489.5, which would blur it. Its top edge is 12 pixels down.
    video_gl_draw_quad(g_gl.present, g_gl.status, 0, 1, nullptr, 0, W, H,
                       floorf((W - float(g_gl.status.width)) / 2), 12, float(g_gl.status.width),
                       float(g_gl.status.height), 1, 0);
  }

  // Everything above was drawn with y downwards; the blit puts it upright.
  gl.Disable(GL_BLEND);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.read_fbo);
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                          g_gl.output.name, 0);
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // The target's y runs from the height down to 0, which turns the rows over. Both sizes are
  // equal, so nearest sampling copies each pixel exactly.
  gl.BlitFramebuffer(0, 0, f.width, f.height, 0, f.height, f.width, 0, GL_COLOR_BUFFER_BIT,
                     GL_NEAREST);
  // The overlay draws straight into the window, after the flip, so it must not be given the output
  // texture or its upside-down rows.
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.Viewport(0, 0, f.width, f.height);
  video_gl_calls.overlay_render(f.width, f.height);
  video_gl_calls.swap(g_gl.window);
}

int video_gl_contexts_in_use() { return g_3d_bound.load() || g_worker_bound.load() ? 1 : 0; }

// Does nothing without a context, so calling it twice or after a failed first step is harmless.
// The overlay goes first, while the context its objects live in still exists.
void video_gl_close() {
  if (!g_gl.context) return;
  if (g_gl.up) {
    OverlayShutdown();
    g_gl.up = false;
  }
  {
    // No renderer thread binds a context from here on. One current on
    // another thread cannot be deleted from here: it stays, marked in use,
    // and the process ends soon after.
    std::lock_guard<std::mutex> hold(g_contexts_lock);
    g_closed = true;
    // The exchange empties the slot even when the context is still held and so not deleted; later
    // binds find nothing either way.
    if (SDL_GLContext c = g_context_3d.exchange(nullptr); c && !g_3d_bound.load())
      video_gl_calls.delete_context(c);
    if (SDL_GLContext c = g_context_worker.exchange(nullptr); c && !g_worker_bound.load())
      video_gl_calls.delete_context(c);
    g_shared_window.store(nullptr);
  }
  video_gl_calls.delete_context(g_gl.context);
  // Forgets all object names at once; they are not deleted one by one but go with the contexts
  // that own them.
  g_gl = GlPresenter{};
  g_version.store(0);
}

VideoGlObjects video_gl_objects() {
  return {g_gl.present, g_gl.qm, g_gl.easu, g_gl.rcas, g_gl.output.name};
}
