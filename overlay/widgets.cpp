// The menu's widget kit: gold on brown, letter-spaced captions, and focus that
// follows the gamepad as pages come up.
#include "overlay/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "overlay/menu_frame.h"
#include "overlay/overlay.h"

namespace QM {

namespace {
// GetColorU32 also multiplies by the style's global alpha, so a is relative to how far the whole
// menu is faded in.
ImU32 WithAlpha(ImVec4 c, float a) {
  c.w = a;
  return ImGui::GetColorU32(c);
}
// t is not clamped; the caller keeps it within 0..1.
ImVec4 Lerp(const ImVec4& a, const ImVec4& b, float t) {
  return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
                a.w + (b.w - a.w) * t);
}
}  // namespace

// Built on ImGui's internal item calls. The label supplies both the ID and the shown text, so
// whatever follows "##" counts for the ID but is not drawn.
bool ToggleSwitch(const char* label, bool* value) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID id = window->GetID(label);
  const float h = ImGui::GetFrameHeight();
  const float w = 1.75f * h;
  const ImVec2 p = window->DC.CursorPos;

  // At least one pixel, because ImGui takes a wrap width of zero or less as no wrapping at all.
  const float wrap = std::max(1.0f, ImGui::GetContentRegionAvail().x - w - style.ItemInnerSpacing.x);
  const char* label_end = ImGui::FindRenderedTextEnd(label);
  const ImVec2 label_size = ImGui::CalcTextSize(label, label_end, false, wrap);
  // The hit box takes in the label as well as the switch, so a click on the text toggles too. It
  // grows taller when the label wraps over several lines.
  const ImRect box(p, ImVec2(p.x + w + (label_size.x > 0 ? style.ItemInnerSpacing.x + label_size.x : 0),
                             p.y + std::max(h, label_size.y + 2 * style.FramePadding.y)));
  // The layout has to advance even when the item is clipped, so ItemSize comes before the early
  // return of ItemAdd.
  ImGui::ItemSize(box, style.FramePadding.y);
  if (!ImGui::ItemAdd(box, id)) return false;

  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held);
  if (pressed) {
    *value = !*value;
    // Without this, ImGui's own edit queries such as IsItemEdited would not see the flip.
    ImGui::MarkItemEdited(id);
  }

  // The knob slides toward its side; the value itself changed at once.
  float* t = window->DC.StateStorage->GetFloatRef(id ^ kSwitchStateKey, *value ? 1.0f : 0.0f);
  // Each frame covers a share of the distance left: at 60 fps 16 / 60, about 27 %. From a frame
  // time of 1/16 s the share is capped at 1, so a slow frame lands on the target and does not
  // overshoot. A switch seen for the first time starts at its value and does not slide.
  const float target = *value ? 1.0f : 0.0f;
  *t += (target - *t) * std::min(1.0f, 16.0f * ImGui::GetIO().DeltaTime);

  ImDrawList* list = window->DrawList;
  // The track is 64 % of the frame height and centred in it. With h = 20 it is 12.8 high and 34
  // wide, and its ends are rounded by 6.4.
  const float th = 0.64f * h, r = th / 2;
  const ImVec2 a(p.x, p.y + (h - th) / 2), b(p.x + w - 1, p.y + (h - th) / 2 + th);
  const ImVec4 base = style.Colors[hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg];
  ImVec4 on = kGoldF;
  on.w = hovered ? 0.95f : 0.85f;
  list->AddRectFilled(a, b, ImGui::GetColorU32(Lerp(base, on, *t)), r);
  list->AddRect(a, b, WithAlpha(kGoldF, 0.35f + 0.3f * *t), r, 0, 1.0f);
  // The knob's centre travels from one rounded end's centre to the other's: with h = 20 that is 34
  // - 12.8 = 21.2 pixels as t goes from 0 to 1.
  const ImVec2 knob(a.x + r + ((b.x - a.x) - 2 * r) * *t, a.y + r);
  list->AddCircleFilled(knob, r - 2.5f,
                        ImGui::GetColorU32(ImVec4(1.0f, 0.97f - 0.1f * *t, 0.9f - 0.5f * *t,
                                                  0.8f + 0.2f * *t)));
  ImGui::RenderNavHighlight(box, id);
  if (label_size.x > 0)
    ImGui::RenderTextWrapped(ImVec2(p.x + w + style.ItemInnerSpacing.x, p.y + style.FramePadding.y),
                             label, label_end, wrap);
  return pressed;
}

// The wrap position and the SameLine offset are both window-local, so a long label breaks one item
// spacing short of the widget column.
void RowLabel(const char* label, float labelWidth) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushTextWrapPos(labelWidth - ImGui::GetStyle().ItemSpacing.x);
  ImGui::TextUnformatted(label);
  ImGui::PopTextWrapPos();
  ImGui::SameLine(labelWidth);
}

// The text goes through "%s", so a percent sign in it is printed as it stands.
void HelpText(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::TextWrapped("%s", text);
  ImGui::PopStyleColor();
}

// changed is set but never cleared here, so several sliders can share one flag that the caller
// resets.
void PercentSlider(const char* label, const char* id, float* value, float labelWidth,
                   bool* changed) {
  RowLabel(label, labelWidth);
  ImGui::SetNextItemWidth(-FLT_MIN);
  // The slider works on a rounded copy, and the factor is written back only on a move. A stored
  // 1.234 shows as 123 % and stays 1.234 until the user drags it.
  int v = int(std::lround(100.0f * *value));
  if (ImGui::SliderInt(id, &v, 50, 150, "%d%%")) {
    *value = float(v) / 100.0f;
    *changed = true;
  }
}

bool BeginPage(float hintHeight, bool tabChanged, bool justOpened) {
  // The negative height leaves hintHeight free below the child. NavFlattened lets gamepad
  // navigation cross between the page and its parent window.
  ImGui::BeginChild("##page", ImVec2(0, -hintHeight), false, ImGuiWindowFlags_NavFlattened);
  // A new tab starts at the top; on opening, the scroll position is left alone.
  if (tabChanged && !justOpened) ImGui::SetScrollY(0);
  return true;
}

void FocusRow(const bool* justOpened, const bool* tabChanged) {
  // ImGui honours a default focus only while the window is appearing, which suits the opening
  // frame but not a tab change.
  if (*justOpened) {
    ImGui::SetItemDefaultFocus();
  } else if (*tabChanged) {
    // The window is already up on a tab change, so the focus is set by hand on the last submitted
    // item. Showing the highlight and suspending mouse hover make it look as if the gamepad had
    // moved there.
    ImGuiContext& g = *GImGui;
    ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
  }
}

namespace {
// Measures a single byte as one glyph, so captions have to be ASCII.
float GlyphAdvance(ImFont* font, float size, const char* c) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, c, c + 1).x;
}
}  // namespace

// The gap after the last glyph is taken off again: three glyphs of 10 with spacing 2 give 36 - 2 =
// 34. An empty text therefore gives -spacing.
float SpacedTextWidth(ImFont* font, float size, const char* text, float spacing) {
  if (!font) font = ImGui::GetFont();
  float x = 0;
  for (const char* c = text; *c; ++c) x += GlyphAdvance(font, size, c) + spacing;
  return x - spacing;
}

float DrawSpacedText(ImDrawList* list, ImFont* font, ImU32 colour, const char* text, ImU32 outline,
                     float size, ImVec2 pos, float spacing) {
  if (!font) font = ImGui::GetFont();
  const float ha = font->CalcTextSizeA(size, FLT_MAX, 0.0f, "A").y;
  const float y = std::floor(pos.y - 0.5f * ha + 0.5f);
  // The pen position stays fractional and only the drawn position is rounded, so rounding errors
  // do not add up along the text and the width agrees with SpacedTextWidth.
  auto run = [&](ImU32 col, float dx, float dy) {
    float x = pos.x;
    for (const char* c = text; *c; ++c) {
      list->AddText(font, size, ImVec2(std::floor(x + dx + 0.5f), y + dy), col, c, c + 1);
      x += GlyphAdvance(font, size, c) + spacing;
    }
    return x;
  };
  // The outline is the text drawn eight times around a circle in steps of 45 degrees (0.7854 rad),
  // before the fill so that the fill covers it. The radius is 1.4 at size 20 and never below 1.
  // Colour 0 means no outline.
  if (outline != 0) {
    const float r = std::max(1.0f, 0.07f * size);
    for (int k = 0; k < 8; ++k)
      run(outline, std::cos(k * 0.7854f) * r, std::sin(k * 0.7854f) * r);
  }
  const float x = run(colour, 0, 0);
  return x - spacing - pos.x;
}

void SectionHeader(const char* label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float f = ImGui::GetFontSize();
  // The extra gap separates a header from the rows above it, so one at the top of the page goes
  // without.
  if (ImGui::GetCursorPosY() > 2 * style.ItemSpacing.y) ImGui::Dummy(ImVec2(0, 0.35f * f));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float a = ImGui::GetContentRegionAvail().x;
  const float hb = 1.6f * f;
  const float y = p.y + 0.5f * hb;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float size = 0.72f * f;
  const float width = DrawSpacedText(list, MenuBigFont(), WithAlpha(kGoldF, 0.9f), label, 0, size,
                                     ImVec2(p.x, y), 0.18f * size);
  // The corner colours run clockwise from the upper left, so the line fades out towards the right
  // edge.
  list->AddRectFilledMultiColor(ImVec2(p.x + width + size, y), ImVec2(p.x + a, y + 1),
                                WithAlpha(kGoldF, 0.35f), WithAlpha(kGoldF, 0.0f),
                                WithAlpha(kGoldF, 0.0f), WithAlpha(kGoldF, 0.35f));
  // Draw-list calls do not move the layout cursor; this reserves the header's height for them.
  ImGui::Dummy(ImVec2(0, hb));
}

// Two gradients meet at the middle, where the colour is full. The ends keep the colour's RGB and
// drop only the alpha, so the rule fades without darkening.
void DrawFadedRule(ImDrawList* list, ImU32 colour, float x0, float x1, float y) {
  const float m = (x0 + x1) / 2;
  const ImU32 c0 = colour & ~IM_COL32_A_MASK;
  list->AddRectFilledMultiColor(ImVec2(x0, y), ImVec2(m, y + 1), c0, colour, colour, c0);
  list->AddRectFilledMultiColor(ImVec2(m, y), ImVec2(x1, y + 1), colour, c0, c0, colour);
}

void SeparatorCaption(const char* label) {
  ImGui::TextUnformatted(label);
  ImGui::SameLine();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float right = p.x + ImGui::GetContentRegionAvail().x;
  const float y = p.y + 0.5f * ImGui::GetTextLineHeight();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, y), ImVec2(right, y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  // SameLine left the cursor on the caption's line; this ends that line and adds no blank one.
  ImGui::NewLine();
}

bool RestartOffer(const char* text, const char* button) {
  ImGui::TextColored(kGreenF, "%s", text);
  ImGui::SameLine();
  return ImGui::SmallButton(button);
}

}  // namespace QM

// ---------------------------------------------------------------------------
// Mod lists and the restart offer
// ---------------------------------------------------------------------------

namespace QM {

void Overlay::DrawRestartBanner(const ModsSnapshot& snapshot, const char* idleText) {
  if (!snapshot.restart_needed) {
    HelpText(idleText);
    return;
  }
  if (RestartOffer("Restart the game to load the changes.", "Restart now")) {
    // The restart is queued as an action first, then the menu is hidden.
    PushAction(OverlayAction::Restart, 0, std::string());
    SetVisible(false);
  }
}

// The member pointer picks which list of the snapshot is shown, so one routine serves several
// lists. The snapshot itself is const: clicks are passed on through PushSnapshotEdit, each with a
// function that makes the same change to a snapshot.
int Overlay::DrawModList(const ModsSnapshot& snapshot,
                         std::vector<ModsSnapshot::Entry> ModsSnapshot::*list,
                         OverlayAction::Kind toggleKind, OverlayAction::Kind upKind,
                         OverlayAction::Kind downKind, const std::function<void()>& focus) {
  using Entries = std::vector<ModsSnapshot::Entry>;
  const Entries& rows = snapshot.*list;
  const ImGuiStyle& style = ImGui::GetStyle();
  const int n = int(rows.size());
  for (int i = 0; i < n; ++i) {
    const ModsSnapshot::Entry& row = rows[size_t(i)];
    // The name scopes the IDs, which keeps the "##up" and "##down" buttons of different rows
    // apart. Two rows of the same name would share their IDs.
    ImGui::PushID(row.name.c_str());
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool enabled = row.enabled;
    if (ToggleSwitch(row.name.c_str(), &enabled))
      PushSnapshotEdit(toggleKind, i, [list, i, enabled](ModsSnapshot& s) {
        // The index is checked again here because the list handed to the edit need not be as long
        // as the one drawn.
        Entries& l = s.*list;
        if (size_t(i) < l.size()) l[size_t(i)].enabled = enabled;
      });
    // Has to follow the toggle directly, since a focus call such as FocusRow acts on the last
    // submitted item. An empty list never calls it.
    if (i == 0) focus();

    const float frame = ImGui::GetFrameHeight();
    // Left edge of the two square arrow buttons with one gap between them: with a frame of 20 and
    // spacing of 8, 48 pixels from the right edge.
    const float ax = right - 2 * frame - style.ItemSpacing.x;
    ImGui::SameLine();
    const float x = ImGui::GetCursorScreenPos().x;
    const char* text = row.description.c_str();
    // The description shares the line only if it ends a full item spacing before the arrows;
    // otherwise it is wrapped below the row.
    const bool fits = ax >= x + ImGui::CalcTextSize(text).x + style.ItemSpacing.x;
    if (fits) {
      ImGui::TextDisabled("%s", text);
      ImGui::SameLine();
    }
    // A long name pushes the arrows to the right so that they do not overlap it.
    ImGui::SetCursorScreenPos(ImVec2(std::max(ax, ImGui::GetCursorScreenPos().x),
                                     ImGui::GetCursorScreenPos().y));
    // An edge row's arrow is off, so no edit moves a row past either end.
    ImGui::BeginDisabled(i == 0);
    if (ImGui::ArrowButton("##up", ImGuiDir_Up))
      PushSnapshotEdit(upKind, i, [list, i](ModsSnapshot& s) {
        Entries& l = s.*list;
        if (i > 0 && size_t(i) < l.size()) std::swap(l[size_t(i)], l[size_t(i - 1)]);
      });
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(i == n - 1);
    if (ImGui::ArrowButton("##down", ImGuiDir_Down))
      PushSnapshotEdit(downKind, i, [list, i](ModsSnapshot& s) {
        Entries& l = s.*list;
        // Written as i + 1 < size because size - 1 would wrap around on an empty list.
        if (size_t(i) + 1 < l.size()) std::swap(l[size_t(i)], l[size_t(i + 1)]);
      });
    ImGui::EndDisabled();
    if (!fits) {
      ImGui::Indent(frame + style.ItemInnerSpacing.x);
      // ax is a screen position while the wrap position is window-local, so the window's origin
      // comes off and the scroll is added: 700 in a window at 100, unscrolled, with spacing 8,
      // gives 592.
      ImGui::PushTextWrapPos(ax - ImGui::GetWindowPos().x + ImGui::GetScrollX() -
                             style.ItemSpacing.x);  // window-local
      ImGui::TextDisabled("%s", text);
      ImGui::PopTextWrapPos();
      ImGui::Unindent(frame + style.ItemInnerSpacing.x);
    }
    ImGui::PopID();
  }
  return n;
}

}  // namespace QM
