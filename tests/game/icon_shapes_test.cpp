// The shapes drawn on button faces and the face drawing itself.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "game/game_internal.h"

namespace {

TEST(IconShapes, GlyphTableSizes) {
  const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  const int floats[] = {15, 25, 16, 14, 13, 11, 20, 14, 14, 10, 14, 6,  10, 8,  18, 14, 23, 19, 24,
                        9,  12, 6,  10, 9,  11, 8,  23, 11, 14, 27, 8,  18, 20, 6,  32, 20, 8};
  for (int i = 0; chars[i]; ++i) {
    EXPECT_EQ(qm_stroke_glyph(uint8_t(chars[i])).size(), size_t(floats[i])) << chars[i];
  }
  for (int ch : {int('a'), 0, int('-'), 0xFF}) EXPECT_TRUE(qm_stroke_glyph(uint8_t(ch)).empty()) << ch;
  // K's third line starts between grid points.
  const std::vector<float>& k = qm_stroke_glyph('K');
  EXPECT_FLOAT_EQ(k[10], 1.4f);
  EXPECT_FLOAT_EQ(k[11], 2.6f);
  EXPECT_EQ(k[4], -1.0f);
}

TEST(IconShapes, Distances) {
  const float S = 12;  // a grid unit of 1 texel
  // Symbols centred at (10, 10).
  auto symbol = [&](int code) { return QmIconShape{nullptr, code, S, 10, 10}; };
  const float h = 0.2f * S;
  EXPECT_NEAR(qm_icon_shape_distance(symbol(1), 10, 10), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(symbol(1), 10 + h, 10 + h), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(symbol(2), 10 + 0.225f * S, 10), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(symbol(2), 10, 10), 0.225f * S, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(symbol(3), 10 + h, 10), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(symbol(3), 10, 10), h, 1e-5);
  // The triangle points up: its top corner above the centre.
  const float r = 0.27f * S, my = 10 + 0.03f * S;
  EXPECT_NEAR(qm_icon_shape_distance(symbol(4), 10, my - r), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(symbol(9), 10, my + 0.5f * r), 0, 1e-5) << "any code: triangle";

  // Glyph 'L' from (0,0) down to (0,6) and right to (4,6): origin (8, 7).
  QmIconShape l{&qm_stroke_glyph('L'), 0, S, 10, 10};
  EXPECT_NEAR(qm_icon_shape_distance(l, 8, 10), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(l, 10, 13), 0, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(l, 10, 10), 2, 1e-5);
  EXPECT_NEAR(qm_icon_shape_distance(l, 8, 4), 3, 1e-5) << "past the end: to the end point";
  // 'H' has three lines, and no segment joins one line's end to the next's start.
  QmIconShape hh{&qm_stroke_glyph('H'), 0, S, 10, 10};
  EXPECT_NEAR(qm_icon_shape_distance(hh, 10, 7), 2, 1e-5);
}

// A 13 x 13 face of one colour with a darker old mark in its middle.
struct Face {
  std::vector<uint8_t> px = std::vector<uint8_t>(13 * 13 * 4);
  uint8_t* at(int r, int c) { return &px[4 * (r * 13 + c)]; }
  explicit Face(uint8_t face, uint8_t mark) {
    for (int i = 0; i < 13 * 13; ++i) px[4 * i] = face, px[4 * i + 1] = 90, px[4 * i + 2] = 80, px[4 * i + 3] = 255;
    at(6, 6)[0] = mark;
    at(6, 6)[1] = 10;
  }
};

TEST(IconShapes, DrawFaceWipesAndDrawsAntialiased) {
  Face ref(201, 20);
  // The rim: a dark first column, so that each row's bright run starts at 1.
  for (int r = 0; r < 13; ++r) ref.at(r, 0)[0] = 30;
  std::vector<uint8_t> out = ref.px;
  QmIconShape l = qm_icon_shape_in_block(&qm_stroke_glyph('L'), 0, 13, 13);
  qm_icon_draw_face(ref.px.data(), out.data(), 13, 13, l);
  auto px = [&](int r, int c) { return &out[4 * (r * 13 + c)]; };
  // L's upright runs at x = 4.33: column 4 is covered, column 3 half, column 5 a quarter.
  EXPECT_EQ(px(6, 4)[0], 20);
  EXPECT_EQ(px(6, 4)[1], 10) << "the mark's colour, all four bytes";
  EXPECT_EQ(px(6, 3)[0], 111) << "(20 - 201) / 2 + 201 = 110.5, half away from zero";
  EXPECT_EQ(px(6, 5)[0], 156) << "(20 - 201) / 4 + 201 = 155.75";
  EXPECT_EQ(px(6, 5)[1], 70) << "(10 - 90) / 4 + 90";
  // The old mark is wiped with the face colour; the rim and the row's last
  // bright texel are kept from the reference.
  EXPECT_EQ(px(6, 6)[0], 201);
  EXPECT_EQ(px(6, 6)[1], 90);
  EXPECT_EQ(px(6, 0)[0], 30);
  EXPECT_EQ(px(2, 12)[0], 201);
  EXPECT_EQ(px(6, 1)[0], 201) << "the first bright texel is not inside";
}

TEST(IconShapes, DrawFaceLeavesFlatOrSmallBlocks) {
  QmIconShape cross = qm_icon_shape_in_block(nullptr, 1, 13, 13);
  for (int mark : {201, 138}) {  // contrast 0 and 63
    Face ref(201, uint8_t(mark));
    std::vector<uint8_t> out(ref.px.size(), 7);
    qm_icon_draw_face(ref.px.data(), out.data(), 13, 13, cross);
    EXPECT_EQ(out, std::vector<uint8_t>(ref.px.size(), 7)) << mark;
  }
  Face ref(201, 137);  // contrast 64
  std::vector<uint8_t> out(ref.px.size(), 7);
  qm_icon_draw_face(ref.px.data(), out.data(), 13, 13, cross);
  EXPECT_EQ(out[4 * (6 * 13 + 6)], 137) << "the cross's centre";
  std::vector<uint8_t> small(7 * 7 * 4, 3), small_out(7 * 7 * 4, 9);
  small[0] = 255;
  qm_icon_draw_face(small.data(), small_out.data(), 7, 7, cross);
  EXPECT_EQ(small_out, std::vector<uint8_t>(7 * 7 * 4, 9));
}

TEST(IconShapes, RowWithOneBrightTexelIsCopied) {
  std::vector<uint8_t> ref(13 * 13 * 4, 0);
  for (int i = 0; i < 13 * 13; ++i) ref[4 * i] = 200, ref[4 * i + 3] = 255;
  for (int c = 0; c < 13; ++c) ref[4 * (6 * 13 + c)] = c == 9 ? 200 : 10;
  std::vector<uint8_t> out(ref.size(), 0);
  qm_icon_draw_face(ref.data(), out.data(), 13, 13, qm_icon_shape_in_block(nullptr, 2, 13, 13));
  for (int c = 0; c < 13; ++c) EXPECT_EQ(out[4 * (6 * 13 + c)], ref[4 * (6 * 13 + c)]) << c;
}

}  // namespace
