// The menu window: backdrop, framed panel, header, tab bar, page area and hint
// line, and the end-of-frame write-back of what the rows changed.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "overlay/menu_frame.h"
#include "overlay/menu_layout.h"
#include "overlay/widgets.h"

namespace QM {

namespace {

// Draws the menu window and carries the player's changes back to the shared records.
// Overlay::DrawMenu copies the records into a MenuFrameState under overlay_mutex, draws backdrop,
// panel, header and tab bar, lets DrawPage hand that state to the current tab's page, and
// afterwards stores the copy and queues the actions the changes call for. It must run inside an
// ImGui frame. g_menu remembers between frames when the menu opened, which tab was shown and
// whether a choice list was open.
const char* const kTabs[8] = {"GAME", "DISPLAY", "HUD", "CONTROLS", "MODS", "TEXTURES", "CHEATS",
                              "REPORT"};
// The report tab comes last, so it can be hidden by lowering the tab count without shifting the
// other indices.
constexpr int kReportTab = 7;

// Kept across frames (drawing thread only).
struct MenuWindow {
  // The menu_clock reading at opening, from which the fade is measured.
  double open_time = 0;
  // -1 matches no tab, so the first frame drawn counts as a tab change.
  int32_t last_tab = -1;
  bool popup_open = false;  // a choice list was open at the end of the last frame
} g_menu;

// Alpha runs from 0 to 1 and is rounded, then clamped: 0.5 gives 128, and 1.2 gives 255 instead of
// spilling into the other colour channels.
ImU32 Rgba(int r, int g, int b, float alpha) {
  return IM_COL32(r, g, b, int(std::clamp(std::lround(255.0f * alpha), 0L, 255L)));
}
ImU32 Gold(float alpha) { return Rgba(255, 209, 41, alpha); }
ImU32 Red(float alpha) { return Rgba(236, 62, 52, alpha); }
constexpr ImU32 kBeige = IM_COL32(232, 214, 176, 255);

// An opening curve of 0.18 s that starts and ends gently: 0.045 s in, t is 0.25 and the result
// 0.16; at 0.09 s it is 0.5. Times outside the interval give exactly 0 or 1.
float Fade(double now, double open_time) {
  const double t = (now - open_time) / 0.18;
  if (t < 0) return 0;
  if (t > 1) return 1;
  return float((3 - 2 * t) * t * t);
}

void DrawBackdrop(bool launcher, float a, double now) {
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  // In the game the picture stays visible under a dark tint that fades in to an alpha of 120. The
  // launcher gets an opaque sky that ignores the fade.
  if (!launcher) {
    list->AddRectFilled(ImVec2(0, 0), size, Rgba(12, 6, 2, a * 120.0f / 255.0f));
    return;
  }
  const ImU32 top = IM_COL32(104, 182, 246, 255), bottom = IM_COL32(34, 102, 196, 255);
  list->AddRectFilledMultiColor(ImVec2(0, 0), size, top, top, bottom, bottom);
  // Height and size are fractions of the window's height, speed is in crossings per second (0.010
  // takes 100 s), and phase spreads the starting points.
  struct Cloud {
    float height, size, speed, phase;
  };
  static const Cloud kClouds[6] = {{0.18f, 0.10f, 0.010f, 0.05f}, {0.30f, 0.07f, 0.016f, 0.55f},
                                   {0.62f, 0.12f, 0.008f, 0.30f}, {0.80f, 0.09f, 0.013f, 0.80f},
                                   {0.45f, 0.06f, 0.020f, 0.15f}, {0.10f, 0.05f, 0.018f, 0.70f}};
  for (const Cloud& c : kClouds) {
    const float r = c.size * size.y;
    const double cycles = now * c.speed + c.phase;
    // The whole cycles are removed while still in double; a large clock value narrowed to float
    // first would make the clouds jerk.
    const float u = float(cycles - std::floor(cycles));
    // Runs from -3r to the width plus 3r. The outer circles reach 2r from the centre (1.35r offset
    // plus 0.65r radius), so the jump back to the start happens out of sight.
    const float x = (6 * r + size.x) * u - 3 * r, y = size.y * c.height;
    for (int i = 0; i < 4; ++i) {
      const bool middle = i == 1 || i == 2;
      list->AddCircleFilled(ImVec2(x + (i - 1.5f) * 0.9f * r, y - (middle ? 0.35f * r : 0)),
                            middle ? 0.85f * r : 0.65f * r, IM_COL32(255, 255, 255, 40), 32);
    }
  }
}

void DrawPanel(float scale, float a) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* list = w->DrawList;
  const ImVec2 p0 = w->Pos, p1(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
  if (w->Size.x < 2 || w->Size.y < 2) return;
  // The glow lies outside the window's rectangle and would be cut off by its clip rectangle. The
  // matching pop is at the end, so an early return must not come in between.
  list->PushClipRectFullScreen();
  // Capped at half the shorter side, the most a rounded rectangle can hold.
  const float rounding = std::min(std::min(w->Size.x, w->Size.y) / 2, 26 * 0.7f * scale);
  // Marks where the body's vertices begin. The gradient recolours from here to the end of the
  // buffer, so it has to be applied before the glow and border are added; it keeps their alpha and
  // with it the fade.
  const int first = list->VtxBuffer.Size;
  list->AddRectFilled(p0, p1, Rgba(64, 38, 22, a), rounding);
  ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, first, list->VtxBuffer.Size, p0,
                                                ImVec2(p0.x, p1.y), IM_COL32(64, 38, 22, 255),
                                                IM_COL32(30, 17, 10, 255));
  const float border = 0.75f * a;
  // Three outlines from the outside in, at 5.4, 3.6 and 1.8 times scale, with strengths 0.06, 0.12
  // and 0.18, so the glow weakens away from the edge.
  for (int n = 3; n >= 1; --n) {
    const float g = n * 1.8f * scale;
    list->AddRect(ImVec2(p0.x - g, p0.y - g), ImVec2(p1.x + g, p1.y + g),
                  Gold((4 - n) * 0.06f * border), rounding + g, 0, 2.25f * scale);
  }
  list->AddRect(p0, p1, Gold(border), rounding, 0, 2.4f * scale);
  list->PopClipRect();
}

void DrawHeader(bool launcher, float scale, float a) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImFont* big = MenuBigFont();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float mid = top.y + 22 * scale;
  float x = top.x + 6 * scale;
  x += DrawSpacedText(list, big, Gold(a), "QUILLMERE", Red(0.22f * a), 32 * scale,
                      ImVec2(x, mid), 5 * scale);
  DrawSpacedText(list, big, kBeige, "BRAMBLETON", 0, 17 * scale,
                 ImVec2(x + 16 * scale, mid + 4 * scale), 4 * scale);
  const char* role = launcher ? "LAUNCHER" : "SETTINGS";
  // Measured with the same size and spacing it is drawn with, so that the text ends at the right
  // edge.
  const float rw = SpacedTextWidth(big, 15 * scale, role, 3 * scale);
  DrawSpacedText(list, big, Red(0.85f * a), role, 0, 15 * scale,
                 ImVec2(top.x + width - rw, mid + 4 * scale), 3 * scale);
  DrawFadedRule(list, Gold(0.6f * a), top.x, top.x + width, top.y + 44 * scale + 2 * scale);
  // Drawing into the list doesn't move ImGui's cursor, so the space is claimed by hand; the tab
  // bar starts here.
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 50 * scale));
}

// The custom tab bar: out of keyboard and gamepad navigation, which moves
// between tabs with the shoulder buttons instead.
void DrawTabBar(int32_t* current, int count, float scale, float a) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImFont* big = MenuBigFont();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float content = ImGui::GetContentRegionAvail().x;
  float size = 17 * scale, spacing = 2.5f * scale;
  // Room for the eight entries of kTabs; count must not go beyond that.
  float widths[8], sum = 0;
  for (int i = 0; i < count; ++i) sum += widths[i] = SpacedTextWidth(big, size, kTabs[i], spacing);
  const float min_share = 28 * scale;
  // Each tab needs 28 x scale of space beside its text. With 8 tabs, a scale of 1 and a content
  // width of 728, 504 is left for text, so a sum of 600 shrinks it by 0.84. The factor stops at
  // 0.6 to keep the labels readable, even if the row then runs past the content width.
  if (sum > content - min_share * count && sum > 0) {
    const float k = std::max(0.6f, (content - min_share * count) / sum);
    size *= k;
    spacing *= k;
    sum = 0;
    for (int i = 0; i < count; ++i)
      sum += widths[i] = SpacedTextWidth(big, size, kTabs[i], spacing);
  }
  // Leftover width is shared out evenly, so the tabs fill the row: a text sum of 424 in 728 gives
  // each of 8 tabs 38 extra.
  const float share = std::max(min_share, (content - sum) / float(count));
  const float h = 36 * scale;
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
  float x = top.x;
  for (int i = 0; i < count; ++i) {
    const float w = widths[i] + share;
    // The buttons have the same label, so the pushed index is what gives them different ImGui ids.
    ImGui::PushID(i);
    ImGui::SetCursorScreenPos(ImVec2(x, top.y));
    // Written through the pointer at once, so DrawMenu shows the clicked tab's page in this same
    // frame.
    if (ImGui::InvisibleButton("##tab", ImVec2(w, h))) *current = i;
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const ImVec2 a0(x, top.y), a1(x + w, top.y + h);
    if (i == *current) {
      list->AddRectFilled(a0, a1, Gold(0.22f * a));
      list->AddRectFilled(ImVec2(x + 4 * scale, a1.y - 3 * scale), ImVec2(a1.x - 4 * scale, a1.y),
                          Red(a));
    } else if (hovered) {
      list->AddRectFilled(a0, a1, Gold(0.1f * a));
    }
    DrawSpacedText(list, big, i == *current ? Gold(a) : kBeige, kTabs[i], 0, size,
                   ImVec2(x + (w - widths[i]) / 2, top.y + h / 2), spacing);
    x += w;
  }
  ImGui::PopItemFlag();
  DrawFadedRule(list, Gold(0.35f * a), top.x, top.x + content, top.y + h);
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + h + 8 * scale));
}

// Without key repeat: a held shoulder button moves one tab, not a run of them.
bool Pressed(int32_t k) { return ImGui::IsKeyPressed(k, false); }

}  // namespace

// The page of the current tab, inside the page area. Pages drawn in files of
// their own get the page's focus call and what they read of the frame.
void Overlay::DrawPage(MenuFrameState& f) {
  // Holds f by reference, so it must not be kept beyond this call.
  const std::function<void()> focus = [&f] { FocusRow(&f.just_opened, &f.tab_changed); };
  switch (current_tab) {
    case 0:
      if (f.view.is_launcher) {
        const std::function<void()> rows = [this, &f] { DrawLauncherChoiceRows(*this, f); };
        // The launcher's home page, then its own GAME rows.
        DrawLauncherGame(f.view, focus, rows, f.label_width);
        DrawLauncherGameRows(*this, f);
      } else {
        DrawGamePage(*this, f);
      }
      break;
    case 1:
      DrawDisplayPage(*this, f);
      break;
    case 2:
      DrawHudPage(f);
      break;
    case 3:
      DrawControls(focus, f.label_width);
      break;
    case 4:
      DrawGameMods(focus);
      break;
    case 5:
      DrawTexturePacks(focus);
      break;
    case 6:
      DrawCheatsPage(f);
      break;
    case kReportTab:
      DrawReport(f.view, focus, f.label_width);
      break;
  }
}

// The order matters: the tab is settled before the page is drawn, the page edits the copies in f,
// and the copies are stored before the actions that follow from them are pushed.
void Overlay::DrawMenu(float scale, bool justOpened) {
  MenuFrameState f;
  f.scale = scale;
  f.just_opened = justOpened;
  {
    // Held just for the copy; the pages then draw from f without the lock.
    std::lock_guard<std::mutex> lock(overlay_mutex);
    f.settings = settings_record;
    f.display = display_record;
    f.view = launcher_view;
  }
  const bool launcher = f.view.is_launcher;
  // The launcher goes by the stored setting, the game by the mode actually running.
  f.three_ds_mode = launcher ? f.settings.original_3ds : qm_3ds_mode_on.load();
  // The values before the pages ran, compared at the end to find what changed.
  const MenuSettings start = f.settings;
  const int count = 7 + (f.view.has_report ? 1 : 0);
  // The report tab can disappear while it is selected; the menu then goes back to the first tab.
  if (current_tab >= count) current_tab = 0;

  // Tab keys; when both come in one frame the next tab wins.
  if (Pressed(OverlayKey::GamepadL1) || Pressed(OverlayKey::PageUp))
    requested_tab = (current_tab + count - 1) % count;
  // The remainder wraps around: with 7 tabs, 6 goes on to 0. Going the other way, count is added
  // first so that 0 - 1 becomes 6 and not a negative index.
  if (Pressed(OverlayKey::GamepadR1) || Pressed(OverlayKey::PageDown))
    requested_tab = (current_tab + 1) % count;

  const double now = menu_clock();
  if (justOpened) g_menu.open_time = now;
  const float a = Fade(now, g_menu.open_time);

  DrawBackdrop(launcher, a, now);

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // 780 x 700 inside the 820 x 740 MenuScale lays out for, which leaves a margin of 20 x scale on
  // each side when the window's size is the limit.
  ImGui::SetNextWindowSize(ImVec2(780 * scale, 700 * scale), ImGuiCond_Always);
  // Centred by the 0.5 pivot; during the fade the window rises by 16 x scale into place.
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2 + (1 - a) * 16 * scale),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // ImGui skips every item of a window drawn with no alpha, and the opening
  // frame (a = 0) is the one whose page takes the focus.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::max(a, 1e-3f));
  ImGui::Begin("Quillmere##settings", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings);
  // Painted before anything else in the window, since later items in the draw list go on top.
  DrawPanel(scale, a);
  DrawHeader(launcher, scale, a);

  f.label_width = 0.4f * ImGui::GetContentRegionAvail().x;
  // Applied before the tab bar is drawn, so the bar highlights the new tab at once and a click in
  // the same frame takes precedence.
  if (requested_tab >= 0) current_tab = requested_tab;
  DrawTabBar(&current_tab, count, scale, a);

  if (justOpened || current_tab != g_menu.last_tab) {
    f.tab_changed = true;
    g_menu.last_tab = current_tab;
  }

  const ImGuiStyle& style = ImGui::GetStyle();
  // The room kept below the page: one line of text, the one-pixel rule and an item gap for each of
  // the two.
  const float hint_height = ImGui::GetTextLineHeight() + 2 * style.ItemSpacing.y + 1;
  // The logs are asked for on entering the tab or opening the menu on it, not on each frame it is
  // shown.
  if (current_tab == kReportTab && f.tab_changed) {
    log_list_empty = true;
    PushAction(OverlayAction::RefreshLogs, 0, std::string());
  }
  BeginPage(hint_height, f.tab_changed, f.just_opened);
  DrawPage(f);
  ImGui::EndChild();
  requested_tab = -1;

  const ImVec2 rule = ImGui::GetCursorScreenPos();
  DrawFadedRule(ImGui::GetWindowDrawList(), Gold(0.45f * a), rule.x,
                rule.x + ImGui::GetContentRegionAvail().x, rule.y);
  // The rule is only drawn, so this gives it its pixel of height in the layout.
  ImGui::Dummy(ImVec2(0, 1));
  const std::string hint = launcher ? std::string("{Choose} choose     {Tabs} tabs")
                                    : std::string("{Choose} choose     {Back} back     {Tabs} "
                                                  "tabs     {Close} close");
  // Passed through "%s" because TextDisabled takes a format string and the expanded labels may
  // contain a percent sign.
  ImGui::TextDisabled("%s", ExpandHintTokens(hint.c_str(), hint.size()).c_str());
  ImGui::End();
  ImGui::PopStyleVar();

  // Runs before the records are stored, so whatever it alters in the copies goes back with the
  // pages' own edits.
  if (KeepCustomVideo(f.settings, f.display)) f.settings_changed = true;

  {
    std::lock_guard<std::mutex> lock(overlay_mutex);
    settings_record = f.settings;
    display_record = f.display;
  }
  if (f.settings_changed) {
    const MenuSettings& s = f.settings;
    // True when a setting that shapes the picture or the layout differs from the start of the
    // frame; a change to any other setting is committed with false. A new setting of this kind has
    // to be added here.
    const bool layout = s.widescreen != start.widescreen || s.ultrawide != start.ultrawide ||
                        s.fill_16_10 != start.fill_16_10 || s.aspect_4_3 != start.aspect_4_3 ||
                        s.panel_scale != start.panel_scale || s.fit_pause != start.fit_pause;
    CommitSettings(layout);
    if (s.frame_rate != start.frame_rate) PushAction(OverlayAction::ApplyFrameRate, 0, std::string());
  }
  if (f.display_changed) PushDisplayChange();
  // ImGui hides the navigation highlight until keys are used; this shows the focused row from the
  // moment the menu opens.
  if (justOpened) GImGui->NavDisableHighlight = false;

  // The back button that closed a choice list (ImGui does so before the
  // frame) leaves the menu open.
  const bool popup_was_open = g_menu.popup_open;
  g_menu.popup_open = ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId);
  // An active item, such as a text field being edited, keeps these keys to itself, so Escape there
  // doesn't close the menu too.
  if (!ImGui::IsAnyItemActive() && !popup_was_open &&
      (Pressed(OverlayKey::GamepadFaceDown) || Pressed(OverlayKey::Escape) ||
       Pressed(OverlayKey::GamepadBack) || Pressed(OverlayKey::GamepadStart)))
    SetVisible(false);
}

}  // namespace QM
