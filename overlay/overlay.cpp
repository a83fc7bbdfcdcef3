// The menu object: its records, the action queue and the input queue.
#include "overlay/overlay.h"

#include <chrono>
#include <utility>

#include "game/game.h"

namespace QM {

namespace {

// One code point from a zero-terminated UTF-8 text; advances s. A malformed or
// cut-off sequence is one U+FFFD and leaves s at the first byte that does not
// belong to it, so a broken lead byte never swallows the character after it.
uint32_t NextCodePoint(const unsigned char*& s) {
  const unsigned char c = *s++;
  if (c < 0x80) return c;
  int extra = (c >= 0xC2 && c <= 0xDF)   ? 1
              : (c >= 0xE0 && c <= 0xEF) ? 2
              : (c >= 0xF0 && c <= 0xF4) ? 3
                                         : 0;
  if (extra == 0) return 0xFFFD;
  uint32_t v = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    unsigned char next = *s;
    // The second byte's range also rules out overlong forms, surrogates and
    // values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 0) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (next < lo || next > hi) return 0xFFFD;
    v = (v << 6) | (next & 0x3F);
    ++s;
  }
  return v;
}

}  // namespace

Overlay& Overlay::Get() {
  static Overlay overlay;
  return overlay;
}

void Overlay::SetDisplayState(const DisplayState& record) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  display_record = record;
}

void Overlay::SetControls(const ControlsView& view) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  controls_view = view;
}

void Overlay::SetModsSnapshot(const ModsSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  mods_snapshot = snapshot;
}

void Overlay::SetPackDownloadStatus(int32_t state, const std::string& text, bool installed,
                                    float progress) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  mods_snapshot.pack_state = state;
  mods_snapshot.pack_progress = progress;
  mods_snapshot.pack_status = text;
  mods_snapshot.pack_installed = installed;
}

void Overlay::SetFps60Status(int32_t state, const std::string& text, bool installed) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  mods_snapshot.fps60_state = state;
  mods_snapshot.fps60_status = text;
  mods_snapshot.fps60_installed = installed;
}

void Overlay::SetLauncherView(const LauncherView& view) {
  {
    std::lock_guard<std::mutex> lock(overlay_mutex);
    launcher_view = view;
  }
  launcher_mode.exchange(view.is_launcher);
  if (view.is_launcher) visible.exchange(true);
}

void Overlay::SetVisible(bool open) {
  if (open) {
    visible.exchange(true);
    qm_controls_held_flag.exchange(1);
    return;
  }
  if (launcher_mode.load()) return;  // the launcher's window never closes
  visible.exchange(false);
  // Queued on every close, so that a close always saves the settings.
  std::lock_guard<std::mutex> lock(overlay_mutex);
  Append(OverlayAction::MenuClosed, 0, std::string());
}

bool Overlay::ShowsModsTab() const { return was_visible && (current_tab == 4 || current_tab == 5); }

double Overlay::StampClock() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  double now = double(ns) / 1e9;
  banner_start.exchange(now);
  return now;
}

void Overlay::Append(OverlayAction::Kind kind, int32_t value, std::string text) {
  OverlayAction a;
  a.kind = kind;
  a.display = display_record;
  a.value = value;
  a.text = std::move(text);
  actions.push_back(std::move(a));
}

void Overlay::PushAction(OverlayAction::Kind kind, int32_t value, std::string text) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  Append(kind, value, std::move(text));
}

void Overlay::PushDisplayChange() {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  Append(OverlayAction::ApplyDisplay, 0, std::string());
}

void Overlay::PushSnapshotEdit(OverlayAction::Kind kind, int32_t value,
                               const std::function<void(ModsSnapshot&)>& edit) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  // The page shows the edit at once, before the applier rebuilds the snapshot.
  edit(mods_snapshot);
  Append(kind, value, std::string());
}

std::vector<OverlayAction> Overlay::TakeActions() {
  std::vector<OverlayAction> taken;
  std::lock_guard<std::mutex> lock(overlay_mutex);
  taken.swap(actions);
  return taken;
}

void Overlay::AppendInput(const OverlayInputEvent& event) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  input_events.push_back(event);
}

void Overlay::QueueKeyEvent(int32_t key, bool down) {
  AppendInput({OverlayInputEvent::Key, key, down, 0, 0});
}

void Overlay::QueueAnalogKeyEvent(int32_t key, bool down, float value) {
  AppendInput({OverlayInputEvent::AnalogKey, key, down, value, 0});
}

void Overlay::QueueMousePos(float x, float y) {
  std::lock_guard<std::mutex> lock(overlay_mutex);
  // Positions arrive while the menu is closed too; only the latest of a run
  // matters, and keeping one bounds the queue when no frame drains it.
  if (!input_events.empty() && input_events.back().type == OverlayInputEvent::MousePos) {
    input_events.back().x = x;
    input_events.back().y = y;
    return;
  }
  input_events.push_back({OverlayInputEvent::MousePos, 0, false, x, y});
}

void Overlay::QueueMouseButton(int32_t button, bool down) {
  AppendInput({OverlayInputEvent::MouseButton, button, down, 0, 0});
}

void Overlay::QueueMouseWheel(float amount) {
  AppendInput({OverlayInputEvent::MouseWheel, 0, false, 0, amount});
}

void Overlay::QueueText(const char* utf8) {
  if (!utf8) return;
  std::vector<OverlayInputEvent> chars;
  for (auto s = reinterpret_cast<const unsigned char*>(utf8); *s;)
    chars.push_back({OverlayInputEvent::Char, int32_t(NextCodePoint(s)), false, 0, 0});
  std::lock_guard<std::mutex> lock(overlay_mutex);
  input_events.insert(input_events.end(), chars.begin(), chars.end());
}

std::vector<OverlayInputEvent> Overlay::TakeInputEvents() {
  std::vector<OverlayInputEvent> taken;
  std::lock_guard<std::mutex> lock(overlay_mutex);
  taken.swap(input_events);
  return taken;
}

}  // namespace QM

void OverlaySetLauncherView(const QM::LauncherView& view) { QM::Overlay::Get().SetLauncherView(view); }
