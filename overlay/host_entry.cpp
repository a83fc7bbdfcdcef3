// The entry points through which the video layer and the launcher reach the
// menu, and the routing of window and pad events into it.
#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>

#include "game/game.h"
#include "overlay/overlay_internal.h"
#include "video/video.h"

// Passes calls from outside on to QM::Overlay and decides who gets each SDL event.
// RouteOverlayInput offers an event to a running combo or key capture first, then queues it for
// the menu if that is visible; its result tells the caller whether the event was used up. Captures
// are kept in overlay_host, where StartCapture sets them, and end here on a binding or Escape, or
// in UpdateCaptures when their time is up. The display setters change overlay_host first and then
// publish the whole current record.
std::atomic<int32_t> game_view_left{0};
std::atomic<int32_t> game_view_top{0};
std::atomic<int32_t> game_view_right{0};
std::atomic<int32_t> game_view_bottom{0};

namespace {

namespace Key = QM::OverlayKey;

// The environment is read once, and only the variable's presence counts: an empty value turns the
// trace on too.
bool InputTrace() {
  static const bool on = getenv("ZUM_INPUT_TRACE") != nullptr;
  return on;
}

// Digits, letters and F1 to F12 are mapped by their distance from the first of the run, so both
// sets of codes must be in the same order: SDLK_c is SDLK_a + 2 and becomes Key::A + 2.
int32_t MapKey(SDL_Keycode k) {
  if (k >= SDLK_0 && k <= SDLK_9) return Key::Key0 + (k - SDLK_0);
  if (k >= SDLK_a && k <= SDLK_z) return Key::A + (k - SDLK_a);
  if (k >= SDLK_F1 && k <= SDLK_F12) return Key::F1 + (k - SDLK_F1);
  switch (k) {
    case SDLK_BACKSPACE:
      return Key::Backspace;
    case SDLK_TAB:
      return Key::Tab;
    case SDLK_RETURN:
      return Key::Enter;
    case SDLK_ESCAPE:
      return Key::Escape;
    case SDLK_SPACE:
      return Key::Space;
    case SDLK_DELETE:
      return Key::Delete;
    case SDLK_INSERT:
      return Key::Insert;
    case SDLK_HOME:
      return Key::Home;
    case SDLK_PAGEUP:
      return Key::PageUp;
    case SDLK_END:
      return Key::End;
    case SDLK_PAGEDOWN:
      return Key::PageDown;
    case SDLK_LEFT:
      return Key::LeftArrow;
    case SDLK_RIGHT:
      return Key::RightArrow;
    case SDLK_UP:
      return Key::UpArrow;
    case SDLK_DOWN:
      return Key::DownArrow;
    case SDLK_KP_ENTER:
      return Key::KeypadEnter;
    case SDLK_LCTRL:
      return Key::LeftCtrl;
    case SDLK_LSHIFT:
      return Key::LeftShift;
    case SDLK_LALT:
      return Key::LeftAlt;
    case SDLK_RCTRL:
      return Key::RightCtrl;
    case SDLK_RSHIFT:
      return Key::RightShift;
    case SDLK_RALT:
      return Key::RightAlt;
    default:
      return Key::None;
  }
}

// Buttons A and B reach the menu only as its accept and back buttons.
int32_t MapPadButton(int button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_X:
      return Key::GamepadFaceLeft;
    case SDL_CONTROLLER_BUTTON_Y:
      return Key::GamepadFaceUp;
    case SDL_CONTROLLER_BUTTON_BACK:
      return Key::GamepadBack;
    case SDL_CONTROLLER_BUTTON_START:
      return Key::GamepadStart;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK:
      return Key::GamepadL3;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK:
      return Key::GamepadR3;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
      return Key::GamepadL1;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
      return Key::GamepadR1;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
      return Key::GamepadDpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
      return Key::GamepadDpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
      return Key::GamepadDpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
      return Key::GamepadDpadRight;
    default:
      return Key::None;
  }
}

void EndKeyCapture() {
  // Cleared before the rebuild, because BuildControlsView reads it to mark the row that is
  // waiting.
  overlay_host.key_capture = -1;
  BuildControlsView();
}

// Takes an SDL button number, or 100 and 101 for the left and right trigger. The capture must end
// last, since key_capture names the input being bound.
void BindCapturedPad(int32_t button) {
  input_bind_pad_button(overlay_host.key_capture, button);
  SaveControls();
  EndKeyCapture();
}

// A running key capture takes every key and pad event; other events go on.
bool RouteKeyCapture(const SDL_Event& e) {
  OverlayHost& h = overlay_host;
  switch (e.type) {
    case SDL_KEYDOWN:
      // A key still held from before the capture sends repeats; they are used up here, so it does
      // not bind itself.
      if (e.key.repeat) return true;
      // Escape ends the capture with the old binding kept, so it cannot be bound this way.
      if (e.key.keysym.sym != SDLK_ESCAPE) {
        input_bind_key(h.key_capture, e.key.keysym.sym);
        SaveControls();
      }
      EndKeyCapture();
      return true;
    case SDL_CONTROLLERBUTTONDOWN:
      // The button that started the capture must be let go first.
      if (h.pad_released) BindCapturedPad(e.cbutton.button);
      return true;
    case SDL_CONTROLLERAXISMOTION: {
      // The triggers wait for the same release as the buttons.
      if (!h.pad_released) return true;
      const int axis = e.caxis.axis;
      if (axis != SDL_CONTROLLER_AXIS_TRIGGERLEFT && axis != SDL_CONTROLLER_AXIS_TRIGGERRIGHT)
        return true;
      // The threshold is a percentage of SDL's full 32767: at 50 the limit is 50 * 32767 / 100 =
      // 16383, and a trigger at 16384 binds.
      if (e.caxis.value > input_trigger_threshold() * 32767 / 100)
        BindCapturedPad(axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ? 100 : 101);
      return true;
    }
    // Releases are used up but bind nothing; letting go of the button that started the capture
    // lands here.
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
      return true;
    default:
      return false;
  }
}

// One signed axis drives two keys, and both are queued each time so that the side just left is
// released: from -0.9 to 0.5, negative goes up with 0 and positive goes down with 0.5. Between
// -0.2 and 0.2 both are up.
void QueueStickAxis(QM::Overlay& o, float v, int32_t negative, int32_t positive) {
  o.QueueAnalogKeyEvent(negative, v < -0.2f, v < -0.2f ? -v : 0.0f);
  o.QueueAnalogKeyEvent(positive, v > 0.2f, v > 0.2f ? v : 0.0f);
}

// Each edge is atomic by itself; the four do not change as one.
void StoreGameView(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  game_view_left.exchange(left);
  game_view_top.exchange(top);
  game_view_right.exchange(right);
  game_view_bottom.exchange(bottom);
}

void PublishCurrentDisplay() { QM::Overlay::Get().SetDisplayState(overlay_host.current_display); }

// Uses the numbers of RendererName, 1 for Vulkan and 2 for OpenGL. Both records are marked, since
// this is a fact of the running process and not a choice to be saved.
void SetRendererInUse(int32_t renderer) {
  overlay_host.start_display.renderer_in_use = renderer;
  overlay_host.current_display.renderer_in_use = renderer;
  PublishCurrentDisplay();
}

}  // namespace

// Must be set before InitOverlayHost, which reads it to decide on the display probe and the start
// hint.
void SetLauncherMode(int on) { overlay_in_launcher.exchange(on != 0); }
int IsLauncherMode() { return overlay_in_launcher.load() ? 1 : 0; }

void OverlayInitVulkan(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                       uint32_t queue_family, VkQueue queue, int32_t color_format,
                       uint32_t image_count, VkRenderPass render_pass) {
  // Static because only its address is handed over, and that must stay good after this function
  // returns.
  static std::mutex upload_mutex;
  OverlayVulkanInit init;
  // With a render pass the menu is set up for Vulkan 1.1; without one it is set up for 1.3, where
  // dynamic rendering is part of the core.
  init.api_version =
      render_pass ? VK_MAKE_API_VERSION(0, 1, 1, 0) : VK_MAKE_API_VERSION(0, 1, 3, 0);
  init.instance = instance;
  init.physical_device = physical_device;
  init.device = device;
  init.queue_family = queue_family;
  init.queue = queue;
  init.render_pass = render_pass;
  init.image_count = image_count;
  init.get_instance_proc_addr = vkGetInstanceProcAddr;
  init.upload_mutex = &upload_mutex;
  init.color_format = color_format;
  QM::Overlay::Get().InitVulkan(init);
  SetRendererInUse(1);
}

void OverlayInitOpenGL() {
  QM::Overlay::Get().InitOpenGL();
  SetRendererInUse(2);
}

void OverlayRenderVulkan(VkCommandBuffer cmd, int width, int height) {
  QM::Overlay::Get().RenderVulkanFrame(cmd, width, height);
}

void OverlayRenderOpenGL(int width, int height) {
  QM::Overlay::Get().RenderOpenGLFrame(width, height);
}

void OverlayShutdown() {
  // Stopped first, so the scanner is not left running while the menu is taken down.
  StopModsScanner();
  // The back end's objects go before the host's device.
  QM::Overlay::Get().Shutdown();
}

int OverlayVisible() { return QM::Overlay::Get().visible.load() ? 1 : 0; }

int OverlayHasFocus() {
  QM::Overlay& o = QM::Overlay::Get();
  // An open menu alone does not count: a text field must be taking input as well.
  return o.visible.load() && o.text_input_active.load() ? 1 : 0;
}

int CaptureActive() {
  // 0 is a real input or combo number, so both are tested against 0 and not for being nonzero.
  return overlay_host.key_capture >= 0 || overlay_host.combo_capture >= 0 ? 1 : 0;
}

void SetHdrInfo(int mode, float peak_nits, float sdr_white_nits) {
  // The start record gets them too, so the two do not differ in something the user never chose.
  for (QM::DisplayState* d : {&overlay_host.start_display, &overlay_host.current_display}) {
    d->hdr_mode = mode;
    d->hdr_peak_nits = peak_nits;
    d->sdr_white_nits = sdr_white_nits;
  }
  PublishCurrentDisplay();
}

void SetFullscreenState(int on) {
  // start_display stays as it was, so a switch made outside the menu counts as a difference at the
  // next SaveDisplay.
  overlay_host.current_display.fullscreen = on != 0;
  PublishCurrentDisplay();
}

// Takes left, top, width and height and stores edges, cut to whole numbers after adding: {10, 20,
// 300.5, 200} becomes 10, 20, 310, 220. Null clears the view to zeros.
void SetGameViewRect(const float* rect) {
  if (!rect) {
    StoreGameView(0, 0, 0, 0);
    return;
  }
  StoreGameView(int32_t(rect[0]), int32_t(rect[1]), int32_t(rect[0] + rect[2]),
                int32_t(rect[1] + rect[3]));
}

void ToggleOverlay() {
  QM::Overlay& o = QM::Overlay::Get();
  const bool open = o.visible.load();
  if (!open) {
    // A menu that no back end draws would only take the controls from the game.
    if (!o.backend_ready) return;
    // Nothing held on the way in may stay pressed for the game.
    input_reset();
    // Bindings or the controller may have changed while the menu was closed.
    BuildControlsView();
  }
  // Closing skips the steps above, so it needs no back end.
  o.SetVisible(!open);
}

int RouteOverlayInput(const SDL_Event* event, float scale_x, float scale_y) {
  if (!event) return 0;
  const SDL_Event& e = *event;
  QM::Overlay& o = QM::Overlay::Get();
  const bool visible = o.visible.load();
  OverlayHost& h = overlay_host;

  if (h.combo_capture >= 0) {
    // The combo is read from the held buttons when its time is up.
    switch (e.type) {
      case SDL_KEYDOWN:
        // Escape gives the combo up; other keys are used up and change nothing.
        if (!e.key.repeat && e.key.keysym.sym == SDLK_ESCAPE) {
          h.combo_capture = -1;
          BuildControlsView();
        }
        return 1;
      case SDL_KEYUP:
      case SDL_CONTROLLERAXISMOTION:
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP:
        return 1;
      default:
        break;
    }
  } else if (h.key_capture >= 0 && RouteKeyCapture(e)) {
    return 1;
  }

  // Comes after the captures, so events they use up are not traced.
  if (InputTrace()) {
    if (e.type == SDL_MOUSEMOTION)
      fprintf(stderr, "overlay: mouse event %#x at %d,%d (visible %d)\n", e.type, e.motion.x,
              e.motion.y, visible ? 1 : 0);
    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
      fprintf(stderr, "overlay: mouse event %#x at %d,%d (visible %d)\n", e.type, e.button.x,
              e.button.y, visible ? 1 : 0);
    if (e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP)
      fprintf(stderr, "overlay: pad button %d %s (visible %d)\n", e.cbutton.button,
              e.type == SDL_CONTROLLERBUTTONDOWN ? "down" : "up", visible ? 1 : 0);
  }

  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      if (!visible) return 0;
      // The menu gets one press and one release for each key; ImGui makes its own repeats from a
      // key that stays down.
      if (e.key.repeat) return 1;
      const Uint16 mod = e.key.keysym.mod;
      // The modifiers go in ahead of the key, so the menu knows them when it arrives: Ctrl+A is
      // ModCtrl down, then A down.
      o.QueueKeyEvent(Key::ModCtrl, (mod & KMOD_CTRL) != 0);
      o.QueueKeyEvent(Key::ModShift, (mod & KMOD_SHIFT) != 0);
      o.QueueKeyEvent(Key::ModAlt, (mod & KMOD_ALT) != 0);
      if (int32_t key = MapKey(e.key.keysym.sym)) o.QueueKeyEvent(key, e.type == SDL_KEYDOWN);
      return 1;
    }
    case SDL_TEXTINPUT:
      if (!visible) return 0;
      o.QueueText(e.text.text);
      return 1;
    case SDL_MOUSEMOTION:
      // Followed while closed too, so the pointer is in place when the menu opens.
      o.QueueMousePos(float(e.motion.x) * scale_x, float(e.motion.y) * scale_y);
      return visible ? 1 : 0;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (!visible) return 0;
      // The position goes first, so the click lands where it was made even if no motion event came
      // before it.
      o.QueueMousePos(float(e.button.x) * scale_x, float(e.button.y) * scale_y);
      // SDL counts from 1, so slot 0 is filler. Right is 3 for SDL and 1 for ImGui, middle is 2
      // for both. Further buttons are used up but not queued.
      const int buttons[] = {-1, 0, 2, 1};  // SDL's left, middle, right to ImGui's
      if (e.button.button >= 1 && e.button.button <= 3)
        o.QueueMouseButton(buttons[e.button.button], e.type == SDL_MOUSEBUTTONDOWN);
      return 1;
    }
    case SDL_MOUSEWHEEL:
      if (!visible) return 0;
      // preciseY keeps fractions of a notch; sideways scrolling is not passed on.
      o.QueueMouseWheel(e.wheel.preciseY);
      return 1;
    case SDL_CONTROLLERAXISMOTION: {
      if (!visible) return 0;
      // Full right gives 1; full left, -32768, comes out just below -1.
      const float v = float(e.caxis.value) / 32767.0f;
      switch (e.caxis.axis) {
        case SDL_CONTROLLER_AXIS_LEFTX:
          QueueStickAxis(o, v, Key::GamepadLStickLeft, Key::GamepadLStickRight);
          break;
        case SDL_CONTROLLER_AXIS_LEFTY:
          QueueStickAxis(o, v, Key::GamepadLStickUp, Key::GamepadLStickDown);
          break;
        case SDL_CONTROLLER_AXIS_RIGHTX:
          QueueStickAxis(o, v, Key::GamepadRStickLeft, Key::GamepadRStickRight);
          break;
        case SDL_CONTROLLER_AXIS_RIGHTY:
          QueueStickAxis(o, v, Key::GamepadRStickUp, Key::GamepadRStickDown);
          break;
        case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
          // A trigger moves one way from 0, so one key is enough. It counts as down past half,
          // while the unclipped value goes along with it.
          o.QueueAnalogKeyEvent(Key::GamepadL2, v > 0.5f, v);
          break;
        case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
          o.QueueAnalogKeyEvent(Key::GamepadR2, v > 0.5f, v);
          break;
        default:
          break;
      }
      return 1;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      if (!visible) return 0;
      // Accept and back are matched before MapPadButton is asked, and go in as FaceRight and
      // FaceDown whichever button they are.
      const int button = e.cbutton.button;
      // Which face button accepts depends on the controller's style.
      int32_t key = button == qm_buttons_accept_index() ? Key::GamepadFaceRight
                    : button == qm_buttons_back_index() ? Key::GamepadFaceDown
                                                        : MapPadButton(button);
      // A button without a menu key is used up all the same while the menu is open.
      if (key) o.QueueKeyEvent(key, e.type == SDL_CONTROLLERBUTTONDOWN);
      return 1;
    }
    default:
      return 0;
  }
}
