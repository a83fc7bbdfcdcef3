// DisplayTransfer in guest memory: pixel formats, tiled and linear layouts,
// vertical flip and the two halving scales, with fast routes for the two
// transfers games make every frame.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Morton order inside an 8x8 tile.
constexpr uint32_t kTileX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint32_t kTileY[8] = {0, 2, 8, 10, 32, 34, 40, 42};

inline uint64_t tiled_index(uint32_t x, uint32_t y, uint32_t width) {
  return uint64_t(y & ~7u) * width + uint64_t(x & ~7u) * 8 + kTileX[x & 7] + kTileY[y & 7];
}

inline uint64_t pixel_index(bool tiled, uint32_t x, uint32_t y, uint32_t width) {
  return tiled ? tiled_index(x, y, width) : uint64_t(y) * width + x;
}

inline uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

struct Transfer {
  uint32_t input, output;
  uint32_t in_w, in_h, out_w, out_h;
  bool flip, in_linear, raw, keep_layout;
  int in_format, out_format, scale;
};

Transfer decode_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                         uint32_t flags) {
  Transfer t{};
  t.input = input;
  t.output = output;
  t.in_w = input_size & 0xFFFF;
  t.in_h = input_size >> 16;
  t.out_w = output_size & 0xFFFF;
  t.out_h = output_size >> 16;
  t.flip = flags & 1;
  t.in_linear = flags & 2;
  t.raw = flags & 8;
  t.keep_layout = flags & 0x20;
  t.in_format = int((flags >> 8) & 7);
  t.out_format = int((flags >> 12) & 7);
  t.scale = int((flags >> 24) & 3);
  return t;
}

// Whether n pixels of bpp bytes from address lie in the guest memory region
// that holds address.
bool fits(uint32_t address, uint64_t pixels, int bpp) {
  return pixels * uint64_t(bpp) <= guest_memory_room(address);
}

// Rows from the top of a picture that can hold a pixel within room bytes of
// its start: whole rows (8-row stripes when tiled) and the one cut short.
uint64_t rows_within(uint64_t room, uint32_t width, int bpp, bool tiled) {
  const uint64_t rows = tiled ? 8 : 1, band = uint64_t(width) * uint64_t(bpp) * rows;
  return band ? (room + band - 1) / band * rows : 0;
}

// Tiled RGBA8 to linear RGB8 of the same width: B, G, R of each pixel.
bool fast_tiled_to_rgb8(const Transfer& t) {
  const uint32_t w = t.in_w, h = t.out_h;
  if (t.in_format != GX_RGBA8 || t.out_format != GX_RGB8 || t.in_linear || t.keep_layout ||
      t.scale != 0 || t.flip || t.out_w != w || t.in_h < h || w % 8 || h % 8 ||
      !fits(t.input, uint64_t(w) * h, 4) || !fits(t.output, uint64_t(w) * h, 3)) {
    return false;
  }
  const uint8_t* in = guest_ptr(t.input);
  uint8_t* out = guest_ptr(t.output);
  for (uint32_t ty = 0; ty < h; ty += 8) {
    for (uint32_t tx = 0; tx < w; tx += 8) {
      const uint8_t* tile = in + (uint64_t(ty) * w + uint64_t(tx) * 8) * 4;
      for (uint32_t y = 0; y < 8; ++y) {
        uint8_t* row = out + ((uint64_t(ty) + y) * w + tx) * 3;
        for (uint32_t x = 0; x < 8; ++x) {
          const uint8_t* px = tile + (kTileX[x] + kTileY[y]) * 4;
          row[x * 3 + 0] = px[1];
          row[x * 3 + 1] = px[2];
          row[x * 3 + 2] = px[3];
        }
      }
    }
  }
  g_gx_work.pixels.fetch_add(uint64_t(w) * h, std::memory_order_relaxed);
  return true;
}

// Tiled RGBA8 halved both ways into tiled RGBA8. An aligned 2x2 block is four
// consecutive pixels in Morton order, so each output pixel averages a run of 16 bytes.
bool fast_halve_tiled(const Transfer& t) {
  const uint32_t w = t.in_w, h = t.in_h;
  if (t.in_format != GX_RGBA8 || t.out_format != GX_RGBA8 || t.in_linear || !t.keep_layout ||
      t.scale != 2 || t.flip || t.raw || w % 16 || h % 16 || t.out_w != w || t.out_h != h ||
      !fits(t.input, uint64_t(w) * h, 4) || !fits(t.output, uint64_t(w / 2) * (h / 2), 4)) {
    return false;
  }
  const uint32_t ow = w / 2, oh = h / 2;
  const uint8_t* in = guest_ptr(t.input);
  uint8_t* out = guest_ptr(t.output);
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      const uint8_t* block = in + tiled_index(2 * x, 2 * y, w) * 4;
      uint8_t* px = out + tiled_index(x, y, ow) * 4;
      for (int c = 0; c < 4; ++c) {
        px[c] = uint8_t((block[c] + block[4 + c] + block[8 + c] + block[12 + c]) >> 2);
      }
    }
  }
  g_gx_work.pixels.fetch_add(uint64_t(ow) * oh, std::memory_order_relaxed);
  return true;
}

// The pixels a converted transfer walks: columns [0, x_end) of rows
// [y_first, y_end) of its output, each with a sample inside the input. Only
// the output rows that can be written and whose samples can be read are
// walked: the regions of the input and the output bound the work, whatever
// sizes the command names. Pixels are still checked one by one in the row or
// stripe that a region's end cuts.
struct Walk {
  int in_bpp, out_bpp;
  bool out_tiled;
  uint32_t sx, sy, layout_w;
  uint32_t x_end, y_first, y_end;
  uint64_t in_room, out_room;
  bool cut;  // a region's end cuts a side: its pixels are walked one by one
};

Walk walk_of(const Transfer& t) {
  Walk w{};
  w.in_bpp = gx_bytes_per_pixel(t.in_format);
  w.out_bpp = gx_bytes_per_pixel(t.out_format);
  w.out_tiled = t.in_linear != t.keep_layout;
  w.sx = t.scale == 1 || t.scale == 2 ? 2 : 1;
  w.sy = t.scale == 2 ? 2 : 1;
  uint32_t area_w, area_h;
  if (w.sx == 1) {
    area_w = std::min(t.in_w, t.out_w);
    area_h = std::min(t.in_h, t.out_h);
    w.layout_w = t.out_w;
  } else {
    area_w = t.out_w / 2;
    area_h = w.sy == 2 ? t.out_h / 2 : t.out_h;
    w.layout_w = area_w;
  }
  // A column or row whose first sample lies past the input is left as it was.
  w.x_end = uint32_t(std::min<uint64_t>(area_w, (uint64_t(t.in_w) + w.sx - 1) / w.sx));
  const uint64_t rows_read = (uint64_t(t.in_h) + w.sy - 1) / w.sy;
  w.in_room = guest_memory_room(t.input);
  w.out_room = guest_memory_room(t.output);
  const uint64_t in_rows =
      std::min<uint64_t>(t.in_h, rows_within(w.in_room, t.in_w, w.in_bpp, !t.in_linear));
  uint64_t y_end = std::min<uint64_t>(
      {area_h, rows_read, rows_within(w.out_room, w.layout_w, w.out_bpp, w.out_tiled)});
  uint64_t y_first = 0;
  if (!t.flip) {
    y_end = std::min<uint64_t>(y_end, (in_rows + w.sy - 1) / w.sy);
  } else {
    // Flipped, output row y reads from in_h - 1 - (y * sy + dy): the rows
    // readable are the bottom ones.
    y_first = (t.in_h - in_rows) / w.sy;
  }
  w.y_end = uint32_t(y_end);
  w.y_first = uint32_t(std::min(y_first, y_end));
  return w;
}

// Where the sample (x * sx + dx, y * sy + dy) of output pixel (x, y) lies in
// the input, in pixels; false when it is not counted.
inline bool sample_at(const Transfer& t, const Walk& w, uint32_t x, uint32_t y, uint32_t dx,
                      uint32_t dy, uint64_t* index) {
  const uint64_t col = uint64_t(x) * w.sx + dx;
  uint64_t row = uint64_t(y) * w.sy + dy;
  if (col >= t.in_w || row >= t.in_h) return false;
  if (t.flip) row = t.in_h - 1 - row;
  *index = pixel_index(!t.in_linear, uint32_t(col), uint32_t(row), t.in_w);
  return (*index + 1) * uint64_t(w.in_bpp) <= w.in_room;
}

// Where output pixel (x, y) lies, in pixels; false when it is cut off.
inline bool output_at(const Walk& w, uint32_t x, uint32_t y, uint64_t* index) {
  *index = pixel_index(w.out_tiled, x, y, w.layout_w);
  return (*index + 1) * uint64_t(w.out_bpp) <= w.out_room;
}

// The walk's pixels as the transfer writes them: each output pixel in room
// whose samples in the input are in room. sample(i) is called for each
// sample it takes, then pixel(o, n) once its n samples are given; a pixel
// with none is left as it was and not given.
template <typename Sample, typename Pixel>
void each_written(const Transfer& t, const Walk& w, Sample&& sample, Pixel&& pixel) {
  for (uint32_t y = w.y_first; y < w.y_end; ++y) {
    for (uint32_t x = 0; x < w.x_end; ++x) {
      uint64_t o;
      if (!output_at(w, x, y, &o)) continue;
      uint32_t counted = 0;
      for (uint32_t dy = 0; dy < w.sy; ++dy) {
        for (uint32_t dx = 0; dx < w.sx; ++dx) {
          uint64_t i;
          if (!sample_at(t, w, x, y, dx, dy, &i)) continue;
          sample(i);
          ++counted;
        }
      }
      if (counted) pixel(o, counted);
    }
  }
}

GxSpan span_of(uint32_t address, uint64_t first, uint64_t last, int bpp) {
  return {uint32_t(address + first * uint64_t(bpp)),
          uint32_t(address + (last + 1) * uint64_t(bpp))};
}

// The first and the last place of columns [0, x_last] of rows [y_first,
// y_last]. Inside a row, or a stripe of tiles, places grow with x and with
// y; but a stripe's last row lies past the next stripe's first rows when
// the layout is narrower than 6 pixels, so each stripe's corners count.
void rectangle_places(bool tiled, uint32_t x_last, uint32_t y_first, uint32_t y_last,
                      uint32_t width, uint64_t* first, uint64_t* last) {
  *first = pixel_index(tiled, 0, y_first, width);
  *last = pixel_index(tiled, x_last, y_last, width);
  if (!tiled) return;
  for (uint32_t stripe = y_first / 8; stripe <= y_last / 8; ++stripe) {
    const uint32_t top = std::max(y_first, stripe * 8);
    const uint32_t bottom = std::min(y_last, stripe * 8 + 7);
    *first = std::min(*first, pixel_index(true, 0, top, width));
    *last = std::max(*last, pixel_index(true, x_last, bottom, width));
  }
}

// The bytes a converted transfer reads and writes: from the first to the
// last pixel it reads (that a written pixel takes) and writes, and how many
// pixels it writes. Each side is a rectangle of its layout, bounded by its
// stripes' corners; only when a region's end cuts a side are the pixels
// walked to find them.
GxSpans converted_spans(const Transfer& t, Walk& w, uint64_t* pixels) {
  GxSpans s{{t.input, t.input}, {t.output, t.output}};
  *pixels = 0;
  if (!w.x_end || w.y_first >= w.y_end) return s;
  const uint64_t r0 = uint64_t(w.y_first) * w.sy;
  const uint64_t r1 = std::min<uint64_t>(t.in_h, uint64_t(w.y_end) * w.sy);
  const uint32_t row_lo = uint32_t(t.flip ? t.in_h - r1 : r0);
  const uint32_t row_hi = uint32_t(t.flip ? t.in_h - 1 - r0 : r1 - 1);
  const uint32_t col_hi = uint32_t(std::min<uint64_t>(t.in_w, uint64_t(w.x_end) * w.sx) - 1);
  uint64_t in_first, in_last, out_first, out_last;
  rectangle_places(!t.in_linear, col_hi, row_lo, row_hi, t.in_w, &in_first, &in_last);
  rectangle_places(w.out_tiled, w.x_end - 1, w.y_first, w.y_end - 1, w.layout_w, &out_first,
                   &out_last);
  if ((in_last + 1) * uint64_t(w.in_bpp) <= w.in_room &&
      (out_last + 1) * uint64_t(w.out_bpp) <= w.out_room) {
    *pixels = uint64_t(w.x_end) * (w.y_end - w.y_first);
    return {span_of(t.input, in_first, in_last, w.in_bpp),
            span_of(t.output, out_first, out_last, w.out_bpp)};
  }
  w.cut = true;
  uint64_t in_lo = UINT64_MAX, in_hi = 0, out_lo = UINT64_MAX, out_hi = 0;
  uint64_t lo = UINT64_MAX, hi = 0;  // of the pixel's samples
  each_written(
      t, w,
      [&](uint64_t i) {
        lo = std::min(lo, i);
        hi = std::max(hi, i);
      },
      [&](uint64_t o, uint32_t) {
        ++*pixels;
        in_lo = std::min(in_lo, lo), in_hi = std::max(in_hi, hi);
        out_lo = std::min(out_lo, o), out_hi = std::max(out_hi, o);
        lo = UINT64_MAX, hi = 0;
      });
  if (out_lo == UINT64_MAX) return s;
  return {span_of(t.input, in_lo, in_hi, w.in_bpp), span_of(t.output, out_lo, out_hi, w.out_bpp)};
}

bool supported(const Transfer& t) {
  return gx_bytes_per_pixel(t.in_format) && gx_bytes_per_pixel(t.out_format) && t.in_w && t.in_h;
}

// The plan of a transfer, and the walk it takes when it converts.
GxPlan transfer_plan(const Transfer& t, Walk* walk) {
  GxPlan p;
  p.read = {t.input, t.input};
  p.write = {t.output, t.output};
  if (supported(t) && t.raw) {
    // A raw copy moves the input's bytes whatever output size it names.
    p.bytes = guest_memory_fit(
        t.input, guest_memory_fit(t.output, uint64_t(t.in_w) * t.in_h *
                                                uint64_t(gx_bytes_per_pixel(t.in_format))));
    p.read.end = uint32_t(t.input + p.bytes);
    p.write.end = uint32_t(t.output + p.bytes);
  } else if (supported(t)) {
    *walk = walk_of(t);
    uint64_t pixels = 0;
    const GxSpans s = converted_spans(t, *walk, &pixels);
    p.read = s.read;
    p.write = s.write;
    const uint64_t bpp = uint64_t(walk->out_bpp);
    p.bytes = pixels * bpp;
    // Places are told apart by their count only where no two pixels share
    // one: a tiled layout of whole tiles, or a linear one.
    const bool distinct = !walk->out_tiled || walk->layout_w % 8 == 0;
    p.holes = pixels && (walk->cut || !distinct || p.bytes != uint64_t(p.write.end) - p.write.start);
  }
  p.read_lines = gx_whole(p.read);
  p.write_lines = gx_whole(p.write);
  p.over_input = p.read.start < p.write.end && p.write.start < p.read.end;
  return p;
}

// Tells the renderer to land what is on its way over the bytes the
// transfer writes, and over those alone. Where its output has holes (a
// layout wider than the rows it writes, a tile column written in part, a
// side cut by a region's end), a picture there must stay on its way: the
// game may have written a byte in a hole and not flushed it yet. With no
// picture on its way anywhere over the output, one range says the same
// without walking the pixels again.
void write_back_written(const Transfer& t, const Walk& w, const GxPlan& plan,
                        const GxRendererCalls& calls) {
  const GxSpan out = plan.write;
  if (!plan.holes || !calls.pictures_pending(out.start, out.end)) {
    calls.write_back_range(out.start, out.end);
    return;
  }
  std::vector<uint64_t> places;
  places.reserve(size_t(plan.bytes / uint64_t(w.out_bpp)));
  each_written(
      t, w, [](uint64_t) {}, [&](uint64_t o, uint32_t) { places.push_back(o); });
  std::sort(places.begin(), places.end());
  const uint64_t bpp = uint64_t(w.out_bpp);
  for (size_t a = 0; a < places.size();) {
    size_t b = a + 1;
    while (b < places.size() && places[b] <= places[b - 1] + 1) ++b;
    calls.write_back_range(uint32_t(t.output + places[a] * bpp),
                           uint32_t(t.output + (places[b - 1] + 1) * bpp));
    a = b;
  }
}

void general_transfer(const Transfer& t, const Walk& w) {
  if (!w.x_end || w.y_first >= w.y_end) return;
  g_gx_work.pixels.fetch_add(uint64_t(w.y_end - w.y_first) * w.x_end, std::memory_order_relaxed);
  const uint8_t* in = guest_ptr(t.input);
  uint8_t* out = guest_ptr(t.output);
  uint32_t sum[4] = {};
  each_written(
      t, w,
      [&](uint64_t i) {
        uint8_t rgba[4];
        gx_unpack_pixel(in + i * uint64_t(w.in_bpp), t.in_format, rgba);
        for (int c = 0; c < 4; ++c) sum[c] += rgba[c];
      },
      [&](uint64_t o, uint32_t counted) {
        uint8_t rgba[4];
        for (int c = 0; c < 4; ++c) rgba[c] = uint8_t(sum[c] / counted), sum[c] = 0;
        gx_pack_pixel(out + o * uint64_t(w.out_bpp), t.out_format, rgba);
      });
}

}  // namespace

int gx_bytes_per_pixel(int format) {
  static constexpr int kBytes[8] = {4, 3, 2, 2, 2, 0, 0, 0};
  return format >= 0 && format < 8 ? kBytes[format] : 0;
}

void gx_unpack_pixel(const uint8_t* p, int format, uint8_t rgba[4]) {
  uint32_t v;
  switch (format) {
    case GX_RGBA8:
      rgba[0] = p[3], rgba[1] = p[2], rgba[2] = p[1], rgba[3] = p[0];
      return;
    case GX_RGB8:
      rgba[0] = p[2], rgba[1] = p[1], rgba[2] = p[0], rgba[3] = 255;
      return;
    case GX_RGB565:
      v = load16(p);
      rgba[0] = uint8_t((v >> 11) * 255 / 31);
      rgba[1] = uint8_t(((v >> 5) & 63) * 255 / 63);
      rgba[2] = uint8_t((v & 31) * 255 / 31);
      rgba[3] = 255;
      return;
    case GX_RGB5A1:
      v = load16(p);
      rgba[0] = uint8_t((v >> 11) * 255 / 31);
      rgba[1] = uint8_t(((v >> 6) & 31) * 255 / 31);
      rgba[2] = uint8_t(((v >> 1) & 31) * 255 / 31);
      rgba[3] = (v & 1) ? 255 : 0;
      return;
    case GX_RGBA4:
      v = load16(p);
      rgba[0] = uint8_t((v >> 12) * 17);
      rgba[1] = uint8_t(((v >> 8) & 15) * 17);
      rgba[2] = uint8_t(((v >> 4) & 15) * 17);
      rgba[3] = uint8_t((v & 15) * 17);
      return;
    default:
      rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
      return;
  }
}

void gx_pack_pixel(uint8_t* p, int format, const uint8_t rgba[4]) {
  const uint32_t r = rgba[0], g = rgba[1], b = rgba[2], a = rgba[3];
  switch (format) {
    case GX_RGBA8:
      p[0] = uint8_t(a), p[1] = uint8_t(b), p[2] = uint8_t(g), p[3] = uint8_t(r);
      return;
    case GX_RGB8:
      p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r);
      return;
    case GX_RGB565:
      store16(p, (r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
      return;
    case GX_RGB5A1:
      store16(p, (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | a >> 7);
      return;
    case GX_RGBA4:
      store16(p, (r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a >> 4);
      return;
    default:
      return;
  }
}

GxPlan gx_plan_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                                uint32_t output_size, uint32_t flags) {
  Walk walk;
  return transfer_plan(decode_transfer(input, output, input_size, output_size, flags), &walk);
}

void gx_display_transfer_cpu(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags, int allow_fast) {
  const Transfer t = decode_transfer(input, output, input_size, output_size, flags);
  Walk walk{};
  const GxPlan plan = transfer_plan(t, &walk);
  const GxRendererCalls& calls = gx_renderer();
  // The renderer and the page stamps hear of exactly the bytes the transfer
  // reads and writes: a picture just past them is neither read nor covered.
  calls.write_back_range(plan.read.start, plan.read.end);
  write_back_written(t, walk, plan, calls);
  if (!supported(t)) {
    fprintf(stderr, "gsp: DisplayTransfer with unsupported format %d->%d\n", t.in_format,
            t.out_format);
    return;
  }
  if (plan.bytes) pica_vk_count_cpu_transfer();
  // Over its own input a converted transfer walks its output's rows from
  // the top, each from the left, and writes each pixel once its samples are
  // read: a sample an earlier pixel overwrote is read as that pixel left it.
  // The fast routes read and write in other orders, so they stand aside.
  if (t.raw) {
    memmove(guest_ptr(t.output), guest_ptr(t.input), plan.bytes);
    g_gx_work.bytes.fetch_add(plan.bytes, std::memory_order_relaxed);
  } else if (!allow_fast || !gx_plan_any_road(plan) ||
             (!fast_tiled_to_rgb8(t) && !fast_halve_tiled(t))) {
    general_transfer(t, walk);
  }
  native_mark_pages_written(plan.write.start, plan.write.end);
}
