// The GPU's own roads for GX commands (a TextureCopy of a drawn target into
// a copy image, the 2x2 down-scale of such a copy) give the bytes the plain
// model of the GX commands gives, rounding included: random shapes that
// take those roads, on Vulkan (lavapipe) and on OpenGL (llvmpipe), each
// renderer in a child of this program. The route counters show that the
// GPU took each command; a failing shape prints its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "render/pica_routes.h"
#include "tests/gpu/gx_model.h"
#include "tests/render/screen_steps.h"
#include "tests/support/child.h"

namespace {

using namespace qmtest::screen;

constexpr uint32_t VRAM = 0x1F000000, VRAM_BYTES = 0x600000;
constexpr uint32_t TEXTURE = 0x14700000;  // the texels the target is drawn from
constexpr int CASES = 200;

uint32_t pixel_bytes(uint32_t format) {
  static constexpr uint32_t kBytes[5] = {4, 3, 2, 2, 2};
  return kBytes[format];
}

struct Shape {
  uint32_t format, w, h;
  uint32_t target, copy, gap;   // the copy's output gap in bytes
  bool scale_down, zeros_past;  // zeros_past: the input's rows past the copy are zeros
  uint32_t down, down_flags, down_in, down_out;  // the transfer's words
  bool again;                                    // the down-scale's output scaled down again
  uint32_t again_to, again_size;
  // An RGBA8 target shown too: into RGB8, or RGB565 of its full height.
  bool show;
  uint32_t screen, screen_format, screen_h;
  bool copy_on_gpu, down_on_gpu, again_on_gpu, show_on_gpu;  // where each should run
  std::string text;
};

// A copy that each renderer's rules send to the GPU (lines one tile row
// wide, the target's exact size, a gap of whole tiles) unless VRAM's end
// cuts it; now and then a 2x2 down-scale of the copy's whole image, which
// the GPU does only where it gives the engine's bytes: whole tiles, no
// gaps, no raw copy, and rows past the picture that hold zeros, as the
// copy image does.
Shape shape_of(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  Shape s{};
  s.format = pick(3) == 0 ? pick(5) : 0;
  s.scale_down = s.format == 0 && pick(2);
  // Most down-scales in the shape the GPU takes, the rest anyhow.
  const bool tidy = s.scale_down && pick(4) != 0;
  const uint32_t b = pixel_bytes(s.format);
  s.w = tidy ? 16 * (1 + pick(8)) : 8 * (1 + pick(16));
  s.h = 8 * ((tidy ? 2 : 1) + pick(12));
  const uint32_t row = b * s.w * 8;
  uint32_t tile = 8 * b;
  while (tile % 16) tile += 8 * b;
  if (!tidy)
    s.gap = pick(2) ? tile * pick(4) : 0;
  else if (pick(5) == 0)
    s.gap = 16 * tile * (1 + pick(2));  // whole tiles of gap: still no down-scale of the GPU's
  const uint32_t stride = row + s.gap;
  uint32_t slot_h = 8;
  while (slot_h < s.h) slot_h *= 2;
  const uint32_t copy_bytes = stride * (s.h / 8);
  s.target = VRAM + 0x10000 * pick(16);
  s.copy = VRAM + 0x100000 + 0x10 * pick(0x8000);
  // At VRAM's end the copy is cut where VRAM ends, or fits but for the
  // rows past it that a down-scale reads.
  if (pick(6) == 0) s.copy = VRAM + VRAM_BYTES - (copy_bytes / 2 & ~15u);
  if (pick(8) == 0) s.copy = VRAM + VRAM_BYTES - copy_bytes;
  s.copy_on_gpu = uint64_t(s.copy) + copy_bytes <= VRAM + VRAM_BYTES;
  s.zeros_past = pick(4) != 0;
  const uint32_t in_w = stride / (8 * b), in_h = slot_h;
  const uint64_t in_bytes = uint64_t(in_w) * in_h * 4;
  s.down = VRAM + 0x300000 + 0x10 * pick(0x8000);
  // Cut at VRAM's end, where the copy's input is not.
  const uint32_t down_at_end = VRAM + VRAM_BYTES - (in_w * in_h / 2 & ~15u);
  if (pick(8) == 0 && down_at_end >= s.copy + in_bytes) s.down = down_at_end;
  s.down_flags = 0x2000020 | (pick(5) == 0 ? 0x8u : 0u);  // now and then a raw copy's bit
  s.down_in = in_h << 16 | in_w;
  s.down_out = (in_h + pick(2)) << 16 | (in_w + pick(2));
  s.down_on_gpu = s.copy_on_gpu && s.scale_down && !(s.down_flags & 0x8) && in_w % 16 == 0 &&
                  in_h % 16 == 0 && s.gap == 0 && (slot_h == s.h || s.zeros_past) &&
                  s.copy + in_bytes <= VRAM + VRAM_BYTES &&
                  s.down + in_bytes / 4 <= VRAM + VRAM_BYTES;
  // Chained: the down-scale's own image, in_w / 2 x in_h / 2, halved again.
  s.again = s.scale_down && pick(2);
  s.again_to = VRAM + 0x480000 + 0x10 * pick(0x4000);
  s.again_size = in_h / 2 << 16 | in_w / 2;
  s.again_on_gpu = s.again && s.down_on_gpu && in_w % 32 == 0 && in_h % 32 == 0;
  s.show = s.format == 0 && pick(2);
  s.screen_format = 1 + pick(2);
  s.screen_h = s.screen_format == 2 || pick(2) ? s.h : 8 * (1 + pick(s.h / 8));
  const uint32_t screen_bytes = s.w * s.screen_h * (s.screen_format == 1 ? 3 : 2);
  s.screen = VRAM + 0x500000 + 0x10 * pick(0x6000);
  if (pick(6) == 0) s.screen = VRAM + VRAM_BYTES - (screen_bytes / 2 & ~15u);  // cut at its end
  s.show_on_gpu = s.show && s.screen + screen_bytes <= VRAM + VRAM_BYTES;
  char text[256];
  snprintf(text, sizeof text,
           "seed %u: format %u %ux%u at %08x copied to %08x gap %u%s down-scaled to %08x "
           "in %08x out %08x flags %08x%s%s; shown %u: format %u height %u at %08x",
           seed, s.format, s.w, s.h, s.target, s.copy, s.gap, s.scale_down ? "," : ", not", s.down,
           s.down_in, s.down_out, s.down_flags, s.zeros_past ? ", zeros past" : "",
           s.again ? ", again" : "", s.show, s.screen_format, s.screen_h, s.screen);
  s.text = text;
  return s;
}

GxCommand command(uint8_t id, std::initializer_list<uint32_t> words) {
  GxCommand c{};
  c.id = id;
  int i = 0;
  for (uint32_t w : words) c.p[i++] = w;
  return c;
}

void lay_down(const GxModelResult& r, std::vector<uint8_t>* vram) {
  for (const GxModelByte& b : r.written)
    if (b.address >= VRAM && b.address - VRAM < VRAM_BYTES) (*vram)[b.address - VRAM] = b.value;
}

// One shape on this process's renderer: "" when its bytes are the model's
// and the GPU took each command.
std::string run_shape(const Shape& s, uint32_t seed) {
  pica_reset_for_tests();
  pica_vk_set_resolution(1, 1);
  pica_vk_reset_after_load();
  std::mt19937 rng(seed ^ 0x5EEDu);
  for (uint32_t a = VRAM; a < VRAM + VRAM_BYTES; a += 4) {
    const uint32_t v = rng();
    memcpy(guest_ptr(a), &v, 4);
  }
  for (uint32_t a = TEXTURE; a < TEXTURE + 0x10000; a += 4) {
    const uint32_t v = rng();
    memcpy(guest_ptr(a), &v, 4);
  }
  const uint32_t b = pixel_bytes(s.format), line = b * s.w * 8 / 16;
  if (s.zeros_past) {
    const uint32_t held = (b * s.w * 8 + s.gap) * (s.h / 8);
    const uint32_t in_bytes = (s.down_in & 0xFFFF) * (s.down_in >> 16) * 4;
    if (in_bytes > held && s.copy + held < VRAM + VRAM_BYTES)
      memset(guest_ptr(s.copy + held), 0,
             std::min<uint64_t>(in_bytes - held, VRAM + VRAM_BYTES - (s.copy + held)));
  }
  run_scene(pica_scene_sampled_boxes("target", s.target, s.w, s.h, TEXTURE, s.w, s.h,
                                     {{0, 0, 16, 16, 0}}, s.format));
  std::vector<uint8_t> before(guest_ptr(VRAM), guest_ptr(VRAM) + VRAM_BYTES);
  pica_routes_reset();
  const GxCommand copy =
      command(4, {s.target, s.copy, b * s.w * s.h, line, line | (s.gap / 16) << 16, 8});
  gx(4, {copy.p[0], copy.p[1], copy.p[2], copy.p[3], copy.p[4], copy.p[5]});
  const GxCommand down = command(3, {s.copy, s.down, s.down_in, s.down_out, s.down_flags});
  if (s.scale_down) gx(3, {down.p[0], down.p[1], down.p[2], down.p[3], down.p[4]});
  const GxCommand again = command(3, {s.down, s.again_to, s.again_size, s.again_size, 0x2000020});
  if (s.again) gx(3, {again.p[0], again.p[1], again.p[2], again.p[3], again.p[4]});
  const GxCommand show = command(
      3, {s.target, s.screen, s.h << 16 | s.w, s.screen_h << 16 | s.w, s.screen_format << 12});
  if (s.show) gx(3, {show.p[0], show.p[1], show.p[2], show.p[3], show.p[4]});
  uint64_t counts[PICA_ROUTE_COUNT];
  pica_routes_read(counts);
  pica_vk_write_back_all();
  std::string failure;
  if (counts[PICA_ROUTE_GPU_TEXTURE_COPY] != (s.copy_on_gpu ? 1u : 0u))
    failure += s.copy_on_gpu ? " the copy was not the GPU's;" : " the GPU made a cut copy;";
  // The target as drawn: the model copies what the renderer's picture is.
  const uint32_t target_bytes = b * s.w * s.h;
  memcpy(&before[s.target - VRAM], guest_ptr(s.target), target_bytes);
  GxModelOptions options;
  lay_down(gx_model_run(copy, gx_model_buffer_memory(VRAM, &before), options), &before);
  if (s.scale_down) {
    const uint64_t want = uint64_t(s.down_on_gpu) + uint64_t(s.again_on_gpu);
    if (counts[PICA_ROUTE_GPU_DISPLAY_TRANSFER] < want)
      failure += " a down-scale was not the GPU's;";
    else if (counts[PICA_ROUTE_GPU_DISPLAY_TRANSFER] > want)
      failure += " the GPU scaled down what it cannot give exactly;";
    lay_down(gx_model_run(down, gx_model_buffer_memory(VRAM, &before), options), &before);
    if (s.again)
      lay_down(gx_model_run(again, gx_model_buffer_memory(VRAM, &before), options), &before);
  }
  if (s.show) {
    if (s.show_on_gpu && counts[PICA_ROUTE_GPU_SCREEN_TRANSFER] != 1)
      failure += " the screen transfer was not the GPU's;";
    lay_down(gx_model_run(show, gx_model_buffer_memory(VRAM, &before), options), &before);
  }
  size_t apart = 0, first = 0;
  const uint8_t* got = guest_ptr(VRAM);
  for (size_t i = 0; i < VRAM_BYTES; ++i)
    if (got[i] != before[i] && apart++ == 0) first = i;
  if (apart) {
    char line_text[128];
    snprintf(line_text, sizeof line_text, " %zu bytes apart from the model's, the first at %08x;",
             apart, uint32_t(VRAM + first));
    failure += line_text;
  }
  return failure;
}

TEST(GpuRoutesChild, DISABLED_Run) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  if (!start_renderer(getenv("QM_TEST_RENDERER"))) return;
  const char* first = getenv("QM_ROUTES_SEED");
  const uint32_t base = first ? uint32_t(strtoul(first, nullptr, 0)) : 1;
  const int cases = first ? 1 : CASES;
  int failed = 0, copies = 0, downs = 0, shows = 0;
  for (int i = 0; i < cases; ++i) {
    const uint32_t seed = base + uint32_t(i);
    const Shape s = shape_of(seed);
    copies += s.copy_on_gpu;
    downs += s.down_on_gpu + s.again_on_gpu;
    shows += s.show_on_gpu;
    const std::string failure = run_shape(s, seed);
    if (!failure.empty() && failed++ < 10) ADD_FAILURE() << s.text << ":" << failure;
  }
  EXPECT_EQ(failed, 0) << "shapes apart from the model (QM_ROUTES_SEED=<seed> runs one)";
  if (vk_device) {
    EXPECT_EQ(vk_device->validation_messages.load(), 0) << "the validation layer spoke";
  }
  printf("ran %d shapes: %d copies, %d down-scales and %d screen transfers on the GPU\n", cases,
         copies, downs, shows);
}

class GpuRoutes : public testing::TestWithParam<const char*> {};

TEST_P(GpuRoutes, GiveTheModelsBytesOnRandomShapes) {
  qmtest::ChildCommand c;
  c.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
            "--gtest_filter=GpuRoutesChild.DISABLED_Run"};
  c.env = {{"QM_TEST_RENDERER", GetParam()}};
  if (const char* seed = getenv("QM_ROUTES_SEED")) c.env.push_back({"QM_ROUTES_SEED", seed});
  c.timeout_s = 600;
  const qmtest::ChildResult child = qmtest::run_child(c);
  if (child.output.find("unavailable: ") != std::string::npos)
    GTEST_SKIP() << GetParam() << " is not on this machine";
  EXPECT_TRUE(child.exit_code == 0 &&
              child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
      << child.output;
}

INSTANTIATE_TEST_SUITE_P(Renderers, GpuRoutes, testing::Values("vulkan", "opengl"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
