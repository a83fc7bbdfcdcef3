// Display settings: the one parser of display options, the setters and getters
// the frame loop, the menu, the launcher and the second display use, the
// display line of the log and the message shown when no window can be had.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video_internal.h"

// Turns text options into fields of one shared settings object and carries live changes on to the
// window, the swap interval, the Vulkan swapchain and the renderer's resolution. video_set_option
// checks a key with its value and mainly stores the result, while the video_set functions also act
// on a running display. The getters report the stored fields or derive an answer from them, such
// as whether the bottom screen is needed. Functions that touch the SDL window first test it for
// null, so options can be parsed before it opens. Resolution and anisotropy go out through
// video_window_calls, a replaceable table.
VideoSettings video_settings;
SDL_Window* video_sdl_window = nullptr;
std::atomic<int> video_gl_presents{0};
int video_game_fps = 60;
char video_last_error[256] = "";
char video_gl_error[256] = "";
bool video_fast_forward_held[2] = {false, false};

// Cached environment switches; -1 is the starting state, and video_reread_display_switches puts it
// back.
std::atomic<int> video_switch_debug_layout{-1};
std::atomic<int> video_switch_seq{-1};
std::atomic<int> video_switch_no_message_box{-1};
std::atomic<int> video_switch_gl_debug{-1};

namespace {

// The position of a key is the value stored in the settings, so the order here must agree with
// kFilterNames and the VIDEO_FILTER constants.
const char* const kFilterKeys[] = {"nearest", "linear", "sharp", "fsr", "fxaa"};
const char* const kFilterNames[] = {"nearest", "linear", "sharp pixel", "FSR 1", "FXAA"};
const char* const kAspectKeys[] = {"keep", "integer", "stretch"};
// Index 1 must stay borderless and 2 exclusive: video_set_fullscreen picks the SDL flag and
// video_log_display the wording from these numbers.
const char* const kFullscreenKeys[] = {"off", "borderless", "exclusive"};
const char* const kRendererKeys[] = {"auto", "vulkan", "opengl"};

// The fast-forward state and the display-lines flag.
struct DisplayFacts {
  int fast_forward = 0;
  // Counts the fast-forward lines written so far, which stop at 40.
  int fast_forward_lines = 0;
  // Set by the first video_log_display that finds a window; from then on video_set_fullscreen logs
  // each change too.
  bool display_lines = false;
} g_facts;

// Gives the index of the exact, case-sensitive match, or -1. The array's length is deduced, so a
// key added to a table is searched without further change.
template <size_t N>
int choice(const char* value, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (strcmp(value, names[i]) == 0) return int(i);
  }
  return -1;
}

// Any other text counts as off, so the options read through this cannot fail on a bad value.
bool flag_value(const char* v) {
  return strcmp(v, "1") == 0 || strcmp(v, "on") == 0 || strcmp(v, "true") == 0;
}

// A decimal integer that is the whole text; range-checked by the caller on the
// long, before anything narrows it.
bool whole_integer(const char* s, long* out) {
  if (!*s) return false;
  // strtol reports overflow through errno and does not clear it on success, so an older ERANGE
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  // "12" passes, while "12x" stops before the terminator and is refused. On failure *out keeps its
  // old value.
  if (end == s || *end || errno == ERANGE) return false;
  *out = v;
  return true;
}

bool layouts_unlocked() {
  return video_switch_on(video_switch_debug_layout, "ZUM_DEBUG_LAYOUT") || qm_three_ds_mode();
}

// Takes "16:9" or a single number: "16:9" gives about 1.78, and "1.5" is read with a height of 1.
// Ratios outside 1 to 4 are refused and leave the setting as it was.
int option_window_aspect(const char* value) {
  float w = 0, h = 1;
  int n = sscanf(value, "%f:%f", &w, &h);
  if (n < 1) return -1;
  if (n == 1) h = 1;
  // "nan" and "inf" read as numbers; every comparison with NaN is false.
  if (!std::isfinite(w) || !std::isfinite(h) || h <= 0) return -1;
  // The quotient of two finite numbers can still overflow, as with a tiny height, so it is tested
  // again.
  float r = w / h;
  if (!std::isfinite(r) || r < 1 || r > 4) return -1;
  video_settings.window_aspect = r;
  return 0;
}

int option_fsr_sharpness(const char* value) {
  double v = 0;
  // An empty value skips the parse and stands for 0; otherwise the whole text must be a number
  // from 0 to 2.
  if (*value) {
    char* end = nullptr;
    v = strtod(value, &end);
    if (end == value || *end) return -1;
  }
  if (!std::isfinite(v) || v < 0 || v > 2) return -1;
  video_settings.fsr_sharpness = float(v);
  return 0;
}

int option_resolution(const char* value) {
  long v = 0;
  if (!whole_integer(value, &v) || v < 0 || v > 10) return -1;
  // 0 means automatic. The factor keeps its value until video_apply_auto_resolution works out a
  // new one from the drawable.
  if (v == 0) {
    video_settings.auto_resolution = true;
    return 0;
  }
  video_settings.auto_resolution = false;
  video_settings.factor = int(v);
  video_window_calls.set_resolution(video_settings.factor, video_settings.aniso);
  return 0;
}

int option_aniso(const char* value) {
  errno = 0;
  char* end = nullptr;
  long v = strtol(value, &end, 10);  // text after the number is ignored
  if (end == value || errno == ERANGE) return -1;
  // Exact steps only, unlike video_set_aniso, which rounds any number down to one of them.
  if (v != 1 && v != 2 && v != 4 && v != 8 && v != 16) return -1;
  video_settings.aniso = int(v);
  video_window_calls.set_resolution(video_settings.factor, video_settings.aniso);
  return 0;
}

// Gives the size in pixels, which can exceed the window's size on a high-density display. The
// query must match the API that presents; without a window both are 0.
void drawable_size(int* w, int* h) {
  *w = *h = 0;
  if (!video_sdl_window) return;
  if (video_gl_presents.load())
    SDL_GL_GetDrawableSize(video_sdl_window, w, h);
  else
    SDL_Vulkan_GetDrawableSize(video_sdl_window, w, h);
}

// Only OpenGL has a swap interval; for Vulkan the callers remake the swapchain instead.
void apply_swap_interval() {
  if (video_gl_presents.load()) video_window_calls.gl_set_swap_interval(video_swap_interval());
}

}  // namespace

void video_reread_display_switches() {
  video_switch_debug_layout.store(-1);
  video_switch_seq.store(-1);
  video_switch_no_message_box.store(-1);
  video_switch_gl_debug.store(-1);
}

// Returns 0 when the option is taken and -1 for a null argument, an unknown key or a refused
// value. A refused value leaves the stored setting alone.
int video_set_option(const char* key, const char* value) {
  if (!key || !value) return -1;
  VideoSettings& s = video_settings;
  int i;
  if (strcmp(key, "layout") == 0) {
    if ((i = choice(value, video_layout_keys)) < 0) return -1;
    // The name is checked first, so a misspelt layout is refused even while layouts are locked. A
    // valid one is then accepted but stored as single.
    s.layout.store(layouts_unlocked() ? i : int(VIDEO_LAYOUT_SINGLE));
    return 0;
  }
  if (strcmp(key, "filter") == 0) {
    if ((i = choice(value, kFilterKeys)) < 0) return -1;
    s.filter = i;
    return 0;
  }
  if (strcmp(key, "aspect") == 0) {
    if ((i = choice(value, kAspectKeys)) < 0) return -1;
    s.aspect = i;
    return 0;
  }
  if (strcmp(key, "fullscreen") == 0) {
    if ((i = choice(value, kFullscreenKeys)) < 0) return -1;
    s.fullscreen = i;
    // "off" leaves the kind untouched, so video_set_fullscreen(1) can return to the last one
    // chosen. Nothing is done to an open window here.
    if (i != 0) s.fullscreen_kind = i;
    return 0;
  }
  if (strcmp(key, "auto_gameplay") == 0) {
    // This is the layout that automatic resolves to during play, so it cannot itself be automatic.
    if ((i = choice(value, video_layout_keys)) < 0 || i == VIDEO_LAYOUT_AUTO) return -1;
    s.auto_gameplay.store(i);
    return 0;
  }
  if (strcmp(key, "renderer") == 0) {
    if ((i = choice(value, kRendererKeys)) < 0) return -1;
    s.renderer = i;
    return 0;
  }
  if (strcmp(key, "window_aspect") == 0) return option_window_aspect(value);
  if (strcmp(key, "fsr_sharpness") == 0) return option_fsr_sharpness(value);
  if (strcmp(key, "resolution") == 0) return option_resolution(value);
  if (strcmp(key, "aniso") == 0) return option_aniso(value);
  // Accepted with any value and without effect, so the key does not count as unknown.
  if (strcmp(key, "show_fps") == 0) return 0;
  if (strcmp(key, "vsync") == 0) {
    s.vsync = flag_value(value);
    return 0;
  }
  if (strcmp(key, "select_layout") == 0) {
    // Three states: 2 for "settings" or "2", 1 for the usual words for on, 0 for anything else.
    if (strcmp(value, "settings") == 0 || strcmp(value, "2") == 0)
      s.select_layout = 2;
    else
      s.select_layout = flag_value(value) ? 1 : 0;
    return 0;
  }
  if (strcmp(key, "draw_distance") == 0) {
    long v = 0;
    if (!whole_integer(value, &v) || v < 1 || v > 4) return -1;
    native_set_draw_distance(int(v));
    return 0;
  }
  if (strcmp(key, "free_look") == 0) {
    native_set_free_look(flag_value(value) ? 1 : 0);
    return 0;
  }
  if (strcmp(key, "bottom_display") == 0) {
    s.bottom_display.store(flag_value(value) ? 1 : 0);
    return 0;
  }
  if (strcmp(key, "gpu_driver") == 0) {
    size_t n = strlen(value);
    // Equal length is refused too, since the terminator needs the last byte. A name that does not
    // fit is rejected whole, never cut short.
    if (n >= sizeof s.gpu_driver || strchr(value, '/')) return -1;
    memcpy(s.gpu_driver, value, n + 1);
    return 0;
  }
  return -1;
}

int video_swap_interval() {
  // 1 needs vsync, a game rate of at most 60 and launcher mode together. At 120 fps a wait for
  // each refresh of a 60 Hz display would halve the rate.
  return video_settings.vsync && video_game_fps <= 60 && IsLauncherMode() ? 1 : 0;
}

void video_set_fullscreen(int on) {
  VideoSettings& s = video_settings;
  // Turning it on restores the remembered kind; without a window only the setting changes.
  s.fullscreen = on ? s.fullscreen_kind : 0;
  if (video_sdl_window) {
    Uint32 mode = s.fullscreen == 0   ? 0u
                  : s.fullscreen == 1 ? Uint32(SDL_WINDOW_FULLSCREEN_DESKTOP)
                                      : Uint32(SDL_WINDOW_FULLSCREEN);
    SDL_SetWindowFullscreen(video_sdl_window, mode);
  }
  if (g_facts.display_lines) video_log_display();
}

int video_is_fullscreen() { return video_settings.fullscreen != 0 ? 1 : 0; }

void video_set_vsync(int on) {
  video_settings.vsync = on != 0;
  apply_swap_interval();
  // The present mode may not change, but the swapchain is remade all the same.
  if (video_vk_swapchain_exists()) video_vk_recover_swapchain();
}

int video_vsync() { return video_settings.vsync ? 1 : 0; }

void video_set_game_rate(int fps) {
  bool swapchain = video_vk_swapchain_exists() != 0;
  // The present mode is worked out before and after the rate is stored, so the swapchain is remade
  // only if the rate changes that choice.
  int before = swapchain ? video_choose_present_mode() : 0;
  video_game_fps = fps;
  apply_swap_interval();
  if (swapchain && video_choose_present_mode() != before) video_vk_recover_swapchain();
}

// A factor above 0 fixes the resolution, capped at 10; 0 or less selects automatic, matching the
// "resolution" option.
void video_set_resolution(int factor) {
  VideoSettings& s = video_settings;
  if (factor > 0) {
    s.auto_resolution = false;
    s.factor = factor < 10 ? factor : 10;
    video_window_calls.set_resolution(s.factor, s.aniso);
    return;
  }
  s.auto_resolution = true;
  // Without a window the factor is worked out when it opens.
  if (!video_sdl_window) return;
  int w, h;
  drawable_size(&w, &h);
  video_apply_auto_resolution(w, h);
}

// Reports 0 for automatic, so the result can be handed back to video_set_resolution unchanged.
int video_resolution() { return video_settings.auto_resolution ? 0 : video_settings.factor; }

void video_set_aniso(int n) {
  VideoSettings& s = video_settings;
  // Rounds down to a supported step: 12 becomes 8, 3 becomes 2, and anything below 2, negatives
  // included, becomes 1.
  s.aniso = n > 15 ? 16 : n > 7 ? 8 : n > 3 ? 4 : n > 1 ? 2 : 1;
  video_window_calls.set_resolution(s.factor, s.aniso);
}

int video_aniso() { return video_settings.aniso; }
int video_filter_is_fsr() { return video_settings.filter == VIDEO_FILTER_FSR ? 1 : 0; }

const char* video_filter_name() {
  int f = video_settings.filter;
  return f >= 0 && f < 5 ? kFilterNames[f] : kFilterNames[0];
}

int video_bottom_display() { return video_settings.bottom_display.load(); }
void video_set_bottom_elsewhere(int flag) { video_settings.bottom_elsewhere.store(flag ? 1 : 0); }

// Nonzero when something will use the bottom screen's picture. video_frame and its screen reading
// ask this before they spend time on it.
int video_needs_bottom_screen() {
  const VideoSettings& s = video_settings;
  bool elsewhere = s.bottom_elsewhere.load(std::memory_order_relaxed) != 0;
  if (layouts_unlocked()) {
    if (elsewhere) return 1;
    int l = s.layout.load(std::memory_order_relaxed);
    // Automatic stands for the auto_gameplay layout during play and for stacked otherwise, so
    // outside play the bottom screen is needed.
    if (l == VIDEO_LAYOUT_AUTO) {
      l = video_in_play.load(std::memory_order_relaxed)
              ? s.auto_gameplay.load(std::memory_order_relaxed)
              : int(VIDEO_LAYOUT_STACKED);
    }
    if (l != VIDEO_LAYOUT_SINGLE) return 1;
  }
  if (elsewhere || s.bottom_display.load(std::memory_order_relaxed) ||
      video_switch_on(video_switch_seq, "ZUM_SEQ"))
    return 1;
  return 0;
}

int video_fast_forward() {
  // Either holder is enough, but an open overlay suspends fast-forward while the held flags stay
  // set.
  int on = (video_fast_forward_held[0] || video_fast_forward_held[1]) && !OverlayVisible() ? 1 : 0;
  // Only a change is logged, and the 40-line cap keeps repeated presses from filling the log.
  if (on != g_facts.fast_forward && g_facts.fast_forward_lines < 40) {
    ++g_facts.fast_forward_lines;
    fprintf(stderr, "[input] fast-forward %s\n", on ? "on (3x)" : "off");
  }
  g_facts.fast_forward = on;
  return on;
}

int video_auto_factor(int drawable_w, int drawable_h) {
  ScreenRect top, bottom;
  video_layout_screens(drawable_w, drawable_h, &top, &bottom);
  // Uses the height the layout gives the top screen, rounded to a whole pixel, or the full
  // drawable when that screen is hidden or under one pixel high.
  int h = top.shown && top.height >= 1 ? int(top.height + 0.5f) : drawable_h;
  if (h < 120) return 1;
  // Rounds to the nearest multiple of 240 lines: 1080 gives 1200 / 240 = 5, while 1079 gives 4.
  // The result stays within 1 to 10.
  int f = (h + 120) / 240;
  return f < 10 ? f : 10;
}

void video_apply_auto_resolution(int drawable_w, int drawable_h) {
  int f = video_auto_factor(drawable_w, drawable_h);
  // An unchanged factor returns early, so resizing the window does not call the renderer for
  // nothing. Callers check auto_resolution themselves.
  if (f == video_settings.factor) return;
  video_settings.factor = f;
  video_window_calls.set_resolution(f, video_settings.aniso);
}

double video_now_seconds() {
  return double(SDL_GetPerformanceCounter()) / double(SDL_GetPerformanceFrequency());
}

SDL_Window* video_window() { return video_sdl_window; }
int video_uses_opengl() { return video_gl_presents.load(std::memory_order_relaxed); }
void video_note_user_folder(const char*) {}

void video_show_window(int show) {
  if (!video_sdl_window) return;
  if (show) {
    SDL_ShowWindow(video_sdl_window);
    SDL_RaiseWindow(video_sdl_window);
  } else {
    SDL_HideWindow(video_sdl_window);
  }
}

// 0 means the rate is unknown: no window, a failed query, or a display that reports none.
double video_display_refresh() {
  if (!video_sdl_window) return 0;
  int index = SDL_GetWindowDisplayIndex(video_sdl_window);
  SDL_DisplayMode mode;
  if (index < 0 || SDL_GetCurrentDisplayMode(index, &mode) != 0 || mode.refresh_rate <= 0) return 0;
  return double(mode.refresh_rate);
}

void video_log_display() {
  if (!video_sdl_window) return;
  g_facts.display_lines = true;
  int index = SDL_GetWindowDisplayIndex(video_sdl_window);
  SDL_DisplayMode mode{};
  // A failed query may leave the struct partly written, so it is cleared and the line shows zeros.
  if (index < 0 || SDL_GetDesktopDisplayMode(index, &mode) != 0) mode = SDL_DisplayMode{};
  int w = 0, h = 0;
  SDL_GetWindowSize(video_sdl_window, &w, &h);
  char scaling[48] = "";
  float ddpi = 0;
  // 96 dpi counts as 100%, so 144 dpi prints as 150%. If the density is unknown the text stays
  // empty and the part is left out.
  if (index >= 0 && SDL_GetDisplayDPI(index, &ddpi, nullptr, nullptr) == 0 && ddpi > 0)
    snprintf(scaling, sizeof scaling, ", %.0f%% scaling", double(ddpi) / 96.0 * 100.0);
  const VideoSettings& s = video_settings;
  static const char* const kinds[] = {"windowed", "borderless fullscreen", "exclusive fullscreen"};
  int layout = s.layout.load();
  fprintf(stderr,
          "video: display: the window %s, %dx%d; the display %dx%d at %d Hz (%d of %d)%s; layout "
          "%s, window aspect %.2f\n",
          kinds[s.fullscreen >= 0 && s.fullscreen < 3 ? s.fullscreen : 0], w, h, mode.w, mode.h,
          mode.refresh_rate, index + 1, SDL_GetNumVideoDisplays(), scaling,
          video_layout_keys[layout >= 0 && layout < VIDEO_LAYOUT_COUNT ? layout : 0],
          double(s.window_aspect));
}

const char* video_open_failure() { return video_last_error; }

void video_show_no_window_message(const char* details) {
  // Keeps the last line of the message meaningful when the caller has no details to give.
  if (!details || !*details) details = "the log";
  char text[1536];
  snprintf(text, sizeof text,
           "Quillmere could not open its window: it needs a graphics driver\n"
           "with Vulkan or OpenGL 3.3, and this computer has none that can show one.\n\n"
           "Install your system's Vulkan or OpenGL driver (Mesa's for AMD and\n"
           "Intel graphics, or NVIDIA's own).\n\n"
           "Reason: %s%s%s\nDetails: %s",
           video_last_error[0] ? video_last_error : "unknown",
           video_gl_error[0] ? "; OpenGL: " : "", video_gl_error, details);
  // Hidden first, so that an empty window does not stand behind the message box.
  if (video_sdl_window) SDL_HideWindow(video_sdl_window);
  // The box blocks until someone closes it, so this switch sends the text to the log for
  // unattended runs.
  if (video_switch_on(video_switch_no_message_box, "ZUM_NO_MESSAGE_BOX")) {
    fprintf(stderr, "video: (the message, left out: ZUM_NO_MESSAGE_BOX) %s\n", text);
    return;
  }
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "quillmere", text, nullptr);
}

// Restores settings, error texts, held keys and the call table. The window pointer and the choice
// of OpenGL or Vulkan stay as they are.
void video_settings_reset_for_tests() {
  VideoSettings& s = video_settings;
  s.layout.store(VIDEO_LAYOUT_SINGLE);
  s.auto_gameplay.store(VIDEO_LAYOUT_LARGE);
  s.aspect = VIDEO_ASPECT_KEEP;
  s.filter = VIDEO_FILTER_NEAREST;
  s.fullscreen = 0;
  s.fullscreen_kind = 1;
  s.renderer = VIDEO_RENDERER_AUTO;
  s.window_aspect = 16.0f / 9.0f;
  s.fsr_sharpness = 0.25f;
  s.factor = 1;
  s.auto_resolution = false;
  s.aniso = 1;
  s.vsync = true;
  s.select_layout = 0;
  s.bottom_display.store(0);
  s.bottom_elsewhere.store(0);
  s.gpu_driver[0] = 0;
  video_game_fps = 60;
  video_last_error[0] = 0;
  video_gl_error[0] = 0;
  video_fast_forward_held[0] = video_fast_forward_held[1] = false;
  video_in_play.store(0);
  video_status = VideoStatusLine{};
  g_facts = DisplayFacts{};
  video_window_calls = video_window_default_calls();
  video_reread_display_switches();
}
