// The menu's small widget kit on top of ImGui's own: switch, row label, help
// line, percent slider, page area, focus call, letter-spaced captions, section
// header and faded rule. Sibling-only; all of it runs inside a menu frame.
#pragma once

#include <imgui.h>

namespace QM {

inline const ImVec4 kGoldF(1.0f, 0.82f, 0.16f, 1.0f);
inline const ImVec4 kGreenF(0.53f, 0.89f, 0.6f, 1.0f);
constexpr unsigned kSwitchStateKey = 0x70661E;  // xor'ed with the switch's id

// Animated on/off switch; true on the frame it was clicked (*value already flipped).
bool ToggleSwitch(const char* label, bool* value);
// The row's label in the label column; the row's widget follows at labelWidth.
void RowLabel(const char* label, float labelWidth);
void HelpText(const char* text);
// A 50..150 % slider row over a factor; sets *changed when moved.
void PercentSlider(const char* label, const char* id, float* value, float labelWidth,
                   bool* changed);
// The scrolling page area above the hint line; the caller ends it with EndChild.
bool BeginPage(float hintHeight, bool tabChanged, bool justOpened);
// Made right after the widget that takes the focus as the page comes up.
void FocusRow(const bool* justOpened, const bool* tabChanged);
// Letter-spaced text centred vertically on pos.y; returns the width drawn.
float DrawSpacedText(ImDrawList* list, ImFont* font, ImU32 colour, const char* text, ImU32 outline,
                     float size, ImVec2 pos, float spacing);
// The width DrawSpacedText would draw.
float SpacedTextWidth(ImFont* font, float size, const char* text, float spacing);
void SectionHeader(const char* label);
// A one-pixel rule that fades out at both ends.
void DrawFadedRule(ImDrawList* list, ImU32 colour, float x0, float x1, float y);
// A caption followed on its line by a rule to the right edge.
void SeparatorCaption(const char* label);
// The green "restart to apply" line with its small button; true on a click.
bool RestartOffer(const char* text, const char* button);

}  // namespace QM
