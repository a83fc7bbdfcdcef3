// The touch frame's overlay is not built: no draw is a key of it.
#include "game/game.h"

int pica_overlay_key_box(const PicaVertexOut*, const uint32_t*, int) { return 0; }
