// One display tick of the main thread: events, both screens read back, the
// window's size, the menu's actions, the skip rule and the presentation.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frontend/frontend.h"
#include "game/game.h"
#include "gpu/gpu.h"
#include "hle/hle.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/input_internal.h"
#include "video/video_internal.h"

namespace {

// Runs one tick of the main thread, from input to a presented or skipped picture. video_frame
// handles the events with a geometry taken beforehand, updates the input's consequences, reads
// both screens into g_top and g_bottom, follows the drawable's size, applies menu actions and then
// asks skip_tick whether anything changed. What must last between ticks lives in g, and calls to
// other modules go largely through video_tick_calls, so they can be replaced. The order matters:
// the layout is settled before the screens are read, and the swapchain is right before
// presentation. A result of 0 means that the tick ended early or presentation asked to stop.
constexpr char kActivityControllers[] =
    "updating the controllers (SDL_JoystickUpdate: their state, a scan after a device change)";
constexpr char kActivityScreens[] = "reading the screens (the bottom screen's read-back)";
constexpr char kActivityActions[] = "the settings overlay's actions";

// Switches, each read once on first use.
struct FrameSwitches {
  bool read = false;
  // A negative stall_first means the stall test is off; stall_ms is how long one hold lasts.
  double stall_first = -1, stall_interval = 0, stall_ms = 0;
  double stall_next = 0;
  bool seq = false;
  long seq_start = 0, seq_count = 30, seq_step = 1;
  bool test_pattern = false;
  bool surface_lost = false;
  // The two loss times are points on the tick clock, already offset by the first tick's time.
  double surface_lost_at = 0;
  int surface_lost_mode = 0;
  bool gpu_lost = false;
  double gpu_lost_at = 0;
  bool present_every_tick = false;
  bool fast_forward = false;
};

// What one tick leaves for the next. The -1 values mark things not yet known, so that the first
// tick sets them or only records them.
struct FrameState {
  FrameSwitches sw;
  // Mouse turn.
  int turn = 0;
  double turn_end = 0;
  // Pointer: -1 until the first tick sets them.
  int cursor_shown = -1, grabbed = -1;
  // Automatic layout.
  uint32_t previous_digital = 0;
  double last_movement = 0;
  // When the current unbroken movement began, or -1 while there is none.
  double run_start = -1;
  // Status line.
  char state_status[64] = "";
  int status_width_drawn = 0;
  bool status_drawn_once = false;
  // Skip memory.
  uint32_t top_frames = 0, bottom_updates = 0, fi_pictures = 0;
  bool status_shown = false, menu_shown = false;
  // -1 until something has been presented, which also keeps skip_tick from skipping before then.
  double last_presentation = -1;
  // The drawable's size at the last tick; -1 unset.
  int last_dw = -1, last_dh = -1;
  long seq_tick = 0;
};
FrameState g;

// These keep their contents between ticks. The top picture is not refilled when a GPU capture
// serves instead, nor the bottom one while nothing needs it.
TopScreenImage g_top;
BottomScreenImage g_bottom;
// The OpenGL status image at its largest (scale 4).
uint8_t g_status_pixels[960 * 88 * 4];

void read_switches(double now) {
  FrameSwitches& s = g.sw;
  if (s.read) return;
  s.read = true;
  if (const char* v = getenv("ZUM_TEST_STALL")) {
    double a, b, c;
    // All three numbers are required; with fewer, stall_first stays negative and no stall happens.
    if (sscanf(v, "%lf,%lf,%lf", &a, &b, &c) == 3) {
      s.stall_first = a;
      s.stall_interval = b;
      s.stall_ms = c;
      s.stall_next = now + a;
    }
  }
  if (const char* v = getenv("ZUM_SEQ")) {
    s.seq = true;
    char* end = nullptr;
    s.seq_start = strtol(v, &end, 10);
    // Reads "start,count,step", where the later parts may be missing and keep 30 and 1. A step
    // below 1 would break the remainder in read_screens, so it becomes 1.
    if (end && *end == ',') {
      s.seq_count = strtol(end + 1, &end, 10);
      if (end && *end == ',') {
        long step = strtol(end + 1, nullptr, 10);
        s.seq_step = step > 1 ? step : 1;
      }
    }
  }
  s.test_pattern = getenv("ZUM_TESTPATTERN") != nullptr;
  if (const char* v = getenv("ZUM_TEST_SURFACE_LOST")) {
    double at = 0;
    if (video_parse_surface_lost_switch(v, &at, &s.surface_lost_mode) == 0) {
      s.surface_lost = true;
      s.surface_lost_at = now + at;
    }
  }
  if (const char* v = getenv("ZUM_TEST_GPU_LOST")) {
    char* end = nullptr;
    double at = strtod(v, &end);
    // Text without a leading number leaves the test off.
    if (end != v) {
      s.gpu_lost = true;
      s.gpu_lost_at = now + at;
    }
  }
  s.present_every_tick = getenv("ZUM_PRESENT_EVERY_TICK") != nullptr;
  // Held as the G key would be, for the frame loop's pacing tests.
  s.fast_forward = getenv("ZUM_TEST_FAST_FORWARD") != nullptr;
  if (s.fast_forward) video_fast_forward_held[0] = true;
}

void test_hooks(double now) {
  video_test_pad();
  FrameSwitches& s = g.sw;
  if (s.stall_first < 0 || now < s.stall_next) return;
  fprintf(stderr, "test: the main thread held %.0f ms\n", s.stall_ms);
  kernel_sleep_ns(int64_t(s.stall_ms * 1e6));
  // The clock is read again after the sleep, so the interval runs from the end of the hold and not
  // from its start.
  s.stall_next = video_tick_calls.now() + s.stall_interval;
}

bool opengl() { return video_gl_presents.load(std::memory_order_relaxed) != 0; }

void frame_drawable_size(int* w, int* h) {
  *w = *h = 0;
  if (!video_sdl_window) return;
  if (opengl()) {
    SDL_GL_GetDrawableSize(video_sdl_window, w, h);
  } else {
    SDL_Vulkan_GetDrawableSize(video_sdl_window, w, h);
  }
}

// Lays the screens out in window units, the units of mouse events, and gives the scale to drawable
// pixels: a window 800 wide with a drawable of 1600 has scale_x 2. A window of no size gets 1,
// which avoids a division by zero.
VideoTickGeometry geometry() {
  VideoTickGeometry t;
  if (video_sdl_window) SDL_GetWindowSize(video_sdl_window, &t.w, &t.h);
  int lw = t.w, lh = t.h;
  // In this mode the layout is made for half the width, and for half the height too when
  // video_stereo_halved_height says so.
  if (video_stereo_mode() == 2) {
    lw = t.w / 2;
    if (video_stereo_halved_height()) lh = t.h / 2;
  }
  video_layout_screens(lw, lh, &t.top, &t.bottom);
  int dw, dh;
  frame_drawable_size(&dw, &dh);
  t.scale_x = t.w > 0 && t.h > 0 ? float(dw) / float(t.w) : 1.0f;
  t.scale_y = t.w > 0 && t.h > 0 ? float(dh) / float(t.h) : 1.0f;
  return t;
}

// Decides whether the game is in play, which the automatic layout depends on. Movement must last
// 1.2 s without a break to enter; a new SELECT or START press, a new touch or more than 8 s
// without movement leaves.
void automatic_layout(double now) {
  VideoEventState& e = video_events;
  const uint32_t d = input_digital_state();
  const bool moved = input_circle_pad_moved() != 0;
  bool in_play = video_in_play.load(std::memory_order_relaxed) != 0;
  if (moved) {
    g.last_movement = now;
    if (!in_play) {
      if (g.run_start < 0) {
        g.run_start = now;
      } else if (now - g.run_start >= 1.2) {
        in_play = true;
      }
    }
  } else {
    g.run_start = -1;
  }
  if (in_play) {
    // Only buttons that went down since the last tick count, so a START held from before does not
    // end play: with 01 before and 11 now, the result is 10.
    const uint32_t newly = d & ~g.previous_digital;
    if ((newly & (PAD_SELECT | PAD_START)) || e.touch_began || now - g.last_movement > 8.0) {
      in_play = false;
      // Without this the old start time would already be 1.2 s past, and a pad still held over
      // would bring play back on the next tick.
      g.run_start = -1;
    }
  }
  video_in_play.store(in_play ? 1 : 0, std::memory_order_relaxed);
  // Stored even out of play, so a button pressed earlier is not taken for a new press once play
  // begins.
  g.previous_digital = d;
}

// Turns a right-button drag into a turn of 1 or -1 lasting 0.15 s, renewed whenever the
// accumulated motion passes 3 either way. Letting go or leaving the course ends it at once.
void mouse_turn(bool in_course, double now) {
  VideoEventState& e = video_events;
  if (e.right_drag && in_course) {
    if (e.turn_accumulator > 3) {
      g.turn = 1;
      g.turn_end = now + 0.15;
      e.turn_accumulator = 0;
    } else if (e.turn_accumulator < -3) {
      g.turn = -1;
      g.turn_end = now + 0.15;
      e.turn_accumulator = 0;
    } else {
      // Old motion fades, so small jitter does not add up to a turn. If 2 is added each tick, the
      // sum goes 2, 3, then 3.5 and turns on the third; 1 each tick never gets beyond 2.
      e.turn_accumulator *= 0.5f;
    }
  } else {
    g.turn = 0;
    e.turn_accumulator = 0;
  }
  if (g.turn != 0 && now >= g.turn_end) g.turn = 0;
  input_set_mouse_turn(g.turn);
}

void cursor_and_grab(bool map_view, double now) {
  const double idle = now - video_events.last_motion;
  const bool pad_style = video_tick_calls.pad_icon_style();
  // The pointer hides after 2 s without motion in the map view with pad-style icons, and after 10
  // s elsewhere.
  const int show = (map_view && pad_style ? idle <= 2.0 : idle <= 10.0) ? 1 : 0;
  const bool focus =
      video_sdl_window && (SDL_GetWindowFlags(video_sdl_window) & SDL_WINDOW_INPUT_FOCUS);
  // The pointer is confined only while the window has the focus, so switching to another program
  // releases it.
  const int grab = map_view && !pad_style && focus ? 1 : 0;
  // SDL is called only on a change. The initial -1 differs from both 0 and 1, which makes the
  // first tick apply the state.
  if (show != g.cursor_shown) {
    SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
    g.cursor_shown = show;
    ++video_tick_record.cursor_calls;
  }
  if (grab != g.grabbed) {
    if (video_sdl_window) SDL_SetWindowGrab(video_sdl_window, grab ? SDL_TRUE : SDL_FALSE);
    g.grabbed = grab;
    ++video_tick_record.grab_calls;
  }
}

void after_events(double now) {
  VideoEventState& e = video_events;
  VideoTickCalls& c = video_tick_calls;
  // Ends a button press that an event began for a set time; -1 means no such press is pending.
  if (e.tap_button >= 0 && now >= e.tap_release) {
    input_pad_button_event(e.tap_button, 0);
    e.tap_button = -1;
  }
  native_set_activity(ACTIVITY_MAIN, kActivityScreens);
  if (video_settings.layout.load(std::memory_order_relaxed) == VIDEO_LAYOUT_AUTO)
    automatic_layout(now);
  const bool map_view = c.map_or_course_shown() && !c.overlay_visible();
  // Must come before mouse_turn, which reads right_drag; a drag begun on the map would otherwise
  // go on under the overlay.
  if (!map_view) e.map_press = e.right_drag = false;
  mouse_turn(c.in_course() != 0, now);
  cursor_and_grab(map_view, now);
  c.controls_return_check(input_digital_state() != 0 || input_circle_pad_moved() ? 1 : 0);
}

// Writes a binary PPM, dropping alpha. The height is fixed at 240 and the row buffer holds 400
// pixels, so width must not exceed 400. A file that cannot be opened is passed over silently.
void write_ppm(const char* name, const uint8_t* rgba, int width) {
  FILE* f = fopen(name, "wb");
  if (!f) return;
  fprintf(f, "P6 %d %d 255\n", width, 240);
  static uint8_t row[400 * 3];
  for (int y = 0; y < 240; ++y) {
    const uint8_t* p = rgba + size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      row[x * 3 + 0] = p[x * 4 + 0];
      row[x * 3 + 1] = p[x * 4 + 1];
      row[x * 3 + 2] = p[x * 4 + 2];
    }
    fwrite(row, 3, size_t(width), f);
  }
  fclose(f);
}

// Paints six bands, 40 rows each, down the left 50 columns; the band's number in binary selects
// red, green and blue. Row 130 is in band 3, so red and green are on and it shows yellow.
void test_pattern(uint8_t* rgba, int width) {
  for (int y = 0; y < 240; ++y) {
    uint8_t* p = rgba + size_t(y) * width * 4;
    for (int x = 0; x < 50; ++x) {
      p[x * 4 + 0] = (y / 40) & 1 ? 255 : 0;
      p[x * 4 + 1] = (y / 80) & 1 ? 255 : 0;
      p[x * 4 + 2] = (y / 160) & 1 ? 255 : 0;
    }
  }
}

// A capture can be drawn directly only if Vulkan presents, the presenter is up and the renderer
// uses the same device.
bool gpu_presenter_shared() {
  return !opengl() && video_vk_shared.presenter_up.load() && video_vk_renderer_shares_device();
}

// Both screens into the CPU pictures, the second display fed.
bool read_screens(ScreenFramebufferRecord& tr, ScreenFramebufferRecord& br) {
  VideoTickCalls& c = video_tick_calls;
  tr = ScreenFramebufferRecord{};
  br = ScreenFramebufferRecord{};
  c.get_screens(&tr, &br);
  const bool need_bottom = video_needs_bottom_screen() != 0;
  const uint32_t tf = tr.format & 7, bf = br.format & 7;

  bool top_from_capture = false;
  if (gpu_presenter_shared() && tr.updated && (tf == 1 || tf == 2)) {
    // The lock is held just for the comparison with the captures and released before any decoding.
    video_frame_calls.lock_captures(1);
    top_from_capture = video_capture_matches_screen(tr.left, tf, 1, 400) != 0;
    video_frame_calls.lock_captures(0);
  }
  // The costly decode from guest memory is skipped when the presenter can take the captured image
  // itself.
  if (!top_from_capture) video_decode_guest_screen(tr, 400, g_top.rgba);
  video_tick_record.top_from_capture = top_from_capture;

  // 0 means not needed, 1 read back from the GPU, 2 decoded from guest memory.
  video_tick_record.bottom_read = 0;
  if (need_bottom) {
    bool read = false;
    // RGB565 captures are drawn from the GPU as RGB8 ones are, so both are read back.
    if (br.updated && (bf == 1 || bf == 2)) {
      if (opengl()) {
        read = c.gl_read_bottom(br.left, &g_bottom) != 0;
      } else if (gpu_presenter_shared()) {
        read = c.vk_read_bottom(br.left, &g_bottom) != 0;
      }
    }
    // Without a record the decode gives dark grey.
    if (!read) video_decode_guest_screen(br, 320, g_bottom.rgba);
    video_tick_record.bottom_read = read ? 1 : 2;
  }
  // Called on each tick, whether or not the bottom picture was refreshed.
  c.submit_second_display(&g_bottom);

  FrameSwitches& s = g.sw;
  if (s.seq) {
    const long n = g.seq_tick - s.seq_start;
    // The count spans ticks, not files: "100,30,10" writes on ticks 100, 110 and 120.
    if (n >= 0 && n < s.seq_count && n % s.seq_step == 0) {
      kernel_evtrace(48, uint32_t(n), br.left);
      char name[64];
      snprintf(name, sizeof name, "seq_%04ld_b_%08x.ppm", n, br.left);
      write_ppm(name, g_bottom.rgba, 320);
      snprintf(name, sizeof name, "seq_%04ld_t_%08x.ppm", n, tr.left);
      write_ppm(name, g_top.rgba, 400);
    }
    ++g.seq_tick;
  }
  // Painted last, after the second display and the sequence files have had this tick's pictures.
  if (s.test_pattern) {
    test_pattern(g_top.rgba, 400);
    test_pattern(g_bottom.rgba, 320);
  }
  return top_from_capture;
}

// The window's size: swapchain and automatic resolution. 0 when the picture is lost.
int follow_window_size() {
  FrameSwitches& s = g.sw;
  int dw, dh;
  frame_drawable_size(&dw, &dh);
  const bool vulkan = !opengl();
  bool forced = false;
  if (vulkan && s.surface_lost && video_vk_swapchain_exists() &&
      video_tick_calls.now() >= s.surface_lost_at) {
    // Cleared before the attempt, so the test loss happens once.
    s.surface_lost = false;
    video_vk_set_test_surface_lost(s.surface_lost_mode);
    // A swapchain cannot outlive its surface, so a lost surface is replaced, while otherwise
    // remaking the swapchain is enough.
    int r = video_vk.surface_lost ? video_vk_new_surface() : video_vk_remake_swapchain();
    if (r != 0) return video_picture_lost("a swapchain (ZUM_TEST_SURFACE_LOST)");
    forced = true;
  }
  // On the first tick the last size is still -1, so the size the window opened with is recorded
  // and not taken for a change.
  if (forced || (g.last_dw >= 0 && (dw != g.last_dw || dh != g.last_dh))) {
    if (vulkan) {
      int r = video_vk.surface_lost ? video_vk_new_surface() : video_vk_remake_swapchain();
      if (r != 0) return video_picture_lost("a swapchain for the window's new size");
    } else {
      // A new drawable holds nothing until the next presentation.
      video_vk.forced_redraw = true;
    }
    // The automatic factor depends on the drawable's height, so it is worked out again after a
    // change.
    if (video_settings.auto_resolution) video_apply_auto_resolution(dw, dh);
  }
  g.last_dw = dw;
  g.last_dh = dh;
  return 1;
}

// The skip rule: true when nothing changed since the last presentation.
bool skip_tick(double now) {
  VideoTickCalls& c = video_tick_calls;
  const bool menu = c.overlay_visible() || c.launcher_mode();
  const bool status = video_status.text && video_status.end_time > now;
  const uint32_t top = gsp_top_frame_count.load(std::memory_order_relaxed);
  const uint32_t bottom = pica_bottom_transfer_count.load(std::memory_order_relaxed);
  const uint32_t fi = fi_picture_count.load(std::memory_order_relaxed);
  // A tick is skipped only if nothing visible differs. Comparing the status with its last shown
  // state, and testing the last menu state, grants one more presentation after either disappears,
  // so it is wiped from the picture. A bottom update is ignored when the layout shows one screen,
  // and even a still picture is presented again after 0.1 s.
  if (status == g.status_shown && !g.sw.present_every_tick && !video_vk.forced_redraw &&
      !g.menu_shown && !video_status.changed && !menu && top != 0 && top == g.top_frames &&
      (bottom == g.bottom_updates || video_current_layout() == VIDEO_LAYOUT_SINGLE) &&
      fi == g.fi_pictures && g.last_presentation >= 0 && now - g.last_presentation < 0.1)
    return true;
  if (g.last_presentation >= 0) {
    // Measures the gap between presentations, not ticks; 0.02 s is recorded as 20 ms. A minimum of
    // 0 or less means none has been stored yet.
    const double ms = (now - g.last_presentation) * 1000.0;
    PresenterStats& ps = video_presenter_stats;
    const double lo = ps.min_interval_ms.load();
    if (lo <= 0 || ms < lo) ps.min_interval_ms.store(ms);
    if (ms > ps.max_interval_ms.load()) ps.max_interval_ms.store(ms);
  }
  // Updated only when presenting, so a change is compared with what was last presented and cannot
  // get lost over skipped ticks.
  g.top_frames = top;
  g.bottom_updates = bottom;
  g.fi_pictures = fi;
  g.status_shown = status;
  g.menu_shown = menu;
  g.last_presentation = now;
  video_vk.forced_redraw = false;
  return false;
}

// Returns 0 when the record is not updated or its format is not one of the two that captures are
// used for.
uint32_t capture_address(const ScreenFramebufferRecord& r) {
  const uint32_t f = r.format & 7;
  return r.updated && (f == 1 || f == 2) ? r.left : 0;
}

void present_gl(const ScreenFramebufferRecord& tr, const ScreenFramebufferRecord& br, double now) {
  static bool stereo_said = false;
  if (!stereo_said && qm_settings_stereo(nullptr, nullptr) != 0) {
    stereo_said = true;
    fprintf(stderr, "video: stereoscopic 3D chosen, not shown: it needs Vulkan\n");
  }
  int dw, dh;
  frame_drawable_size(&dw, &dh);
  // A drawable without area or a minimized window shows nothing, so it returns before the
  // presented count goes up.
  if (dw <= 0 || dh <= 0) return;
  if (video_sdl_window && (SDL_GetWindowFlags(video_sdl_window) & SDL_WINDOW_MINIMIZED)) return;

  VideoGlFrame f{};
  video_layout_screens(dw, dh, &f.top, &f.bottom);
  QmLayoutView view{};
  // Receives both rectangles by pointer, so it has to run after video_layout_screens has filled
  // them.
  video_game_layer_layout(&view, now, float(dw), float(dh), &f.top, &f.bottom);

  // One step per 480 lines of drawable, from 1 to 4: 1080 gives 2 and an image of 480 by 44. Going
  // above 4 would overrun g_status_pixels.
  const int s = dh < 480 ? 1 : dh / 480 < 4 ? dh / 480 : 4;
  const int sw = 240 * s, sh = 22 * s;
  bool redrawn = false;
  // Painted again only when the text or the scale changes; on other ticks no pixels are passed
  // along.
  if (video_status.text && (video_status.changed || sw != g.status_width_drawn)) {
    video_paint_status_image(g_status_pixels, sw, sh, s, video_status.text);
    video_status.changed = false;
    g.status_width_drawn = sw;
    g.status_drawn_once = true;
    redrawn = true;
  }

  f.width = dw;
  f.height = dh;
  f.top_pixels = g_top.rgba;
  f.bottom_pixels = g_bottom.rgba;
  f.filter = uint32_t(video_settings.filter);
  f.fsr_sharpness = video_settings.fsr_sharpness;
  f.view = &view;
  f.status_pixels = redrawn ? g_status_pixels : nullptr;
  f.status_width = uint32_t(sw);
  f.status_height = uint32_t(sh);
  // The status needs to have been painted once, and it gives way to the overlay.
  f.status_shown =
      g.status_drawn_once && !video_tick_calls.overlay_visible() && video_status.end_time > now ? 1
                                                                                                : 0;
  f.top_address = capture_address(tr);
  f.bottom_address = capture_address(br);
  video_tick_calls.present_gl(f);
  video_presenter_stats.presented.fetch_add(1);
}

int default_present_vk(const VideoVkFrameInput& in) { return video_vk_present_frame(in); }

// Seconds since the process started (the kernel's start time, in clock ticks).
double seconds_since_process_start() {
  FILE* f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  // The read leaves one byte free, so the terminator fits even when the buffer is full.
  buf[n] = 0;
  // Field 22; the name in field 2 may hold spaces, so count from its ')'.
  const char* p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long start = 0;
  // Starts past the bracket and the space at field 3, and skips up to the start time in field 22.
  if (sscanf(p + 2,
             "%*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
             &start) != 1)
    return -1;
  timespec now;
  // The kernel counts the start time from boot with suspended time included, so the clock must do
  // the same. At 100 ticks a second, 12345 means 123.45 s after boot.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9 -
         double(start) / double(sysconf(_SC_CLK_TCK));
}

// The start's length as the player feels it, once.
void note_first_picture() {
  static bool said = false;
  // Waits for the presented count and not merely for a call, because a presentation can return
  // without showing anything.
  if (said || video_presenter_stats.presented.load() == 0) return;
  said = true;
  fprintf(stderr, "video: the first picture shown %.2f s after the start\n",
          seconds_since_process_start());
}

}  // namespace

VideoTickRecord video_tick_record;

// Fills the table with the real functions; video_frame_reset_for_tests uses it to undo
// replacements.
VideoTickCalls video_tick_default_calls() {
  VideoTickCalls c{};
  c.now = video_now_seconds;
  c.get_screens = gsp_get_screens;
  c.present_vk = default_present_vk;
  c.present_gl = video_gl_present;
  c.vk_read_bottom = pica_vk_read_bottom_capture;
  c.gl_read_bottom = pica_gl_read_bottom_capture;
  c.submit_second_display = second_display_submit_frame;
  c.quick_save = state_quick_save;
  c.quick_load = state_quick_load;
  c.take_state_status = state_take_status;
  c.overlay_visible = OverlayVisible;
  c.overlay_has_focus = OverlayHasFocus;
  c.capture_active = CaptureActive;
  c.launcher_mode = IsLauncherMode;
  c.toggle_overlay = ToggleOverlay;
  c.route_input = RouteOverlayInput;
  c.apply_actions = ApplyOverlayActions;
  c.set_fullscreen_state = SetFullscreenState;
  c.map_or_course_shown = qm_map_or_course_shown;
  c.in_course = qm_in_course;
  c.pad_icon_style = qm_buttons_pad_style;
  c.controls_return_check = qm_controls_return_check;
  return c;
}

VideoTickCalls video_tick_calls = video_tick_default_calls();

bool video_stereo_halved_height() {
  const uint32_t w = video_vk.width, h = video_vk.height;
  const uint32_t half = w / 2 > 1 ? w / 2 : 1;
  // True when half the width is narrower than 4:3 for the full height. 1920x1080 gives 4320 > 2880
  // and is halved; 3840x1080 gives 4320 against 5760 and is not. The 64-bit products cannot
  // overflow.
  return h > 1 && uint64_t(h) * 4 > uint64_t(half) * 3;
}

int video_frame() {
  VideoTickCalls& c = video_tick_calls;
  double now = c.now();
  read_switches(now);
  VideoEventState& e = video_events;
  // Starts the idle time at the first tick; counted from clock zero, the pointer could be hidden
  // at once.
  if (e.last_motion == 0) e.last_motion = now;

  // 1-3: test hooks, the window's geometry, the controllers.
  test_hooks(now);
  // Taken once, so the events of this tick share one geometry even if one of them resizes the
  // window.
  const VideoTickGeometry geo = geometry();
  native_set_activity(ACTIVITY_MAIN, kActivityControllers);
  SDL_JoystickUpdate();

  // 4: events.
  e.touch_began = false;
  for (;;) {
    native_set_activity(ACTIVITY_MAIN, video_activity_poll);
    SDL_Event ev;
    if (!SDL_PollEvent(&ev)) break;
    native_set_activity(ACTIVITY_MAIN, video_activity_event);
    // A 0 from the handler ends the tick here, with the remaining events and the presentation left
    // undone.
    if (!video_handle_event(ev, geo)) return 0;
  }

  // 5-6: the pad's consequences, then the screens.
  now = c.now();
  // The time was read again just before, since handling events may have taken long enough to
  // matter for the timed releases.
  after_events(now);
  ScreenFramebufferRecord tr, br;
  const bool top_from_capture = read_screens(tr, br);

  // 7: the window's size.
  if (!follow_window_size()) return 0;

  // 8: the menu's actions and a save state's status.
  native_set_activity(ACTIVITY_MAIN, kActivityActions);
  c.apply_actions();
  char text[160];
  if (c.take_state_status(text)) {
    // Such texts run longer than the status line's buffer.
    snprintf(g.state_status, sizeof g.state_status, "%.63s", text);
    video_status.text = g.state_status;
    // Makes skip_tick present this tick and has the status image painted again; the text is shown
    // for two seconds.
    video_status.changed = true;
    video_status.end_time = c.now() + 2.0;
  }

  // 9: a lost GPU.
  if (!opengl()) {
    FrameSwitches& s = g.sw;
    if (s.gpu_lost && c.now() >= s.gpu_lost_at) {
      s.gpu_lost = false;
      video_gpu_lost("a test (ZUM_TEST_GPU_LOST)");
    }
    if (const char* by = video_gpu_lost_by()) {
      // The no-window message prints this text as its reason.
      snprintf(video_last_error, sizeof video_last_error, "seen by %s", by);
      return video_picture_lost("the GPU was lost");
    }
  }

  // 10: the skip rule.
  now = c.now();
  // Decided after the actions and the loss check, so skipped ticks still do those. The result 1
  // lets the caller go on.
  if (skip_tick(now)) {
    ++video_tick_record.skipped;
    return 1;
  }

  // 11: presentation.
  ++video_tick_record.presented;
  if (opengl()) {
    present_gl(tr, br, now);
    note_first_picture();
    return 1;
  }
  VideoVkFrameInput in{};
  in.top_record = &tr;
  in.bottom_record = &br;
  in.top = &g_top;
  in.bottom = &g_bottom;
  // Tells the presenter to use the capture, since g_top was not decoded on this tick.
  in.top_from_capture = top_from_capture;
  in.bottom_needed = video_needs_bottom_screen() != 0;
  in.buttons = input_digital_state();
  const int go_on = c.present_vk(in);
  note_first_picture();
  // The presenter's own result is passed on, so a failed presentation reaches the caller.
  return go_on;
}

// May be older than what the window shows, when the top screen came from a capture.
const TopScreenImage& video_top_picture() { return g_top; }
const BottomScreenImage& video_bottom_picture() { return g_bottom; }

void video_frame_reset_for_tests() {
  // Also clears the read mark of the switches, so the next tick looks at the environment again.
  // The two pictures and the messages logged once are not reset.
  g = FrameState{};
  video_events = VideoEventState{};
  video_tick_record = VideoTickRecord{};
  video_tick_calls = video_tick_default_calls();
}
