// The GPU worker pool: the worker count from its switch, every worker taking
// part in every job exactly once, identical shading whatever the worker
// count, the poster's floating-point modes on every worker, and a worker that
// cannot start. Also built with AddressSanitizer and ThreadSanitizer
// (tests/gpu/gpu.cmake).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/gpu/pica_draw_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using namespace pica_asm;

TEST(PicaPool, WorkerCountFromTheSwitch) {
  struct Case {
    const char* text;
    int workers;
  } cases[] = {
      {nullptr, 4}, {"1", 1},   {"0", 1},   {"-3", 1},  {"abc", 1},       {"", 1},
      {"2", 2},     {"32", 32}, {"33", 32}, {"64", 32}, {"8 threads", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pica_pool_parse_workers(c.text), c.workers) << (c.text ? c.text : "unset");
  }
}

// Each call records (worker, workers).
std::atomic<int> g_calls[32][33];
void count_job(int worker, int workers) { g_calls[worker][workers].fetch_add(1); }

TEST(PicaPool, EveryWorkerTakesPartInEveryJobOnce) {
  for (int n : {1, 2, 3, 4}) {
    SCOPED_TRACE(n);
    pica_pool_set_workers_for_tests(n);
    ASSERT_EQ(pica_pool_workers(), n);
    for (auto& row : g_calls) {
      for (auto& c : row) c.store(0);
    }
    constexpr int kJobs = 300;
    for (int j = 0; j < kJobs; ++j) pica_pool_run(count_job);
    for (int w = 0; w < 32; ++w) {
      for (int m = 0; m <= 32; ++m) {
        EXPECT_EQ(g_calls[w][m].load(), w < n && m == n ? kJobs : 0) << w << " of " << m;
      }
    }
  }
}

// A lit, textured transform with flow control, a loop and the functions whose
// results depend on the host's floating-point modes.
void set_up_busy_shader() {
  Program p;
  p.op(DP4, o(0), "x", {c(0)}, {v(0)})
      .op(DP4, o(0), "y", {c(1)}, {v(0)})
      .op(DP4, o(0), "z", {c(2)}, {v(0)})
      .op(MOV, o(0), "w", {c(3)})
      .op(MUL, r(0), "xyzw", {c(4)}, {v(0)})
      .flow_uniform(LOOP, 0, 7)
      .op(ADD, r(1), "xyzw", {c(5)}, {r(1)}, 3)
      .op(MUL, r(1), "xyzw", {c(6)}, {r(1)})
      .op(RSQ, r(2), "x", swz(r(1), "xxxx"))
      .op(EX2, r(2), "y", swz(r(0), "yyyy"))
      .op(LG2, r(2), "z", swz(r(1), "wwww"))
      .op(MUL, o(1), "xyzw", {c(7)}, {r(2)})
      .op(MUL, o(2), "xy", {c(8)}, {r(0)})
      .end();
  p.load();
  set_int_uniform(0, 3, 5, 1);
  for (int i = 0; i < 96; ++i) set_uniform(i, 0.5f + i, 0.25f * i, 1.0f / (i + 1), 1);
  set_uniform(0, 0.01f, 0, 0, 0);
  set_uniform(1, 0, 0.01f, 0, 0);
  set_uniform(2, 0, 0, 0.001f, 0);
  set_uniform(3, 0, 0, 0, 1);
  // A factor below the smallest normal float: read as zero or not by the
  // host's modes.
  set_uniform(4, 1e-40f, 1e-40f, 1e-40f, 1e-40f);
  map_outputs({map_word(0, 1, 2, 3), map_word(8, 9, 10, 11), map_word(12, 13, 0x1F, 0x1F)}, 0x7);
}

std::vector<uint8_t> shade_draw(DrawCallRecorder& rec, uint32_t count) {
  rec.vk.clear();
  draw(count);
  EXPECT_EQ(rec.vk.size(), 1u);
  const auto& v = rec.vk.back().vertices;
  std::vector<uint8_t> bytes(v.size() * sizeof(PicaVertexOut));
  memcpy(bytes.data(), v.data(), bytes.size());
  return bytes;
}

struct PicaPoolDraws : PicaFixture {};

TEST_F(PicaPoolDraws, IdenticalShadingWithOneTwoAndFourWorkers) {
  constexpr uint32_t kCount = 1000;
  set_up_pass_through(kCount);
  set_up_busy_shader();
  DrawCallRecorder rec;
  rec.enabled = 1;
  // One by one, as the caller shades a small draw.
  std::vector<uint8_t> alone(kCount * sizeof(PicaVertexOut));
  for (uint32_t i = 0; i < kCount; ++i) {
    PicaVertexOut v;
    pica_shade_vertex(&v, i);
    memcpy(alone.data() + i * sizeof v, &v, sizeof v);
  }
  for (int n : {1, 2, 4}) {
    SCOPED_TRACE(n);
    pica_pool_set_workers_for_tests(n);
    EXPECT_TRUE(shade_draw(rec, kCount) == alone);
  }
  // The pool is not asked for 127 vertices or fewer.
  rec.vk.clear();
  draw(127);
  EXPECT_EQ(memcmp(rec.vk[0].vertices.data(), alone.data(), 127 * sizeof(PicaVertexOut)), 0);
}

TEST_F(PicaPoolDraws, WorkersShadeWithThePostersFloatingPointModes) {
  constexpr uint32_t kCount = 400;
  set_up_pass_through(kCount);
  set_up_busy_shader();
  DrawCallRecorder rec;
  rec.enabled = 1;
  // The threads start with the default modes (a new thread takes its
  // creator's); then flush to zero and denormals as zero, as guest code may
  // leave them on the thread that runs the lists.
  pica_pool_set_workers_for_tests(4);
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);
  pica_pool_set_workers_for_tests(1);
  std::vector<uint8_t> alone = shade_draw(rec, kCount);
  pica_pool_set_workers_for_tests(4);
  std::vector<uint8_t> shared = shade_draw(rec, kCount);
  _mm_setcsr(csr);
  EXPECT_TRUE(alone == shared);
  // The modes show: texture coordinate 0 is a multiple of 1e-40 x (x, y).
  const PicaVertexOut* v = reinterpret_cast<const PicaVertexOut*>(shared.data());
  for (uint32_t i = 1; i < kCount; i += 97) EXPECT_EQ(v[i].tc0[0], 0.0f) << i;
}

// Creates no thread: every worker fails to start.
int failing_creator(void* (*)(void*), void*) { return EAGAIN; }

TEST_F(PicaPoolDraws, AWorkerThatCannotStartIsNotWaitedFor) {
  pica_pool_set_thread_creator_for_tests(failing_creator);
  CaptureStderr();
  pica_pool_set_workers_for_tests(32);
  std::string err = GetCapturedStderr();
  pica_pool_set_thread_creator_for_tests(nullptr);
  const int n = pica_pool_workers();
  EXPECT_LT(n, 32);
  EXPECT_NE(err.find("pica: GPU worker " + std::to_string(n) + " could not start ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; " + std::to_string(n) + " workers in all"), std::string::npos) << err;
  // Jobs still finish, shared among the workers that exist.
  constexpr uint32_t kCount = 300;
  set_up_pass_through(kCount);
  set_up_busy_shader();
  DrawCallRecorder rec;
  rec.enabled = 1;
  std::vector<uint8_t> shared = shade_draw(rec, kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    PicaVertexOut v;
    pica_shade_vertex(&v, i);
    EXPECT_EQ(memcmp(shared.data() + i * sizeof v, &v, sizeof v), 0) << i;
  }
}

}  // namespace
