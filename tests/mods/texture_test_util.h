// Shared by the texture-pack tests: PNG files, pack folders, guest textures
// and a fake renderer.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mods/texture_pack_internal.h"
#include "tests/mods/png_bytes.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace textest {

// The same seed gives the same bytes on every run, because the standard fixes mt19937's sequence;
// the cast keeps the low 8 bits of each draw.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

inline std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = qmtest::png_bytes(rgba, w, h);
  // A failed encode marks the test as failed but does not stop it, so the caller then goes on with
  // an empty vector.
  EXPECT_FALSE(out.empty());
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The parent folders are made first, so a test can name a file deep inside a pack that does not
  // exist yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  qmtest::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A PNG of w x h whose texel (x, y) of the file is {x, y, seed, 255}.
inline std::vector<uint8_t> GradientRgba(uint32_t w, uint32_t h, uint8_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // Coordinates wrap at 256: a texel at x = 300 stores 44.
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = seed;
      p[3] = 255;
    }
  }
  return px;
}

inline void WritePng(const std::string& path, uint32_t w, uint32_t h, uint8_t seed = 7) {
  WriteBytes(path, EncodePng(GradientRgba(w, h, seed), w, h));
}

inline std::string TexName(uint32_t w, uint32_t h, uint64_t hash, int format,
                           const char* tail = ".png") {
  char name[96];
  // The hash is padded to 16 upper-case hex digits: (64, 32, 0xAB, 3) gives
  // "tex1_64x32_00000000000000AB_3.png". A name longer than 95 characters is cut off.
  snprintf(name, sizeof name, "tex1_%ux%u_%016llX_%d%s", w, h, (unsigned long long)hash, format,
           tail);
  return name;
}

// The renderer's side: counts creates and releases and checks the threads
// and the lock they come with.
struct FakeRenderer {
  // Read without the mutex, so Reset must not run while a worker may still be creating textures.
  static inline std::thread::id renderer;
  static inline std::atomic<int> creates{0}, releases{0}, bad_create_thread{0},
      bad_release_thread{0}, fail_creates{0};
  static inline std::mutex m;
  static inline std::set<uint64_t> live;
  // Reset leaves this alone, so handles stay unique across tests and a stale one cannot match a
  // newer texture.
  static inline std::atomic<uint64_t> next{1};

  static void Reset() {
    renderer = std::this_thread::get_id();
    creates = releases = bad_create_thread = bad_release_thread = fail_creates = 0;
    std::lock_guard<std::mutex> g(m);
    live.clear();
  }
  static uint64_t Create(const uint8_t* px, uint32_t w, uint32_t h) {
    // Creating belongs on a worker with the pack lock not held. A breach is counted, not asserted,
    // for the test to check.
    if (std::this_thread::get_id() == renderer || TexturePackState().lock.HeldHere()) {
      ++bad_create_thread;
    }
    EXPECT_TRUE(px && w && h);
    ++creates;
    // A failed create still counts in creates, but it adds nothing to live, so no release is owed
    // for it.
    if (fail_creates > 0) {
      --fail_creates;
      return 0;
    }
    uint64_t handle = next++;
    std::lock_guard<std::mutex> g(m);
    live.insert(handle);
    return handle;
  }
  static void Release(uint64_t handle) {
    // The reverse of Create: releasing belongs on the renderer thread with the pack lock held.
    if (std::this_thread::get_id() != renderer || !TexturePackState().lock.HeldHere()) {
      ++bad_release_thread;
    }
    ++releases;
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(live.erase(handle), 1u) << "released twice or never made: " << handle;
  }
  static size_t Live() {
    std::lock_guard<std::mutex> g(m);
    return live.size();
  }
};

// Every test starts from the state at program start.
class TexturePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TexturePackTestReset();
    FakeRenderer::Reset();
  }
  void TearDown() override {
    // The workers must be idle before the reset, or they could still touch state that is being
    // cleared.
    EXPECT_TRUE(TexturePackWaitIdle(60));
    TexturePackTestReset();
  }
  qmtest::TempDir dir_{"texpack"};
};

inline ReplacementState EntryState(uint64_t key) {
  TexturePackShared& s = TexturePackState();
  std::lock_guard<TexturePackMutex> g(s.lock);
  auto it = s.entries.find(key);
  // An unknown key also reads as Idle, so this cannot tell a missing entry from an idle one.
  return it == s.entries.end() ? ReplacementState::Idle : it->second.state;
}

// Fetches until the answer is not "not ready" (workers run meanwhile).
inline int FetchReady(uint64_t key, int want_gpu, uint64_t* gpu, const uint8_t** px, uint32_t* w,
                      uint32_t* h) {
  // Gives up after four rounds and returns 0. A nonzero answer, negative ones included, ends the
  // loop at once.
  for (int i = 0; i < 4; ++i) {
    int r = TexturePackFetch(key, want_gpu, gpu, px, w, h);
    if (r != 0) return r;
    EXPECT_TRUE(TexturePackWaitIdle(60));
  }
  return 0;
}

}  // namespace textest
