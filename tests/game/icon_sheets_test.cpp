// Recognising the button-icon sheets and redrawing their icons in the
// player's style, on synthetic sheet pictures.
#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"
#include "tests/game/game_test_util.h"
#include "video/input_internal.h"
#include "video/video.h"

namespace {

using gametest::ScopedEnv;

constexpr int kXbox360 = 1, kPs4 = 4, kSwitchPro = 5;
enum { A, B, X, Y, L, R, UP, DOWN, LEFT, RIGHT };

// The game's sheets' cells (sheet 1, 2, 3), as the redraw must find them.
constexpr int kCells[3][10][2] = {
    {{23, 204}, {87, 143}, {25, 221}, {105, 139}, {2, 226}, {63, 159}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}},
    {{706, 66}, {691, 66}, {706, 51}, {691, 51}, {720, 66}, {720, 51}, {676, 66}, {661, 66}, {661, 51}, {676, 51}},
    {{415, 46}, {426, 31}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}},
};
constexpr int kSize[3][2] = {{512, 256}, {1024, 512}, {512, 256}};

// A decoded sheet: RGBA8 with its rows from the bottom. Around the cells the
// texels tell their place; each cell is a bright button with a dark mark.
struct SheetPicture {
  int sheet, scale, w, h;
  std::vector<uint8_t> px;

  SheetPicture(int sheet_, int scale_) : sheet(sheet_), scale(scale_) {
    w = kSize[sheet - 1][0] * scale;
    h = kSize[sheet - 1][1] * scale;
    px.resize(size_t(4) * w * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = at(x, y);
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x >> 8 | y >> 8 << 4), p[3] = 255;
      }
    }
    for (int c = 0; c < 10; ++c) {
      if (kCells[sheet - 1][c][0] < 0) continue;
      const int cw = c == L || c == R ? 18 : 13;
      for (int r = 0; r < 13 * scale; ++r) {
        for (int q = 0; q < cw * scale; ++q) {
          const int rr = r / scale, qq = q / scale;
          const bool mark = rr >= 5 && rr <= 7 && qq >= 5 && qq <= 7;
          uint8_t* p = at(kCells[sheet - 1][c][0] * scale + q, kCells[sheet - 1][c][1] * scale + r);
          p[0] = mark ? 20 : 200, p[1] = uint8_t(10 * c + (mark ? 0 : 100)), p[2] = 0, p[3] = 255;
        }
      }
    }
  }
  // (x, y) from the top left, as the cells are given.
  uint8_t* at(int x, int y) { return &px[4 * (size_t(h - 1 - y) * w + x)]; }
  std::vector<uint8_t> block(int x, int y, int bw, int bh) {
    std::vector<uint8_t> out;
    for (int r = 0; r < bh; ++r) out.insert(out.end(), at(x, y + r), at(x, y + r) + 4 * bw);
    return out;
  }
  std::vector<uint8_t> cell(int c) {
    const int* xy = kCells[sheet - 1][c];
    return block(xy[0] * scale, xy[1] * scale, (c == L || c == R ? 18 : 13) * scale, 13 * scale);
  }
  void redraw() { qm_icon_sheet_redraw(sheet, px.data(), uint32_t(w), uint32_t(h)); }
};

class IconSheets : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  void Reset() {
    input_bindings_reset_for_tests();
    qm_buttons_reset_for_tests();
    qm_icon_sheets_reset_for_tests();
  }
  static void Style(int pad_type, bool menus) {
    testing::internal::CaptureStderr();
    qm_buttons_set_context(menus, menus);
    if (pad_type < 0) {
      qm_buttons_update_style(0, 0);
    } else {
      qm_buttons_update_style(1, pad_type);
    }
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(IconSheets, RecognisedBySizeFormatAndHash) {
  std::vector<uint8_t> tex(512 * 256 * 2);
  std::mt19937 rng(7);
  for (auto& b : tex) b = uint8_t(rng());
  const uint64_t hash = CityHash64(tex.data(), tex.size());
  const QmIconSheet sheets[3] = {{hash, 512, 256, 5, {}}, {1, 1024, 512, 7, {}}, {2, 512, 256, 0, {}}};
  qm_icon_sheets_set_for_tests(sheets);
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 512, 256, 5), 1);
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 512, 256, 6), 0);
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 256, 512, 5), 0);
  tex[1000] ^= 1;
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 512, 256, 5), 0);

  // The game's own table: a texture of a sheet's size with other bytes.
  qm_icon_sheets_set_for_tests(nullptr);
  std::vector<uint8_t> big(1024 * 512);
  EXPECT_EQ(qm_icon_sheet_match(big.data(), 1024, 512, 7), 0);
  EXPECT_EQ(qm_icon_sheet_match(nullptr, 1024, 512, 7), 0);
}

TEST_F(IconSheets, TraceOfTexturesThatAreNoSheet) {
  ScopedEnv env("ZUM_QM_TRACE", "1");
  std::vector<uint8_t> tex(512 * 256 * 4);
  char want[128];
  snprintf(want, sizeof want, "qm: not icon sheet 3: 512x256 fmt 0 hash %016llx\n",
           (unsigned long long)CityHash64(tex.data(), tex.size()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 512, 256, 0), 0);
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 512, 256, 0), 0);  // the same hash again
  EXPECT_EQ(qm_icon_sheet_match(tex.data(), 64, 64, 0), 0);    // no sheet of that size
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);

  // 32 hashes at most.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40; ++i) {
    tex[0] = uint8_t(i + 1);
    qm_icon_sheet_match(tex.data(), 512, 256, 5);
  }
  EXPECT_EQ(gametest::lines_of(testing::internal::GetCapturedStderr()).size(), 31u);
}

TEST_F(IconSheets, TextureRunningPastTheGuestSpaceIsNoSheet) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const QmIconSheet sheets[3] = {{0, 64, 64, 0, {}}, {1, 8, 8, 0, {}}, {2, 8, 8, 0, {}}};
  qm_icon_sheets_set_for_tests(sheets);
  const uint8_t* near_end = native_guest_base + NATIVE_GUEST_SPACE - 64 * 64 * 2;
  EXPECT_EQ(qm_icon_sheet_match(near_end, 64, 64, 0), 0);
}

TEST_F(IconSheets, FaceLettersFollowTheControllerAndTheContext) {
  // Default bindings: A east, B south, X north, Y west.
  SheetPicture orig(2, 1);
  Style(kXbox360, false);
  SheetPicture play(2, 1);
  play.redraw();
  EXPECT_EQ(play.cell(A), orig.cell(B));
  EXPECT_EQ(play.cell(B), orig.cell(A));
  EXPECT_EQ(play.cell(X), orig.cell(Y));
  EXPECT_EQ(play.cell(Y), orig.cell(X));
  for (int c : {L, R, UP, DOWN, LEFT, RIGHT}) EXPECT_EQ(play.cell(c), orig.cell(c)) << c;
  // Only the cells changed.
  size_t differing = 0;
  for (size_t i = 0; i < orig.px.size(); ++i) differing += orig.px[i] != play.px[i];
  EXPECT_LE(differing, size_t(4 * 4 * 13 * 13));

  Style(kXbox360, true);
  SheetPicture menus(2, 1);
  menus.redraw();
  EXPECT_EQ(menus.cell(A), orig.cell(A));
  EXPECT_EQ(menus.cell(B), orig.cell(B));
  EXPECT_EQ(menus.cell(X), orig.cell(Y));

  // The menu sheet keeps the menus' letters while the others follow play.
  Style(kXbox360, false);
  SheetPicture sheet1(1, 1), sheet3(3, 1);
  sheet1.redraw();
  sheet3.redraw();
  EXPECT_EQ(sheet1.cell(A), SheetPicture(1, 1).cell(B));
  EXPECT_EQ(sheet3.px, SheetPicture(3, 1).px);

  // Nintendo letters with the default bindings: nothing to do.
  Style(kSwitchPro, false);
  SheetPicture nintendo(2, 1);
  nintendo.redraw();
  EXPECT_EQ(nintendo.px, orig.px);
}

TEST_F(IconSheets, LargerPicturesOnlyByWholeFactors) {
  Style(kXbox360, false);
  SheetPicture orig(2, 2);
  SheetPicture twice(2, 2);
  twice.redraw();
  EXPECT_EQ(twice.cell(A), orig.cell(B));
  EXPECT_EQ(twice.cell(Y), orig.cell(X));
  EXPECT_EQ(twice.cell(A).size(), size_t(26 * 26 * 4));

  std::vector<uint8_t> odd(size_t(1500) * 750 * 4, 77);
  qm_icon_sheet_redraw(2, odd.data(), 1500, 750);
  EXPECT_EQ(odd, std::vector<uint8_t>(odd.size(), 77));
  std::vector<uint8_t> narrow(size_t(1024) * 256 * 4, 77);
  qm_icon_sheet_redraw(2, narrow.data(), 1024, 256);
  EXPECT_EQ(narrow, std::vector<uint8_t>(narrow.size(), 77));
  qm_icon_sheet_redraw(4, twice.px.data(), 2048, 1024);
  qm_icon_sheet_redraw(0, twice.px.data(), 2048, 1024);
  EXPECT_EQ(twice.cell(A), orig.cell(B));
}

TEST_F(IconSheets, SymbolsOnTheFacesOnly) {
  Style(kPs4, false);
  SheetPicture orig(2, 1), ps(2, 1);
  ps.redraw();
  for (int c : {A, B, X, Y}) EXPECT_NE(ps.cell(c), orig.cell(c)) << c;
  for (int c : {L, R, UP, DOWN, LEFT, RIGHT}) EXPECT_EQ(ps.cell(c), orig.cell(c)) << c;
  // A (east in play: circle) and B (south: cross) differ from each other.
  EXPECT_NE(ps.cell(A), ps.cell(B));
  // The face keeps its colour where the symbol is not: the cell's corner.
  EXPECT_EQ(std::vector<uint8_t>(ps.at(706, 66), ps.at(706, 66) + 4),
            std::vector<uint8_t>(orig.at(706, 66), orig.at(706, 66) + 4));
}

TEST_F(IconSheets, KeyCapsInTheKeyboardStyle) {
  Style(-1, false);
  SheetPicture orig(2, 1), keys(2, 1);
  keys.redraw();
  for (int c : {A, B, X, Y, L, R, UP, DOWN, LEFT, RIGHT}) EXPECT_NE(keys.cell(c), orig.cell(c)) << c;
  // Each D-pad arrow is now A's cap with A's margin around it.
  const int ax = 706, ay = 66;
  for (int c : {UP, DOWN, LEFT, RIGHT}) {
    const int x = kCells[1][c][0], y = kCells[1][c][1];
    for (int i = 0; i < 15; ++i) {
      for (auto [dx, dy] : {std::pair{i, 0}, std::pair{i, 14}, std::pair{0, i}, std::pair{14, i}}) {
        ASSERT_EQ(std::vector<uint8_t>(keys.at(x - 1 + dx, y - 1 + dy), keys.at(x - 1 + dx, y - 1 + dy) + 4),
                  std::vector<uint8_t>(orig.at(ax - 1 + dx, ay - 1 + dy), orig.at(ax - 1 + dx, ay - 1 + dy) + 4))
            << c << " " << dx << "," << dy;
      }
    }
  }
  // Different keys, different caps.
  EXPECT_NE(keys.cell(UP), keys.cell(DOWN));

  // Arrow keys have no character: the D-pad stays.
  const int32_t arrows[4] = {SDLK_UP, SDLK_DOWN, SDLK_LEFT, SDLK_RIGHT};
  for (int i = 0; i < 4; ++i) input_bind_key(10 + i, arrows[i]);
  qm_buttons_refresh();
  SheetPicture arrow_keys(2, 1);
  arrow_keys.redraw();
  for (int c : {UP, DOWN, LEFT, RIGHT}) EXPECT_EQ(arrow_keys.cell(c), orig.cell(c)) << c;
  EXPECT_EQ(arrow_keys.cell(A), keys.cell(A));

  // Letters do: I, J, K, L become caps like A's.
  const int32_t letters[4] = {SDLK_i, SDLK_j, SDLK_k, SDLK_l};
  for (int i = 0; i < 4; ++i) input_bind_key(10 + i, letters[i]);
  qm_buttons_refresh();
  SheetPicture letter_keys(2, 1);
  letter_keys.redraw();
  for (int c : {UP, DOWN, LEFT, RIGHT}) EXPECT_NE(letter_keys.cell(c), orig.cell(c)) << c;
}

TEST_F(IconSheets, WidescreenExtraScaleIsOne) { EXPECT_EQ(qm_widescreen_extra_scale(), 1.0f); }

}  // namespace
