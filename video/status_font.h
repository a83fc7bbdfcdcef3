// The status line's built-in font: codes 32 to 126 at four cell sizes,
// 8x16 times the scale (1 to 4), one coverage byte (0-255) a pixel in rows.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VIDEO_FONT_FIRST = 32;
constexpr int VIDEO_FONT_GLYPHS = 95;
constexpr size_t VIDEO_FONT_BYTES = 364800;
extern const uint8_t video_status_font[VIDEO_FONT_BYTES];

// The glyph of that code at that scale; "?" for codes outside 32..126.
inline const uint8_t* video_font_glyph(int scale, int code) {
  if (code < VIDEO_FONT_FIRST || code >= VIDEO_FONT_FIRST + VIDEO_FONT_GLYPHS) code = '?';
  size_t offset = 0;
  for (int s = 1; s < scale; ++s) offset += size_t(VIDEO_FONT_GLYPHS) * 128 * s * s;
  return video_status_font + offset + size_t(code - VIDEO_FONT_FIRST) * 128 * scale * scale;
}
