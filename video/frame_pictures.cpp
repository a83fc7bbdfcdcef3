// The frame's CPU pictures: guest framebuffers decoded into RGBA8, the status
// line's text, the no-GPU scaler, and the record of why the picture was lost.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/gpu.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/status_font.h"
#include "video/video_internal.h"

namespace {

constexpr int kRows = 240;
char g_lost_reason[384];

int bytes_per_pixel(uint32_t format) {
  static const int kBpp[8] = {4, 3, 2, 2, 2, 0, 0, 0};
  return kBpp[format & 7];
}

// The framebuffer runs column by column, bottom row first, so output row y
// takes position 239 - y. Columns go in blocks of 16: each output row then
// gets 64 contiguous bytes while 16 columns are read in step.
template <int Format>
void decode_columns(const uint8_t* base, uint32_t stride, int columns, uint8_t* out) {
  constexpr int bpp = Format == 0 ? 4 : Format == 1 ? 3 : 2;
  constexpr int kBlock = 16;
  const size_t row_bytes = size_t(columns) * 4;
  for (int x0 = 0; x0 < columns; x0 += kBlock) {
    const int n = columns - x0 < kBlock ? columns - x0 : kBlock;
    for (int pos = 0; pos < kRows; ++pos) {
      const uint8_t* col = base + size_t(x0) * stride + size_t(pos) * bpp;
      uint8_t* o = out + size_t(kRows - 1 - pos) * row_bytes + size_t(x0) * 4;
      for (int i = 0; i < n; ++i, col += stride, o += 4) {
        uint32_t r, g, b;
        if constexpr (Format == 0) {
          r = col[3], g = col[2], b = col[1];
        } else if constexpr (Format == 1) {
          r = col[2], g = col[1], b = col[0];
        } else {
          const uint32_t v = uint32_t(col[0]) | uint32_t(col[1]) << 8;
          if constexpr (Format == 2) {
            r = (v >> 11) << 3, g = ((v >> 5) << 2) & 255, b = (v << 3) & 255;
          } else if constexpr (Format == 3) {
            r = (v >> 11) << 3, g = ((v >> 6) << 3) & 255, b = ((v >> 1) << 3) & 255;
          } else {
            r = (v >> 12) * 17, g = ((v >> 8) & 15) * 17, b = ((v >> 4) & 15) * 17;
          }
        }
        // One store a pixel: R, G, B, A in memory order.
        const uint32_t px = r | g << 8 | b << 16 | 0xFF000000u;
        memcpy(o, &px, 4);
      }
    }
  }
}

}  // namespace

void video_decode_guest_screen(const ScreenFramebufferRecord& record, int columns, uint8_t* out) {
  const uint32_t format = record.format & 7;
  const int bpp = bytes_per_pixel(format);
  const uint64_t stride = record.stride ? record.stride : uint64_t(bpp) * kRows;
  // The game names the address and stride: every column must lie inside the
  // guest space, or the host would read past it.
  const uint64_t span = uint64_t(columns - 1) * stride + uint64_t(bpp) * kRows;
  if (!record.updated || !record.left || !bpp || columns <= 0 || !native_guest_base ||
      !guest_range_ok(record.left, span)) {
    for (size_t i = 0; i < size_t(columns > 0 ? columns : 0) * kRows; ++i) {
      out[i * 4 + 0] = out[i * 4 + 1] = out[i * 4 + 2] = 0x28;
      out[i * 4 + 3] = 0xFF;
    }
    return;
  }
  const uint8_t* base = guest_ptr(record.left);
  const uint32_t s = uint32_t(stride);
  switch (format) {
    case 0:
      return decode_columns<0>(base, s, columns, out);
    case 1:
      return decode_columns<1>(base, s, columns, out);
    case 2:
      return decode_columns<2>(base, s, columns, out);
    case 3:
      return decode_columns<3>(base, s, columns, out);
    default:
      return decode_columns<4>(base, s, columns, out);
  }
}

void video_draw_status_text(int buffer_width, int buffer_height, uint8_t* pixels, int x, int y,
                            const char* text, int scale) {
  const int s = scale < 1 ? 1 : scale > 4 ? 4 : scale;
  const int cw = 8 * s, ch = 16 * s;
  for (int i = 0; text[i]; ++i, x += cw) {
    if (x >= buffer_width) break;
    if (x + cw <= 0) continue;
    const uint8_t* glyph = video_font_glyph(s, static_cast<unsigned char>(text[i]));
    for (int gy = 0; gy < ch; ++gy) {
      const int row = y + gy;
      // A text wider than the bar starts left of it: clip both sides.
      if (row < 0) continue;
      if (row >= buffer_height) break;
      for (int gx = 0; gx < cw; ++gx) {
        const int col = x + gx;
        const uint32_t c = glyph[gy * cw + gx];
        if (c == 0 || col < 0 || col >= buffer_width) continue;
        uint8_t* p = pixels + (size_t(row) * size_t(buffer_width) + size_t(col)) * 4;
        for (int k = 0; k < 3; ++k) p[k] = uint8_t((c * 255 + p[k] * (255 - c)) / 255);
        if (c > p[3]) p[3] = uint8_t(c);
      }
    }
  }
}

void video_cpu_scale(uint8_t* dst, uint32_t width, uint32_t height, bool blue_first,
                     const uint8_t* src, int src_width, const ScreenRect& rect) {
  if (!rect.shown) return;
  const int rx = int(rect.x), ry = int(rect.y);
  const int rw = int(rect.width), rh = int(rect.height);
  // Under a pixel there is nothing to draw (and nothing to divide by).
  if (rw < 1 || rh < 1) return;
  const int r = blue_first ? 2 : 0, b = blue_first ? 0 : 2;
  for (int i = 0; i < rh; ++i) {
    const int64_t dy = int64_t(ry) + i;
    if (dy < 0 || dy >= int64_t(height)) continue;
    const uint8_t* srow = src + size_t(int64_t(i) * kRows / rh) * size_t(src_width) * 4;
    uint8_t* drow = dst + size_t(dy) * width * 4;
    for (int j = 0; j < rw; ++j) {
      const int64_t dx = int64_t(rx) + j;
      if (dx < 0 || dx >= int64_t(width)) continue;
      const uint8_t* sp = srow + size_t(int64_t(j) * src_width / rw) * 4;
      uint8_t* dp = drow + size_t(dx) * 4;
      dp[r] = sp[0];
      dp[1] = sp[1];
      dp[b] = sp[2];
      dp[3] = 255;
    }
  }
}

void video_paint_status_image(uint8_t* pixels, int width, int height, int scale, const char* text) {
  for (int i = 0; i < width * height; ++i) {
    uint8_t* p = pixels + size_t(i) * 4;
    p[0] = 0x10;
    p[1] = 0x18;
    p[2] = 0x20;
    p[3] = 0xD2;
  }
  const int len = int(strlen(text));
  // A text wider than the image starts left of it; the drawing clips.
  const int x = int(floor((double(width) - double(scale) * len * 8) / 2));
  video_draw_status_text(width, height, pixels, x, 3 * scale, text, scale);
}

int video_picture_lost(const char* step) {
  snprintf(g_lost_reason, sizeof g_lost_reason, "%s: %s", step,
           video_last_error[0] ? video_last_error : "see the video lines above");
  fprintf(stderr, "video: the picture cannot be shown any more (%s)\n", g_lost_reason);
  return 0;
}

const char* video_lost_reason() { return g_lost_reason[0] ? g_lost_reason : nullptr; }

void video_forget_lost_reason() { g_lost_reason[0] = 0; }
