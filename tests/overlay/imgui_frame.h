// Headless menu frames for tests: the menu's own ImGui context with its atlas
// built and no renderer; a frame is drawn into ImGui's draw lists only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <vector>

#include "overlay/menu_frame.h"
#include "overlay/overlay.h"

namespace qmtest {

// The overlay object's own context, so that there is one menu font set.
inline ImGuiContext* MenuContext() {
  static ImGuiContext* context = [] {
    ImGuiContext* c = QM::Overlay::Get().imgui_context;
    ImGui::SetCurrentContext(c);
    ImGui::GetIO().Fonts->Build();
    return c;
  }();
  ImGui::SetCurrentContext(context);
  return context;
}

// One frame with a full-size window "test" around body.
inline void MenuFrame(const std::function<void()>& body, float dt = 1.0f / 60, int width = 820,
                      int height = 740) {
  MenuContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DeltaTime = dt;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("test", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove);
  body();
  ImGui::End();
  ImGui::Render();
}

// The rectangle of the last item drawn, screen coordinates.
inline ImRect LastItemRect() { return GImGui->LastItemData.Rect; }

inline void Mouse(ImVec2 at, bool down) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  io.MouseDown[0] = down;
}

}  // namespace qmtest
