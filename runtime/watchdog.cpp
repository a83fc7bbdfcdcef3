// The watchdog thread: long waits of the marked threads, slow game frames and
// a GPU that stays lost; and the lost-GPU exit.
#include <SDL2/SDL.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "hle/hle.h"
#include "runtime/log_internal.h"
#include "runtime/runtime.h"
#include "video/video.h"

namespace {

// Roughly every 25 ms an endless loop reads the clock once and hands that time to its checks: the
// slow-frame sampler, the lost-GPU timer and the search for long waits. What they remember between
// ticks sits in g_wd, which has no lock, so calls into them must not overlap. Samples are
// collected while a frame is still running and printed after the frame has been counted as slow. A
// GPU that stays lost ends the process from inside the loop.
constexpr double REPORT_AFTER_S = 5.0;
constexpr double REPORT_AGAIN_AFTER_S = 60.0;
constexpr double GPU_LOST_EXIT_AFTER_S = 6.0;
constexpr int SLOW_THREADS = 3;
constexpr int SLOW_TEXTS = 4;
constexpr int SLOW_LISTED_PER_MINUTE = 10;
// The size includes the terminator, so a stored text keeps at most 199 bytes.
constexpr size_t STATE_TEXT = 200;

// The order must match the texts array in watchdog_slow_frame_step, since both are indexed by the
// same thread number.
const char* const SLOW_THREAD_NAMES[SLOW_THREADS] = {"the main thread", "the GX thread",
                                                     "the game's thread"};

struct ThreadStates {
  char text[SLOW_TEXTS][STATE_TEXT];
  double ms[SLOW_TEXTS];
  bool used[SLOW_TEXTS];
  double other_ms;
};

// Samples of one frame, filed under the value game_frames had while it ran. Slow frame g is
// therefore looked up as g - 1.
struct SlowFrameRecord {
  uint32_t frame;
  uint32_t samples;
  ThreadStates threads[SLOW_THREADS];
};

struct WatchdogState {
  // The start time identifies a wait: an equal value means the wait already reported is still
  // going on.
  double reported_since[ACTIVITY_SLOTS];
  int level[ACTIVITY_SLOTS];
  double gpu_lost_first;
  SlowFrameRecord current, previous;
  double last_sample;
  uint32_t slow_seen;
  int listed, unlisted;
  double minute_start;
};

WatchdogState g_wd{};

void report_wait(int slot, const char* text, double d, const char* suffix, double now) {
  fprintf(stderr, "watchdog: %s has been %s for %.0f s%s\n", native_activity_slot_names[slot], text,
          d, suffix);
  for (int s = 0; s < ACTIVITY_SLOTS; s++) {
    const char* t;
    double since;
    native_get_activity(s, &t, &since);
    if (t)
      fprintf(stderr, "watchdog:   %s: %s (for %.1f s)\n", native_activity_slot_names[s], t,
              now - since);
    else
      fprintf(stderr, "watchdog:   %s: nothing that waits\n", native_activity_slot_names[s]);
  }
  fflush(stderr);
}

void add_sample(ThreadStates& th, const char* text, double weight) {
  for (int i = 0; i < SLOW_TEXTS; i++) {
    // Stored texts are cut to 199 bytes, so the comparison stops there too. Otherwise a longer
    // text would miss its own entry and take a new one with each sample.
    if (th.used[i] && strncmp(th.text[i], text, STATE_TEXT - 1) == 0) {
      th.ms[i] += weight;
      return;
    }
  }
  for (int i = 0; i < SLOW_TEXTS; i++) {
    if (!th.used[i]) {
      th.used[i] = true;
      snprintf(th.text[i], STATE_TEXT, "%s", text);
      th.ms[i] = weight;
      return;
    }
  }
  // A fifth different text in one frame finds no free entry: its time still counts, but without
  // its name.
  th.other_ms += weight;
}

void print_slow_frame(const SlowFrameRecord& r, uint32_t frame, double length_ms) {
  char line[4096];
  size_t n = 0;
  auto add = [&](const char* fmt, auto... args) {
    if (n < sizeof line) {
      // snprintf returns the length it wanted, not what fitted. With n at 4000 and a piece of 200
      // bytes, n stops at 4095 instead of running past the buffer.
      int w = snprintf(line + n, sizeof line - n, fmt, args...);
      if (w > 0) n = std::min(sizeof line - 1, n + size_t(w));
    }
  };
  add("native: a frame took %.0f ms (frame %u):", length_ms, frame);
  for (int t = 0; t < SLOW_THREADS; t++) {
    const ThreadStates& th = r.threads[t];
    add("%s %s:", t == 0 ? "" : ";", SLOW_THREAD_NAMES[t]);
    bool first = true;
    for (int i = 0; i < SLOW_TEXTS; i++) {
      if (!th.used[i] || th.ms[i] <= 0) continue;
      add("%s%s ~%.0f ms", first ? " " : ", ", th.text[i], th.ms[i]);
      first = false;
    }
    if (th.other_ms > 0) add("%sother things ~%.0f ms", first ? " " : ", ", th.other_ms);
  }
  // The line always ends with its newline, even when cut.
  if (n > sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  line[n] = 0;
  fputs(line, stderr);
}

}  // namespace

void watchdog_reset() { g_wd = WatchdogState{}; }

// Returns 0 when nothing was reported, 1 when there were only first reports, and 2 when at least
// one was a repeat.
int watchdog_check_slots(double now, bool loop_running) {
  int result = 0;
  for (int slot = 0; slot < ACTIVITY_SLOTS; slot++) {
    const char* text;
    double since;
    native_get_activity(slot, &text, &since);
    if (!text) continue;
    double d = now - since;
    bool report = false, hang_reports = false;
    const char* suffix = "";
    // A changed start time is a new wait and starts again at level 0. A wait begun at 100 s is
    // reported at 105 s, once more at 160 s, and then stays silent at level 2.
    if (since != g_wd.reported_since[slot] || g_wd.level[slot] == 0) {
      g_wd.level[slot] = 0;
      if (d >= REPORT_AFTER_S) {
        g_wd.level[slot] = 1;
        report = hang_reports = true;
      }
    } else if (g_wd.level[slot] == 1 && d >= REPORT_AGAIN_AFTER_S) {
      g_wd.level[slot] = 2;
      report = true;
      suffix = " (still)";
    }
    if (!report) continue;
    g_wd.reported_since[slot] = since;
    report_wait(slot, text, d, suffix, now);
    if (loop_running && hang_reports) {
      // Both reports use try or timed locks: the watchdog must outlive the
      // very deadlock it describes.
      kernel_hang_report();
      gsp_hang_report();
      fflush(stderr);
    }
    result = std::max(result, hang_reports ? 1 : 2);
  }
  return result;
}

bool watchdog_check_gpu_lost(double now, const char* lost_by, char* text, size_t size) {
  if (!lost_by) {
    // Forgetting the first sighting gives a later loss its full 6 seconds again.
    g_wd.gpu_lost_first = 0;
    return false;
  }
  if (g_wd.gpu_lost_first == 0) g_wd.gpu_lost_first = now;
  if (now - g_wd.gpu_lost_first < GPU_LOST_EXIT_AFTER_S) return false;
  snprintf(text, size, "the GPU was lost (seen by %s), and its driver kept the game from closing",
           lost_by);
  // main may have taken it first: then it ends the game itself.
  return native_gpu_lost_reported.exchange(1) == 0;
}

void watchdog_slow_frame_step(double now, const GxSlowFrameInfo& facts,
                              const char* game_thread_text) {
  if (now - g_wd.minute_start >= 60.0) {
    if (g_wd.unlisted > 0)
      fprintf(stderr,
              "native: %d more frames over 200 ms in the last minute (not listed: 10 a minute)\n",
              g_wd.unlisted);
    g_wd.listed = g_wd.unlisted = 0;
    g_wd.minute_start = now;
  }

  // Done before the records rotate below, so a slow frame noticed one counter change late still
  // finds its samples in previous. If several slow frames ended since the last step, just the last
  // one is looked up.
  if (facts.slow_frames != g_wd.slow_seen) {
    g_wd.slow_seen = facts.slow_frames;
    uint32_t g = facts.last_slow_frame;
    const SlowFrameRecord* r = nullptr;
    if (g_wd.current.frame == g - 1)
      r = &g_wd.current;
    else if (g_wd.previous.frame == g - 1)
      r = &g_wd.previous;
    if (r && r->samples > 0) {
      if (g_wd.listed < SLOW_LISTED_PER_MINUTE) {
        print_slow_frame(*r, g, facts.last_slow_ms);
        g_wd.listed++;
      } else {
        g_wd.unlisted++;
      }
    }
  }

  if (facts.game_frames != g_wd.current.frame) {
    g_wd.previous = g_wd.current;
    g_wd.current = SlowFrameRecord{};
    g_wd.current.frame = facts.game_frames;
  }

  double since_last_ms = (now - g_wd.last_sample) * 1000.0;
  g_wd.last_sample = now;
  if (facts.frame_start_ms <= 0) return;
  double age_ms = now * 1000.0 - facts.frame_start_ms;
  if (age_ms < 50.0) return;
  // A sample stands for the time since the one before it, but not for the frame's first 50 ms.
  // With ticks 25 ms apart, a sample at age 60 ms weighs 10 and the next, at 85 ms, weighs 25:
  // together the 35 ms past the mark. The cap of 100 keeps one late tick from charging a long gap
  // to a single state.
  double weight = std::min({since_last_ms, age_ms - 50.0, 100.0});
  if (weight <= 0) return;

  const char* texts[SLOW_THREADS];
  double since;
  native_get_activity(ACTIVITY_MAIN, &texts[0], &since);
  if (!texts[0]) texts[0] = "waiting for the next VBlank tick";
  native_get_activity(ACTIVITY_GX, &texts[1], &since);
  if (!texts[1]) texts[1] = "idle (no GX command to run)";
  texts[2] = game_thread_text ? game_thread_text : "";
  for (int t = 0; t < SLOW_THREADS; t++) add_sample(g_wd.current.threads[t], texts[t], weight);
  g_wd.current.samples++;
}

void native_report_slow_frame(double now) {
  GxSlowFrameInfo facts{};
  gx_slow_frame_info(&facts);
  char game_thread[STATE_TEXT];
  game_thread[0] = 0;
  kernel_frame_thread_state_text(game_thread, sizeof game_thread);
  watchdog_slow_frame_step(now, facts, game_thread);
}

void* native_watchdog_thread(void*) {
  pthread_setname_np(pthread_self(), "qm-watchdog");
  native_prepare_thread_for_crash_report();
  const timespec tick{0, 25000000};
  for (;;) {
    nanosleep(&tick, nullptr);
    double now = native_now_seconds();
    log_flush();
    bool loop_running = native_loop_running.load(std::memory_order_relaxed) == 1;
    if (loop_running) native_report_slow_frame(now);
    char text[256];
    if (watchdog_check_gpu_lost(now, video_gpu_lost_by(), text, sizeof text))
      native_gpu_lost_exit(text, 0);
    watchdog_check_slots(now, loop_running);
  }
  return nullptr;
}

void native_gpu_lost_exit(const char* text, int show_message) {
  static const char message[] =
      "The graphics card stopped responding and its driver reset it (Vulkan's \"device lost\"). "
      "The game can't go on from there, so it ends here.\n\n"
      "This can come from the graphics card running out of memory (a texture pack at a high "
      "internal resolution on a card with little memory), a card running too hot or overclocked, "
      "or its driver: an update can help.\n\n"
      "If it happens again, please report it at https://github.com/quillmere/quillmere/issues "
      "with this session's log (the user/logs folder).";
  fprintf(stderr, "native: the GPU was lost: the game ends\n");
  bool no_box = getenv("ZUM_NO_MESSAGE_BOX") != nullptr;
  if (no_box && show_message == 1) {
    fprintf(stderr, "native: (the message, left out: ZUM_NO_MESSAGE_BOX) %s\n", message);
    log_session_end(text);
    fflush(nullptr);
  } else {
    // The log is ended and flushed before the box opens, because the box blocks until it is
    // dismissed.
    log_session_end(text);
    fflush(nullptr);
    if (show_message == 1 && !no_box)
      SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Quillmere: the graphics stopped", message,
                               nullptr);
  }
  // _exit runs no exit handlers or static destructors, which could wait on the lost GPU. It
  // doesn't flush stdio either, hence the fflush calls above.
  _exit(1);
}
