// The menu's ImGui frame: context set-up, style and fonts, scale, input replay,
// the FPS counter, hint tokens and log lines. Sibling-only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/overlay_internal.h"
#include "overlay/overlay.h"

namespace QM {

constexpr float kMenuFontSize = 32.0f;  // the atlas size; text shows at 24 x scale

// A new ImGui context made current, with the menu's configuration, style and
// fonts rasterised at font_size (and twice that for the big font).
ImGuiContext* CreateMenuContext(float font_size);
// The menu's style on top of ImGui's dark colours, before any scaling.
void ApplyMenuStyle(ImGuiStyle& style);
// The big font of the titles; null when the built-in font stands in.
ImFont* MenuBigFont();
// The file the menu font came from; empty for the built-in font.
const std::string& MenuFontPath();

// The menu's scale for a window: laid out for 820 x 740, capped by the window's
// height times the menu-size setting, and never below kMinMenuScale.
constexpr float kMinMenuScale = 0.1f;
float MenuScale(int width, int height, float menu_scale);
// ImGui's frame time between two steady-clock readings, kept within 10 us .. 0.25 s.
double MenuFrameTime(double now, double last);
// Steady-clock seconds.
double MenuNow();
// The clock the frame and the fade-in read; tests put their own in its place.
extern double (*menu_clock)();
// The frame count the FPS counter reads; the host sets it once per frame.
extern uint64_t shown_frame_count;
// Once a second or later: frames shown since the last sample over the time
// passed. Returns true when it sampled.
bool SampleFps(double now, uint64_t shown_frames, float* fps, uint64_t* fps_frames,
               double* fps_time);
// Restores the base style (taken on the first call) and scales it, so that
// scaling never accumulates; the text follows at 24 x scale pixels.
void ScaleMenuStyle(float scale, float font_size);

// Input replay into this ImGui, one frame's worth at a time. A key or mouse
// button that goes down and up within one frame's events would never be seen
// pressed, so the release and everything after it waits for the next frame.
class MenuInput {
 public:
  using Event = OverlayInputEvent;
  // Replays the held-over events, then these; returns true when a gamepad key
  // from Start to R3 went down.
  bool Replay(const std::vector<Event>& events);
  // Before ImGui's new frame: the gamepad keys as navigation inputs (the
  // accept button activates, the back button cancels).
  void FeedNavigation();
  // Nothing stays held while the menu is closed.
  void ReleaseAll();
  size_t held_over() const { return pending_.size(); }

 private:
  bool Apply(const Event& e, bool* pressed, bool* mouse_pressed, bool* pad_press);
  std::vector<Event> pending_;
  float analog_[OverlayKey::Count] = {};
};

// The "NN FPS" label at the top centre, on the foreground draw list.
void DrawFpsCounter(float fps, float scale, float width);

// Hint texts: "{Choose} choose" with the player's own buttons in place of the tokens.
std::string ExpandHintTokens(const char* text, size_t length);
std::string HintTokenText(const std::string& token);
// A, B, X and Y standing alone, as the current face-button layout names them.
std::string SwapFaceLetters(const std::string& text);

// "qm: <category> <<level>> <message>" on stderr; the first "{}" takes the argument.
void LogMessage(const char* level, const char* category, const char* message);
void LogMessage(const char* level, const char* category, const char* message, int argument);
// ImGui's Vulkan result callback.
void CheckVkResult(int result);

}  // namespace QM
