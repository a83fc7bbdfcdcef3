// The game process: options, start order, frame loop and stop order.
#include <cstdio>
#include <cstring>

#include "launcher/launcher.h"
#include "runtime/runtime.h"

std::atomic<int> native_fps{60};
std::atomic<int> native_interp_choice{-1};
std::atomic<int> native_exit_request{-1};
std::atomic<int> native_power_saving{0};
std::atomic<int> native_mute{0};
std::atomic<int> native_input_none{0};
std::atomic<int> native_game_region{0};
std::atomic<int> native_loop_running{0};
std::atomic<int> native_gpu_lost_reported{0};
std::atomic<double> native_tick_max_gap_ms{0};
std::atomic<double> native_step_max_ms[4];

void native_request_exit(int code) { native_exit_request.store(code); }
void native_set_fps_target(int fps) { native_fps.store(fps); }
void native_set_power_saving(int on) { native_power_saving.store(on ? 1 : 0); }

int native_main(int argc, char** argv) {
  if (argc <= 1) return RunLauncher(1);
  if (argc == 2 && strcmp(argv[1], "--launcher") == 0) return RunLauncher(0);
  if (argc == 2 && strcmp(argv[1], "--direct") == 0) return StartDirect();
  fprintf(stderr, "native: the game process is not built yet\n");
  return 2;
}
