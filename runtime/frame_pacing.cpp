// Tick pacing, VBlank rule, the launcher's settings pairs and the options'
// keys.
#include <cstring>

#include "runtime/game_process_internal.h"

// Rounds down to a supported rate: 100 becomes 90, and anything below 60, zero and negatives
// included, becomes 30.
int native_snap_fps(int fps) {
  if (fps >= 144) return 144;
  if (fps >= 120) return 120;
  if (fps >= 90) return 90;
  if (fps >= 60) return 60;
  return 30;
}

// Decides whether this tick carries one of the 60 VBlanks a second. Up to 60 FPS each tick does.
// At 144 a tick adds 0.4167, so the third reaches 1.25, is due and leaves 0.25 for the next, which
// gives 5 VBlanks in 12 ticks.
bool frame_vblank_due(double* accumulator, int fps, bool fast_forward) {
  if (fast_forward || fps <= 60) {
    *accumulator = 0;
    return true;
  }
  *accumulator += 60.0 / fps;
  // A small tolerance: 60/120 added twice must count as a whole VBlank.
  if (*accumulator >= 1.0 - 1e-9) {
    *accumulator -= 1.0;
    if (*accumulator < 0) *accumulator = 0;
    return true;
  }
  return false;
}

// A 30 FPS choice still ticks at 60 Hz, since VBlanks are given per tick. Fast forward makes 180
// ticks a second with a VBlank each, three times the normal speed.
int64_t frame_tick_period_ns(int fps, bool fast_forward) {
  if (fast_forward) return 1000000000ll / 180;
  if (fps <= 60) return 1000000000ll / 60;
  return 1000000000ll / fps;
}

// A delay of up to 250 ms keeps the old deadline, so the loop catches up with ticks that do not
// sleep; after a longer one it starts afresh from now instead of racing through the backlog.
int64_t frame_rebase_deadline(int64_t deadline, int64_t now) {
  if (now - deadline > 250000000ll) return now;
  return deadline;
}

// A dip is below 90% of the game's rate: at 30 FPS, fewer than 54 frames in 2 s. Before the first
// game frame nothing counts as one.
bool frame_rate_is_dip(uint32_t frames_made_total, uint32_t frames_since_check,
                       double seconds_since_check, int fps) {
  if (frames_made_total == 0 || seconds_since_check <= 0) return false;
  return frames_since_check / seconds_since_check < 0.9 * frame_game_rate(fps);
}

int frame_game_rate(int fps) { return fps <= 30 ? fps : 30; }

// Names at most one cause, the first that matches. From 28.5 of 30 FPS up nothing is said. With 8
// processors the last test needs 6.8 busy threads.
const char* frame_load_shortage(double game_fps, int fps, double ms_frame, double gx_ms,
                                double draw_ms, double busy, int cpus) {
  if (game_fps >= 0.95 * frame_game_rate(fps)) return "";
  if (draw_ms >= 0.8 * ms_frame) return "; likely short of: the graphics";
  if (gx_ms >= 0.8 * ms_frame) return "; likely short of: one processor thread (GX commands)";
  if (busy >= 0.85 * cpus) return "; likely short of: the processor (every thread busy)";
  return "";
}

// Counts checks in a row without a new frame and returns true once, at the third. A total still at
// 0 means no frame has been made yet and does not count.
bool frame_hang_due(FrameHangWatch* w, uint32_t frames) {
  if (frames != 0 && frames == w->frames_at_check) {
    ++w->no_frame_checks;
  } else if (frames != w->frames_at_check) {
    w->no_frame_checks = 0;
  }
  w->frames_at_check = frames;
  if (w->no_frame_checks >= 3 && !w->reported) {
    w->reported = true;
    return true;
  }
  return false;
}

// Scans for quoted keys and ignores nesting: "scale": 3, "mute": true gives scale with 3 and mute
// with true. Backslash escapes are not understood, longer keys and values are cut to 31 and 63
// bytes, and the scan ends at the first incomplete pair. Both strings live only during fn.
void native_parse_settings_pairs(std::string_view text,
                                 const std::function<void(const char*, const char*)>& fn) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t q = text.find('"', i);
    if (q == std::string_view::npos) return;
    size_t kend = text.find('"', q + 1);
    if (kend == std::string_view::npos) return;
    size_t colon = text.find(':', kend + 1);
    if (colon == std::string_view::npos) return;
    char key[32];
    size_t klen = kend - (q + 1);
    if (klen > 31) klen = 31;
    memcpy(key, text.data() + q + 1, klen);
    key[klen] = 0;
    size_t v = colon + 1;
    while (v < n && (text[v] == ' ' || text[v] == '\t' || text[v] == '\r' || text[v] == '\n')) ++v;
    char value[64];
    size_t vstart, vend, next;
    if (v < n && text[v] == '"') {
      vstart = v + 1;
      vend = text.find('"', vstart);
      if (vend == std::string_view::npos) return;
      next = vend + 1;
    } else {
      vstart = v;
      vend = vstart;
      while (vend < n && text[vend] != ',' && text[vend] != '}' && text[vend] != '\r' &&
             text[vend] != '\n')
        ++vend;
      next = vend;
    }
    size_t vlen = vend - vstart;
    if (vlen > 63) vlen = 63;
    memcpy(value, text.data() + vstart, vlen);
    value[vlen] = 0;
    fn(key, value);
    i = next;
  }
}

bool native_option_key(const char* a, char key[32]) {
  const char* eq = strchr(a, '=');
  if (a[0] != '-' || a[1] != '-' || !eq) return false;
  size_t n = size_t(eq - (a + 2));
  if (n > 31) n = 31;
  memcpy(key, a + 2, n);
  key[n] = 0;
  for (char* k = key; *k; ++k)
    if (*k == '-') *k = '_';
  return true;
}

bool native_option_takes_path(const char* a) {
  for (const char* name : {"--dump", "--module", "--settings", "--texture-pack"})
    if (strcmp(a, name) == 0) return true;
  return false;
}

std::optional<std::string> native_bottom_display_option(int argc, char** argv,
                                                        std::string_view settings_text) {
  std::optional<std::string> value;
  native_parse_settings_pairs(settings_text, [&](const char* key, const char* v) {
    if (strcmp(key, "bottom_display") == 0) value = v;
  });
  // The arguments come after the file, so they win, and the last one counts. A path's own text is
  // skipped, so it cannot be mistaken for the option.
  for (int i = 1; i < argc; ++i) {
    char key[32];
    if (native_option_takes_path(argv[i]))
      ++i;
    else if (native_option_key(argv[i], key) && strcmp(key, "bottom_display") == 0)
      value = strchr(argv[i], '=') + 1;
  }
  return value;
}
