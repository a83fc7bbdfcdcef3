// Switches and capped warnings of the presentation services.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "video/video_internal.h"

// Remembers environment switches as -1 for unread, 0 for off and 1 for on, and prints warnings to
// stderr up to a cap.
std::atomic<int> video_switch_gx_submit_wait{-1};
std::atomic<int> video_switch_no_diag{-1};

bool video_switch_on(std::atomic<int>& cache, const char* name) {
  int v = cache.load(std::memory_order_relaxed);
  if (v < 0) {
    // Only presence counts, so a variable set to 0 still switches on.
    v = getenv(name) ? 1 : 0;
    cache.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void video_vk_reread_switches() {
  video_switch_gx_submit_wait.store(-1);
  video_switch_no_diag.store(-1);
}

void video_warn_capped(std::atomic<int>& count, int cap, const char* format, ...) {
  // fetch_add returns the old count, so a cap of 8 prints for counts 0 to 7.
  if (count.fetch_add(1, std::memory_order_relaxed) >= cap) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}
