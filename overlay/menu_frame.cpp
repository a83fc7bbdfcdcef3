// The menu's ImGui life outside its pages: context, style, fonts, scale, input
// replay, the FPS counter, hint tokens and the "qm:" log lines.
#include "overlay/menu_frame.h"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "game/game.h"

namespace QM {

namespace {

// Creates the ImGui context the menu draws in and does the work around its pages.
// CreateMenuContext sets up keys, style and fonts once; after that ScaleMenuStyle derives the
// scaled style from an unscaled copy. Input events go through MenuInput::Replay and Apply into
// ImGui's io state, and FeedNavigation turns the held gamepad keys into navigation inputs, so it
// has to follow Replay and come before ImGui's new frame. Hint strings go through ExpandHintTokens
// to HintTokenText, which chooses wording from the current button style. The fonts' results and
// the unscaled style are shared through g_style.
struct FrameStyle {
  ImFont* big_font = nullptr;
  std::string font_path;
  // False until ScaleMenuStyle has copied the unscaled style into base.
  bool have_base = false;
  ImGuiStyle base;
} g_style;

// Tried from top to bottom; the first file that exists and loads becomes the menu font, so the
// order is the preference.
constexpr const char* kFontPaths[] = {
    "C:/Windows/Fonts/bahnschrift.ttf",
    "C:/Windows/Fonts/segoeui.ttf",
    "C:/Windows/Fonts/arial.ttf",
    "/usr/share/fonts/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
};

// The error_code overload keeps a missing or unreadable path from throwing; such a path just
// counts as absent.
bool FileExists(const char* path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

// The text font must be added before the big one, because ImGui takes the first font in the atlas
// as its default.
void LoadFonts(ImGuiIO& io, float font_size) {
  for (const char* path : kFontPaths) {
    // ImGui asserts when a font file can't be opened, so the file is checked before it is handed
    // over.
    if (!FileExists(path)) continue;
    if (!io.Fonts->AddFontFromFileTTF(path, font_size)) continue;
    g_style.big_font = io.Fonts->AddFontFromFileTTF(path, font_size * 2);
    g_style.font_path = path;
    return;
  }
  // Reached when none of the paths gave a font. The null big font and empty path tell callers that
  // the built-in font is in use.
  ImFontConfig cfg;
  cfg.SizePixels = font_size;
  io.Fonts->AddFontDefault(&cfg);
  g_style.big_font = nullptr;
  g_style.font_path.clear();
}

static_assert(OverlayKey::Count <= 512, "the menu's keys index ImGui's 512-entry key array");

// The keys ImGui itself knows, by the menu's codes. Page Up and Page Down are
// the menu's tab keys alone: ImGui would page through the new page as well.
void MapKeys(ImGuiIO& io) {
  // Each pair gives the KeysDown index at which ImGui finds one of its own keys. The letters at
  // the end serve text editing: select all, copy, paste, cut, redo and undo. They are written as
  // offsets from A ('C' - 'A' is 2, 'Z' - 'A' is 25), which holds only while the letter codes of
  // OverlayKey run without gaps.
  const std::pair<int, int32_t> map[] = {
      {ImGuiKey_Tab, OverlayKey::Tab},
      {ImGuiKey_LeftArrow, OverlayKey::LeftArrow},
      {ImGuiKey_RightArrow, OverlayKey::RightArrow},
      {ImGuiKey_UpArrow, OverlayKey::UpArrow},
      {ImGuiKey_DownArrow, OverlayKey::DownArrow},
      {ImGuiKey_Home, OverlayKey::Home},
      {ImGuiKey_End, OverlayKey::End},
      {ImGuiKey_Insert, OverlayKey::Insert},
      {ImGuiKey_Delete, OverlayKey::Delete},
      {ImGuiKey_Backspace, OverlayKey::Backspace},
      {ImGuiKey_Space, OverlayKey::Space},
      {ImGuiKey_Enter, OverlayKey::Enter},
      {ImGuiKey_Escape, OverlayKey::Escape},
      {ImGuiKey_KeyPadEnter, OverlayKey::KeypadEnter},
      {ImGuiKey_A, OverlayKey::A},
      {ImGuiKey_C, OverlayKey::A + ('C' - 'A')},
      {ImGuiKey_V, OverlayKey::A + ('V' - 'A')},
      {ImGuiKey_X, OverlayKey::A + ('X' - 'A')},
      {ImGuiKey_Y, OverlayKey::A + ('Y' - 'A')},
      {ImGuiKey_Z, OverlayKey::A + ('Z' - 'A')},
  };
  for (const auto& [imgui_key, menu_key] : map) io.KeyMap[imgui_key] = menu_key;
}

}  // namespace

void ApplyMenuStyle(ImGuiStyle& s) {
  // Comes first because it sets the whole colour table; a colour not assigned below keeps its dark
  // default.
  ImGui::StyleColorsDark(&s);
  // Sizes here are in unscaled units. ScaleMenuStyle multiplies them later, so nothing in this
  // function should already include the scale.
  s.WindowPadding = {26, 18};
  s.WindowRounding = 0;
  s.WindowBorderSize = 0;
  s.ChildRounding = 0;
  s.PopupRounding = 2;
  s.PopupBorderSize = 1;
  s.FramePadding = {12, 7};
  s.FrameRounding = 2;
  s.FrameBorderSize = 0;
  s.ItemSpacing = {10, 9};
  s.ItemInnerSpacing = {10, 6};
  s.ScrollbarSize = 10;
  s.ScrollbarRounding = 2;
  s.GrabMinSize = 14;
  s.GrabRounding = 2;
  s.TabRounding = 0;
  s.TabBorderSize = 1;  // the tab bar's border; this ImGui draws no overline

  const ImVec4 none(0, 0, 0, 0);
  // The same gold as Gold() in menu_layout.cpp: 0.82 x 255 is 209 and 0.16 x 255 is 41. Change
  // both together or the widgets and the hand-drawn parts drift apart.
  auto gold = [](float a) { return ImVec4(1.0f, 0.82f, 0.16f, a); };
  auto red = [](float a) { return ImVec4(0.93f, 0.24f, 0.2f, a); };
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = {1.0f, 0.97f, 0.9f, 1.0f};
  c[ImGuiCol_TextDisabled] = {0.78f, 0.68f, 0.52f, 1.0f};
  // Windows and child areas stay clear so that the panel DrawPanel paints shows through. Popups
  // lie over the rows and get an opaque colour of their own below.
  c[ImGuiCol_WindowBg] = c[ImGuiCol_ChildBg] = c[ImGuiCol_BorderShadow] = none;
  c[ImGuiCol_Tab] = c[ImGuiCol_TabUnfocused] = none;
  c[ImGuiCol_PopupBg] = {0.16f, 0.09f, 0.05f, 1.0f};
  c[ImGuiCol_Border] = gold(0.45f);
  c[ImGuiCol_FrameBg] = {0.33f, 0.2f, 0.11f, 0.85f};
  c[ImGuiCol_FrameBgHovered] = gold(0.25f);
  c[ImGuiCol_FrameBgActive] = gold(0.4f);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = {0.25f, 0.15f, 0.08f, 1.0f};
  c[ImGuiCol_ScrollbarBg] = {0.1f, 0.06f, 0.03f, 0.4f};
  c[ImGuiCol_ScrollbarGrab] = gold(0.3f);
  c[ImGuiCol_ScrollbarGrabHovered] = gold(0.5f);
  c[ImGuiCol_ScrollbarGrabActive] = gold(0.7f);
  c[ImGuiCol_CheckMark] = red(1.0f);
  c[ImGuiCol_SliderGrab] = gold(0.8f);
  c[ImGuiCol_SliderGrabActive] = red(1.0f);
  c[ImGuiCol_Button] = {0.42f, 0.26f, 0.13f, 0.9f};
  c[ImGuiCol_ButtonHovered] = gold(0.4f);
  c[ImGuiCol_ButtonActive] = red(0.7f);
  c[ImGuiCol_Header] = gold(0.22f);
  c[ImGuiCol_HeaderHovered] = gold(0.38f);
  c[ImGuiCol_HeaderActive] = gold(0.55f);
  c[ImGuiCol_Separator] = gold(0.35f);
  c[ImGuiCol_TabHovered] = gold(0.22f);
  c[ImGuiCol_TabActive] = gold(0.14f);
  c[ImGuiCol_TabUnfocusedActive] = gold(0.1f);
  c[ImGuiCol_PlotHistogram] = gold(1.0f);
  c[ImGuiCol_TextSelectedBg] = gold(0.35f);
  c[ImGuiCol_NavHighlight] = red(1.0f);
  c[ImGuiCol_ModalWindowDimBg] = {0.06f, 0.03f, 0.01f, 0.6f};
}

ImGuiContext* CreateMenuContext(float font_size) {
  ImGuiContext* context = ImGui::CreateContext();
  // CreateContext makes the new context current only when there was none, so it is set explicitly;
  // GetIO and GetStyle below act on the current context.
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  // ImGui ignores gamepad navigation unless the backend flag is set along with the config flag.
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  // Null names keep ImGui from writing its settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.KeyRepeatDelay = 0.275f;
  io.KeyRepeatRate = 0.05f;
  MapKeys(io);
  ApplyMenuStyle(ImGui::GetStyle());
  LoadFonts(io, font_size);
  return context;
}

ImFont* MenuBigFont() { return g_style.big_font; }
const std::string& MenuFontPath() { return g_style.font_path; }

// Takes the smaller of two limits: what fits the window, and a size that follows the window's
// height and the player's setting. At 1920 x 1080 with menu_scale 1 the fit is min(2.34, 1.46) and
// the cap is 1.0, so the result is 1.0. At 1280 x 720 the fit is 0.97 and the cap 0.67, which
// wins. Raising menu_scale therefore helps only until the fit limit is reached.
float MenuScale(int width, int height, float menu_scale) {
  const float s = std::min(float(width) / 820.0f, float(height) / 740.0f);
  const float cap = std::clamp(float(height) / 1080.0f, 0.6f, 3.0f) * menu_scale;
  const float scale = std::min(s, cap);
  // ImGui stops the program when its 32-pixel minimum window scales below a
  // pixel; a window that small overflows instead (nan takes the floor too).
  return scale >= kMinMenuScale ? scale : kMinMenuScale;
}

// ImGui needs a frame time above zero, so two equal readings give 10 us. The upper bound makes a
// long stall count as a quarter of a second, so key repeat and animations don't leap ahead.
double MenuFrameTime(double now, double last) { return std::clamp(now - last, 0.00001, 0.25); }

double MenuNow() {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) /
         1e9;
}

double (*menu_clock)() = MenuNow;

bool SampleFps(double now, uint64_t shown_frames, float* fps, uint64_t* fps_frames,
               double* fps_time) {
  // Before a full second has passed the outputs stay untouched, so the caller goes on showing the
  // last value. For example, 600 frames at 10.0 s and 675 at 11.25 s give 75 / 1.25 = 60. The
  // frame count and time are then moved up to now, which starts the next interval.
  if (now - *fps_time < 1.0) return false;
  *fps = float(double(uint64_t(shown_frames - *fps_frames)) / (now - *fps_time));
  *fps_frames = shown_frames;
  *fps_time = now;
  return true;
}

void ScaleMenuStyle(float scale, float font_size) {
  ImGuiStyle& style = ImGui::GetStyle();
  // The copy is taken once, so ApplyMenuStyle must have run before the first call. Later edits to
  // the live style are lost here, since each call starts again from the copy.
  if (!g_style.have_base) {
    g_style.base = style;
    g_style.have_base = true;
  }
  style = g_style.base;
  // ScaleAllSizes multiplies in place and rounds down, so applying it to an already scaled style
  // would compound both the factor and the rounding.
  style.ScaleAllSizes(scale);
  // The glyphs are rasterised at font_size and shrunk or stretched to 24 x scale: with a 32-pixel
  // font and scale 1 the factor is 0.75.
  ImGui::GetIO().FontGlobalScale = scale * 24.0f / font_size;
}

// ---------------------------------------------------------------------------
// Input replay
// ---------------------------------------------------------------------------

bool MenuInput::Apply(const Event& e, bool* pressed, bool* mouse_pressed, bool* pad_press) {
  ImGuiIO& io = ImGui::GetIO();
  // Returning false means the event was not applied and must wait for the next frame; true means
  // it is done with, which includes events that are ignored. Types 0 and 1 are keys without and
  // with an analogue value, 2 is mouse movement, 3 a mouse button, 4 the wheel and 5 a typed
  // character.
  switch (e.type) {
    case 0:
    case 1: {
      // The code indexes pressed, KeysDown and analog_, so anything out of range is dropped before
      // the first access.
      if (e.code <= OverlayKey::None || e.code >= OverlayKey::Count) return true;
      if (!e.down && pressed[e.code]) return false;  // seen next frame
      // Only a change from up to down is marked. A repeated down for a key already held doesn't
      // delay its release.
      if (e.down && !io.KeysDown[e.code]) pressed[e.code] = true;
      io.KeysDown[e.code] = e.down;
      analog_[e.code] = e.type == 1 ? e.x : (e.down ? 1.0f : 0.0f);
      // ImGui reads modifiers from these flags as well as from the key array, so both are kept in
      // step.
      switch (e.code) {
        case OverlayKey::ModCtrl: io.KeyCtrl = e.down; break;
        case OverlayKey::ModShift: io.KeyShift = e.down; break;
        case OverlayKey::ModAlt: io.KeyAlt = e.down; break;
        default: break;
      }
      // Type 1 events don't count as a pad press, even for a code in this range.
      if (e.type == 0 && e.down && e.code >= OverlayKey::GamepadStart && e.code <= OverlayKey::GamepadR3)
        *pad_press = true;
      return true;
    }
    case 2:
      io.MousePos = ImVec2(e.x, e.y);
      return true;
    case 3:
      // ImGui's MouseDown has five entries, and so does mouse_pressed.
      if (e.code < 0 || e.code >= 5) return true;
      if (!e.down && mouse_pressed[e.code]) return false;
      if (e.down && !io.MouseDown[e.code]) mouse_pressed[e.code] = true;
      io.MouseDown[e.code] = e.down;
      return true;
    case 4:
      // Added rather than assigned, so several wheel events in one frame sum up; ImGui clears the
      // value when the frame ends.
      io.MouseWheel += e.y;
      return true;
    case 5:
      if (e.code > 0) io.AddInputCharacter(unsigned(e.code));
      return true;
    default:
      return true;
  }
}

bool MenuInput::Replay(const std::vector<Event>& events) {
  std::vector<Event> all;
  // The held-over events go in front of the new ones to keep their order, and the swap leaves
  // pending_ empty in case nothing has to wait this time.
  all.swap(pending_);
  all.insert(all.end(), events.begin(), events.end());
  // These marks start clear on each call, which is what lets a release held over from the last
  // frame through now.
  bool pressed[OverlayKey::Count] = {};
  bool mouse_pressed[5] = {};
  bool pad_press = false;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!Apply(all[i], pressed, mouse_pressed, &pad_press)) {
      // With press A, release A, press B in one frame, i is 1 here: the press is applied, and the
      // release and B are kept. Holding back the release alone would let B overtake it.
      pending_.assign(all.begin() + long(i), all.end());
      break;
    }
  }
  return pad_press;
}

void MenuInput::FeedNavigation() {
  ImGuiIO& io = ImGui::GetIO();
  // Buttons count as fully pressed whatever their analogue value: 0.3 becomes 1.0. Sticks below
  // pass 0.3 on, so a light push stays light.
  auto held = [&](int32_t k) { return io.KeysDown[k] ? std::max(analog_[k], 1.0f) : 0.0f; };
  auto stick = [&](int32_t k) { return io.KeysDown[k] ? analog_[k] : 0.0f; };
  // ImGui clears NavInputs after each frame, so these must be written again for every new frame,
  // even while a key is simply held.
  io.NavInputs[ImGuiNavInput_Activate] = held(OverlayKey::GamepadFaceRight);
  io.NavInputs[ImGuiNavInput_Cancel] = held(OverlayKey::GamepadFaceDown);
  io.NavInputs[ImGuiNavInput_Input] = held(OverlayKey::GamepadFaceUp);
  io.NavInputs[ImGuiNavInput_Menu] = held(OverlayKey::GamepadFaceLeft);
  io.NavInputs[ImGuiNavInput_DpadLeft] = held(OverlayKey::GamepadDpadLeft);
  io.NavInputs[ImGuiNavInput_DpadRight] = held(OverlayKey::GamepadDpadRight);
  io.NavInputs[ImGuiNavInput_DpadUp] = held(OverlayKey::GamepadDpadUp);
  io.NavInputs[ImGuiNavInput_DpadDown] = held(OverlayKey::GamepadDpadDown);
  io.NavInputs[ImGuiNavInput_LStickLeft] = stick(OverlayKey::GamepadLStickLeft);
  io.NavInputs[ImGuiNavInput_LStickRight] = stick(OverlayKey::GamepadLStickRight);
  io.NavInputs[ImGuiNavInput_LStickUp] = stick(OverlayKey::GamepadLStickUp);
  io.NavInputs[ImGuiNavInput_LStickDown] = stick(OverlayKey::GamepadLStickDown);
}

void MenuInput::ReleaseAll() {
  ImGuiIO& io = ImGui::GetIO();
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  // Cleared together with KeysDown, because FeedNavigation works from both.
  std::fill(std::begin(analog_), std::end(analog_), 0.0f);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = false;
  io.MouseDown[0] = false;
  // A release waiting for its frame has just happened.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const Event& e) { return (e.type <= 1 || e.type == 3) && !e.down; }),
                 pending_.end());
}

// ---------------------------------------------------------------------------
// FPS counter
// ---------------------------------------------------------------------------

void DrawFpsCounter(float fps, float scale, float width) {
  char text[32];
  snprintf(text, sizeof text, "%.0f FPS", fps);
  ImFont* font = ImGui::GetFont();
  // The font size is passed explicitly to the measuring and drawing calls, so FontGlobalScale has
  // no effect on this label.
  const float size = 18.0f * scale;
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
  // With a width of 1920 and text 100 pixels wide, the label starts at x = 910.
  const ImVec2 pos((width - extent.x) * 0.5f, 8.0f * scale);
  const ImVec2 pad(6.0f * scale, 3.0f * scale);
  // The foreground list is drawn over ImGui's windows and needs no window of its own. The box is
  // added before the text so that it lies behind it.
  ImDrawList* list = ImGui::GetForegroundDrawList();
  list->AddRectFilled(ImVec2(pos.x - pad.x, pos.y - pad.y),
                      ImVec2(pos.x + extent.x + pad.x, pos.y + extent.y + pad.y),
                      IM_COL32(0, 0, 0, 140), 4.0f * scale);
  list->AddText(font, size, pos, IM_COL32(220, 240, 255, 255), text);
}

// ---------------------------------------------------------------------------
// Hint tokens
// ---------------------------------------------------------------------------

namespace {

enum class HintMode { generic, keyboard, controller };

// The mode and the label functions that were current when it was chosen. Keyboard texts use
// keycap, controller texts use label_3ds and hint.
struct HintStyle {
  HintMode mode;
  QmLabelFn keycap, label_3ds, hint;
};

// Loads each atomic once, so a function tested for null here is the same one called later. The
// keyboard style without a key-cap function, an unknown style, and a controller style lacking
// either of its functions fall back to generic.
HintStyle CurrentHintStyle() {
  HintStyle s{HintMode::generic, qm_keycap_label_fn.load(), qm_button_label_3ds_fn.load(),
              qm_button_label_hint_fn.load()};
  const int32_t style = qm_button_style.load();
  if (style == QM_BUTTONS_KEYBOARD && s.keycap)
    s.mode = HintMode::keyboard;
  else if (style == QM_BUTTONS_KEYBOARD || style == QM_BUTTONS_UNKNOWN || !s.label_3ds || !s.hint)
    s.mode = HintMode::generic;
  else
    s.mode = HintMode::controller;
  return s;
}

// A missing function and a null label both give an empty string, so callers need a single test for
// no text.
std::string Text(QmLabelFn fn, int i) {
  const char* t = fn ? fn(i) : nullptr;
  return t ? t : "";
}

// ASCII only and independent of the locale; the bytes of a multi-byte UTF-8 character count as
// separators.
bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string SwapFaceLetters(const std::string& text) {
  static const char kFace[] = "ABXY";
  // Two bits per letter, with A in the lowest pair, then B, X and Y; each pair is the index in
  // kFace of the letter to show. The value 0xE4 leaves the letters as they are, while 0xB1 swaps A
  // with B and X with Y.
  const uint32_t layout = uint32_t(qm_icon_face_map.load());
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const char* at = strchr(kFace, text[i]);
    // strchr also finds the terminating zero of kFace, so a zero byte in the text has to be ruled
    // out separately.
    if (!at || text[i] == 0) continue;
    // A letter touching another letter or digit belongs to a word: "LB" stays, while both letters
    // of "A / B" are swapped.
    if (i > 0 && Alnum(text[i - 1])) continue;
    if (i + 1 < text.size() && Alnum(text[i + 1])) continue;
    const int slot = int(at - kFace);
    out[i] = kFace[(layout >> (2 * slot)) & 3];
  }
  return out;
}

std::string HintTokenText(const std::string& token) {
  // The position is also the index given to the keycap and label_3ds functions, so the order can't
  // be changed on its own, and the loop below counts the same ten entries.
  static const char* const kButtons[] = {"A", "B", "X", "Y", "L", "R", "ZL", "ZR", "Start", "Select"};
  const HintStyle s = CurrentHintStyle();
  auto keycap = [&](int i, const std::string& fallback) {
    std::string t = Text(s.keycap, i);
    return t.empty() ? fallback : t;
  };
  for (int i = 0; i < 10; ++i) {
    if (token != kButtons[i]) continue;
    switch (s.mode) {
      case HintMode::generic: return i < 4 ? SwapFaceLetters(token) : token;
      case HintMode::keyboard: return keycap(i, token);
      case HintMode::controller: return Text(s.label_3ds, i);
    }
  }
  struct Row {
    const char* token;
    int keycap;                   // -1: the keyboard text stands alone
    const char* keyboard;         // the key-cap's fallback, or the text itself
    const char* generic;
  };
  // Rows whose generic text holds a face letter get it swapped below.
  static const Row kRows[] = {
      {"Choose", -1, "Enter", "A"},
      {"Tap", 103, "Enter", "A / Enter"},
      {"Back", -1, "Esc", "B"},
      {"Leave", 104, "Esc", "B / Esc"},
      {"Move", 101, "Arrows", "D-pad / stick / arrows"},
      {"Stick", 100, "Arrows", "Circle Pad"},
      {"Touch", 102, "Tab", "L3 / Tab"},
      {"Tabs", -1, "PgUp / PgDn", "LB / RB"},
      {"Close", -1, "F1", "Back + Start or F1"},
  };
  for (const Row& r : kRows) {
    if (token != r.token) continue;
    if (s.mode == HintMode::keyboard) return r.keycap < 0 ? r.keyboard : keycap(r.keycap, r.keyboard);
    if (s.mode == HintMode::generic) {
      const std::string g = r.generic;
      if (token == "Choose" || token == "Back") return SwapFaceLetters(g);
      // Only the leading button letter is mapped: if A shows as B, "A / Enter" becomes "B /
      // Enter". A new row with a face letter has to be added to one of these two tests.
      if (token == "Tap" || token == "Leave") return SwapFaceLetters(g.substr(0, 1)) + g.substr(1);
      return g;
    }
    auto hint = [&](int i) { return Text(s.hint, i); };
    if (token == "Choose" || token == "Tap") return hint(10);
    if (token == "Back" || token == "Leave") return hint(11);
    if (token == "Move") return hint(9) + " / " + hint(8);
    if (token == "Stick") return hint(8);
    if (token == "Touch") return hint(6);
    if (token == "Tabs") return hint(4) + " / " + hint(5);
    // What is left is "Close", whose second half is the label of button 8, Start in kButtons. A
    // new row in kRows needs its own test above, or it would get this text.
    return hint(7) + " + " + Text(s.label_3ds, 8) + " or F1";
  }
  // An unknown token is shown by its name, without the braces.
  return token;
}

std::string ExpandHintTokens(const char* text, size_t length) {
  std::string out;
  if (!text) return out;
  out.reserve(length);
  // For "{Back} back", close is at 5, the token is the four characters from 1, and the loop goes
  // on at 6. Replacement text goes straight to the output and is not searched for tokens again.
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '{') {
      // Bounded by length, so the text needs no terminator. A brace that is never closed is copied
      // as it stands.
      const void* close = memchr(text + i + 1, '}', length - i - 1);
      if (close) {
        const size_t end = size_t(static_cast<const char*>(close) - text);
        out += HintTokenText(std::string(text + i + 1, end - i - 1));
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

void LogMessage(const char* level, const char* category, const char* message) {
  fprintf(stderr, "qm: %s <%s> %s\n", category, level, message);
}

void LogMessage(const char* level, const char* category, const char* message, int argument) {
  std::string text = message;
  const size_t at = text.find("{}");
  // A message without "{}" is logged as it is and the argument is dropped.
  if (at != std::string::npos) text.replace(at, 2, std::to_string(argument));
  LogMessage(level, category, text.c_str());
}

void CheckVkResult(int result) {
  // Zero is VK_SUCCESS. Vulkan's positive status codes are logged too, not just the negative
  // errors, and the program carries on either way.
  if (result != 0) LogMessage("Error", "Frontend", "Settings overlay Vulkan error {}", result);
}

}  // namespace QM
