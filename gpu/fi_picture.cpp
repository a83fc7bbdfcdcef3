// Frame interpolation, picture side: the last recorded frame is run again
// with its matched draws' uniforms blended towards the frame before, into the
// shadow VRAM, and its last transfer sent to the picture's own buffer.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gpu_internal.h"

// Replays the last recorded frame at a moment between it and the frame before. fi_begin_picture
// takes the lock and hands out pointers into the recording, fi_run_picture replays its commands,
// and fi_end_picture publishes the totals and releases the lock; they must run in that order, with
// no end after a begin that returned 0. Around a replayed draw, fi_rerun_draw swaps in copied
// buffers and blended uniforms and fi_after_draw puts the old values back, both through g_picture.
// The timing and report functions work from atomics without the lock, so a long picture does not
// hold up their callers.
std::atomic<uint32_t> fi_picture_count{0};

namespace {

// Debug switches from the environment. They are read once, at the first use, so a later change of
// a variable has no effect.
struct PictureSwitches {
  bool raw_times;
  int hold_from, hold_to;  // -1 when off
  uint32_t hold_textures[8];
  int hold_texture_count;
  bool no_batches;
  bool batch_log;
  bool run_log;
  bool jumps;
};

const PictureSwitches& picture_switches() {
  static const PictureSwitches s = [] {
    PictureSwitches r{};
    r.raw_times = getenv("ZUM_FI_RAW_TIMES") != nullptr;
    fi_read_range("ZUM_FI_HOLD", &r.hold_from, &r.hold_to);
    // A comma-separated list of hexadecimal values: "1f00,2a" gives 0x1F00 and 0x2A. Reading stops
    // at the first piece that is no number, or after eight entries, which is all the array holds.
    if (const char* v = getenv("ZUM_FI_HOLD_TEX")) {
      while (*v && r.hold_texture_count < 8) {
        char* end;
        unsigned long x = strtoul(v, &end, 16);
        if (end == v) break;
        r.hold_textures[r.hold_texture_count++] = uint32_t(x);
        v = *end == ',' ? end + 1 : end;
      }
    }
    // Setting the variable turns the batch test off; is_batch then returns false for any draw. As
    // with the other flags here, only its presence counts, so a value of 0 sets it too.
    r.no_batches = getenv("ZUM_FI_BATCHES") != nullptr;
    r.jumps = getenv("ZUM_FI_JUMPS") != nullptr;
    r.batch_log = getenv("ZUM_FI_BATCHLOG") != nullptr;
    r.run_log = getenv("ZUM_FI_RUNLOG") != nullptr;
    return r;
  }();
  return s;
}

// The picture being made (GX thread, under the frame-interpolation lock).
struct Picture {
  // Weight of the last frame: 1 shows that frame as it is, 0 the one before it.
  double moment;
  // Index of the next draw of the replay, which must stay in step with the recorded draws.
  int draw_number;
  // Which of the two saved sets below fi_after_draw has to put back.
  bool uniforms_replaced, buffers_replaced;
  float saved_uniforms[96][4];
  // 0x200, then 0x227, then the twelve loader offsets from 0x203 on, three registers apart.
  uint32_t saved_registers[14];
  uint32_t first_unmatched[6];
  double start;
  // A draw can count as both blended and left_at_n, when some of its rows were blended and others
  // kept.
  int handled, blended, left_at_n, unmatched;
};
Picture g_picture;
std::atomic<uint32_t> g_pictures_made{0};
std::atomic<double> g_last_picture_end{0};
int32_t g_moment_lines, g_picture_lines, g_batch_lines, g_run_lines;
uint32_t g_jump_rows[96], g_jump_total;

// The picture's own region ends where the first copy area begins.
constexpr uint32_t kPictureRoom = uint32_t(guest_region_room(FI_PICTURE_ADDRESS));
static_assert(kPictureRoom == FI_COPY_AREA_PHYSICAL + 0x07000000 - FI_PICTURE_ADDRESS);

// Cuts the picture's DisplayTransfer to what its area holds, whatever the
// flags: a raw copy moves the input's width x height x bytes per pixel, any
// other writes the output's rows (at most 4 bytes a pixel), a tiled output
// in whole 8-row stripes of the rows it writes (half the output's with
// both halved).
void fit_picture_transfer(GxCommand* c) {
  const uint32_t flags = c->p[4];
  if (flags & 8) {
    const uint32_t width = c->p[2] & 0xFFFF, height = c->p[2] >> 16;
    // In 64 bits, since two 16-bit sizes times the bytes per pixel can pass 32 bits. A row of 0
    // bytes is left alone, which also keeps it out of the division.
    const uint64_t row = uint64_t(width) * gx_bytes_per_pixel(int((flags >> 8) & 7));
    if (row && row * height > kPictureRoom) c->p[2] = width | uint32_t(kPictureRoom / row) << 16;
    return;
  }
  const uint32_t width = c->p[3] & 0xFFFF, height = c->p[3] >> 16;
  const uint64_t row = uint64_t(width) * 4;
  if (!row || row * height <= kPictureRoom) return;
  uint32_t cut = uint32_t(kPictureRoom / row);
  const bool tiled = ((flags >> 1) & 1) != ((flags >> 5) & 1);
  // Rounds down to whole stripes: room for 412 rows gives 408 when tiled, and 400 with both
  // directions halved, where 16 counted rows make 8 written ones.
  if (tiled) cut &= ((flags >> 24) & 3) == 2 ? ~15u : ~7u;
  c->p[3] = width | cut << 16;
}

void note_jump(int row) {
  if (!picture_switches().jumps) return;
  ++g_jump_rows[row];
  // The counts are not cleared after a line, so each line shows totals since the start.
  if (++g_jump_total % 2000 != 0) return;
  std::string line = "fi jumps by register:";
  char part[32];
  for (int r = 0; r < 96; ++r) {
    if (!g_jump_rows[r]) continue;
    snprintf(part, sizeof part, " c%d=%u", r, g_jump_rows[r]);
    line += part;
  }
  fprintf(stderr, "%s\n", line.c_str());
}

bool held(const FiFrame& n, int d) {
  const PictureSwitches& sw = picture_switches();
  // Draws past the end of the recording count as held, so a caller that gets false may index
  // n.draws[d].
  if (d >= int(n.draws.size())) return true;
  if (sw.hold_from >= 0 && d >= sw.hold_from && d <= sw.hold_to) return true;
  for (int i = 0; i < sw.hold_texture_count; ++i) {
    if (n.draws[d].key[4] == sw.hold_textures[i]) return true;
  }
  return false;
}

// A draw of objects placed by uniforms: each object's own place row moves on
// its own, so blending rows between unrelated objects would be wrong.
bool is_batch(int number, const FiDraw& draw) {
  if (picture_switches().no_batches) return false;
  const uint32_t c = PicaRegisterFile[0x228];
  int places = 0;
  int rows[96];
  for (int r = 0; r < 96; ++r) {
    // One bit per register: c37 is bit 5 of word 1.
    if (!(draw.own_rows[r >> 5] >> (r & 31) & 1)) continue;
    const float* u = PicaFloatUniforms[r];
    // A row counts as a place when its w is exactly 0 and x, y and z all lie more than 10 from
    // zero. The values are the current draw's own, so this has to run before any blending.
    if (u[3] == 0.0f && fabsf(u[0]) > 10 && fabsf(u[1]) > 10 && fabsf(u[2]) > 10) {
      rows[places++] = r;
    }
  }
  // Needs a vertex count in whole sixes and a place for at least half of the sixes: 48 vertices
  // are 8 sixes and need 4 places, while 18 vertices with a single place are no batch.
  if (c % 6 != 0 || c <= 5 || places < 1 || 2 * uint32_t(places) < c / 6) return false;
  if (picture_switches().batch_log && fi_trace_due(&g_batch_lines, 3000)) {
    const uint32_t* k = draw.key;
    std::string line;
    char part[160];
    snprintf(part, sizeof part, "fi batch: draw %d (%d places), key %x %x %x %x %x %x:", number,
             places, k[0], k[1], k[2], k[3], k[4], k[5]);
    line += part;
    for (int i = 0; i < places; ++i) {
      const float* u = PicaFloatUniforms[rows[i]];
      snprintf(part, sizeof part, " c%d (%g %g %g)", rows[i], double(u[0]), double(u[1]),
               double(u[2]));
      line += part;
    }
    fprintf(stderr, "%s\n", line.c_str());
  }
  return true;
}

// Points the draw at the copies of its vertex and index data. All fourteen registers are saved
// first, the index one even for a draw without indices, so that fi_after_draw can restore them
// without knowing the kind of draw.
void replace_buffers(const FiDraw& draw, int indexed) {
  uint32_t* r = PicaRegisterFile;
  g_picture.saved_registers[0] = r[0x200];
  g_picture.saved_registers[1] = r[0x227];
  for (int j = 0; j < 12; ++j) g_picture.saved_registers[2 + j] = r[0x203 + 3 * j];
  // The register holds the base in units of 8 bytes; its top three bits are kept.
  r[0x200] = (r[0x200] & 0xE0000000) | draw.copy_base / 8;
  for (int j = 0; j < 12; ++j) {
    r[0x203 + 3 * j] = (r[0x203 + 3 * j] & 0xF0000000) | draw.loader_offsets[j];
  }
  if (indexed) r[0x227] = (r[0x227] & 0xF0000000) | draw.index_offset;
  g_picture.buffers_replaced = true;
}

// Where a run's values would fit best among the frame before's rows: a
// shifted match hints that the game moved its uniforms between rows.
void print_run(const float (*cur)[4], const float (*prev)[4], int p, int e, int jumps,
               int depth_test, bool left) {
  std::string line;
  char part[200];
  snprintf(part, sizeof part, "fi run: draw %d c%d-%d: %d changed, %d jump, depth %d, kept %d:",
           g_picture.draw_number - 1, p, e - 1, e - p, jumps, depth_test ? 1 : 0, left ? 1 : 0);
  line += part;
  auto sum_at = [&](int shift) {
    double sum = 0;
    for (int r = p; r < e; ++r) {
      for (int c = 0; c < 4; ++c) sum += fabs(double(cur[r][c]) - double(prev[r + shift][c]));
    }
    return sum;
  };
  for (int r = p; r < e; ++r) {
    const float* a = prev[r];
    const float* b = cur[r];
    snprintf(part, sizeof part, " c%d (%g %g %g %g)->(%g %g %g %g)", r, double(a[0]), double(a[1]),
             double(a[2]), double(a[3]), double(b[0]), double(b[1]), double(b[2]), double(b[3]));
    line += part;
  }
  int best_shift = 0;
  double best = 1e30;
  // Keeps every compared row inside c0-c95: for the run c4-c7 (p 4, e 8) the shift goes from -4 to
  // 88.
  for (int shift = -p; shift <= 96 - e; ++shift) {
    if (shift == 0) continue;
    const double sum = sum_at(shift);
    if (sum < best) {
      best = sum;
      best_shift = shift;
    }
  }
  snprintf(part, sizeof part, " | in place %g, best elsewhere %+d: %g", sum_at(0), best_shift,
           best);
  line += part;
  fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Works on runs of neighbouring rows that differ between the two frames, and blends or keeps a run
// as a whole, so that its rows do not end up at different moments. cur holds the last frame's
// values and is changed in place; d is the motion one frame earlier, or null when unknown. Returns
// 1 when a run was kept, and sets *blended to 1 when one was blended; both can happen in one call.
int fi_blend_rows(float (*cur)[4], const float (*prev)[4], const float (*d)[4], double t,
                  int depth_test, int* blended) {
  const float keep = float(1.0 - t);
  int any_left = 0;
  *blended = 0;
  for (int p = 0; p < 96;) {
    int jumps = 0;
    bool marked = false;
    int e = p;
    for (; e < 96; ++e) {
      float k = 0, a = 0;
      for (int c = 0; c < 4; ++c) {
        k = fmaxf(k, fabsf(prev[e][c] - cur[e][c]));
        a = fmaxf(a, fmaxf(fabsf(cur[e][c]), fabsf(prev[e][c])));
      }
      // An unchanged row ends the run.
      if (k == 0) break;
      // The limit grows with the values: 10 to 15 is a change of 5 against 6.4 and passes, 10 to
      // 20 is 10 against 8.4 and is a jump. If the row had moved by 8 the time before, the
      // difference in motion is only 2, and it passes after all.
      const float limit = (a + 1) * 0.4f;
      // Tested by itself, because the limit is then infinite too and the comparison would not
      // catch it. One such row keeps the whole run, whatever the depth test, as blending it could
      // give no usable number.
      const bool infinite = std::isinf(k);
      bool jump = infinite || k > limit;
      if (d && !infinite) {
        float w = 0, largest = k;
        for (int c = 0; c < 4; ++c) {
          w = fmaxf(w, fabsf((cur[e][c] - prev[e][c]) - d[e][c]));
          largest = fmaxf(largest, fabsf(d[e][c]));
        }
        // A row moving as it moved before follows that motion.
        if (w <= limit || w <= 0.5f * largest) jump = false;
      }
      marked |= infinite;
      if (jump) {
        ++jumps;
        note_jump(e);
      }
    }
    if (e == p) {
      ++p;
      continue;
    }
    // With the depth test on, more than half of the rows must jump for the run to be kept: 2 of 4
    // still blend, 3 of 4 do not. Without it a single jump is enough.
    const bool left = marked || (depth_test ? 2 * jumps > e - p : jumps > 0);
    if (jumps && picture_switches().run_log && fi_trace_due(&g_run_lines, 3000)) {
      print_run(cur, prev, p, e, jumps, depth_test, left);
    }
    if (left) {
      any_left = 1;
    } else {
      for (int r = p; r < e; ++r) {
        // From 10 to 15 at t 0.25, keep is 0.75 and the result 11.25.
        for (int c = 0; c < 4; ++c) cur[r][c] = cur[r][c] + (prev[r][c] - cur[r][c]) * keep;
      }
      *blended = 1;
    }
    p = e;
  }
  return any_left;
}

// Prepares one replayed draw. The draws that return early run with the last frame's own uniforms;
// fi_after_draw must follow in any case, since the buffers may already be replaced by then.
void fi_rerun_draw(int indexed) {
  // Counted before any return, or the later draws would be paired with the wrong records.
  const int d = g_picture.draw_number++;
  const int last = g_fi.last.load(), before = g_fi.before.load();
  if (last < 0 || before < 0) return;
  const FiFrame& n = g_fi.frames[last];
  const FiFrame& n1 = g_fi.frames[before];
  if (d < int(n.draws.size())) {
    // Comes before the tests below, so held and unmatched draws read the copied buffers too.
    if (n.draws[d].copy_base) replace_buffers(n.draws[d], indexed);
    fi_check_draw_buffers(d, n.draws[d]);
  }
  if (held(n, d)) return;
  const FiDraw& draw = n.draws[d];
  const int match = d < int(n.matches.size()) ? n.matches[d] : -1;
  if (match < 0 || match >= int(n1.draws.size())) {
    if (g_picture.unmatched++ == 0) memcpy(g_picture.first_unmatched, draw.key, sizeof draw.key);
    return;
  }
  if (is_batch(d, draw)) {
    ++g_picture.handled;
    ++g_picture.left_at_n;
    g_fi_counters.batches.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (pica_is_known_ui_texture()) {
    ++g_picture.handled;
    ++g_picture.left_at_n;
    return;
  }
  const FiDraw& p = n1.draws[match];
  // Saved whole, because a later draw may rely on rows that its command list does not write again.
  memcpy(g_picture.saved_uniforms, PicaFloatUniforms, sizeof g_picture.saved_uniforms);
  int blended = 0;
  // The earlier motion is passed only if the matched draw had a match of its own; otherwise the
  // size of the change alone decides.
  const int left = fi_blend_rows(PicaFloatUniforms, p.uniforms, p.matched ? p.delta : nullptr,
                                 g_picture.moment, PicaRegisterFile[0x107] & 1, &blended);
  ++g_picture.handled;
  g_picture.left_at_n += left;
  g_picture.blended += blended;
  g_picture.uniforms_replaced = true;
}

// Without this the next draw would start from blended values and blend them a second time. Does
// nothing when neither flag is set.
void fi_after_draw() {
  if (g_picture.uniforms_replaced) {
    memcpy(PicaFloatUniforms, g_picture.saved_uniforms, sizeof g_picture.saved_uniforms);
  }
  if (g_picture.buffers_replaced) {
    uint32_t* r = PicaRegisterFile;
    r[0x200] = g_picture.saved_registers[0];
    r[0x227] = g_picture.saved_registers[1];
    for (int j = 0; j < 12; ++j) r[0x203 + 3 * j] = g_picture.saved_registers[2 + j];
  }
  g_picture.uniforms_replaced = g_picture.buffers_replaced = false;
}

double fi_picture_moment() {
  // Published values only: a picture in progress holds the lock, and the
  // frame loop must not wait behind it.
  if (g_fi.last.load() < 0 || !g_fi.last_had_commands.load()) return -1;
  const double end = g_fi.last_end_time.load(), smoothed = g_fi.last_smoothed_time.load();
  const uint32_t frame = g_fi.last_frame_number.load();
  const double period = g_fi.published_period.load();
  const double now = fi_now();
  // The smoothed time can lie ahead of now, which would give a negative moment; the real end time
  // is used then.
  const double base = picture_switches().raw_times || now < smoothed ? end : smoothed;
  // 10 ms after the base with a period of 40 ms gives 0.25. The trace shows the value before it is
  // clamped.
  const double m = (now - base) / period;
  if (fi_trace_due(&g_moment_lines, 400)) {
    fprintf(stderr, "fi: moment %.3f (frame %.1f ms old, period %.1f ms, frame %u, at %.4f)\n", m,
            (now - end) * 1000, period * 1000, frame, now);
  }
  const uint32_t count = gsp_top_frame_count.load();
  // One swap past the recorded frame is still accepted; beyond that the recording is too old. The
  // sum wraps like the counter does.
  if (count != frame && count != frame + 1) return -1;
  return std::clamp(m, 0.0, 1.0);
}

// On 1 the lock stays held until fi_end_picture, and the pointers in picture are good only that
// long, as they point into the recorded frame itself. On 0 the lock is already released and
// picture is untouched.
int fi_begin_picture(FiPicture* picture, double moment) {
  fi_lock().lock();
  const int last = g_fi.last.load();
  if (!g_fi.enabled.load() || last < 0 || !g_fi.frames[last].had_commands) {
    fi_lock().unlock();
    return 0;
  }
  const FiFrame& n = g_fi.frames[last];
  picture->words = n.words.data();
  picture->records = n.commands.data();
  picture->count = int(n.commands.size());
  picture->state = n.state.data;
  picture->state_size = n.state.len;
  // Without a frame before there is nothing to blend with, so the last frame is shown as it is.
  const double t = g_fi.before.load() < 0 ? 1.0 : std::clamp(moment, 0.0, 1.0);
  g_picture.moment = t;
  g_picture.draw_number = 0;
  fi_rerun_active.store(1);
  g_fi_counters.moments.store(g_fi_counters.moments.load() + t);
  g_picture.start = fi_now();
  return 1;
}

// Runs between fi_begin_picture and fi_end_picture. The live PICA state is set aside and restored
// at the end, so the game's next command list finds its registers, uniforms and shaders as it left
// them.
void fi_run_picture(const FiPicture* picture) {
  StateWriter saved{};
  pica_save_state(&saved);
  StateReader frame{picture->state, picture->state_size, 0, 0};
  pica_load_state(&frame);
  // These values came in with the loaded state and not through a register write, so the addresses
  // among them are redirected here, before the first command can use them.
  for (uint32_t reg :
       {0x11Cu, 0x11Du, 0x085u, 0x086u, 0x087u, 0x088u, 0x089u, 0x08Au, 0x095u, 0x09Du}) {
    PicaRegisterFile[reg] = fi_redirect_register(reg, PicaRegisterFile[reg]);
  }
  for (int i = 0; i < picture->count; ++i) {
    const FiGxRecord& record = picture->records[i];
    // A copy, since the changes below must not reach the recording: the same frame can be replayed
    // again for another moment.
    GxCommand c = record.command;
    uint32_t* words = nullptr;
    if (c.id == 1) {
      if (!record.words_count) continue;
      // Exactly the words recorded run again, whatever the size word says: a
      // list cut short in the game's frame was recorded as far as it ran.
      // gx_run_command frees the words it runs.
      const size_t bytes = size_t(record.words_count) * 4;
      c.p[1] = uint32_t(bytes);
      words = static_cast<uint32_t*>(malloc(bytes));
      if (!words) continue;
      memcpy(words, picture->words + record.words_offset, bytes);
    }
    // Only a DisplayTransfer in the last place is sent to the picture's buffer. Its input is moved
    // to the shadow VRAM, where the replay drew; an input outside VRAM keeps its address.
    if (i == picture->count - 1 && c.id == 3) {
      c.p[1] = FI_PICTURE_ADDRESS;
      if (c.p[0] >= FI_VRAM_START && c.p[0] < FI_VRAM_END) c.p[0] += FI_SHADOW_OFFSET;
      // The copy areas follow the picture: a larger transfer is cut short.
      fit_picture_transfer(&c);
    }
    int irq[2];  // the interrupts of a re-run are not raised
    gx_run_command(&c, words, irq);
  }
  // The saved bytes can be freed only after this load has read them.
  StateReader back{saved.data, saved.len, 0, 0};
  pica_load_state(&back);
  free(saved.data);
}

// Closes what a successful fi_begin_picture opened, on the same thread, since that thread owns the
// lock.
void fi_end_picture() {
  const Picture& p = g_picture;
  if (fi_trace_due(&g_picture_lines, 400)) {
    std::string line;
    char part[200];
    snprintf(part, sizeof part,
             "fi: picture at %.3f: %d of %d draws run again, %d blended, %d with a jump", p.moment,
             p.handled, p.draw_number, p.blended, p.left_at_n);
    line += part;
    if (p.unmatched) {
      const uint32_t* k = p.first_unmatched;
      snprintf(part, sizeof part,
               "; %d unmatched, the first: shader %x, vertices %08x, indices %08x, count %u, "
               "texture %08x, target %08x",
               p.unmatched, k[0], k[1], k[2], k[3], k[4], k[5]);
      line += part;
    }
    fprintf(stderr, "%s\n", line.c_str());
  }
  g_fi_counters.handled.fetch_add(uint32_t(p.handled), std::memory_order_relaxed);
  g_fi_counters.blended.fetch_add(uint32_t(p.blended), std::memory_order_relaxed);
  g_fi_counters.left_at_n.fetch_add(uint32_t(p.left_at_n), std::memory_order_relaxed);
  // p refers to this same object, so the trace and the shared totals have to take the counts
  // before they are cleared. The start time is kept and read further down.
  g_picture.handled = g_picture.blended = g_picture.left_at_n = g_picture.unmatched = 0;
  fi_rerun_active.store(0);
  const double now = fi_now();
  g_pictures_made.fetch_add(1);
  fi_picture_count.fetch_add(1, std::memory_order_relaxed);
  g_fi_counters.pictures.fetch_add(1);
  g_fi_counters.milliseconds.store(g_fi_counters.milliseconds.load() + (now - p.start) * 1000);
  g_last_picture_end.store(now);
  // Last, so that the next picture cannot begin before the counts and the re-run flag are cleared.
  fi_lock().unlock();
}

// Tells whether the newest picture still stands for what the game shows: finished less than a
// quarter of a second ago, and the game at most one swap past the recorded frame.
int fi_picture_current() {
  if (!g_fi.enabled.load(std::memory_order_relaxed) || !g_pictures_made.load()) return 0;
  if (fi_now() - g_last_picture_end.load() >= 0.25 || g_fi.last.load() < 0) return 0;
  const uint32_t frame = g_fi.last_frame_number.load(), count = gsp_top_frame_count.load();
  return count == frame || count == frame + 1;
}

void fi_print_perf(unsigned asked, unsigned late, unsigned begun, unsigned behind) {
  if (!g_fi.enabled.load()) return;
  // Counters only: the report never waits for a picture in progress.
  FiCounters& c = g_fi_counters;
  // Each total is read and cleared in one step, so a report covers the time since the one before
  // and no count falls between the two.
  const uint32_t pictures = c.pictures.exchange(0), handled = c.handled.exchange(0);
  const uint32_t blended = c.blended.exchange(0), left = c.left_at_n.exchange(0);
  const uint32_t batches = c.batches.exchange(0), matched = c.matched_frames.exchange(0);
  const uint32_t repeated = c.repeated_frames.exchange(0), copied = c.draws_copied.exchange(0);
  const uint32_t filled = c.area_filled.exchange(0);
  const uint64_t bytes = c.bytes_copied.exchange(0);
  const double ms = c.milliseconds.exchange(0), moments = c.moments.exchange(0);
  // Guards the averages below: 60 pictures that took 120 ms together print as 2.00 ms each.
  if (pictures) {
    fprintf(stderr,
            "[perf] frame interpolation: %u pictures (%u asked, %u not in time: %u begun by half "
            "the tick, %u behind the picture before), %.1f%% of their matched draws blended (%u "
            "jumps, %u batches of objects as in N), %.2f ms each on the GX thread, moments %.2f "
            "on average; %u of the game's %u frames drew the one before again\n",
            pictures, asked, late, begun, behind, handled ? 100.0 * blended / handled : 0.0, left,
            batches, ms / pictures, moments / pictures, repeated, matched);
  } else {
    fprintf(stderr, "[perf] frame interpolation: no pictures (%u asked)\n", asked);
  }
  if (copied) {
    fprintf(stderr,
            "[perf] frame interpolation: %u draws' buffers copied for the runs again, %.0f KB a "
            "frame%s\n",
            copied, matched ? double(bytes) / 1024 / matched : 0.0,
            filled ? " (the area filled in some)" : "");
  }
}

// Takes no lock, so no picture may be in progress. The trace line limits, fi_picture_count and the
// counters not named here keep their values.
void fi_picture_reset_for_tests() {
  g_picture = Picture{};
  g_pictures_made.store(0);
  g_last_picture_end.store(0);
  g_jump_total = 0;
  memset(g_jump_rows, 0, sizeof g_jump_rows);
  FiCounters& c = g_fi_counters;
  c.pictures.store(0);
  c.handled.store(0);
  c.blended.store(0);
  c.left_at_n.store(0);
  c.batches.store(0);
  c.moments.store(0);
  c.milliseconds.store(0);
}
