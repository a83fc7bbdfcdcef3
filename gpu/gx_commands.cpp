// Carrying out one GX command: the renderer is told first and may do the
// work on the GPU; otherwise it is done in guest memory here, and the pages
// written get new write generations so that every cached copy sees the change.
// Every range is cut to the guest memory region that holds its start (a
// fill's, to the first region it reaches) before it is used, so a command
// costs what it really moves.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "gpu/gpu_internal.h"
#include "hle/hle.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video.h"

GxWork g_gx_work;

namespace {

constexpr uint32_t kVideoMemory = 0x1F000000;
constexpr uint32_t kVideoMemorySize = 0x600000;
constexpr int kFillLogLines = 40;
constexpr int kCopyLogPairs = 32;

const GxRendererCalls kRendererInterface = {
    pica_vk_write_back_range, pica_vk_invalidate_captures,
    pica_vk_before_fill,      pica_vk_fill,
    pica_vk_forget_range,     pica_vk_mark_depth_read,
    pica_vk_display_transfer, pica_vk_screen_transfer,
    pica_vk_texture_copy,     pica_vk_pictures_pending,
    pica_vk_list_down_scale,
};
std::atomic<const GxRendererCalls*> g_renderer{&kRendererInterface};

// The debug logs' own counts (on the thread that runs GX commands).
struct GxLogState {
  int fills_logged;
  uint32_t copy_pairs[kCopyLogPairs][2];
  int copy_pairs_logged;
  bool block_line_printed;
  int dumps;
};
GxLogState g_logs;

uint32_t list_hash(uint32_t address, uint64_t bytes) {
  uint32_t h = 0;
  const uint8_t* p = guest_ptr(address);
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
    uint32_t w;
    memcpy(&w, p + i, 4);
    h = h * 1000003u + w;
  }
  return h;
}

// A copy moves what fits in both the source's and the destination's
// regions: the renderer and the page stamps hear of those bytes alone.
void memory_copy(const uint32_t* p) {
  const GxPlan plan = gx_plan_dma(p[0], p[1], p[2]);
  const GxRendererCalls& r = gx_renderer();
  r.write_back_range(plan.read.start, plan.read.end);
  r.write_back_range(plan.write.start, plan.write.end);
  memmove(guest_ptr(plan.write.start), guest_ptr(plan.read.start), plan.bytes);
  g_gx_work.bytes.fetch_add(plan.bytes, std::memory_order_relaxed);
  native_mark_pages_written(plan.write.start, plan.write.end);
  r.invalidate_captures(plan.write.start, plan.write.end);
}

void command_list(const uint32_t* p, uint32_t* snapshot) {
  const uint32_t address = p[0], size = p[1];
  const bool log = gsp_switches().list_log;
  // Only the words inside the region that holds the list are ever read.
  const uint64_t in_memory = guest_memory_fit(address, size);
  uint32_t before = log ? list_hash(address, in_memory) : 0;
  kernel_evtrace(18, address, size | (snapshot ? 0x80000000u : 0u));
  if (snapshot) {
    pica_run_list_timed(snapshot, address, size);
  } else {
    pica_run_list_timed(reinterpret_cast<const uint32_t*>(guest_ptr(address)), address,
                        uint32_t(in_memory));
  }
  if (log) {
    bool changed = list_hash(address, in_memory) != before;
    fprintf(stderr, "gsp: ran list va %08x size %x%s, %u commands still queued%s\n", address, size,
            snapshot ? " (copy)" : "", unsigned(gsp_queued_commands()),
            changed ? ", guest copy changed while running" : "");
    if (!g_logs.block_line_printed) {
      g_logs.block_line_printed = true;
      fprintf(stderr, "gsp: shared memory at %08x, %d queues\n", g_gsp.block_address.load(),
              g_gsp.thread_count.load());
    }
  }
  free(snapshot);
}

int fill_bytes_per_pixel(uint32_t control) {
  static constexpr int kBytes[4] = {2, 3, 4, 4};
  return kBytes[(control >> 8) & 3];
}

// Where a fill from start towards `asked` stops: after its last whole unit.
uint32_t filled_end(uint32_t start, uint32_t asked, uint32_t control) {
  if (asked <= start) return asked;
  const uint32_t unit = uint32_t(fill_bytes_per_pixel(control));
  return start + (asked - start) / unit * unit;
}

// The part [*a, *b) of a fill's [start, end) in the first memory region it
// reaches: a fill that begins short of a region fills from its start, and
// none goes past that region's end. False when it reaches none.
bool fill_part(uint32_t start, uint32_t end, uint32_t* a, uint32_t* b) {
  GuestRegion r;
  if (start >= end || !guest_memory_reached(start, end, &r)) return false;
  *a = std::max(start, r.start);
  *b = std::min(end, r.end);
  return true;
}

void memory_fill(const uint32_t* p, int irq[2]) {
  const uint32_t start[2] = {p[0], p[3]}, asked[2] = {p[2], p[5]};
  const uint32_t control[2] = {p[6] & 0xFFFF, p[6] >> 16};
  uint32_t value[2] = {p[1], p[4]};
  // The renderer hears of each fill from its start (so that it sees where
  // the values fall) to the end of the part in memory that it fills: whole
  // units only, as a length that is no whole number of them leaves the rest.
  uint32_t part[2][2], end[2];
  for (int b = 0; b < 2; ++b) {
    const uint32_t filled = filled_end(start[b], asked[b], control[b]);
    if (fill_part(start[b], filled, &part[b][0], &part[b][1])) {
      end[b] = part[b][1];
    } else {
      part[b][0] = part[b][1] = end[b] = start[b];
    }
  }
  if (gsp_switches().fill_log && g_logs.fills_logged < kFillLogLines) {
    ++g_logs.fills_logged;
    fprintf(stderr, "gsp: fill %08x-%08x value %08x, %08x-%08x value %08x, control %08x\n",
            start[0], asked[0], value[0], start[1], asked[1], value[1], p[6]);
  }
  const GxRendererCalls& r = gx_renderer();
  for (int b = 0; b < 2; ++b) {
    if (start[b]) r.before_fill(start[b], end[b]);
  }
  if (start[0] && (control[0] & 0x200)) value[0] = qm_adjust_fill_value(value[0]);
  for (int b = 0; b < 2; ++b) gx_fill_memory(start[b], value[b], asked[b], control[b]);
  for (int b = 0; b < 2; ++b) {
    if (start[b]) native_mark_pages_written(part[b][0], part[b][1]);
  }
  for (int b = 0; b < 2; ++b) {
    if (!start[b]) continue;
    r.fill(start[b], end[b], value[b], fill_bytes_per_pixel(control[b]));
    r.invalidate_captures(start[b], end[b]);
  }
  if (gsp_switches().fill_irq2) {
    if (start[0]) irq[0] = GSP_IRQ_PSC0;
    if (start[1]) irq[start[0] ? 1 : 0] = GSP_IRQ_PSC1;
  } else if (start[0]) {
    irq[0] = GSP_IRQ_PSC0;
  } else if (start[1]) {
    irq[0] = GSP_IRQ_PSC1;
  }
}

void display_transfer(const uint32_t* p) {
  const uint32_t out_w = p[3] & 0xFFFF, out_h = p[3] >> 16;
  pica_order_log_transfer(p[0], p[1], p[2], p[3]);
  pica_screen_transfer_hook(p[0], p[2], p[3]);
  const GxRendererCalls& r = gx_renderer();
  const GxPlan plan = gx_plan_display_transfer(p[0], p[1], p[2], p[3], p[4]);
  // Whichever road takes it: the depth it reads is read, a screen picture
  // of the bytes it writes is no longer that buffer's, and a down-scale's
  // output is a texture a draw may fade.
  r.mark_depth_read(plan.read.start, plan.read.end);
  r.invalidate_captures(plan.write.start, plan.write.end);
  if (p[4] & 0x3000000) r.list_down_scale(p[1]);
  if (gx_plan_any_road(plan) && (r.display_transfer(p[0], p[1], p[2], p[3], p[4]) ||
                                 r.screen_transfer(p[0], p[1], p[2], p[3], p[4])))
    return;
  // Nobody looks at the bottom screen: its picture is not worth the work.
  if (out_w == 240 && out_h == 320 && !video_needs_bottom_screen()) return;
  gx_display_transfer_cpu(p[0], p[1], p[2], p[3], p[4]);
}

// The copy in runs that end where an input or an output line ends.
void copy_lines(const GxPlan& c) {
  const uint64_t in_width = c.read_lines.run, out_width = c.write_lines.run;
  if (!in_width) {
    memmove(guest_ptr(c.write.start), guest_ptr(c.read.start), c.bytes);
  } else {
    const uint64_t in_gap = c.read_lines.stride - in_width;
    const uint64_t out_gap = c.write_lines.stride - out_width;
    uint64_t s = c.read.start, d = c.write.start, left = c.bytes;
    uint64_t in_left = in_width, out_left = out_width;
    while (left) {
      const uint64_t run = std::min({left, in_left, out_left});
      memmove(guest_ptr(uint32_t(d)), guest_ptr(uint32_t(s)), run);
      s += run, d += run, left -= run, in_left -= run, out_left -= run;
      if (!in_left) s += in_gap, in_left = in_width;
      if (!out_left) d += out_gap, out_left = out_width;
    }
  }
  g_gx_work.bytes.fetch_add(c.bytes, std::memory_order_relaxed);
}

void log_copy_pair(const uint32_t* p) {
  for (int i = 0; i < g_logs.copy_pairs_logged; ++i) {
    if (g_logs.copy_pairs[i][0] == p[0] && g_logs.copy_pairs[i][1] == p[1]) return;
  }
  if (g_logs.copy_pairs_logged == kCopyLogPairs) return;
  g_logs.copy_pairs[g_logs.copy_pairs_logged][0] = p[0];
  g_logs.copy_pairs[g_logs.copy_pairs_logged][1] = p[1];
  ++g_logs.copy_pairs_logged;
  fprintf(stderr, "gx: TextureCopy %08x -> %08x size %x in %08x out %08x flags %08x\n", p[0], p[1],
          p[2], p[3], p[4], p[5]);
}

// Lands what is on its way under the copy's output lines. A picture in its
// gaps stays on its way: the game may have written a byte there that it has
// not flushed yet, and nothing here reads or writes it.
void write_back_lines(const GxPlan& c, const GxRendererCalls& r) {
  const GxLines& out = c.write_lines;
  if (gx_lines_whole(out) || !r.pictures_pending(out.start, out.end)) {
    r.write_back_range(out.start, out.end);
    return;
  }
  for (uint64_t at = out.start; at < out.end; at += out.stride)
    r.write_back_range(uint32_t(at), uint32_t(std::min<uint64_t>(at + out.run, out.end)));
}

void texture_copy(const uint32_t* p) {
  const uint32_t source = p[0], destination = p[1], size = p[2], in_line = p[3], out_line = p[4];
  if (gsp_switches().copy_log) log_copy_pair(p);
  const GxPlan c = gx_plan_texture_copy(source, destination, size, in_line, out_line);
  const GxRendererCalls& r = gx_renderer();
  // Over its own input, the copy reads a picture its output is about to
  // supersede: that picture lands first.
  if (c.over_input) r.write_back_range(c.read.start, c.read.end);
  // Only bytes the copy really writes supersede a picture on its way there;
  // the write-back below gives the rest theirs first.
  r.forget_range(c.write_lines);
  write_back_lines(c, r);
  r.mark_depth_read(c.read.start, c.read.end);
  // The gaps the copy steps over still belong to what it writes.
  r.invalidate_captures(c.write.start, c.write.end);
  if (gx_plan_any_road(c) && r.texture_copy(source, destination, size, in_line, out_line)) return;
  r.write_back_range(c.read.start, c.read.end);
  copy_lines(c);
  if (c.bytes) pica_vk_count_cpu_copy();
  native_mark_pages_written(c.write.start, c.write.end);
}

// The game's CPU wrote these bytes, as with FlushDataCache: they stand over
// any picture still on its way there from the GPU.
void cache_flush(const uint32_t* p) {
  for (int i = 0; i < 6; i += 2) {
    if (p[i] && p[i + 1]) pica_game_flushed(p[i], gx_range_end(p[i], p[i + 1]));
  }
}

void dump_video_memory(const GxCommand& c) {
  char name[64];
  snprintf(name, sizeof name, "gxdump_%03d_%02x.bin", g_logs.dumps++, c.id);
  FILE* f = fopen(name, "wb");
  bool ok = f && fwrite(guest_ptr(kVideoMemory), 1, kVideoMemorySize, f) == kVideoMemorySize;
  if (f && fclose(f) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "gxdump: cannot write %s\n", name);
    return;
  }
  fprintf(stderr, "gxdump: %s %02x %08x %08x %08x %08x\n", name, c.id, c.p[0], c.p[1], c.p[2],
          c.p[3]);
}

}  // namespace

void gx_set_renderer_calls(const GxRendererCalls* calls) {
  g_renderer.store(calls ? calls : &kRendererInterface);
}

const GxRendererCalls& gx_renderer() { return *g_renderer.load(std::memory_order_relaxed); }

void gx_fill_memory(uint32_t start, uint32_t value, uint32_t end, uint32_t control) {
  if (start == 0 || start >= end) return;
  uint8_t pattern[4];
  memcpy(pattern, &value, 4);
  const uint32_t unit = uint32_t(fill_bytes_per_pixel(control));
  uint32_t a, b;
  if (!fill_part(start, filled_end(start, end, control), &a, &b)) return;
  // Only the part in memory is filled, each byte as the whole fill would
  // have it: one value from where the part begins in it, then the filled
  // bytes copied onto what follows, doubling each time.
  const uint32_t n = b - a, phase = (a - start) % unit;
  uint8_t* p = guest_ptr(a);
  const uint32_t first = std::min(unit, n);
  for (uint32_t i = 0; i < first; ++i) p[i] = pattern[(phase + i) % unit];
  for (uint32_t done = first; done < n;) {
    const uint32_t m = std::min(done, n - done);
    memcpy(p + done, p, m);
    done += m;
  }
  g_gx_work.bytes.fetch_add(n, std::memory_order_relaxed);
}

void gx_run_command(const GxCommand* command, uint32_t* list_words, int irq_out[2]) {
  GxCommand c = *command;
  uint32_t* p = c.p;
  if (fi_rerun_active.load(std::memory_order_relaxed)) {
    // A recorded frame drawn again goes to the picture's own memory.
    if (c.id == 2) {
      for (int i : {0, 2, 3, 5}) p[i] = fi_redirect_address(p[i]);
    } else if (c.id == 0 || c.id == 3 || c.id == 4) {
      p[0] = fi_redirect_written_address(p[0]);
      p[1] = fi_redirect_address(p[1]);
    }
  } else {
    const uint32_t* words = list_words;
    uint32_t size = p[1];
    if (c.id == 1 && !words) {
      words = reinterpret_cast<const uint32_t*>(guest_ptr(p[0]));
      size = uint32_t(guest_memory_fit(p[0], size));
    }
    fi_record_gx_command(&c, c.id == 1 ? words : nullptr, c.id == 1 ? size : 0);
  }
  g_gsp.commands_run.fetch_add(1, std::memory_order_relaxed);
  const GspSwitches& sw = gsp_switches();
  if (sw.timeline) gsp_timeline("start %02x %08x %x\n", c.id, p[0], p[1]);
  kernel_evtrace(16, c.id, p[1]);

  int irq[2] = {-1, -1};
  switch (c.id) {
    case 0:
      memory_copy(p);
      irq[0] = GSP_IRQ_DMA;
      break;
    case 1:
      command_list(p, list_words);
      list_words = nullptr;
      irq[0] = GSP_IRQ_P3D;
      break;
    case 2:
      memory_fill(p, irq);
      break;
    case 3:
      display_transfer(p);
      irq[0] = GSP_IRQ_PPF;
      if (!fi_rerun_active.load(std::memory_order_relaxed)) {
        fi_end_frame(p[3]);
        pica_eyes_after_transfer(p[3]);
      }
      break;
    case 4:
      texture_copy(p);
      irq[0] = GSP_IRQ_PPF;
      break;
    case 5:
      cache_flush(p);
      break;
    default:
      fprintf(stderr, "gsp: unknown GX command %02x\n", c.id);
      break;
  }
  free(list_words);

  if (sw.gxdump_frame >= 0 && gsp_top_frame_count.load() == uint32_t(sw.gxdump_frame)) {
    dump_video_memory(c);
  }
  kernel_trace("gsp: GX %02x %08x %08x %08x %08x", c.id, p[0], p[1], p[2], p[3]);
  if (sw.gx_trace && c.id != 1) {
    fprintf(stderr, "gx: %02x %08x %08x %08x %08x %08x %08x %08x\n", c.id, p[0], p[1], p[2], p[3],
            p[4], p[5], p[6]);
  }
  if (sw.timeline) gsp_timeline("end %02x\n", c.id);
  kernel_evtrace(17, c.id, 0);
  irq_out[0] = irq[0];
  irq_out[1] = irq[1];
}

void gx_reset_logs_for_tests() { g_logs = GxLogState{}; }
