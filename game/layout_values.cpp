// Values the one-screen layout publishes every presented frame, read by the
// camera hooks; until a layout frame has run they keep their start values.
#include "game/game.h"

std::atomic<float> qm_output_aspect{1.7777778f};
std::atomic<float> qm_map_zoom{1.0f};
