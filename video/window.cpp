// The game window: SDL's start, the window's size, and the choice between the
// Vulkan and the OpenGL presenter.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video_internal.h"

VideoWindowCalls video_window_default_calls() {
  return {video_vk_init,  video_vk_teardown,          video_gl_init,
          video_gl_close, video_gl_set_swap_interval, pica_vk_set_resolution};
}
VideoWindowCalls video_window_calls = video_window_default_calls();

namespace {

struct ContentSize {
  int w, h;
};
// Indexed by layout; `auto` opens like stacked, `single` is sized apart.
// The longest window side asked for when the display's usable area is not known.
constexpr int kMaxWindowSide = 16384;
const ContentSize kContent[VIDEO_LAYOUT_COUNT] = {{400, 480}, {720, 240}, {560, 240}, {400, 240},
                                                  {320, 240}, {400, 240}, {400, 480}};

void steam_layer_off() {
  if (getenv("ENABLE_VK_LAYER_VALVE_steam_fossilize_1") &&
      !getenv("DISABLE_VK_LAYER_VALVE_steam_fossilize_1")) {
    setenv("DISABLE_VK_LAYER_VALVE_steam_fossilize_1", "1", 1);
    fprintf(stderr,
            "video: Steam's shader pre-caching layer left out (the game keeps its own pipeline "
            "cache)\n");
  }
}

// Without a display SDL falls back to a driver that draws nowhere, and the
// game would run unseen; one asked for by name (SDL_VIDEODRIVER) is meant.
bool no_display_found() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || (strcmp(driver, "offscreen") != 0 && strcmp(driver, "dummy") != 0)) return false;
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  return !asked || !*asked;
}

void forget_window() {
  if (video_sdl_window) SDL_DestroyWindow(video_sdl_window);
  video_sdl_window = nullptr;
  video_gl_presents.store(0);
}

// The OpenGL path: a window for a 3.3 core context and the presenter on it.
int open_opengl(int width, int height) {
  const VideoSettings& s = video_settings;
  video_gl_error[0] = 0;
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  if (video_switch_on(video_switch_gl_debug, "ZUM_GL_DEBUG"))
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_DEBUG_FLAG);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  video_sdl_window = video_create_window(width, height, SDL_WINDOW_OPENGL);
  if (!video_sdl_window) {
    snprintf(video_gl_error, sizeof video_gl_error, "%s", SDL_GetError());
    fprintf(stderr, "video: OpenGL window: %s\n", video_gl_error);
    return -1;
  }
  if (video_window_calls.gl_init(video_sdl_window, video_gl_error, sizeof video_gl_error) != 0) {
    fprintf(stderr, "video: OpenGL: %s\n", video_gl_error);
    return -1;
  }
  video_gl_presents.store(1);
  video_window_calls.gl_set_swap_interval(video_swap_interval());
  SetHdrInfo(0, 1000.0f, 200.0f);  // no HDR with OpenGL
  if (s.auto_resolution) {
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(video_sdl_window, &dw, &dh);
    video_apply_auto_resolution(dw, dh);
  }
  fprintf(stderr, "video: presenting with OpenGL\n");
  video_log_display();
  return 0;
}

}  // namespace

SDL_Window* video_create_window(int width, int height, uint32_t presenter_flag) {
  int fullscreen = video_settings.fullscreen;
  Uint32 flags = presenter_flag | SDL_WINDOW_RESIZABLE | (fullscreen ? SDL_WINDOW_HIDDEN : 0);
  SDL_Window* window = SDL_CreateWindow("Quillmere", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        width, height, flags);
  if (!window) return nullptr;
  SDL_SetWindowMinimumSize(window, 320, 240);
  if (fullscreen) {
    video_sdl_window = window;
    video_set_fullscreen(1);  // logs the display when display lines are on
    video_show_window(1);
  }
  return window;
}

void video_window_size(int layout, int scale, float window_aspect, int usable_w, int usable_h,
                       int* width, int* height) {
  const bool single = layout == VIDEO_LAYOUT_SINGLE;
  if (!single && (layout < 0 || layout >= VIDEO_LAYOUT_COUNT)) layout = VIDEO_LAYOUT_STACKED;
  const ContentSize c = single ? ContentSize{0, 240} : kContent[layout];
  const bool usable_known = usable_w > 0 && usable_h > 0;
  auto size_at = [&](int s, int* w, int* h) {
    *w = single ? int(lroundf(float(s) * 240.0f * window_aspect)) : c.w * s;
    *h = c.h * s;
  };
  // A scale the display cannot hold is lowered to the largest that fits; the
  // other layouts also keep a twentieth of the height for the title bar. Every
  // content is at least 240 high, so this start keeps the products in range.
  int s = scale < kMaxWindowSide / 240 ? scale : kMaxWindowSide / 240;
  for (; s > 1; --s) {
    int w, h;
    size_at(s, &w, &h);
    if (w > kMaxWindowSide || h > kMaxWindowSide) continue;
    if (!usable_known) break;
    if (single ? w <= usable_w && h <= usable_h : w <= usable_w && h + usable_h / 20 <= usable_h) {
      break;
    }
  }
  size_at(s, width, height);
}

int video_open(int scale) {
  const VideoSettings& s = video_settings;
  steam_layer_off();
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
  Uint32 systems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
  if (!native_input_none.load()) systems |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
  if (SDL_Init(systems) != 0) {
    // Kept as the reason the no-window message gives.
    snprintf(video_last_error, sizeof video_last_error, "SDL_Init: %s", SDL_GetError());
    fprintf(stderr, "video: %s\n", video_last_error);
    return -1;
  }
  if (no_display_found()) {
    snprintf(video_last_error, sizeof video_last_error,
             "no display found: neither X11 nor Wayland answered (DISPLAY, WAYLAND_DISPLAY), and "
             "SDL's %s driver shows nothing",
             SDL_GetCurrentVideoDriver());
    fprintf(stderr, "video: %s\n", video_last_error);
    SDL_QuitSubSystem(systems);
    return -1;
  }

  int usable_w = 0, usable_h = 0;
  SDL_Rect usable;
  int layout = s.layout.load();
  if (scale > 1 && SDL_GetDisplayUsableBounds(0, &usable) == 0) {
    usable_w = usable.w;
    usable_h = usable.h;
  }
  int width, height;
  video_window_size(layout, scale, s.window_aspect, usable_w, usable_h, &width, &height);

  int vk_result = -1;
  if (s.renderer != VIDEO_RENDERER_OPENGL) {
    vk_result = video_window_calls.vk_init(width, height, s.renderer == VIDEO_RENDERER_AUTO);
    native_set_activity(ACTIVITY_MAIN, nullptr);
    if (vk_result == 0) return 0;
    video_window_calls.vk_teardown();
    if (s.renderer == VIDEO_RENDERER_VULKAN) return -1;
  }

  if (open_opengl(width, height) == 0) return 0;
  video_window_calls.gl_close();
  forget_window();
  // Vulkan refused only because OpenGL might do better: without OpenGL it
  // still presents, in its render-pass mode or scaling on the CPU.
  if (vk_result != 1) return -1;
  if (video_window_calls.vk_init(width, height, 0) == 0) {
    native_set_activity(ACTIVITY_MAIN, nullptr);
    return 0;
  }
  native_set_activity(ACTIVITY_MAIN, nullptr);
  video_window_calls.vk_teardown();
  return -1;
}

void video_window_reset_for_tests() {
  video_gl_close();
  forget_window();
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
}
