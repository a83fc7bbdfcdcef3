// GPU front end: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>

struct GuestThread;

// Per screen: where the game's framebuffer lies.
struct ScreenFramebufferRecord {
  uint32_t left;
  uint32_t stride;
  uint32_t format;
  uint32_t updated;
  uint32_t right;
};

void gsp_vblank();
int gsp_get_screens(ScreenFramebufferRecord* top, ScreenFramebufferRecord* bottom);
void gsp_install_enqueue_hook();
void gsp_hang_report();
void gx_print_stats();
// Waits a bounded time for frame interpolation's picture: 1 ready, 0 or less a miss
// (-1 and -2 name the kind of miss).
int gx_request_fi_picture(int first_ms, int extra_ms, double moment);
void fi_enable(int on);
int fi_enabled();
double fi_picture_moment();  // -1 when there is none to wait for
void fi_print_perf(unsigned waits, unsigned misses, unsigned misses_1, unsigned misses_2);
void pica_counts(unsigned* lists, unsigned* draws);

// The software rasteriser's running totals.
struct PicaSwStats {
  std::atomic<uint64_t> tris_setup;
  std::atomic<uint64_t> tris_drawn;
  std::atomic<uint64_t> clip_rejected[7];  // x<w x>-w y<w y>-w z<0 z>-w w>0
  std::atomic<uint64_t> px_covered;
  std::atomic<uint64_t> zfail;
  std::atomic<uint64_t> afail;
  std::atomic<uint64_t> written;
};
extern PicaSwStats pica_sw_stats;

// Frame accounting that the frame loop's statistics read and clear.
struct GxFrameStats {
  std::atomic<uint32_t> game_frames;        // top-screen swaps
  std::atomic<uint32_t> over50_this_check;  // frames over 50 ms since the last 2 s check
  std::atomic<double> frame_max_ms;         // longest game frame interval
  std::atomic<uint32_t> over10, over20, over50;
  std::atomic<uint32_t> vblanks;
  std::atomic<uint32_t> vblanks_held;
  std::atomic<uint64_t> gx_command_ns;  // time spent running GX commands
  std::atomic<uint64_t> gpu_draw_ns;    // time spent drawing
};
extern GxFrameStats gx_frame_stats;
