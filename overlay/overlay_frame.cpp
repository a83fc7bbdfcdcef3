// The menu object's ImGui life: its context, and one frame from the queued
// input to ImGui's render.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>

#include "overlay/menu_frame.h"
#include "overlay/overlay.h"

namespace QM {

// Runs one menu frame on the drawing thread and holds the input state kept between frames.
// BuildFrame takes the queued events, sets the scale, feeds navigation, lets the back end prepare,
// then opens the ImGui frame, draws and ends with ImGui::Render, so a caller can fetch the draw
// data right after it returns. The frame runs while the menu is hidden too, because the banner and
// the FPS counter are drawn by it.
uint64_t shown_frame_count = 0;

namespace {
// The drawing thread's input state between frames.
MenuInput g_input;

bool FrameInputTrace() {
  static const bool on = getenv("ZUM_INPUT_TRACE") != nullptr;
  return on;
}
}  // namespace

Overlay::Overlay() { imgui_context = CreateMenuContext(font_size); }

Overlay::~Overlay() {
  if (imgui_context) ImGui::DestroyContext(imgui_context);
  imgui_context = nullptr;
}

void Overlay::BuildFrame(int width, int height, void (*backend_new_frame)()) {
  ImGui::SetCurrentContext(imgui_context);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));

  const double now = menu_clock();
  io.DeltaTime = float(MenuFrameTime(now, last_frame_time));
  last_frame_time = now;
  SampleFps(now, shown_frame_count, &fps, &fps_frames, &fps_time);

  // Read once, so the whole frame goes by one answer even if the menu is hidden while it is being
  // drawn.
  const bool shown = visible.load();
  const bool pad_press = g_input.Replay(TakeInputEvents());
  // Comes after Replay, so that keys pressed by the events just replayed do not stay held in a
  // hidden menu.
  if (!shown) g_input.ReleaseAll();

  float menu_scale;
  bool show_fps;
  {
    std::lock_guard<std::mutex> lock(overlay_mutex);
    menu_scale = settings_record.menu_scale;
  }
  const float scale = MenuScale(width, height, menu_scale);
  ScaleMenuStyle(scale, font_size);

  if (pad_press) {
    ImGuiContext& g = *GImGui;
    g.NavDisableHighlight = false;
    if (FrameInputTrace())
      fprintf(stderr, "overlay: pad press: nav id %08x, window %s, visible %d\n", g.NavId,
              g.NavWindow ? g.NavWindow->Name : "none", shown ? 1 : 0);
  }

  g_input.FeedNavigation();
  // Null when the menu's own Vulkan renderer draws, which has no step of its own before NewFrame.
  if (backend_new_frame) backend_new_frame();
  ImGui::NewFrame();

  {
    std::lock_guard<std::mutex> lock(overlay_mutex);
    show_fps = settings_record.show_fps;
  }
  if (!launcher_mode.load()) DrawStartBanner(scale, float(width), float(height));
  if (!launcher_mode.load() && show_fps) DrawFpsCounter(fps, scale, float(width));

  if (shown) {
    const bool just_opened = !was_visible;
    if (just_opened) ImGui::SetNextWindowFocus();
    DrawMenu(scale, just_opened);
    was_visible = true;
    text_input_active.exchange(io.WantTextInput);
  } else {
    was_visible = false;
    text_input_active.exchange(false);
  }
  ImGui::Render();
}

}  // namespace QM
