// The game child: its command line from settings.ini [native], and its start.
#include <cstdio>
#include <thread>

#include "game/game.h"
#include "launcher/launcher_internal.h"
#include "settings/settings.h"

namespace QM {

// Builds the game's command line from the settings and starts it as a child process. StartGame
// copies the paths out of launcher_state, loads the settings, lets GameArguments turn them into
// options and spawns the child with no lock held. The child and the running flag are stored
// together under launcher_mutex once the spawn has succeeded. The value here reaches the child as
// QM_STARTED_BY.
std::string started_by = "launcher";

std::vector<std::string> GameArguments(const std::string& exe, const IniDocument& ini) {
  std::vector<std::string> args = {exe, "--play", "--layout=single", "--scale=3"};
  args.push_back("--resolution=" + std::to_string(NativeResolution(ini, 4)));
  // Only the exact text "linear" selects linear; other values fall to fsr.
  args.push_back(ini.GetString("native", "filter", "fsr") == "linear" ? "--filter=linear"
                                                                      : "--filter=fsr");
  args.push_back("--volume=" + std::to_string(NativeVolume(ini, 100)));
  args.push_back("--aniso=" + std::to_string(NativeAniso(ini, 1)));
  unsigned threads = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown, which must not pass for few: 4 gives
  // true, 0 and 8 give false.
  bool few_threads = threads >= 1 && threads <= 4;
  args.push_back(ini.GetBool("native", "power_saving", few_threads) ? "--power-saving=on"
                                                                    : "--power-saving=off");
  if (ini.GetBool("native", "fullscreen", false)) args.push_back("--fullscreen=borderless");
  if (!ini.GetBool("native", "vsync", true)) args.push_back("--vsync=off");
  std::string renderer = ini.GetString("native", "renderer", "auto");
  // "auto" or an unknown name adds no option, so the game gets no renderer request.
  if (renderer == "vulkan" || renderer == "opengl") args.push_back("--renderer=" + renderer);
  if (ini.GetBool("native", "bottom_display", false)) args.push_back("--bottom-display=on");
  return args;
}

bool StartGame() {
  std::filesystem::path settings, base;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    settings = launcher_state.settings_path;
    base = launcher_state.base_folder;
  }
  // Read anew each time: the game saves its own changes for the next start.
  IniDocument ini = IniDocument::Load(settings.string());
  std::string exe = ExecutablePath().string();
  std::vector<std::string> args = GameArguments(exe, ini);
  // Given to the child alone: changing our own environment would race with
  // worker threads that start programs.
  ChildProcess child;
  if (!SpawnProcessWithEnv(args, base.string(), false, "", false, {{"QM_STARTED_BY", started_by}},
                           ChildGroup::Ours, child)) {
    fprintf(stderr, "launcher: the game could not start (%s)\n", exe.c_str());
    return false;
  }
  fprintf(stderr, "launcher: started the game\n");
  qm_discord_hold(1);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // ImportSaves reads this flag under the same lock and does nothing while it is set.
  launcher_state.game_running = true;
  launcher_state.game_child = child;
  return true;
}

}  // namespace QM
