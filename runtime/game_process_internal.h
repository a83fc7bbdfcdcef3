// Pieces of the game process kept apart so that tests can reach them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// 144 and above: 144; 120-143: 120; 90-119: 90; 60-89: 60; below: 30.
int native_snap_fps(int fps);

// Above 60 FPS the game still sees 60 VBlanks a second: the accumulator adds
// 60 / fps per tick and a VBlank is due when it reaches 1.
bool frame_vblank_due(double* accumulator, int fps, bool fast_forward);

// Time from one planned tick start to the next.
int64_t frame_tick_period_ns(int fps, bool fast_forward);

// The deadline after a tick: more than 0.25 s late re-bases it to now, so the
// loop never tries to catch up with a burst of ticks.
int64_t frame_rebase_deadline(int64_t deadline, int64_t now);

// The game draws its own 30 frames a second (fewer when the display runs
// slower); a 2 s check counts a dip when the game falls below 0.9 of that.
bool frame_rate_is_dip(uint32_t frames_made_total, uint32_t frames_since_check,
                       double seconds_since_check, int fps);

// The game's own frame rate at a display rate: 30, or the display rate below that.
int frame_game_rate(int fps);

// The load line's closing text: what the game is likely short of when it falls
// below its own rate, or "" when it keeps up or nothing stands out.
const char* frame_load_shortage(double game_fps, int fps, double ms_frame, double gx_ms,
                                double draw_ms, double busy, int cpus);

// The hang check, run at every 2 s check with the game frame count: true once
// per process, at the third check in a row without a new frame (a game that
// has made no frame at all yet is still starting, not hung).
struct FrameHangWatch {
  uint32_t frames_at_check = 0;
  int no_frame_checks = 0;
  bool reported = false;
};
bool frame_hang_due(FrameHangWatch* w, uint32_t frames);

// Reads the launcher-written settings text as flat "key": value pairs.
void native_parse_settings_pairs(std::string_view text,
                                 const std::function<void(const char* key, const char* value)>& fn);

// The key of a "--key=value" option as the options loop reads it ('-' read
// as '_', at most 31 bytes); false for any other argument.
bool native_option_key(const char* arg, char key[32]);
// Whether a command-line argument is followed by a path of its own.
bool native_option_takes_path(const char* arg);

// The bottom_display value the options give (the settings text, then the
// command line; the last one wins), or none. Read before any thread starts:
// the second display's choice of environment hangs on it.
std::optional<std::string> native_bottom_display_option(int argc, char** argv,
                                                        std::string_view settings_text);
