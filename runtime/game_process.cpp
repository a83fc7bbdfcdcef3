// The game process: options, start order, frame loop and stop order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <SDL.h>
#include <cpuid.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/frontend.h"
#include "game/game.h"
#include "gpu/gpu.h"
#include "hle/hle.h"
#include "launcher/launcher.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/game_process_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "video/video.h"

// The frame loop reads this afresh in each tick, so the rate can be changed while the game runs.
std::atomic<int> native_fps{60};
// -1 means not yet decided; decide_interp_choice turns it into 0 or 1 once, from the environment.
std::atomic<int> native_interp_choice{-1};
// -1 means no request. 0 also ends the frame loop, and a positive value becomes the exit status of
// the process.
std::atomic<int> native_exit_request{-1};
std::atomic<int> native_power_saving{0};
std::atomic<int> native_mute{0};
std::atomic<int> native_input_none{0};
std::atomic<int> native_game_region{0};
std::atomic<int> native_loop_running{0};
std::atomic<int> native_gpu_lost_reported{0};
// Raised through raise_max: the longest gap between the starts of two ticks and, by index, the
// longest input, VBlank, patch and presenting steps of a tick.
std::atomic<double> native_tick_max_gap_ms{0};
std::atomic<double> native_step_max_ms[4];

namespace {

// Started with 0, 1 or 2 closed, the first files opened would take those
// numbers: the session log would then copy stderr into itself. They are put
// on /dev/null before anything else opens a file.
void open_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A number that is open, or fails for a reason other than being closed, is left alone. Going
    // upwards matters: the lower numbers are already filled, so open returns fd itself.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// Lock-free maximum: a failed exchange reloads cur, so the loop ends either when v is stored or
// when another thread has stored something at least as large.
void raise_max(std::atomic<double>& slot, double v) {
  double cur = slot.load(std::memory_order_relaxed);
  while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Reads at most max bytes of a file; false when it cannot be opened.
bool read_small_file(const char* path, size_t max, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  out->assign(max, '\0');
  // A short or failed read keeps what arrived; longer files are cut at max without notice.
  size_t n = fread(out->data(), 1, max, f);
  out->resize(n);
  fclose(f);
  return true;
}

// A window scale as written; 0 when none is read. The window fits it to the
// display, so a huge number only has to stay within int.
int parse_scale(const char* text) {
  // strtol stops at the first character that is no digit, so 3x is 3, and text without a number is
  // 0.
  long v = strtol(text, nullptr, 10);
  return v <= 0 ? 0 : v > INT32_MAX ? INT32_MAX : int(v);
}

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

void print_fps_line(int fps) {
  const char* tail = "";
  if (fps != 30) {
    tail = native_interp_choice.load() == 1 ? ", the pictures between interpolated"
                                            : ", no interpolation: each frame shown longer";
  }
  fprintf(stderr, "native: %d FPS (the game's own 30%s)\n", fps, tail);
}

// A choice already made stays. This has to run before apply_interpolation and print_fps_line,
// which both read the choice.
void decide_interp_choice() {
  if (native_interp_choice.load() == -1) {
    native_interp_choice.store(getenv("ZUM_NO_INTERP") ? 0 : 1);
  }
}

// At 30 FPS there are no pictures between the game's own frames, so interpolation is off whatever
// the choice.
void apply_interpolation(int fps) { fi_enable(fps == 30 ? 0 : native_interp_choice.load()); }

// ---------------------------------------------------------------------------
// Host facts for the running line and the statistics
// ---------------------------------------------------------------------------

std::string processor_name() {
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (!f) return "an unknown processor";
  char line[512];
  std::string name;
  while (fgets(line, sizeof line, f)) {
    // x86 kernels write model name, some ARM ones Hardware. The first match is enough, as the line
    // repeats for each processor.
    if (starts_with(line, "model name") || starts_with(line, "Hardware")) {
      const char* colon = strchr(line, ':');
      if (!colon) continue;
      const char* v = colon + 1;
      while (*v == ' ' || *v == '\t') ++v;
      name = v;
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ' || name.back() == '\t' ||
                               name.back() == '\r'))
        name.pop_back();
      if (name.size() > 159) name.resize(159);
      break;
    }
  }
  fclose(f);
  return name.empty() ? "an unknown processor" : name;
}

const char* avx_text() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return "AVX2 yes";
  if (__builtin_cpu_supports("avx")) return "AVX2 no (AVX yes)";
  return "AVX2 no, AVX no";
}

// MemTotal and MemAvailable of /proc/meminfo in kB, -1 where missing.
struct MemInfo {
  long total_kb = -1;
  long avail_kb = -1;
};

MemInfo read_meminfo() {
  MemInfo m;
  FILE* f = fopen("/proc/meminfo", "r");
  if (!f) return m;
  char line[256];
  while ((m.total_kb < 0 || m.avail_kb < 0) && fgets(line, sizeof line, f)) {
    if (starts_with(line, "MemTotal:")) m.total_kb = strtol(line + 9, nullptr, 10);
    if (starts_with(line, "MemAvailable:")) m.avail_kb = strtol(line + 13, nullptr, 10);
  }
  fclose(f);
  return m;
}

double physical_memory_gib() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return double(pages) * double(size) / (1024.0 * 1024.0 * 1024.0);
}

// User and system time of all threads together, so a difference divided by the wall time gives
// busy processors: 6 s used within 2 s are 3 threads. -1 when unknown.
double process_cpu_seconds() {
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// ---------------------------------------------------------------------------
// The frame loop's statistics
// ---------------------------------------------------------------------------

struct LoopStats {
  uint64_t ticks = 0;
  int64_t loop_start = 0;
  int64_t last_check = 0;
  int64_t last_report = 0;
  // The values named at_check are from the last two-second check, those named at_report from the
  // last written report; print_report shows differences against the latter.
  uint32_t frames_at_check = 0;
  uint32_t frames_at_report = 0;
  unsigned underruns_at_report = 0;
  int failures_at_report = 0;
  double frame_max_ms = 0;
  uint32_t over10 = 0, over20 = 0, over50 = 0;
  // Checks in a row that found a problem; it decides how often reports may be written.
  int problem_checks = 0;
  FrameHangWatch hang;
  bool first_check_done = false;
  double clock_origin = 0;  // seconds, for the test switches
  // -1 until the first report, which therefore has no load line.
  double cpu_at_report = -1;
  unsigned fi_waits = 0, fi_misses = 0, fi_misses_1 = 0, fi_misses_2 = 0;
  double stats_every = -1;
  // The test switches, read at the first check: seconds from then, -1 when unset.
  double hang_at = -1, quick_load_at = -1, quick_save_at = -1, crash_at = -1;
  // ZUM_PEEK: a guest address and a word count (0: no peek line).
  bool peek = false;
  uint32_t peek_addr = 0;
  unsigned peek_count = 0;
  // Running totals at the last report, for per-frame figures.
  uint64_t vk_list_ns = 0, vk_draw_ns = 0, vk_tex_ns = 0, vk_flush_ns = 0, vk_hash_ns = 0,
           vk_wb_ns = 0, vk_wait_gpu_ns = 0;
  uint64_t gx_cmd_ns = 0, gpu_draw_ns = 0;
  uint32_t vblanks = 0, vblanks_held = 0;
  int presented_at_report = 0;
  uint32_t dumped_at_report = 0;
} g_stats;

// -1 stands for unset, empty or not a number; a negative number in the variable reads as unset to
// the callers too.
double env_seconds(const char* name) {
  const char* s = getenv(name);
  if (!s || !*s) return -1;
  char* end;
  double v = strtod(s, &end);
  if (end == s) return -1;
  return v;
}

// A one-shot test switch: due once its time has come, then never again.
bool switch_due(double* at, double elapsed) {
  if (*at < 0 || elapsed < *at) return false;
  *at = -1;
  return true;
}

void print_report(double since_report_s, bool dip, uint32_t frames, unsigned lists,
                  unsigned draws) {
  PresenterStats& ps = video_presenter_stats;
  uint32_t frames_made = frames - g_stats.frames_at_report;
  double game_fps = since_report_s > 0 ? frames_made / since_report_s : 0;
  fprintf(stderr,
          "native: frames=%u gpu-lists=%u draws=%u presented=%u acquire-fail=%u present-fail=%u "
          "last-err=%d game-fps=%.1f frame-max=%.1fms over10=%u over20=%u over50=%u (the last "
          "%.0f s%s)\n",
          unsigned(g_stats.ticks), lists, draws, unsigned(ps.presented.load()),
          unsigned(ps.acquire_fail.load()), unsigned(ps.present_fail.load()),
          ps.last_error.load(), game_fps, g_stats.frame_max_ms, g_stats.over10, g_stats.over20,
          g_stats.over50, since_report_s, dip ? ", a dip in its last 2 s" : "");

  int cpus = kernel_online_cpus();
  int fps = native_fps.load();
  double cpu_now = process_cpu_seconds();
  uint64_t gx_cmd = gx_frame_stats.gx_command_ns.load(std::memory_order_relaxed);
  uint64_t gpu_draw = gx_frame_stats.gpu_draw_ns.load(std::memory_order_relaxed);
  // Needs an earlier processor reading and at least two frames, because the figures below divide
  // by the frame count and the rate.
  if (g_stats.cpu_at_report >= 0 && cpu_now >= 0 && frames_made > 1 && since_report_s > 0) {
    double g = game_fps;
    // 40 frames in 2 s are 20 FPS and 50 ms a frame; 400 ms of GX time among them are 10 ms a
    // frame.
    double ms_frame = 1000.0 / g;
    double gx_ms = double(gx_cmd - g_stats.gx_cmd_ns) / 1e6 / frames_made;
    double draw_ms = double(gpu_draw - g_stats.gpu_draw_ns) / 1e6 / frames_made;
    double busy = (cpu_now - g_stats.cpu_at_report) / since_report_s;
    const char* shortage = frame_load_shortage(g, fps, ms_frame, gx_ms, draw_ms, busy, cpus);
    fprintf(stderr,
            "native: load: %.1f of %d FPS (%.1f ms a frame, longest %.1f); per frame: the game's "
            "thread at work %s, GX commands %.1f ms, GPU drawing %.1f ms; processor %.1f of %d "
            "threads busy%s\n",
            g, fps, ms_frame, g_stats.frame_max_ms, "?", gx_ms, draw_ms, busy, cpus, shortage);
  }
  // Stored on each report, whether or not the line was printed, so the next difference covers just
  // one report period.
  g_stats.cpu_at_report = cpu_now;
  g_stats.gx_cmd_ns = gx_cmd;
  g_stats.gpu_draw_ns = gpu_draw;

  fi_print_perf(g_stats.fi_waits, g_stats.fi_misses, g_stats.fi_misses_1, g_stats.fi_misses_2);
  g_stats.fi_waits = g_stats.fi_misses = g_stats.fi_misses_1 = g_stats.fi_misses_2 = 0;

  PicaVkStats& vk = pica_vk_stats;
  uint64_t list_ns = vk.list_ns.load(), draw_ns = vk.draw_ns.load(), tex_ns = vk.texture_ns.load(),
           flush_ns = vk.flush_ns.load(), hash_ns = vk.hash_ns.load(),
           wb_ns = vk.write_back_ns.load(), wait_gpu_ns = vk.wait_gpu_ns.load();
  uint32_t vbl = gx_frame_stats.vblanks.load(), held = gx_frame_stats.vblanks_held.load();
  if (!video_uses_opengl() && frames_made > 0) {
    auto per = [&](uint64_t now, uint64_t then) { return double(now - then) / 1e6 / frames_made; };
    fprintf(stderr,
            "native: GX per frame: command lists %.2f ms (drawing %.2f, of it textures %.2f; "
            "submitting %.2f), hashing %.2f, write-backs %.2f, waits for the GPU %.2f; VBlanks "
            "held back for the GX thread: %u of %u\n",
            per(list_ns, g_stats.vk_list_ns), per(draw_ns, g_stats.vk_draw_ns),
            per(tex_ns, g_stats.vk_tex_ns), per(flush_ns, g_stats.vk_flush_ns),
            per(hash_ns, g_stats.vk_hash_ns), per(wb_ns, g_stats.vk_wb_ns),
            per(wait_gpu_ns, g_stats.vk_wait_gpu_ns), held - g_stats.vblanks_held,
            vbl - g_stats.vblanks);
  }
  g_stats.vk_list_ns = list_ns;
  g_stats.vk_draw_ns = draw_ns;
  g_stats.vk_tex_ns = tex_ns;
  g_stats.vk_flush_ns = flush_ns;
  g_stats.vk_hash_ns = hash_ns;
  g_stats.vk_wb_ns = wb_ns;
  g_stats.vk_wait_gpu_ns = wait_gpu_ns;
  g_stats.vblanks = vbl;
  g_stats.vblanks_held = held;

  int presented = ps.presented.load();
  int pictures = presented - g_stats.presented_at_report;
  // The presenter's waits are sums since they were last cleared, so they are divided by the
  // pictures shown and cleared after printing. With no new picture they are left to add up until a
  // later report.
  if (pictures > 0) {
    double n = pictures;
    fprintf(stderr,
            "native: presenting waits per frame: last frame's fence %.2f ms, next image %.2f ms, "
            "present %.2f ms; the GX thread's wait for the queue %.2f ms (its submissions kept "
            "while the queue was in use: %.1f); %u pictures in %.1f s, %.1f to %.1f ms apart\n",
            ps.fence_wait_ms.load() / n, ps.acquire_wait_ms.load() / n,
            ps.present_wait_ms.load() / n, ps.gx_queue_wait_ms.load() / n,
            ps.held_submissions.load() / n, unsigned(pictures), since_report_s,
            ps.min_interval_ms.load(), ps.max_interval_ms.load());
    ps.fence_wait_ms = 0;
    ps.acquire_wait_ms = 0;
    ps.present_wait_ms = 0;
    ps.gx_queue_wait_ms = 0;
    ps.held_submissions = 0;
    ps.min_interval_ms = 0;
    ps.max_interval_ms = 0;
  }
  g_stats.presented_at_report = presented;

  dsp_print_ring_stats();
  gx_print_stats();

  if (TexturePacksActive()) {
    uint32_t indexed = 0, loaded = 0, unreadable = 0;
    TexturePackStats(&indexed, &loaded, &unreadable);
    fprintf(stderr, "qm: texture pack: %u loaded of %u, %u unreadable\n", loaded, indexed,
            unreadable);
  }
  uint32_t dumped = TexturesDumpedCount();
  if (dumped != g_stats.dumped_at_report) {
    fprintf(stderr, "qm: %u textures dumped\n", dumped);
    g_stats.dumped_at_report = dumped;
  }

  // Each word's address is checked by itself, so a range that runs out of guest memory ends the
  // line instead of reading outside it.
  if (g_stats.peek && native_guest_base) {
    fprintf(stderr, "peek %08x:", g_stats.peek_addr);
    for (unsigned i = 0; i < g_stats.peek_count; ++i) {
      uint32_t a = g_stats.peek_addr + i * 4;
      if (!guest_range_ok(a, 4)) break;
      uint32_t w;
      memcpy(&w, guest_ptr(a), 4);
      fprintf(stderr, " %08x", w);
    }
    fputc('\n', stderr);
  }

  ScreenFramebufferRecord top{}, bottom{};
  gsp_get_screens(&top, &bottom);
  PicaSwStats& sw = pica_sw_stats;
  if (sw.tris_drawn.load() > 0) {
    fprintf(stderr,
            "native: clipped by plane x<w %llu x>-w %llu y<w %llu y>-w %llu z<0 %llu z>-w %llu "
            "w>0 %llu\n",
            (unsigned long long)sw.clip_rejected[0].load(),
            (unsigned long long)sw.clip_rejected[1].load(),
            (unsigned long long)sw.clip_rejected[2].load(),
            (unsigned long long)sw.clip_rejected[3].load(),
            (unsigned long long)sw.clip_rejected[4].load(),
            (unsigned long long)sw.clip_rejected[5].load(),
            (unsigned long long)sw.clip_rejected[6].load());
    fprintf(stderr,
            "native: sw tris=%llu drawn=%llu px covered=%llu zfail=%llu afail=%llu written=%llu | "
            "top %08x fmt%u bottom %08x fmt%u\n",
            (unsigned long long)sw.tris_setup.load(), (unsigned long long)sw.tris_drawn.load(),
            (unsigned long long)sw.px_covered.load(), (unsigned long long)sw.zfail.load(),
            (unsigned long long)sw.afail.load(), (unsigned long long)sw.written.load(), top.left,
            top.format, bottom.left, bottom.format);
  }

  fprintf(stderr,
          "native: vk draws=%llu batches=%llu target-uploads=%llu tex-uploads=%llu vs-compiled=%u "
          "vs-failed=%u passes=%llu (%llu without depth) gpu-ms=%llu (passes with depth %llu, "
          "without %llu) fence-wait-ms=%llu verts=%llu idx=%llu pipelines=%d hashed-mb=%llu (not "
          "needed %llu)\n",
          (unsigned long long)vk.draws.load(), (unsigned long long)vk.batches.load(),
          (unsigned long long)vk.target_uploads.load(),
          (unsigned long long)vk.texture_uploads.load(), unsigned(vk.vs_compiled.load()),
          unsigned(vk.vs_failed.load()), (unsigned long long)vk.passes.load(),
          (unsigned long long)vk.passes_no_depth.load(),
          (unsigned long long)(vk.gpu_us.load() / 1000),
          (unsigned long long)(vk.gpu_depth_us.load() / 1000),
          (unsigned long long)(vk.gpu_no_depth_us.load() / 1000),
          (unsigned long long)(vk.fence_wait_us.load() / 1000),
          (unsigned long long)vk.vertices.load(), (unsigned long long)vk.indices.load(),
          pica_vk_pipeline_count(), (unsigned long long)(vk.bytes_hashed.load() >> 20),
          (unsigned long long)(vk.bytes_hashed_unneeded.load() >> 20));
  if (uint64_t gs = vk.geometry_shader_draws.load()) {
    fprintf(stderr, "native: geometry-shader draws=%llu (not implemented)\n",
            (unsigned long long)gs);
  }

  long resident_mb = -1;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    // The first two fields of statm are total and resident size in pages: 25600 pages of 4096
    // bytes are 100 MB.
    if (fscanf(f, "%ld %ld", &size, &resident) == 2) {
      resident_mb = resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    }
    fclose(f);
  }
  if (resident_mb >= 0) {
    MemInfo mem = read_meminfo();
    if (mem.total_kb >= 0 && mem.avail_kb >= 0) {
      fprintf(stderr, "native: memory: this program %ld MB resident; the device %ld of %ld MB "
                      "available\n",
              resident_mb, mem.avail_kb / 1024, mem.total_kb / 1024);
    } else {
      fprintf(stderr, "native: memory: this program %ld MB resident\n", resident_mb);
    }
  }
  uint64_t used = 0, budget = 0, heap = 0;
  if (video_vk_memory_budget(&used, &budget, &heap)) {
    fprintf(stderr,
            "native: graphics memory: this program %llu MB of the GPU's %llu MB (the driver's "
            "budget for it %llu MB)\n",
            (unsigned long long)(used >> 20), (unsigned long long)(heap >> 20),
            (unsigned long long)(budget >> 20));
  }
  // stderr may be fully buffered, so the report is pushed out here and survives a later crash.
  fflush(stderr);
}

// Runs on the main thread about every 2 s. It looks for trouble since the last check, decides
// whether a report is due, watches for a hang and fires the test switches. last_check is still the
// previous check's time here; the frame loop moves it on afterwards.
void two_second_check(int64_t now) {
  qm_discord_poll();
  native_set_activity(ACTIVITY_MAIN, "writing the stats and the log");
  unsigned lists = 0, draws = 0;
  pica_counts(&lists, &draws);

  if (!g_stats.first_check_done) {
    g_stats.first_check_done = true;
    double every = env_seconds("ZUM_STATS_EVERY");
    g_stats.stats_every = every > 0 ? every : 30;
    g_stats.hang_at = env_seconds("ZUM_HANG_AT");
    g_stats.quick_load_at = env_seconds("ZUM_QUICK_LOAD_AT");
    g_stats.quick_save_at = env_seconds("ZUM_QUICK_SAVE_AT");
    g_stats.crash_at = env_seconds("ZUM_TEST_CRASH");
    if (const char* peek = getenv("ZUM_PEEK")) {
      unsigned addr = 0, count = 8;
      // 100000,4 shows four words from 0x100000. Without a count it is 8 words, and more than 512
      // are cut to 512.
      if (sscanf(peek, "%x,%u", &addr, &count) >= 1) {
        g_stats.peek = true;
        g_stats.peek_addr = addr;
        g_stats.peek_count = count > 512 ? 512 : count;
      }
    }
    // The first report counts from the loop's start with 0 frames, so it also covers the time
    // before this check.
    g_stats.frames_at_report = 0;
    g_stats.last_report = g_stats.loop_start;
    g_stats.clock_origin = double(now) * 1e-9;
  }

  uint32_t frames = gx_frame_stats.game_frames.load(std::memory_order_relaxed);
  double since_check = double(now - g_stats.last_check) * 1e-9;
  int fps = native_fps.load();
  bool problem = frame_rate_is_dip(frames, frames - g_stats.frames_at_check, since_check, fps);
  // Read and cleared in one step, so a long frame noted by another thread right afterwards counts
  // for the next check.
  if (gx_frame_stats.over50_this_check.exchange(0) > 0) problem = true;
  unsigned underruns = dsp_underruns();
  // Compared with the last report, not the last check: the trouble stays flagged until a report
  // has been written.
  if (underruns != g_stats.underruns_at_report) problem = true;
  int failures = video_presenter_stats.acquire_fail.load() +
                 video_presenter_stats.present_fail.load();
  if (failures != g_stats.failures_at_report) problem = true;

  // The shared figures are emptied at each check and gathered in g_stats, which is cleared only
  // after a written report, so checks without a report lose nothing.
  double fmax = gx_frame_stats.frame_max_ms.exchange(0);
  if (fmax > g_stats.frame_max_ms) g_stats.frame_max_ms = fmax;
  g_stats.over10 += gx_frame_stats.over10.exchange(0);
  g_stats.over20 += gx_frame_stats.over20.exchange(0);
  g_stats.over50 += gx_frame_stats.over50.exchange(0);

  double since_report = double(now - g_stats.last_report) * 1e-9;
  // The first five bad checks in a row are each written, later ones about every 10 s or at the
  // normal period if that is shorter, so a lasting problem does not flood the log. The half second
  // taken off allows for early checks: with a period of 30 s, one at 29.6 s still writes.
  double period = g_stats.stats_every;
  bool write = false;
  if (problem) {
    ++g_stats.problem_checks;
    write = g_stats.problem_checks <= 5 || since_report >= 9.5 || since_report >= period - 0.5;
  } else {
    g_stats.problem_checks = 0;
    write = since_report >= period - 0.5;
  }
  if (write) {
    print_report(since_report, problem, frames, lists, draws);
    g_stats.frame_max_ms = 0;
    g_stats.over10 = g_stats.over20 = g_stats.over50 = 0;
    g_stats.underruns_at_report = underruns;
    g_stats.failures_at_report = failures;
    g_stats.frames_at_report = frames;
    g_stats.last_report = now;
  }

  // Three checks in a row without a new frame, about 2 s apart, make the 6 s.
  if (frame_hang_due(&g_stats.hang, frames)) {
    fprintf(stderr, "hang: no game frame for 6 s\n");
    kernel_hang_report();
    gsp_hang_report();
  }

  double elapsed = double(now) * 1e-9 - g_stats.clock_origin;
  // Kept for the message, since switch_due sets the field to -1. The switch is used up even when a
  // hang was already reported.
  double hang_at = g_stats.hang_at;
  if (switch_due(&g_stats.hang_at, elapsed) && !g_stats.hang.reported) {
    fprintf(stderr, "hang: report at %.0f s (ZUM_HANG_AT)\n", hang_at);
    kernel_hang_report();
    gsp_hang_report();
  }
  if (switch_due(&g_stats.quick_load_at, elapsed)) {
    state_quick_load();
    input_mark_state_loaded();
  }
  if (switch_due(&g_stats.quick_save_at, elapsed)) state_quick_save();
  if (switch_due(&g_stats.crash_at, elapsed)) {
    fprintf(stderr, "native: ZUM_TEST_CRASH: crashing on purpose\n");
    // Buffered text has to be out before the crash, or it could be lost with the process.
    fflush(stderr);
    int* volatile bad = nullptr;  // read back through volatile so the store is not elided
    *bad = 1;
  }

  g_stats.frames_at_check = frames;
  native_set_activity(ACTIVITY_MAIN, nullptr);
}

struct Options {
  std::string dump_path;
  std::string module_path;
  std::string settings_path;
  int scale = 2;
  int volume = 100;
  int fps_request = 0;
  int power_saving = -1;  // -1: not given
  bool texture_pack_given = false;
};

// Steps 6-8: QM_DUMP, the launcher's settings file and the command line.
// Returns 0, or 2 after printing why.
int gather_options(int argc, char** argv, Options* o) {
  // Later sources overrule earlier ones: QM_DUMP is read before --dump, and the settings file
  // before the arguments.
  if (const char* d = getenv("QM_DUMP")) o->dump_path = d;

  const char* zs = getenv("ZUM_SETTINGS");
  std::string text;
  if (zs && *zs && read_small_file(zs, 8191, &text)) {
    native_parse_settings_pairs(text, [&](const char* key, const char* value) {
      if (strcmp(key, "scale") == 0) {
        if (int s = parse_scale(value)) o->scale = s;
      } else if (strcmp(key, "mute") == 0) {
        if (strcmp(value, "true") == 0) native_mute.store(1);
      } else {
        // The result is ignored here: an unknown key in the file is passed over, while the same on
        // the command line ends the start with 2.
        video_set_option(key, value);
      }
    });
  }

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Moves i on to the value, so the loop does not take the path for an option; false when the
    // option is the last argument.
    auto path_arg = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (strcmp(a, "--play") == 0) {
    } else if (strcmp(a, "--input=none") == 0) {
      native_input_none.store(1);
    } else if (strcmp(a, "--mute") == 0) {
      native_mute.store(1);
    } else if (strcmp(a, "--dump") == 0) {
      // goto leaves the nested blocks for the shared message at the end of the loop body; the
      // continue before the label keeps good arguments away from it.
      if (!path_arg(&o->dump_path)) goto unknown;
    } else if (strcmp(a, "--module") == 0) {
      if (!path_arg(&o->module_path)) goto unknown;
    } else if (strcmp(a, "--settings") == 0) {
      if (!path_arg(&o->settings_path)) goto unknown;
    } else if (strcmp(a, "--texture-pack") == 0) {
      std::string pack;
      if (!path_arg(&pack)) goto unknown;
      TexturePackAdd(pack.c_str());
      o->texture_pack_given = true;
    } else if (starts_with(a, "--volume=")) {
      long v = strtol(a + 9, nullptr, 10);
      o->volume = v < 0 ? 0 : v > 100 ? 100 : int(v);
    } else if (starts_with(a, "--scale=")) {
      int s = parse_scale(a + 8);
      o->scale = s > 0 ? s : 2;
    } else if (starts_with(a, "--fps=")) {
      o->fps_request = atoi(a + 6);
    } else if (strcmp(a, "--preload-shaders=off") == 0) {
      pica_vk_set_preload(0);
    } else if (starts_with(a, "--power-saving=")) {
      const char* v = a + 15;
      o->power_saving = (strcmp(v, "on") == 0 || strcmp(v, "1") == 0) ? 1 : 0;
    } else if (char key[32]; native_option_key(a, key)) {
      // Any other --name=value ends up here, after the special cases above, with the dashes in its
      // name turned into underscores: --window-aspect=4:3 sets window_aspect.
      if (video_set_option(key, strchr(a, '=') + 1) != 0) {
        fprintf(stderr, "native: unknown option or value %s\n", a);
        return 2;
      }
    } else {
      goto unknown;
    }
    continue;
  unknown:
    fprintf(stderr, "native: unknown option %s\n", a);
    return 2;
  }
  return 0;
}

// Everything that follows the frame loop; never returns.
[[noreturn]] void stop_game(bool main_returned, bool picture_lost) {
  native_set_activity(ACTIVITY_MAIN, "closing the game");
  int req = native_exit_request.load();
  // Declared out here because session_end may point into it until the end.
  std::string lost_text;
  // The loss is named only when nothing else asked for the end: a return of the game's main and an
  // exit request come first.
  if (picture_lost && !main_returned && req < 0) {
    if (const char* why = video_lost_reason()) {
      char buf[448];
      snprintf(buf, sizeof buf, "the picture could not be shown any more: %s", why);
      lost_text = buf;
    }
  }
  const char* line;
  const char* session_end;
  if (main_returned) {
    line = "guest main returned";
    session_end = "the game's main returned";
  } else if (req == 75) {
    line = "restart";
    session_end = "Restart: the game starts again";
  } else if (req == 76) {
    line = "quit to the launcher";
    session_end = "Quit to the launcher";
  } else if (!lost_text.empty()) {
    line = "the picture lost";
    session_end = lost_text.c_str();
  } else {
    line = "window closed";
    session_end = "the window was closed";
  }
  fprintf(stderr, "native: %s\n", line);
  // Background writing is finished first, since _exit below ends all threads at once.
  pica_vk_wait_saver();
  state_wait_writer();  // a quick save asked for or being written reaches its file
  // The flag is set in the same step as it is tested, so a loss that has already been reported is
  // not reported again.
  if (video_gpu_lost_by() && native_gpu_lost_reported.exchange(1) == 0) {
    native_gpu_lost_exit(session_end, 1);
  }
  video_close();
  qm_discord_stop();
  StopLauncherWork();
  dsp_finish_wav();
  log_session_end(session_end);
  // _exit runs no destructors or exit handlers and flushes no stream, so buffered output is
  // written here by hand. The status is the request when positive, such as 75 for a restart, and
  // otherwise 0.
  fflush(nullptr);
  _exit(req > 0 ? req : 0);
}

// Takes the game from its options to its end. Returns 2 for bad options or a missing dump path and
// 1 when a later part of the start fails; once the frame loop has begun, it leaves through
// stop_game and does not return.
int run_game_process(int argc, char** argv) {
  // A reader of our stderr (or any pipe or socket of ours) that goes away
  // must not end the game: the write fails instead, and the log's echo stops.
  signal(SIGPIPE, SIG_IGN);
  log_start("user/logs");
  log_start_lines();

  Options o;
  if (int rc = gather_options(argc, argv, &o)) return rc;

  // Power saving: on by default for small machines.
  int ps = o.power_saving >= 0 ? o.power_saving : (kernel_online_cpus() <= 4 ? 1 : 0);
  native_power_saving.store(ps);
  kernel_set_power_saving(ps);

  if (o.dump_path.empty()) {
    std::string text;
    if (read_small_file("user/qm/game-path.txt", 4095, &text)) {
      // Cut at the first CR or LF, so a line ending does not become part of the path.
      size_t cut = text.find_first_of("\r\n");
      if (cut != std::string::npos) text.resize(cut);
      o.dump_path = text;
    }
    if (o.dump_path.empty()) {
      fprintf(stderr, "native: no dump (--dump <path>)\n");
      return 2;
    }
  }

  // Opened just to learn the region, and closed again before the boot gets the path. A failure is
  // passed over here and leaves the region as it was; the result of native_boot_game decides
  // whether the start goes on.
  if (GameDump* d = dump_open(o.dump_path.c_str())) {
    uint8_t header[512];
    uint64_t ncch_offset = 0;
    int decrypted = 0;
    if (dump_find_ncch(d, header, &ncch_offset, &decrypted) == 0) {
      int region = dump_region_of_program(dump_get_u64(header + 0x118));
      if (region >= 0) native_game_region.store(region);
    }
    dump_close(d);
  }

  if (o.module_path.empty()) o.module_path = "user/qm/recomp/libqm_aot.so";

  if (o.settings_path.empty()) {
    o.settings_path =
        file_exists("user/qm/settings.ini") ? "user/qm/settings.ini" : "../qm/settings.ini";
  }
  LoadSettings(o.settings_path.c_str());
  // Comes after the options were gathered, so the 3DS mode sets its layout later than the command
  // line did. The 4:3 shape is looked at only when that mode is not reported.
  if (qm_apply_3ds_mode() == 1) {
    video_set_option("layout", "stacked");
  } else if (qm_settings_aspect_4_3() == 1) {
    video_set_option("window_aspect", "4:3");
  }
  qm_discord_start(0);

  // user/qm/settings.ini gives the folder user/qm/ and the base user/qm/.. while a bare file name
  // gives an empty folder and the base ./.. instead.
  size_t sep = o.settings_path.find_last_of("/\\");
  std::string folder = sep == std::string::npos ? "" : o.settings_path.substr(0, sep + 1);
  std::string base = (folder.empty() ? std::string("./") : folder) + "..";
  // May be null, which is passed on as an empty string. SDL allocated it, so SDL_free has to
  // release it.
  char* exe_dir = SDL_GetBasePath();
  SetModPaths(base.c_str(), o.settings_path.c_str(), exe_dir ? exe_dir : "");
  InitLauncherSupport(base.c_str());
  if (exe_dir) SDL_free(exe_dir);
  StartGameModsEntry(o.texture_pack_given ? 1 : 0);

  // Uses the region found above, so the dump has to be looked at first; 2 selects the japan list,
  // any other value core.
  std::string entries = folder + "recomp-jit-entries-" +
                        (native_game_region.load() == 2 ? "japan" : "core") + "-native.txt";
  native_read_jit_entries(entries.c_str());

  // --fps wins over the settings, and 0 means it was not given.
  int fps = native_snap_fps(o.fps_request ? o.fps_request : qm_settings_frame_rate());
  if (native_reserve_guest_memory() != 0) {
    fprintf(stderr, "native: cannot reserve guest address space\n");
    return 1;
  }
  if (native_boot_game(o.dump_path.c_str()) != 0) return 1;

  decide_interp_choice();
  apply_interpolation(fps);
  print_fps_line(fps);
  native_fps.store(fps);
  video_set_game_rate(fps);
  qm_frame_rate_chosen();

  if (!file_exists(o.module_path.c_str())) {
    fprintf(stderr, "native: no recompiled code at %s: build it in the launcher (Native code)\n",
            o.module_path.c_str());
    return 1;
  }
  if (native_load_module(o.module_path.c_str(), native_code_info.sha256) != 0) return 1;
  qm_native_module_loaded();
  // Needs both blocks, the code before and after a change. They are released with free once
  // applied, and the pointers are cleared so that nothing uses them afterwards.
  if (native_code_info.changed && native_code_info.before) {
    native_apply_code_mods(native_code_info.base, native_code_info.before,
                           native_code_info.before_size, native_code_info.changed,
                           native_code_info.changed_size);
    free(native_code_info.before);
    free(native_code_info.changed);
    native_code_info.before = native_code_info.changed = nullptr;
  }

  // The packs and hooks go in before the game's main thread starts further down, so guest code
  // does not run without them.
  TexturePackStart();
  gsp_install_enqueue_hook();
  qm_install_gxq_trace();
  qm_install_hooklog();
  qm_install_cheat_hooks();
  qm_install_jobq_mend();
  qm_install_vsync_override();

  kernel_init();
  bool muted = native_mute.load() != 0;
  dsp_set_volume(muted ? 0.0f : float(o.volume) / 100.0f);

  InitOverlayHost(video_is_fullscreen(), video_resolution(), video_vsync(), muted ? 0 : o.volume,
                  video_aniso(), video_filter_is_fsr(), native_power_saving.load());

  if (video_open(o.scale) != 0) {
    fprintf(stderr, "native: video init failed\n");
    const char* lp = log_file_path();
    video_show_no_window_message(lp && *lp ? lp : "user/logs");
    return 1;
  }
  second_display_start();
  // The renderer is set up now rather than in the game's first command list,
  // where a slow driver held the VBlanks back for seconds.
  pica_vk_start_renderer();

  char res[64];
  int factor = video_resolution();
  if (factor == 0)
    snprintf(res, sizeof res, "the window's internal resolution");
  else
    snprintf(res, sizeof res, "%dx internal resolution", factor);
  char aniso[16];
  int an = video_aniso();
  if (an < 2)
    snprintf(aniso, sizeof aniso, "off");
  else
    snprintf(aniso, sizeof aniso, "%dx", an);
  // kB divided by 1024 twice is GB: 8388608 kB are 8.0. An unknown value is printed as 0.0.
  long avail_kb = read_meminfo().avail_kb;
  fprintf(stderr,
          "native: running at %s, %d FPS, V-Sync %s, %s upscaling, anisotropic filtering %s, "
          "power-saving waits %s; on %s, %d threads, %s, %.1f GB of memory (%.1f GB free)\n",
          res, native_fps.load(), video_vsync() ? "on" : "off", video_filter_name(), aniso,
          kernel_power_saving() ? "on" : "off", processor_name().c_str(), kernel_online_cpus(),
          avx_text(), physical_memory_gib(),
          avail_kb > 0 ? double(avail_kb) / (1024.0 * 1024.0) : 0.0);
  fprintf(stderr, "native: boot (input=%s, audio=%s)\n",
          native_input_none.load() ? "none" : "default", muted ? "muted" : "on");

  // The guest starts at 0x00100000. The record is allowed to be null; the loop then runs until an
  // exit request or a lost picture.
  KernelMainRecord* main_rec = kernel_start_main_thread(0x00100000);

  native_loop_running.store(1);
  int64_t deadline = native_now_ns();
  g_stats.loop_start = deadline;
  g_stats.last_check = deadline;
  double vblank_acc = 0;
  int64_t prev_tick = -1;
  bool picture_lost = false;

  // A tick goes through input, VBlank, patches, an optional wait for an interpolated picture,
  // presenting and sleep. An exit request is noticed here, at the start of the next tick.
  while (!(main_rec && main_rec->returned.load()) && native_exit_request.load() < 0) {
    int64_t t0 = native_now_ns();
    if (prev_tick >= 0) raise_max(native_tick_max_gap_ms, double(t0 - prev_tick) / 1e6);
    prev_tick = t0;
    int cur_fps = native_fps.load();

    native_set_activity(ACTIVITY_MAIN, "reading input");
    input_update_hid();
    int64_t t1 = native_now_ns();

    bool ff = video_fast_forward() != 0;
    native_set_activity(ACTIVITY_MAIN, "giving the game its VBlank");
    if (frame_vblank_due(&vblank_acc, cur_fps, ff)) {
      // How far this tick runs behind its deadline, 0 when on time. 16666666 ns is the 60 Hz
      // period; it is passed unchanged at higher tick rates, because VBlanks still come 60 times a
      // second there.
      int64_t late = native_now_ns() - deadline;
      kernel_note_vblank(16666666, late > 0 ? uint64_t(late) : 0);
      gsp_vblank();
    }
    int64_t t2 = native_now_ns();

    native_set_activity(ACTIVITY_MAIN, "applying the cheats and the camera");
    qm_main_loop_stub();
    qm_font_glyphs_frame();
    state_memscan();
    state_tick();
    native_frame_hook();
    qm_camera_patches_frame(double(native_now_ns()) * 1e-9);
    int64_t t3 = native_now_ns();

    if (fi_enabled() && video_stereo_mode() == 0 && !ff) {
      native_set_activity(ACTIVITY_MAIN, "waiting for frame interpolation's picture");
      double m = fi_picture_moment();
      int rate = cur_fps > 0 ? cur_fps : 60;
      if (m >= 0) {
        ++g_stats.fi_waits;
        // In milliseconds a tick is 1000 / rate, so a is just over half a tick and a + b about 85%
        // of it. At 60 FPS a is 8 + 1 = 9 and b is 14 - 9 = 5; at 144 FPS they are 4 and 1. The
        // divisions round down.
        int a = int(500 / rate) + 1;
        int b = int(850 / rate) - a;
        int r = gx_request_fi_picture(a, b, m);
        if (r <= 0) {
          ++g_stats.fi_misses;
          if (r == -1) ++g_stats.fi_misses_1;
          if (r == -2) ++g_stats.fi_misses_2;
        }
      }
    }

    native_set_activity(ACTIVITY_MAIN, "presenting (video_frame)");
    // 0 means that no picture can be shown any more, so the loop ends and stop_game names the
    // reason.
    if (video_frame() == 0) {
      picture_lost = true;
      break;
    }
    native_set_activity(ACTIVITY_MAIN, nullptr);
    int64_t t4 = native_now_ns();
    raise_max(native_step_max_ms[0], double(t1 - t0) / 1e6);
    raise_max(native_step_max_ms[1], double(t2 - t1) / 1e6);
    raise_max(native_step_max_ms[2], double(t3 - t2) / 1e6);
    raise_max(native_step_max_ms[3], double(t4 - t3) / 1e6);
    ++g_stats.ticks;

    native_set_activity(ACTIVITY_MAIN, "timing the next tick (the display's refresh, DWM)");
    // Counted from the old deadline, not from now, so the work in a tick and small oversleeping do
    // not stretch the period. The rate is read again because it may have changed during the tick.
    int64_t next = deadline + frame_tick_period_ns(native_fps.load(), ff);
    native_set_activity(ACTIVITY_MAIN, nullptr);

    int64_t before_sleep = native_now_ns();
    if (next > before_sleep) {
      kernel_sleep_ns(next - before_sleep);
    } else {
      // Already late, so there is no sleep: at 60 FPS a delay of 100 ms is made up by several
      // short ticks in a row.
      next = frame_rebase_deadline(next, before_sleep);
    }
    // Done after the sleep, so the check does not delay this tick. Its own time comes out of the
    // next tick's sleep, since the deadline is unaffected.
    if (before_sleep - g_stats.last_check >= 2000000000ll) {
      two_second_check(before_sleep);
      g_stats.last_check = native_now_ns();
    }
    deadline = next;
  }

  stop_game(main_rec && main_rec->returned.load(), picture_lost);
}

}  // namespace

// Only leaves a note for the frame loop, so it can be called from any thread and returns before
// the game has stopped. A negative code would not end the loop.
void native_request_exit(int code) { native_exit_request.store(code); }

// Changes the rate while the game runs. The choice is settled and interpolation switched before
// native_fps is stored, which the loop picks up when it next reads the rate.
void native_set_fps_target(int fps) {
  fps = native_snap_fps(fps);
  decide_interp_choice();
  apply_interpolation(fps);
  print_fps_line(fps);
  native_fps.store(fps);
  video_set_game_rate(fps);
}

// Interpolation is applied again at the present rate, which itself stays as it is.
void native_set_power_saving(int on) {
  native_power_saving.store(on ? 1 : 0);
  kernel_set_power_saving(on ? 1 : 0);
  int fps = native_fps.load();
  decide_interp_choice();
  apply_interpolation(fps);
  print_fps_line(fps);
}

namespace {

// Before the first thread: from then on the environment is read without a
// lock (the Vulkan loader, the drivers, the switches), so every change to it
// is made here. The second display's choice of the loader's layers hangs on
// the bottom_display option, read here ahead of the others.
void prepare_game_environment(int argc, char** argv) {
  if (!getenv("ZUM_SAVE_DIR")) setenv("ZUM_SAVE_DIR", "user/native-save", 1);
  const char* zs = getenv("ZUM_SETTINGS");
  std::string text;
  if (zs && *zs) read_small_file(zs, 8191, &text);
  // gather_options meets the same option again later, but by then the instance has been prepared,
  // so the value is needed now.
  if (std::optional<std::string> v = native_bottom_display_option(argc, argv, text))
    video_set_option("bottom_display", v->c_str());
  second_display_prepare_instance();
}

}  // namespace

int native_main(int argc, char** argv) {
  open_std_descriptors();
  // The launcher forms take one argument or none; anything longer, even with --launcher first, is
  // treated as a game start.
  const bool launcher =
      argc <= 1 ||
      (argc == 2 && (strcmp(argv[1], "--launcher") == 0 || strcmp(argv[1], "--direct") == 0));
  if (!launcher) prepare_game_environment(argc, argv);
  pthread_t watchdog;
  // Detached because nobody joins it. If the thread cannot be made, the game still runs, just
  // unwatched.
  if (pthread_create(&watchdog, nullptr, native_watchdog_thread, nullptr) == 0) {
    pthread_detach(watchdog);
  }
  native_install_crash_handler();
  if (!getenv("ZUM_LOG_UNBUFFERED")) {
    // Static because the stream goes on using the buffer for the rest of the process. With full
    // buffering, text that must survive a crash or _exit needs an fflush.
    static char stderr_buffer[64 * 1024];
    setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);
  }

  if (argc <= 1) return RunLauncher(1);
  if (argc == 2 && strcmp(argv[1], "--launcher") == 0) return RunLauncher(0);
  if (argc == 2 && strcmp(argv[1], "--direct") == 0) return StartDirect();
  return run_game_process(argc, argv);
}
