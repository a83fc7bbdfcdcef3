// The draw_hold title run by the real executable until its last frame is
// held, and the executable's window as X shows it: read with XGetImage while
// the frame is held, then the title is let go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.h"

namespace e2e {

struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * w + x) * 4]; }
};

// Channels that differ by more than the tolerance; all of them when the sizes differ.
size_t channels_off(const Picture& got, const Picture& want, int tolerance);

// Writes the picture under <build>/golden/e2e/<name>-actual.png and returns that path.
std::string keep_actual(const Picture& got, const std::string& name);

// How the game process draws and presents, and the log lines that show it.
struct Presenter {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  const char* line;      // the log's word that it presents
  const char* renderer;  // the log's word of the renderer that draws
  int tolerance;         // per channel: the GPU's edges and filtering differ a little
};

// The hardware renderers. The Vulkan renderer drops a draw of a large target
// while its pipeline is still compiling; the held frame is drawn only once,
// so it must not be one of those: pipelines are compiled when first needed.
// The first list then takes seconds on a loaded machine; VBlanks are not held
// back meanwhile, so the title's wait for interrupts does not give up. The
// OpenGL renderer runs with the default settings: its set-up comes before the
// game's first list.
// Functions, not objects: other files' tables are made before this file's objects.
const Presenter& vulkan_renderer();
const Presenter& opengl_renderer();

// The game process running the draw_hold title with an empty native module
// in `dir` (its user folder there, settings in user/qm/settings.ini), in the
// layout, drawn and presented as `r` says.
qmtest::ChildCommand held_title_command(const std::string& dir, const std::string& layout,
                                        const Presenter& r);

struct HeldRun {
  qmtest::ChildResult result;
  bool held = false;  // the title said its last frame is held, and the window was read
  Picture picture;    // the window's last read
  std::string log;    // the session log
};

// Runs the command (the draw_hold title, in `dir` with its user folder there)
// until the last frame is held, then reads the window until `shown` accepts
// the picture or 30 s pass, lets the title go and waits for its end.
HeldRun run_held(const qmtest::ChildCommand& cmd, const std::string& dir,
                 const std::function<bool(const Picture&)>& shown);

}  // namespace e2e
