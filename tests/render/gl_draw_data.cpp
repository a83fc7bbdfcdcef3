// The OpenGL draw's data: where each piece goes in the draw-data buffer, the
// Draw block kept while unchanged, the ring's parts and orphaning, the table
// and program uploads by generation, and what reaches the buffer, on
// llvmpipe (EGL, no display) in both buffer modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_draw_common.h"
#include "render/pica_gl_draw.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "video/video_gl.h"

namespace {

// Checks how a draw's pieces are placed, first as pure arithmetic and then through real draws on a
// live context. The arithmetic cases call the layout and room functions directly. The fixture
// starts the renderer once for the suite, swaps four GL entry points for counting wrappers, and
// points the shared ring at a mapped or a per-draw buffer. Each test then puts draws through
// cpu_draw or gpu_draw and compares the returned place, the ring's state, the counters and the
// bytes read back. The ring outlives a test, so a test picks its buffer before it draws.
TEST(GlDrawLayout, Pieces) {
  struct Case {
    const char* what;
    uint64_t write, align;
    bool reuse, cpu;
    uint64_t unique, attributes, indices;
    // First case traced: Draw's 2064 bytes run from 256 to 2320, the next multiple of 88 is 27 *
    // 88 = 2376, three vertices end at 2640, and three 4-byte indices end at 2652. A piece the
    // case doesn't use holds a filler that isn't compared.
    PicaGlDrawLayout want;  // start, draw, vertices, vs_draw, attributes, indices, end
  } cases[] = {
      {"vertices after a Draw at 256", 256, 256, false, true, 3, 0, 3,
       {256, 256, 2376, 0, 0, 2640, 2652}},
      {"vertices with Draw reused", 1000, 256, true, true, 2, 0, 6,
       {1056, 1024, 1056, 0, 0, 1232, 1256}},
      {"no attributes still reserve 16 bytes", 0, 256, false, false, 4, 0, 3,
       {0, 0, 0, 2304, 4352, 4368, 4380}},
      {"VsDraw with Draw reused", 100, 16, true, false, 4, 26, 3,
       {112, 112, 0, 112, 2304, 2332, 2344}},
  };
  for (const Case& c : cases) {
    PicaGlDrawLayout l =
        pica_gl_draw_layout(c.write, c.align, c.reuse, c.cpu, c.unique, c.attributes, c.indices);
    EXPECT_EQ(l.start, c.want.start) << c.what;
    // With Draw reused no new block is written, so the layout's draw offset has no meaning to
    // check. In the second case the vertices start straight from the write position: 1000 rounds
    // up to 12 * 88 = 1056.
    if (!c.reuse) {
      EXPECT_EQ(l.draw, c.want.draw) << c.what;
    }
    if (c.cpu) {
      EXPECT_EQ(l.vertices, c.want.vertices) << c.what;
    }
    // Third case: VsDraw goes to 2304, the first multiple of 256 past 2064. Its 2016 bytes end at
    // 4320, so attributes start at 4352, and the 16 reserved bytes put the indices at 4368. In the
    // fourth, 26 attribute bytes from 2304 end at 2330, and the indices round up to 2332.
    if (!c.cpu) {
      EXPECT_EQ(l.vs_draw, c.want.vs_draw) << c.what;
      EXPECT_EQ(l.attributes, c.want.attributes) << c.what;
    }
    EXPECT_EQ(l.indices, c.want.indices) << c.what;
    EXPECT_EQ(l.end, c.want.end) << c.what;
  }
}

// The room asked for covers every layout from any write position.
TEST(GlDrawLayout, NeedCoversEveryLayout) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(38);
  const uint64_t aligns[] = {16, 64, 256};
  for (int i = 0; i < 20000; ++i) {
    const uint64_t align = aligns[rng() % 3], write = rng() % (1u << 26);
    const bool cpu = rng() & 1, reuse = rng() & 1;
    // The remainders include zero, so draws without vertices, attributes or indices are covered
    // too.
    const uint64_t unique = rng() % 65537, attributes = rng() % 100000,
                   indices = rng() % 200000;
    PicaGlDrawLayout l = pica_gl_draw_layout(write, align, reuse, cpu, unique, attributes, indices);
    // Measured from the write position and not from start, so the padding in front of the first
    // piece has to be covered as well.
    ASSERT_LE(l.end - write, pica_gl_draw_need(align, cpu, unique, attributes, indices))
        << write << " " << align << " " << cpu << " " << reuse;
    ASSERT_GE(l.start, write);
    ASSERT_EQ(l.draw % align, 0u);
    if (cpu) {
      // The draw addresses its vertices by a base vertex number, so their offset must be a whole
      // number of 88-byte vertices.
      ASSERT_EQ(l.vertices % 88, 0u);
    }
    if (!cpu) {
      ASSERT_EQ(l.vs_draw % align, 0u);
      // Attributes keep to 256 whatever the uniform alignment is. That also makes their offset
      // divisible by 4 and by 16, the two units VsDraw's attribute base is counted in.
      ASSERT_EQ(l.attributes % 256, 0u);
    }
    ASSERT_EQ(l.indices % 4, 0u);
  }
  // Sizes past 32 bits are counted, not wrapped.
  EXPECT_GT(pica_gl_draw_need(256, false, 0, 0xFFFFFFF0ull, 0x40000000ull), 1ull << 32);
}

// ---------------------------------------------------------------------------
// On llvmpipe.
// ---------------------------------------------------------------------------
constexpr uint64_t kBig = 64ull << 20;

// Calls seen by the wrappers since the running test's SetUp, which zeroes them.
struct Counts {
  int texture_uploads = 0;  // BufferSubData on GL_TEXTURE_BUFFER
  int orphans = 0;          // BufferData
  int tex_buffers = 0;
  int uniform_binds = 0;
};
Counts counts;
// The entry points as they were before the wrappers went in. The wrappers forward through this
// copy, and calls made through it directly aren't counted.
VideoGlApi real;

void APIENTRY count_sub_data(GLenum target, GLintptr offset, GLsizeiptr size, const void* data) {
  if (target == GL_TEXTURE_BUFFER) counts.texture_uploads++;
  real.BufferSubData(target, offset, size, data);
}
void APIENTRY count_data(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
  // Counts BufferData on any target. The suite allocates its own stream buffer through the saved
  // table, so that call doesn't show here.
  counts.orphans++;
  real.BufferData(target, size, data, usage);
}
void APIENTRY count_tex_buffer(GLenum target, GLenum format, GLuint buffer) {
  counts.tex_buffers++;
  real.TexBuffer(target, format, buffer);
}
void APIENTRY count_bind_range(GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                               GLsizeiptr size) {
  counts.uniform_binds++;
  real.BindBufferRange(target, index, buffer, offset, size);
}

class GlDrawData : public ::testing::Test {
 protected:
  // Runs once for the suite. A failed start returns early and leaves the verdict to SetUp, which
  // tells a missing OpenGL from a real failure.
  static void SetUpTestSuite() {
    setenv("ZUM_NO_PRELOAD", "1", 1);
    started = qmtest::gl_start_renderer();
    if (started != 0) return;
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    // Must be copied before the four assignments below: taken afterwards, it would hold the
    // wrappers and each would call itself without end.
    real = video_gl;
    video_gl.BufferSubData = count_sub_data;
    video_gl.BufferData = count_data;
    video_gl.TexBuffer = count_tex_buffer;
    video_gl.BindBufferRange = count_bind_range;
    const VideoGlApi& gl = real;
    // One buffer mapped for good and one written per draw, 64 MiB each.
    auto storage = reinterpret_cast<PFNGLBUFFERSTORAGEPROC>(video_gl_proc("glBufferStorage"));
    ASSERT_NE(storage, nullptr);
    gl.GenBuffers(1, &persistent);
    gl.BindBuffer(GL_COPY_WRITE_BUFFER, persistent);
    // The same flags serve allocation and mapping, because OpenGL lets a buffer be mapped
    // persistently and coherently only if its storage was created with those bits.
    const GLbitfield bits = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
    storage(GL_COPY_WRITE_BUFFER, GLsizeiptr(kBig), nullptr, bits);
    persistent_map = gl.MapBufferRange(GL_COPY_WRITE_BUFFER, 0, GLsizeiptr(kBig), bits);
    ASSERT_NE(persistent_map, nullptr);
    // A second buffer is needed because storage made by glBufferStorage is immutable: BufferData
    // can't replace it, which orphaning relies on.
    gl.GenBuffers(1, &stream);
    gl.BindBuffer(GL_COPY_WRITE_BUFFER, stream);
    gl.BufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(kBig), nullptr, GL_STREAM_DRAW);
  }

  void SetUp() override {
    // Only -2 means that there is no OpenGL here. Any other nonzero value fails the test.
    if (started == -2) GTEST_SKIP() << "no OpenGL";
    ASSERT_EQ(started, 0);
    memset(PicaRegisterFile, 0, sizeof(uint32_t) * PICA_REGISTER_COUNT);
    // Gives 416 consecutive registers distinct values, so a word read back from Draw shows which
    // register it came from: the last, 0x040 + 415, holds 0x1000 + 415.
    for (int i = 0; i < 416; ++i) PicaRegisterFile[0x040 + i] = 0x1000u + uint32_t(i);
    counts = Counts{};
  }

  // The non-null mapping selects the mode mapped for good. The tests count on the ring starting
  // afresh here, with the write position at 0 and no Draw to reuse.
  void use_persistent() {
    pica_gl_ring_use(persistent, kBig, persistent_map, pica_gl_objects.attr_texture,
                     pica_gl_objects.raw_texture);
  }
  // A null mapping selects the per-draw mode. A smaller size makes the ring use only the front of
  // the 64 MiB buffer, so that it fills after few draws.
  void use_stream(uint64_t size = kBig) {
    pica_gl_ring_use(stream, size, nullptr, pica_gl_objects.attr_texture,
                     pica_gl_objects.raw_texture);
  }

  // Bytes of the draw-data buffer in use.
  std::vector<uint8_t> read(uint64_t offset, uint64_t size) {
    std::vector<uint8_t> out(size);
    if (pica_gl_ring.map) {
      // Waits until the GPU has finished with the commands issued so far before the mapped bytes
      // are looked at.
      video_gl.Finish();
      memcpy(out.data(), pica_gl_ring.map + offset, size);
    } else {
      // Reads whatever is bound to GL_COPY_WRITE_BUFFER, so the ring's buffer has to be bound
      // there when this runs.
      auto get = reinterpret_cast<PFNGLGETBUFFERSUBDATAPROC>(video_gl_proc("glGetBufferSubData"));
      get(GL_COPY_WRITE_BUFFER, GLintptr(offset), GLsizeiptr(size), out.data());
    }
    return out;
  }

  // A CPU-shaded triangle of three vertices kept at slots 5, 9 and 2.
  int cpu_draw(PicaGlDrawPlace* place) {
    // Each of the 22 floats (88 bytes) encodes its place as slot * 100 + field, so slot 9's last
    // float is 921 and a vertex taken from the wrong slot shows at once.
    for (int s = 0; s < 16; ++s)
      for (int f = 0; f < 22; ++f) reinterpret_cast<float*>(&vertices[s])[f] = float(s * 100 + f);
    PicaGlDrawInput in{};
    in.vertices = vertices;
    in.input_indices = input_indices;
    in.slots = slots;
    in.unique = 3;
    in.corners = corners;
    in.index_count = 3;
    in.view = &view;
    return pica_gl_put_draw_data(in, place);
  }

  // Kind 1 is the interpreter, and 2 onwards are translated shaders. No shaded vertices are given:
  // the attribute bytes come from guest memory as the fetch describes. The fetch is passed by
  // address and need only live through the call.
  int gpu_draw(PicaGlDrawPlace* place, const PicaGlFetch& fetch, uint32_t kind = 2) {
    PicaGlDrawInput in{};
    in.input_indices = input_indices;
    in.slots = slots;
    in.unique = 3;
    in.corners = corners;
    in.index_count = 3;
    in.kind = kind;
    in.fetch = &fetch;
    in.view = &view;
    return pica_gl_put_draw_data(in, place);
  }

  // Static, since the renderer and both buffers are made once and shared by the suite. It stays -1
  // until the start has been tried.
  static inline int started = -1;
  static inline GLuint persistent = 0, stream = 0;
  static inline void* persistent_map = nullptr;
  PicaVertexOut vertices[16];
  uint32_t input_indices[3] = {40, 41, 42};
  uint32_t slots[3] = {5, 9, 2};
  // Positions in the unique order, not slots: the first corner is 2, which is slot 2 and input
  // index 42.
  uint32_t corners[3] = {2, 0, 1};
  PicaViewTransform view;
};

uint32_t word(const std::vector<uint8_t>& b, uint64_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
float real_at(const std::vector<uint8_t>& b, uint64_t at) {
  float v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(GlDrawData, CpuShadedDrawAfterADrawAt256) {
  for (int mode = 0; mode < 2; ++mode) {
    mode ? use_stream() : use_persistent();
    // Set after the ring is chosen, which puts the position back to 0. This repeats the first
    // layout case on a real buffer: 27 is 2376 / 88.
    pica_gl_ring.write = 256;
    view.xf[0] = 2, view.xf[2] = 0.5f;  // x becomes 2x + w/2
    PicaGlDrawPlace place;
    ASSERT_EQ(cpu_draw(&place), 0);
    EXPECT_EQ(place.base_vertex, 27);
    EXPECT_EQ(place.index_offset, 2376u + 3 * 88);
    std::vector<uint8_t> b = read(0, 4096);
    EXPECT_EQ(word(b, 256), 0x1000u) << "register 0x040 opens Draw";
    EXPECT_EQ(word(b, 256 + 415 * 4), 0x1000u + 415);
    // The vertices in unique order, x transformed, the rest as they were.
    for (int i = 0; i < 3; ++i) {
      const float* v = reinterpret_cast<const float*>(&vertices[slots[i]]);
      // For slot 5, x is 500 and w is 503, so 1000 + 251.5 = 1251.5 is expected.
      EXPECT_EQ(real_at(b, 2376 + 88 * i), v[0] * 2 + v[3] * 0.5f) << i;
      EXPECT_EQ(real_at(b, 2376 + 88 * i + 4), v[1]) << i;
      EXPECT_EQ(real_at(b, 2376 + 88 * i + 84), v[21]) << i;
    }
    // Indices are stored without the base: corner 2 reads vertex 27 + 2 = 29 when drawn.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(word(b, place.index_offset + 4 * k), corners[k]);
    EXPECT_EQ(pica_gl_ring.write, place.index_offset + 12);
  }
  view = PicaViewTransform{};
}

// The pieces a draw writes (the padding between them is never read).
TEST_F(GlDrawData, BothModesWriteTheSameBytes) {
  std::vector<uint8_t> bytes[2];
  const PicaGlDrawLayout l = pica_gl_draw_layout(0, pica_gl_ubo_align, false, true, 3, 0, 3);
  for (int mode = 0; mode < 2; ++mode) {
    mode ? use_stream() : use_persistent();
    PicaGlDrawPlace place;
    ASSERT_EQ(cpu_draw(&place), 0);
    // Ties the predicted layout to the one really used; otherwise the ranges read below could miss
    // the pieces.
    ASSERT_EQ(pica_gl_ring.write, l.end);
    // Vertices and indices are read as one range, since 3 * 88 = 264 bytes end on a multiple of 4
    // and leave no gap.
    for (auto [from, to] : {std::pair(l.draw, l.draw + 2064), std::pair(l.vertices, l.end)}) {
      std::vector<uint8_t> piece = read(from, to - from);
      bytes[mode].insert(bytes[mode].end(), piece.begin(), piece.end());
    }
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST_F(GlDrawData, DrawReusedUntilItChangesOrThePartAdvances) {
  use_persistent();
  PicaGlDrawPlace a, b;
  ASSERT_EQ(cpu_draw(&a), 0);
  const int64_t first = pica_gl_ring.last_draw_at;
  const uint64_t end = pica_gl_ring.write;
  ASSERT_EQ(cpu_draw(&b), 0);
  EXPECT_EQ(pica_gl_ring.last_draw_at, first) << "same registers, same Draw";
  // The first draw ends at 2112 + 264 + 12 = 2388, so the second's vertices go to 28 * 88 = 2464,
  // with no Draw between.
  EXPECT_EQ(uint64_t(b.base_vertex) * 88, (end + 87) / 88 * 88) << "vertices right after";
  EXPECT_EQ(counts.uniform_binds, 1) << "the bound range stays";

  PicaRegisterFile[0x0C3] ^= 1;  // a combiner constant
  ASSERT_EQ(cpu_draw(&b), 0);
  EXPECT_GT(pica_gl_ring.last_draw_at, first);
  // Back to the first draw's registers. Only the most recent Draw is compared, so the block is
  // written a third time although an equal one lies earlier in the buffer.
  PicaRegisterFile[0x0C3] ^= 1;
  ASSERT_EQ(cpu_draw(&b), 0);
  const int64_t third = pica_gl_ring.last_draw_at;
  EXPECT_GT(third, first) << "the last Draw is the one compared";

  // The same registers again once the ring moved to the next part.
  const uint32_t generation = pica_gl_ring.generation;
  // Leaves 100 bytes in the first 16 MiB part, too few for three vertices, which forces the move
  // to part 1.
  pica_gl_ring.write = kBig / 4 - 100;
  ASSERT_EQ(cpu_draw(&b), 0);
  EXPECT_EQ(pica_gl_ring.part, 1);
  EXPECT_EQ(pica_gl_ring.generation, generation + 1);
  EXPECT_EQ(pica_gl_ring.last_draw_at, int64_t(kBig / 4)) << "written again at the part's start";
  EXPECT_NE(pica_gl_ring.fences[0], nullptr) << "the part left is fenced";

  // Round the ring: each part's fence is waited for and dropped.
  for (int p = 2; p <= 4; ++p) {
    pica_gl_ring.write = uint64_t(p) * (kBig / 4) - 100;
    ASSERT_EQ(cpu_draw(&b), 0);
  }
  EXPECT_EQ(pica_gl_ring.part, 0);
  EXPECT_EQ(pica_gl_ring.fences[0], nullptr);
  EXPECT_EQ(pica_gl_ring.last_draw_at, 0);
}

// GPU fetch of 17 MiB from guest memory: more than a part of 64 MiB mapped
// for good, within the whole buffer written per draw.
TEST_F(GlDrawData, LargeDrawDroppedMappedForGoodDrawnPerDraw) {
  PicaGlFetch fetch{};
  fetch.gpu = 1;
  fetch.min = 40;
  fetch.used = 1;
  fetch.buffer_start[0] = 0x14000000;
  fetch.buffer_length[0] = 17u << 20;
  fetch.data_size = 17u << 20;
  uint8_t* guest = guest_ptr(0x14000000);
  // The factor 7 is odd, so these 64 bytes all differ and a shifted copy can't match. The marker
  // in the last byte shows that the copy reaches its end.
  for (uint32_t i = 0; i < 64; ++i) guest[i] = uint8_t(i * 7 + 1);
  guest[(17u << 20) - 1] = 0xA5;

  use_persistent();
  PicaGlDrawPlace place;
  testing::internal::CaptureStderr();
  EXPECT_EQ(gpu_draw(&place, fetch), -1);
  // The second try shows that a dropped draw is refused and reported again, not remembered as
  // handled.
  EXPECT_EQ(gpu_draw(&place, fetch), -1);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "pica_gl: a draw's data does not fit, dropped\n"
            "pica_gl: a draw's data does not fit, dropped\n");
  EXPECT_EQ(pica_gl_ring.write, 0u) << "nothing of it reached the buffer";
  EXPECT_EQ(pica_gl_ring.last_draw_at, -1);

  use_stream();
  ASSERT_EQ(gpu_draw(&place, fetch), 0);
  // 17 MiB is a multiple of 4, so the indices follow the attributes without padding and their
  // start can be worked back from the index offset.
  const uint64_t a = place.index_offset - (17u << 20);
  std::vector<uint8_t> attributes = read(a, 64);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(attributes[i], uint8_t(i * 7 + 1)) << i;
  EXPECT_EQ(read(a + (17u << 20) - 1, 1)[0], 0xA5);
  std::vector<uint8_t> idx = read(place.index_offset, 12);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(word(idx, 4 * k), input_indices[corners[k]] - 40) << "input index less the lowest";
  // VsDraw's attribute base counts 32-bit words for a translated shader.
  PicaGlDrawLayout l = pica_gl_draw_layout(0, pica_gl_ubo_align, false, false, 3, 17u << 20, 3);
  ASSERT_EQ(l.attributes, a);
  std::vector<uint8_t> vs = read(l.vs_draw, 2016);
  // With attributes at 4352, the base would be 4352 / 4 = 1088.
  EXPECT_EQ(word(vs, 1568 + 12), uint32_t(a / 4));
}

TEST_F(GlDrawData, GpuShadedDrawWithoutAttributesReserves16Bytes) {
  use_persistent();
  PicaGlFetch fetch{};
  fetch.gpu = 1;
  PicaGlDrawPlace place;
  ASSERT_EQ(gpu_draw(&place, fetch, 1), 0);
  PicaGlDrawLayout l = pica_gl_draw_layout(0, pica_gl_ubo_align, false, false, 3, 0, 3);
  EXPECT_EQ(place.index_offset, l.attributes + 16);
  // The interpreter reads RGBA32F texels: the base counts 16 bytes.
  EXPECT_EQ(word(read(l.vs_draw, 2016), 1568 + 12), uint32_t(l.attributes / 16));
}

TEST_F(GlDrawData, TablesAndProgramUploadedByGeneration) {
  use_persistent();
  PicaGlFetch fetch{};
  fetch.gpu = 1;
  PicaGlDrawPlace place;
  ASSERT_EQ(gpu_draw(&place, fetch), 0);
  ASSERT_EQ(gpu_draw(&place, fetch), 0);
  ASSERT_EQ(cpu_draw(&place), 0);
  const int first = counts.texture_uploads;
  // An upper bound, because earlier tests in this process may already have uploaded the current
  // generations.
  EXPECT_LE(first, 2) << "program and tables at most once";

  counts.texture_uploads = 0;
  PicaLookupTables.generation.fetch_add(1);
  ASSERT_EQ(cpu_draw(&place), 0);
  EXPECT_EQ(counts.texture_uploads, 1) << "the tables";
  ASSERT_EQ(cpu_draw(&place), 0);
  EXPECT_EQ(counts.texture_uploads, 1);

  // A loaded state: the program goes up again, though its generation held.
  counts.texture_uploads = 0;
  pica_gl_forget_program_upload();
  ASSERT_EQ(cpu_draw(&place), 0);
  EXPECT_EQ(counts.texture_uploads, 0) << "CPU-shaded draws need no program";
  ASSERT_EQ(gpu_draw(&place, fetch), 0);
  EXPECT_EQ(counts.texture_uploads, 1);
  ASSERT_EQ(gpu_draw(&place, fetch), 0);
  EXPECT_EQ(counts.texture_uploads, 1);
}

TEST_F(GlDrawData, StreamBufferOrphanedWhenFull) {
  use_stream(64 * 1024);
  // Puts the upload unit in use before the orphaning, so the check at the end can tell whether
  // attaching the textures left a stale idea of the active unit.
  pica_gl_bind_upload_unit(pica_gl_objects.white_texture);
  PicaGlDrawPlace place;
  const uint32_t generation = pica_gl_ring.generation;
  uint64_t last = 0;
  int draws = 0;
  // With Draw reused, each draw takes 352 bytes (276 rounded up to whole vertices), so 64 KiB
  // fills in under 200 draws. The limit only stops a ring that never orphans.
  while (counts.orphans == 0 && draws < 1000) {
    last = pica_gl_ring.write;
    ASSERT_EQ(cpu_draw(&place), 0);
    ++draws;
  }
  ASSERT_EQ(counts.orphans, 1);
  // The position before the orphaning draw must have left less than the worst-case room: the
  // buffer isn't given up early.
  EXPECT_GT(last, 64u * 1024 - pica_gl_draw_need(pica_gl_ubo_align, true, 3, 0, 3));
  EXPECT_EQ(pica_gl_ring.generation, generation + 1);
  EXPECT_EQ(pica_gl_ring.last_draw_at, 0) << "Draw written again after the orphaning";
  EXPECT_EQ(counts.tex_buffers, 2) << "both buffer textures attached again";
  // Uploads still bind on their own unit after the attaching moved the active one.
  pica_gl_bind_upload_unit(pica_gl_objects.white_texture);
  GLint active = 0;
  video_gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE7);
  // The new storage starts without the old contents, so register 0x040 at offset 0 shows that Draw
  // really was written there again.
  std::vector<uint8_t> b = read(0, 4);
  EXPECT_EQ(word(b, 0), 0x1000u);
}

}  // namespace
