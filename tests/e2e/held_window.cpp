/*
 * Runs the game as a child process and copies its window's pixels out of X while the frame stands
 * still. The child runs on a second thread, so the calling thread is free to poll the session log,
 * then grab the window until the caller's predicate accepts a picture. A file placed in the
 * title's save folder then lets it go, and joining the thread makes the child's result ready to
 * read.
 */
#include "tests/e2e/held_window.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/golden.h"
#include "tests/support/wait_for.h"

// After the test headers: X11's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e {

namespace {

// The window named "Quillmere" under root, searched depth first; 0 when none.
Window find_window(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool ours = strcmp(name, "Quillmere") == 0;
    XFree(name);
    if (ours) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    // The first match ends the loop, but the child list is still freed below.
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i]);
    if (children) XFree(children);
  }
  return found;
}

// The window's whole content; empty when there is no such window (yet).
Picture grab(Display* d) {
  Picture p;
  XSync(d, False);
  Window w = find_window(d, DefaultRootWindow(d));
  XWindowAttributes a;
  // XGetImage on a window that is not viewable raises a BadMatch error, which Xlib's default
  // handler answers by ending the process.
  if (!w || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return p;
  XImage* image = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!image) return p;
  p.w = uint32_t(a.width);
  p.h = uint32_t(a.height);
  p.rgba.resize(size_t(p.w) * p.h * 4);
  for (uint32_t y = 0; y < p.h; ++y) {
    for (uint32_t x = 0; x < p.w; ++x) {
      const unsigned long px = XGetPixel(image, int(x), int(y));
      uint8_t* o = &p.rgba[(size_t(y) * p.w + x) * 4];
      // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0xFF8000 becomes
      // 255, 128, 0. Alpha is always 255.
      o[0] = uint8_t(px >> 16), o[1] = uint8_t(px >> 8), o[2] = uint8_t(px), o[3] = 255;
    }
  }
  XDestroyImage(image);
  return p;
}

}  // namespace

const Presenter& vulkan_renderer() {
  static const Presenter p = {"VulkanRenderer",
                              {{"ZUM_VK_SYNC_PIPES", "1"}, {"ZUM_GX_MAXLAG", "0"}},
                              "video: presenting with Vulkan",
                              "pica_vk: hardware renderer on",
                              8};
  return p;
}

const Presenter& opengl_renderer() {
  static const Presenter p = {"OpenGLRenderer",
                              {{"ZUM_NO_VULKAN", "1"}},
                              "video: presenting with OpenGL",
                              "pica_gl: hardware renderer on",
                              8};
  return p;
}

size_t channels_off(const Picture& got, const Picture& want, int tolerance) {
  if (got.w != want.w || got.h != want.h) return size_t(-1);
  size_t off = 0;
  // The bytes are promoted to int, so the difference can go negative before abs. With a tolerance
  // of 8, 100 against 108 passes and 100 against 109 counts.
  for (size_t i = 0; i < got.rgba.size(); ++i)
    off += std::abs(got.rgba[i] - want.rgba[i]) > tolerance;
  return off;
}

std::string keep_actual(const Picture& got, const std::string& name) {
  const std::string path = QM_BUILD_DIR "/golden/e2e/" + name + "-actual.png";
  std::filesystem::create_directories(QM_BUILD_DIR "/golden/e2e");
  // An empty picture writes no file, though the path is still returned.
  if (!got.rgba.empty()) qmtest::golden_png_write(path, got.w, got.h, got.rgba);
  return path;
}

qmtest::ChildCommand held_title_command(const std::string& dir, const std::string& layout,
                                        const Presenter& r) {
  qmtest::ChildCommand cmd;
  cmd.args = {QM_BIN,
              "--play",
              "--dump",
              QM_BUILD_DIR "/e2e/draw_hold.3ds",
              "--module",
              QM_BUILD_DIR "/test_modules/qmmod_empty.so",
              "--settings",
              dir + "/user/qm/settings.ini",
              "--layout=" + layout};
  cmd.cwd = dir;
  cmd.env = {{"SDL_AUDIODRIVER", "dummy"},
             {"ZUM_NO_MESSAGE_BOX", "1"},
             {"ZUM_LOG_UNBUFFERED", "1"},
             {"ZUM_DEBUG_LAYOUT", "1"}};
  cmd.env.insert(cmd.env.end(), r.env.begin(), r.env.end());
  cmd.timeout_s = 180;
  return cmd;
}

HeldRun run_held(const qmtest::ChildCommand& cmd, const std::string& dir,
                 const std::function<bool(const Picture&)>& shown) {
  HeldRun run;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    run.log = "no X display";
    return run;
  }
  std::atomic<bool> ended{false};
  std::thread child([&] {
    run.result = qmtest::run_child(cmd);
    ended.store(true);
  });
  auto log = [&] {
    std::vector<std::string> logs = qmtest::read_session_logs(dir);
    return logs.empty() ? std::string() : logs.back();
  };
  const bool held = qmtest::wait_for(
      [&] {
        // A child that ends early also stops the wait, instead of using up the 150 seconds.
        return ended.load() || log().find("game: draw: the last frame held") != std::string::npos;
      },
      150000);
  // The held frame reaches the window at a later tick: the window is read
  // until it shows it.
  if (held && !ended.load()) {
    qmtest::wait_for(
        [&] {
          run.picture = grab(display);
          // The predicate never sees an empty picture. The last read stays in run.picture even if
          // it was never accepted, so callers compare it again themselves.
          return !run.picture.rgba.empty() && shown(run.picture);
        },
        30000);
  }
  std::filesystem::create_directories(dir + "/user/native-save/savedata");
  // Written under another name and then renamed, so stop.bin appears with its content complete.
  // This happens after a failed wait too, since the join below needs the child to end.
  qmtest::write_file(dir + "/user/native-save/savedata/stop.bin.tmp", "stop");
  std::filesystem::rename(dir + "/user/native-save/savedata/stop.bin.tmp",
                          dir + "/user/native-save/savedata/stop.bin");
  child.join();
  XCloseDisplay(display);
  run.log = log();
  // If the child ended before the frame was held, nothing was grabbed, and the empty picture makes
  // this false.
  run.held = held && !run.picture.rgba.empty();
  return run;
}

}  // namespace e2e
