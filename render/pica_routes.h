// How often each road through the hardware renderers was taken: a GX
// command done on the GPU or left to the CPU, what made a picture reach
// guest memory, a picture held in host memory. Counted where the work is
// done, once for each piece of it, always on (a relaxed increment), so that
// a test can tell which of them its steps reached.
#pragma once

#include <cstdint>

enum PicaRoute : int {
  PICA_ROUTE_GPU_TEXTURE_COPY,      // a TextureCopy into a copy image
  PICA_ROUTE_CPU_TEXTURE_COPY,      // ... left to the CPU by the renderer, bytes moved
  PICA_ROUTE_GPU_DISPLAY_TRANSFER,  // a 2x2 down-scale of a copy image into another
  PICA_ROUTE_GPU_SCREEN_TRANSFER,   // a target shown as a screen picture
  PICA_ROUTE_CPU_DISPLAY_TRANSFER,  // ... neither: converted by the CPU
  PICA_ROUTE_COPY_SAMPLED,          // a draw recorded sampled a copy image (a unit)
  PICA_ROUTE_DEPTH_DOWNLOAD,        // a depth buffer read from the GPU reached guest memory
  // A picture reached guest memory; what asked for it.
  PICA_ROUTE_LAND_READ,         // a read of its bytes (the CPU's, a service's, a GX command's)
  PICA_ROUTE_LAND_VBLANK,       // the VBlank's retire, for one already done
  PICA_ROUTE_LAND_SET_REUSE,    // its batch set came round again
  PICA_ROUTE_LAND_EVICTION,     // its target's record was taken for another
  PICA_ROUTE_LAND_COPY_REUSE,   // its copy image's record was taken for another copy
  PICA_ROUTE_LAND_RESOLUTION,   // a change of the 3D resolution
  PICA_ROUTE_LAND_SAVE,         // every picture, as before a quick save
  PICA_ROUTE_LAND_FILL,         // a fill over part of it
  PICA_ROUTE_LAND_DRAW,         // a draw's target or texture over it
  PICA_ROUTE_LAND_OTHER,        // none of those
  PICA_ROUTE_LAND_AROUND_GAME,  // ... any landing that kept bytes the game's side wrote
  PICA_ROUTE_LOAD_DROPPED,      // a loaded state found pictures on their way
  PICA_ROUTE_HELD_TAKE,         // a picture set aside in host memory
  PICA_ROUTE_HELD_LAND,         // ... and landed from there (bytes stored)
  PICA_ROUTE_HELD_BOUND,        // ... at once, past the bound of what is held
  PICA_ROUTE_COUNT
};

void pica_route_taken(PicaRoute route);
// A picture landed: counted under what the calling thread is doing.
void pica_route_landed();
// While it lives, what lands on this thread lands for `reason` (a
// PICA_ROUTE_LAND_* road); an inner one stands over an outer one.
class PicaLandingReason {
 public:
  explicit PicaLandingReason(PicaRoute reason);
  ~PicaLandingReason();
  PicaLandingReason(const PicaLandingReason&) = delete;
  PicaLandingReason& operator=(const PicaLandingReason&) = delete;

 private:
  PicaRoute previous_;
};

const char* pica_route_name(int route);
// The counts since the last reset, by route.
void pica_routes_read(uint64_t counts[PICA_ROUTE_COUNT]);
void pica_routes_reset();
