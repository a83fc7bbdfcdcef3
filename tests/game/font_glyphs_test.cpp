// The font glyph patcher on synthetic fonts in guest memory: the scan, the
// drawing in each sheet format, giving the glyphs back, and a game that
// writes its glyphs again.
#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "render/pica_guest_pictures.h"
#include "runtime/runtime.h"
#include "tests/game/game_test_util.h"
#include "video/input_internal.h"
#include "video/video.h"

namespace {

using gametest::ScopedEnv;

constexpr uint32_t kA8 = 8, kIA4 = 9, kA4 = 11, kEtc1 = 12;
constexpr uint32_t kCell = 24, kSheetW = 64, kSheetH = 56;
// No ink in any format: A4 above 3, IA4 bits 0x0C, A8 above 63.
constexpr uint8_t kSentinel = 2;
constexpr uint32_t kLetterF = 5, kLetterOne = 6;  // glyph indexes

void put8(uint32_t a, uint8_t v) { native_guest_base[a] = v; }
void put16(uint32_t a, uint16_t v) { memcpy(native_guest_base + a, &v, 2); }
void put32(uint32_t a, uint32_t v) { memcpy(native_guest_base + a, &v, 4); }
void put_magic(uint32_t a, const char* m) { memcpy(native_guest_base + a, m, 4); }

// Fonts written by a test, cleared at its end: clearing the whole window
// would drop its pages, and the next scan would fault every one back in.
std::vector<uint32_t> g_written;
void clear_fonts() {
  for (uint32_t at : g_written) memset(native_guest_base + at, 0, 0x1000 + 2 * 64 * 56);
  g_written.clear();
}

// A font of two sheets of 2 x 2 cells of 24 x 24 texels. U+E000 and U+E001
// map directly, U+E002 through a table, U+E003 through a scan that also holds
// 'F' and '1'.
struct Font {
  uint32_t at, format;
  uint32_t sheets() const { return at + 0x1000; }
  uint32_t sheet_size() const { return format == kA4 ? kSheetW * kSheetH / 2 : kSheetW * kSheetH; }

  Font(uint32_t address, uint32_t fmt) : at(address), format(fmt) {
    g_written.push_back(at);
    put_magic(at, "CFNT");
    put16(at + 4, 0xFEFF);
    put16(at + 6, 0x14);
    const uint32_t finf = at + 0x14;
    put_magic(finf, "FINF");
    put32(finf + 16, 0x48);  // an offset from the font
    put32(finf + 24, at + 0x208);
    const uint32_t tglp = at + 0x48;
    put_magic(tglp - 8, "TGLP");
    put8(tglp, kCell);
    put8(tglp + 1, kCell);
    put32(tglp + 4, sheet_size());
    put16(tglp + 8, 2);
    put16(tglp + 10, uint16_t(format));
    put16(tglp + 12, 2);
    put16(tglp + 14, 2);
    put16(tglp + 16, kSheetW);
    put16(tglp + 18, kSheetH);
    put32(tglp + 20, sheets());
    cmap(0x200, 0xE000, 0xE001, 0, 0x308);
    put16(at + 0x200 + 20, 0);
    cmap(0x300, 0xE002, 0xE003, 1, 0x408 - 0);
    put16(at + 0x300 + 20, 2);
    put16(at + 0x300 + 22, 0xFFFF);
    cmap(0x400, 0, 0, 2, 0);
    const uint16_t pairs[][2] = {{'A', 9}, {0xE003, 3}, {'F', kLetterF}, {'1', kLetterOne}};
    put16(at + 0x400 + 20, 4);
    for (int i = 0; i < 4; ++i) {
      put16(at + 0x400 + 22 + 4 * i, pairs[i][0]);
      put16(at + 0x400 + 24 + 4 * i, pairs[i][1]);
    }
    // Every texel a sentinel; the buttons' glyphs a block of ink; 'F' and '1'
    // solid blocks of their own size.
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t y = 0; y < kSheetH; ++y) {
        for (uint32_t x = 0; x < kSheetW; ++x) texel(s, x, y, kSentinel);
      }
    }
    for (uint32_t g = 0; g < 4; ++g) ink(g, 2, 21, 2, 21, full());
    ink(kLetterF, 4, 13, 2, 17, full());
    ink(kLetterOne, 8, 11, 2, 17, full());
  }
  void cmap(uint32_t off, uint16_t first, uint16_t last, uint16_t method, uint32_t next) {
    put_magic(at + off, "CMAP");
    put16(at + off + 8, first);
    put16(at + off + 10, last);
    put16(at + off + 12, method);
    put32(at + off + 16, next);  // offsets from the font
  }
  uint8_t full() const { return format == kA4 ? 15 : format == kIA4 ? 0xFF : 255; }
  static uint64_t index(uint32_t x, uint32_t y) {
    uint32_t m = 0;
    for (int b = 0; b < 3; ++b) m |= (x >> b & 1) << (2 * b) | (y >> b & 1) << (2 * b + 1);
    return 64 * ((y / 8) * (kSheetW / 8) + x / 8) + m;
  }
  void texel(uint32_t sheet, uint32_t x, uint32_t y, uint8_t v) {
    uint64_t i = index(x, y);
    uint8_t* p = native_guest_base + sheets() + sheet * sheet_size();
    if (format != kA4) {
      p[i] = v;
    } else {
      p[i / 2] = i & 1 ? uint8_t((p[i / 2] & 0x0F) | v << 4) : uint8_t((p[i / 2] & 0xF0) | v);
    }
  }
  uint8_t texel(uint32_t sheet, uint32_t x, uint32_t y) const {
    uint64_t i = index(x, y);
    const uint8_t* p = native_guest_base + sheets() + sheet * sheet_size();
    if (format != kA4) return p[i];
    return i & 1 ? p[i / 2] >> 4 : p[i / 2] & 0xF;
  }
  // Glyph g's cell and its texel (cx, cy).
  static void place(uint32_t g, uint32_t* sheet, uint32_t* x, uint32_t* y) {
    *sheet = g / 4;
    *x = (g % 4 % 2) * (kCell + 1) + 1;
    *y = (g % 4 / 2) * (kCell + 1) + 1;
  }
  void ink(uint32_t g, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint8_t v) {
    uint32_t s, x, y;
    place(g, &s, &x, &y);
    for (uint32_t r = y0; r <= y1; ++r) {
      for (uint32_t c = x0; c <= x1; ++c) texel(s, x + c, y + r, v);
    }
  }
  uint8_t glyph(uint32_t g, uint32_t row, uint32_t col) const {
    uint32_t s, x, y;
    place(g, &s, &x, &y);
    return texel(s, x + col, y + row);
  }
  // Coverage 0..1 of a texel of a button's glyph.
  float coverage(uint32_t g, uint32_t row, uint32_t col) const {
    uint8_t v = glyph(g, row, col);
    if (format == kA4) return v / 15.0f;
    if (format == kIA4) return (v & 0xF) / 15.0f;
    return v / 255.0f;
  }
  std::vector<uint8_t> sheet_bytes() const {
    const uint8_t* p = native_guest_base + sheets();
    return std::vector<uint8_t>(p, p + 2 * sheet_size());
  }
};

class FontGlyphs : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    Reset();
    qm_font_glyphs_clock = [] { return 1.0; };  // no scan thread from the frames
  }
  void TearDown() override {
    Reset();
    clear_fonts();
  }
  void Reset() {
    qm_font_glyphs_reset_for_tests();
    input_bindings_reset_for_tests();
    qm_buttons_reset_for_tests();
  }
  static void Style(int style) {
    testing::internal::CaptureStderr();
    qm_buttons_set_style(style);
    testing::internal::GetCapturedStderr();
  }
  template <typename F>
  std::string Log(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(FontGlyphs, NoFontNothingFound) {
  qm_font_glyphs_scan();
  EXPECT_TRUE(qm_font_glyph_cells().empty());
  Style(QM_BUTTONS_PLAYSTATION);
  qm_font_glyphs_frame();
}

TEST_F(FontGlyphs, ScanFindsTheButtonCellsThroughTheCharacterMaps) {
  ScopedEnv debug("ZUM_QM_FONTDBG", "1");
  Font a8(0x14100000, kA8);
  Font etc(0x14200000, kEtc1);
  Font edge(0x1400FFFC, kA4);  // the last word of a 64 KiB block
  std::string log = Log([] { qm_font_glyphs_scan(); });
  std::vector<FontGlyphCell> cells = qm_font_glyph_cells();
  ASSERT_EQ(cells.size(), 8u) << log;
  EXPECT_EQ(cells[0].place.font, edge.at);
  EXPECT_EQ(cells[4].place.font, a8.at);
  const uint32_t xs[4] = {1, 26, 1, 26}, ys[4] = {1, 1, 26, 26};
  for (uint32_t b = 0; b < 4; ++b) {
    const FontGlyphCell& c = cells[4 + b];
    EXPECT_EQ(c.place.button, b);
    EXPECT_EQ(c.place.sheet, a8.sheets());
    EXPECT_EQ(c.place.cell_x, xs[b]);
    EXPECT_EQ(c.place.cell_y, ys[b]);
    EXPECT_EQ(c.desc.first_sheet, a8.sheets());
    EXPECT_EQ(c.is_drawn, 0);
  }
  EXPECT_NE(log.find("fontglyphs: font 14200000: cell 24x24, 2 sheets of 64x56 format 12 (2 x 2 "
                     "cells, 3584 bytes) at 14201000\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fontglyphs:   U+E003: sheet 14101000 cell at 26,26\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("fontglyphs:   U+E000: sheet 14201000"), std::string::npos) << "ETC1 is passed over";
}

TEST_F(FontGlyphs, BrokenFontsArePassedOver) {
  const struct {
    const char* what;
    void (*spoil)(const Font&);
  } rows[] = {
      {"byte order", [](const Font& f) { put16(f.at + 4, 0xFFFE); }},
      {"FINF", [](const Font& f) { put_magic(f.at + 0x14, "FINX"); }},
      {"TGLP", [](const Font& f) { put_magic(f.at + 0x40, "TGLX"); }},
      {"sheet width", [](const Font& f) { put16(f.at + 0x48 + 16, 60); }},
      {"cells per row", [](const Font& f) { put16(f.at + 0x48 + 12, 0); }},
      {"sheets past the window", [](const Font& f) { put16(f.at + 0x48 + 8, 0xFFFF); put32(f.at + 0x48 + 4, 0x10000); }},
      {"TGLP pointer outside", [](const Font& f) { put32(f.at + 0x14 + 16, 0x18000000); }},
      {"sheet size below its texels",
       [](const Font& f) { put32(f.at + 0x48 + 4, f.sheet_size() - 1); }},
  };
  for (const auto& r : rows) {
    clear_fonts();
    Font f(0x14100000, kA8);
    r.spoil(f);
    qm_font_glyphs_scan();
    EXPECT_TRUE(qm_font_glyph_cells().empty()) << r.what;
  }
  // A character map that loops back to itself ends after 64 sections.
  clear_fonts();
  Font f(0x14100000, kA8);
  put32(f.at + 0x400 + 16, 0x408);
  put16(f.at + 0x400 + 20, 0);
  qm_font_glyphs_scan();
  EXPECT_EQ(qm_font_glyph_cells().size(), 3u) << "U+E003 is not found";
}

// Sheets that the font says are small, laid at the window's end: the cells
// would reach past it, so the font is passed over and nothing there is drawn.
TEST_F(FontGlyphs, SheetsSmallerThanTheirTexelsStayInsideTheWindow) {
  for (uint32_t format : {kA8, kA4}) {
    clear_fonts();
    Font f(0x14100000, format);
    constexpr uint32_t kSmall = 0x40;
    put32(f.at + 0x48 + 4, kSmall);
    put32(f.at + 0x48 + 20, 0x18000000 - 2 * kSmall);
    const std::vector<uint8_t> past(native_guest_base + 0x18000000,
                                    native_guest_base + 0x18000000 + 0x2000);
    qm_font_glyphs_scan();
    EXPECT_TRUE(qm_font_glyph_cells().empty()) << format;
    Style(QM_BUTTONS_PLAYSTATION);
    qm_font_glyphs_frame();
    EXPECT_TRUE(std::equal(past.begin(), past.end(), native_guest_base + 0x18000000)) << format;
    memset(native_guest_base + 0x18000000 - 2 * kSmall, 0, 2 * kSmall + 0x2000);
  }
}

class FontFormats : public FontGlyphs, public testing::WithParamInterface<uint32_t> {};

TEST_P(FontFormats, PlayStationSymbolsInRingsAndTheGameGlyphsBack) {
  Font f(0x14100000, GetParam());
  const std::vector<uint8_t> before = f.sheet_bytes();
  qm_font_glyphs_scan();
  Style(QM_BUTTONS_PLAYSTATION);
  const uint32_t gen = native_page_generation();
  // The drawn sheet stands over a picture on its way there; the font's
  // header and its second sheet, which hold no button, are not written.
  const uint32_t second = f.sheets() + f.sheet_size();
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{f.at, f.sheets(), mark},
                        {f.sheets() + 0x40, f.sheets() + 0x80, mark},
                        {second, second + f.sheet_size(), mark}});
  qm_font_glyphs_frame();
  EXPECT_TRUE(native_pages_written_since(f.sheets(), f.sheets() + f.sheet_size(), gen));
  EXPECT_EQ(pica_game_log_since(f.sheets(), second, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(f.at, f.sheets(), mark), 0);
  EXPECT_EQ(pica_game_log_since(second, second + f.sheet_size(), mark), 0);
  pica_pending_publish({});

  // Ink box 2..21 in both directions: D = 20 texels around (12, 12).
  const auto cov = [&](uint32_t g, uint32_t row, uint32_t col) { return f.coverage(g, row, col); };
  EXPECT_EQ(f.glyph(0, 12, 12), f.full()) << "the cross's middle";
  EXPECT_LT(cov(0, 12, 16), 0.05f) << "beside the cross, inside the ring";
  EXPECT_GT(cov(0, 12, 20), 0.6f) << "the ring";
  EXPECT_GT(cov(1, 12, 15), 0.6f) << "the circle";
  EXPECT_LT(cov(1, 12, 12), 0.05f);
  EXPECT_GT(cov(2, 8, 12), 0.5f) << "the triangle's point, towards the first rows";
  EXPECT_LT(cov(2, 16, 12), 0.1f) << "below its base";
  EXPECT_GT(cov(3, 12, 15), 0.6f) << "the square's side";
  EXPECT_LT(cov(3, 12, 12), 0.05f);
  if (GetParam() == kIA4) {
    EXPECT_EQ(f.glyph(1, 12, 12), 0xF0) << "full intensity, no coverage";
  }
  // Nothing outside the cells changed (A4: the other nibble of a byte neither).
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t y = 0; y < kSheetH; ++y) {
      for (uint32_t x = 0; x < kSheetW; ++x) {
        bool in_cell = (x % 25) != 0 && x < 50 && (y % 25) != 0 && y < 50;
        if (!in_cell) {
          ASSERT_EQ(f.texel(s, x, y), kSentinel) << s << " " << x << "," << y;
        }
      }
    }
  }

  // Another style: the game's glyphs come back on the next frame.
  Style(QM_BUTTONS_XBOX);
  qm_font_glyphs_frame();
  EXPECT_EQ(f.sheet_bytes(), before);
  EXPECT_EQ(qm_font_glyph_cells()[0].is_drawn, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FontFormats, testing::Values(kA8, kIA4, kA4));

TEST_F(FontGlyphs, KeysAsTheFontsOwnLettersInRings) {
  ScopedEnv debug("ZUM_QM_FONTDBG", "1");
  Font f(0x14100000, kA8);
  const std::vector<uint8_t> before = f.sheet_bytes();
  qm_font_glyphs_scan();
  Style(QM_BUTTONS_KEYBOARD);
  // A on F (the font's 'F'), B on the space bar, X on R (not in the font),
  // Y on V (not in the font either).
  std::string log = Log([] { qm_font_glyphs_frame(); });
  EXPECT_NE(log.find("fontglyphs: U+E000 drawn as the key F\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fontglyphs: U+E001 drawn as the key  \n"), std::string::npos) << log;
  EXPECT_EQ(f.glyph(0, 12, 12), 255) << "the letter's middle";
  EXPECT_GT(f.glyph(0, 12, 20), 150) << "the ring";
  EXPECT_EQ(f.glyph(1, 14, 12), 255) << "the space bar's bar";
  EXPECT_EQ(f.glyph(1, 12, 16), 255) << "its right upright";
  EXPECT_EQ(f.glyph(1, 10, 12), 0);
  EXPECT_EQ(f.glyph(2, 12, 12), 0) << "a key without a letter: the ring alone";
  EXPECT_GT(f.glyph(2, 12, 20), 150);

  // The letter is scaled to half the ink box: '1' is narrower than 'F'.
  input_bind_key(0, SDLK_1);
  qm_font_glyphs_frame();
  EXPECT_EQ(f.glyph(0, 12, 12), 255);
  EXPECT_EQ(f.glyph(0, 12, 9), 0) << "beside the 1";

  // A key with no character gives the game's glyph back.
  input_bind_key(0, SDLK_RETURN);
  qm_font_glyphs_frame();
  for (uint32_t r = 0; r < kCell; ++r) {
    for (uint32_t c = 0; c < kCell; ++c) {
      ASSERT_EQ(f.glyph(0, r, c), r >= 2 && r <= 21 && c >= 2 && c <= 21 ? 255 : kSentinel);
    }
  }
  input_bind_key(1, SDLK_RETURN);
  input_bind_key(2, SDLK_RETURN);
  input_bind_key(3, SDLK_RETURN);
  qm_font_glyphs_frame();
  EXPECT_EQ(f.sheet_bytes(), before);
}

TEST_F(FontGlyphs, TheGameWritingAGlyphAgainIsTheNewOriginal) {
  Font f(0x14100000, kA8);
  qm_font_glyphs_scan();
  Style(QM_BUTTONS_PLAYSTATION);
  qm_font_glyphs_frame();
  ASSERT_EQ(f.glyph(0, 12, 12), 255);
  // Drawn cells survive a new scan of the same font.
  qm_font_glyphs_scan();
  EXPECT_EQ(qm_font_glyph_cells()[0].is_drawn, 1);
  EXPECT_EQ(qm_font_glyph_cells()[0].drawn_target, 1u);

  // The game reloads its sheet: a smaller glyph, ink 6..17.
  f.ink(0, 0, 23, 0, 23, 0);
  f.ink(0, 6, 17, 6, 17, 200);
  qm_font_glyphs_frame();
  EXPECT_GT(f.glyph(0, 12, 12), 200) << "drawn again";
  EXPECT_LT(f.glyph(0, 12, 19), 100) << "a ring of the new, smaller ink box: inside 0.39 of 12";
  Style(QM_BUTTONS_XBOX);
  qm_font_glyphs_frame();
  EXPECT_EQ(f.glyph(0, 12, 12), 200);
  EXPECT_EQ(f.glyph(0, 2, 2), 0);
}

TEST_F(FontGlyphs, FixedIconModeFromTheEnvironment) {
  {
    ScopedEnv env("QM_BUTTON_ICONS", "playstation");
    Font f(0x14100000, kA8);
    qm_font_glyphs_scan();
    qm_font_glyphs_frame();  // the style is still unknown
    EXPECT_EQ(f.glyph(0, 12, 12), 255);
  }
  Reset();
  qm_font_glyphs_clock = [] { return 1.0; };
  {
    ScopedEnv env("QM_BUTTON_ICONS", "ps");
    clear_fonts();
    Font f(0x14100000, kA8);
    qm_font_glyphs_scan();
    qm_font_glyphs_frame();
    EXPECT_EQ(f.glyph(0, 12, 12), 255) << "untouched: the game's ink";
    EXPECT_EQ(f.glyph(0, 12, 16), 255);
    testing::internal::CaptureStderr();
    qm_buttons_update_style(0, 0);
    testing::internal::GetCapturedStderr();
    qm_font_glyphs_frame();
    EXPECT_LT(f.glyph(0, 12, 16), 20) << "the symbol, once the style is PlayStation";
  }
}

TEST_F(FontGlyphs, FramesStartTheScanEveryTwoSeconds) {
  Font f(0x14100000, kA8);
  static double now = 10.0;
  qm_font_glyphs_clock = [] { return now; };
  Style(QM_BUTTONS_PLAYSTATION);
  qm_font_glyphs_frame();
  for (int i = 0; i < 2000 && qm_font_glyph_cells().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(qm_font_glyph_cells().size(), 4u);
  qm_font_glyphs_frame();
  EXPECT_EQ(f.glyph(0, 12, 12), 255);

  // A font that appears later is found by a later scan.
  Font g(0x14300000, kA8);
  for (int i = 0; i < 2000 && qm_font_glyph_cells().size() < 8; ++i) {
    now += 2.0;
    qm_font_glyphs_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(qm_font_glyph_cells().size(), 8u);
}

}  // namespace
