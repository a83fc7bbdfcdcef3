// Lookups, fetches, uploads and the workers behind them, with a fake renderer
// that counts the GPU textures it makes and releases and checks the threads
// and the lock they come with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <array>
#include <functional>

#include "runtime/runtime.h"
#include "settings/settings.h"
#include "tests/mods/texture_test_util.h"
#include "tests/support/wait_for.h"

namespace {

using textest::FakeRenderer;
using textest::TexName;

struct Tex {
  std::vector<uint8_t> bytes;
  uint32_t w, h, fmt;
  uint64_t id;
  uint64_t Legacy() const { return TextureLegacyHash(bytes.data(), w, h, fmt); }
  uint64_t New() const { return CityHash64(bytes.data(), bytes.size()); }
  uint64_t Lookup(int* pending) const {
    return TexturePackLookup(bytes.data(), w, h, fmt, id, pending);
  }
  uint64_t LookupKey() const { return TextureLookupKey(id, w, h, fmt); }
};

Tex MakeTex(uint32_t w, uint32_t h, uint32_t fmt, uint32_t seed) {
  return Tex{textest::RandomBytes(TextureGuestBytes(w, h, fmt), seed), w, h, fmt, 1000 + seed};
}

class WorkersTest : public textest::TexturePackTest {
 protected:
  std::string pack_ = dir_.path() + "/pack";

  void AddPng(uint64_t hash, uint32_t w, uint32_t h, uint32_t png_w, uint32_t png_h,
              uint8_t seed = 7) {
    textest::WritePng(pack_ + "/" + TexName(w, h, hash, 0), png_w, png_h, seed);
  }
  // Textures of 8x8 with a replacement of their own size each, in a new-hash pack.
  std::vector<Tex> SmallTextures(uint32_t n, uint32_t first_seed) {
    NewHashPack();
    std::vector<Tex> texs;
    for (uint32_t i = 0; i < n; ++i) {
      texs.push_back(MakeTex(8, 8, 0, first_seed + i));
      AddPng(texs.back().New(), 8, 8, 8, 8, uint8_t(first_seed + i));
    }
    return texs;
  }
  void NewHashPack() {
    const char* json = R"({"options": {"use_new_hash": true}})";
    textest::WriteBytes(pack_ + "/pack.json", std::vector<uint8_t>(json, json + strlen(json)));
  }
  void Start(bool gpu) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(TexturePackAdd(pack_.c_str()), 0);
    if (gpu) TexturePackSetGpuCallbacks(FakeRenderer::Create, FakeRenderer::Release);
    TexturePackStart();
    start_log_ = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(TexturePacksActive()) << start_log_;
  }
  // A key whose picture is loaded (fetch for pixels).
  uint64_t Loaded(const Tex& t) {
    int pending = 0;
    uint64_t key = t.Lookup(&pending);
    if (pending) {
      EXPECT_TRUE(TexturePackWaitIdle(60));
      key = t.Lookup(&pending);
    }
    EXPECT_NE(key, 0u);
    EXPECT_TRUE(TexturePackWaitIdle(60));
    return key;
  }
  void SetLimits(const std::function<void(TexturePackLimits&)>& change) {
    TexturePackLimits l;
    change(l);
    TexturePackSetLimits(l);
  }
  void TearDown() override {
    EXPECT_EQ(FakeRenderer::bad_create_thread.load(), 0) << "create on the renderer thread or under the lock";
    EXPECT_EQ(FakeRenderer::bad_release_thread.load(), 0) << "release off the renderer thread or without the lock";
    TexturePackTest::TearDown();
  }
  std::string start_log_;
};

TEST_F(WorkersTest, LegacyLookupsArePendingThenKeyed) {
  Tex found = MakeTex(64, 32, 0, 1), missing = MakeTex(16, 8, 12, 2);
  AddPng(found.Legacy(), 64, 32, 64, 32);
  int pending = -1;
  EXPECT_EQ(found.Lookup(&pending), 0u) << "inactive before the start";
  EXPECT_EQ(pending, 0);
  Start(false);

  TexturePackPauseWorkers(true);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(found.Lookup(&pending), 0u);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(missing.Lookup(&pending), 0u);
    EXPECT_EQ(pending, 1);
  }
  EXPECT_EQ(TexturePackState().hash_queue.size(), 2u) << "one job per texture";
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(found.Lookup(&pending), found.Legacy());
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(missing.Lookup(&pending), 0u);
  EXPECT_EQ(pending, 0);
  // The returned key had its load queued: the picture is there.
  EXPECT_EQ(textest::EntryState(found.Legacy()), ReplacementState::Loaded);

  // Refused at once and never cached: format 14, sides that are not whole tiles.
  size_t cached = TexturePackState().lookups.size();
  std::vector<uint8_t> junk(16 * 16 * 4);
  struct Refused {
    uint32_t w, h, fmt;
  } refused[] = {{16, 8, 14}, {12, 16, 0}, {16, 12, 0}, {0, 8, 0}, {8, 8, 99}};
  for (auto& r : refused) {
    EXPECT_EQ(TexturePackLookup(junk.data(), r.w, r.h, r.fmt, 5, &pending), 0u);
    EXPECT_EQ(pending, 0);
  }
  EXPECT_EQ(TexturePackState().lookups.size(), cached);
}

TEST_F(WorkersTest, NewHashLookupsAnswerAtOnce) {
  NewHashPack();
  Tex t = MakeTex(32, 32, 7, 3);
  AddPng(t.New(), 32, 32, 32, 32);
  Start(false);
  EXPECT_TRUE(qmtest::has_line(start_log_, "qm: texture pack " + pack_ + ": 1 textures (new hash)"));
  int pending = -1;
  TexturePackPauseWorkers(true);
  EXPECT_EQ(t.Lookup(&pending), t.New());
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(textest::EntryState(t.New()), ReplacementState::Queued);
  // The same id at another size is another texture.
  EXPECT_EQ(TexturePackLookup(t.bytes.data(), 32, 16, 7, t.id, &pending), 0u);
  TexturePackPauseWorkers(false);
}

TEST_F(WorkersTest, FetchGivesPixelsOrAReadyMadeTexture) {
  NewHashPack();
  Tex t = MakeTex(16, 16, 0, 4);
  AddPng(t.New(), 16, 16, 32, 16, 9);
  Start(true);
  uint64_t gpu = 77;
  const uint8_t* px = nullptr;
  uint32_t w = 0, h = 0;
  EXPECT_EQ(TexturePackFetch(12345, 1, &gpu, &px, &w, &h), -1) << "no such replacement";
  EXPECT_EQ(gpu, 0u);

  TexturePackPauseWorkers(true);
  uint64_t key = t.Lookup(nullptr);
  EXPECT_EQ(TexturePackFetch(key, 1, &gpu, &px, &w, &h), 0) << "queued";
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));

  // The load made a GPU texture on a worker: handed over with its pixels.
  ASSERT_EQ(TexturePackFetch(key, 1, &gpu, &px, &w, &h), 2);
  EXPECT_NE(gpu, 0u);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 16u);
  // Plain-picture order: the file's first row comes last.
  EXPECT_EQ(px[(15 * 32 + 3) * 4 + 0], 3);
  EXPECT_EQ(px[(15 * 32 + 3) * 4 + 1], 0);
  EXPECT_EQ(px[(0 * 32 + 3) * 4 + 1], 15);
  EXPECT_EQ(FakeRenderer::creates.load(), 1);
  TexturePackUploaded(key);
  EXPECT_EQ(TexturePackState().premade_gpu_bytes, 0u);

  // Asked again for a GPU texture: a request, then a new one. Workers held so
  // the second ask still finds the first one out.
  TexturePackPauseWorkers(true);
  EXPECT_EQ(TexturePackFetch(key, 1, &gpu, &px, &w, &h), 0);
  EXPECT_EQ(TexturePackFetch(key, 1, &gpu, &px, &w, &h), 0) << "request already out";
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(TexturePackState().premade_gpu_bytes, 32u * 16 * 4);
  // Asked for pixels while it holds a texture: released here, pixels given.
  EXPECT_EQ(TexturePackFetch(key, 0, &gpu, &px, &w, &h), 1);
  EXPECT_EQ(gpu, 0u);
  EXPECT_EQ(FakeRenderer::creates.load(), 2);
  EXPECT_EQ(FakeRenderer::releases.load(), 1);
  EXPECT_EQ(TexturePackState().premade_gpu_bytes, 0u);
  TexturePackUploaded(key);

  // A refused texture is not asked for again: pixels from then on.
  FakeRenderer::fail_creates = 1;
  EXPECT_EQ(TexturePackFetch(key, 1, &gpu, &px, &w, &h), 0);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(TexturePackFetch(key, 1, &gpu, &px, &w, &h), 1);
  EXPECT_EQ(FakeRenderer::creates.load(), 3);
  TexturePackUploaded(key);
  EXPECT_EQ(TexturePackState().premade_gpu_bytes, 0u);
}

TEST_F(WorkersTest, GpuBudgetAtAndOverItsLimit) {
  std::vector<Tex> texs = SmallTextures(3, 10);
  Start(true);
  // New textures are made while the held bytes are at most the budget: at
  // exactly one picture's worth a second is still made, a third is not.
  SetLimits([](TexturePackLimits& l) { l.gpu_budget = 8 * 8 * 4; });
  for (const Tex& t : texs) t.Lookup(nullptr);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(FakeRenderer::creates.load(), 2);
  uint64_t held_key = 0;
  {
    std::lock_guard<TexturePackMutex> g(TexturePackState().lock);
    for (const Tex& t : texs) {
      if (!TexturePackState().entries[t.New()].gpu) held_key = t.New();
    }
  }
  ASSERT_NE(held_key, 0u);
  uint64_t gpu = 0;
  const uint8_t* px;
  uint32_t w, h;
  EXPECT_EQ(TexturePackFetch(held_key, 1, &gpu, &px, &w, &h), 1)
      << "over the budget: pixels, no request";
  for (const Tex& t : texs) {
    if (t.New() == held_key) continue;
    ASSERT_EQ(TexturePackFetch(t.New(), 1, &gpu, &px, &w, &h), 2);
    std::lock_guard<std::mutex> g(FakeRenderer::m);
    FakeRenderer::live.erase(gpu);  // the caller's now
  }
  EXPECT_EQ(TexturePackState().premade_gpu_bytes, 0u);
  for (const Tex& t : texs) TexturePackUploaded(t.New());
  // With the textures handed over the budget has room again.
  EXPECT_EQ(TexturePackFetch(held_key, 1, &gpu, &px, &w, &h), 0);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(TexturePackFetch(held_key, 1, &gpu, &px, &w, &h), 2);
  TexturePackUploaded(held_key);
}

TEST_F(WorkersTest, BudgetIsReservedBeforeTheCreateCall) {
  NewHashPack();
  Tex a = MakeTex(8, 8, 0, 20), b = MakeTex(8, 8, 0, 21);
  AddPng(a.New(), 8, 8, 8, 8);
  AddPng(b.New(), 8, 8, 8, 8);
  Start(false);
  SetLimits([](TexturePackLimits& l) { l.gpu_budget = 0; });
  // The first create waits until the other picture has loaded beside it: had
  // the budget been checked without a reservation, that one would be made too.
  static std::atomic<int> calls{0};
  static uint64_t keys[2];
  calls = 0;
  keys[0] = a.New();
  keys[1] = b.New();
  TexturePackSetGpuCallbacks(
      [](const uint8_t* px, uint32_t w, uint32_t h) -> uint64_t {
        if (calls++ == 0) {
          for (int i = 0; i < 20000; ++i) {
            int loaded = (textest::EntryState(keys[0]) == ReplacementState::Loaded) +
                         (textest::EntryState(keys[1]) == ReplacementState::Loaded);
            if (loaded == 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        return FakeRenderer::Create(px, w, h);
      },
      FakeRenderer::Release);
  TexturePackPauseWorkers(true);
  a.Lookup(nullptr);
  b.Lookup(nullptr);
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(TexturePackState().premade_gpu_bytes, 8u * 8 * 4);
}

// Fetches (with the GPU texture handed over to the test) and reports the upload.
void FetchAndUpload(uint64_t key) {
  uint64_t gpu = 0;
  const uint8_t* px;
  uint32_t w, h;
  int r = textest::FetchReady(key, 1, &gpu, &px, &w, &h);
  EXPECT_GE(r, 1);
  if (r == 2) {
    std::lock_guard<std::mutex> g(FakeRenderer::m);
    FakeRenderer::live.erase(gpu);
  }
  TexturePackUploaded(key);
}

TEST_F(WorkersTest, TrimmingKeepsResidentPixelsWithinTheCap) {
  std::vector<Tex> texs = SmallTextures(3, 30);
  const uint64_t pic = 8 * 8 * 4;
  using S = ReplacementState;
  struct Case {
    uint64_t cap;
    std::vector<S> after;  // of the three pictures once all are uploaded, oldest first
    int releases;          // the oldest holds a GPU texture when the others come
  } cases[] = {
      {3 * pic, {S::Loaded, S::Loaded, S::Loaded}, 0},
      {3 * pic - 1, {S::Idle, S::Loaded, S::Loaded}, 1},
      {10, {S::Idle, S::Idle, S::Loaded}, 1},  // the newest stays, alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    TexturePackTestReset();
    FakeRenderer::Reset();
    Start(true);
    SetLimits([&](TexturePackLimits& l) { l.resident_cap = c.cap; });
    std::vector<uint64_t> keys;
    for (const Tex& t : texs) keys.push_back(Loaded(t));
    FetchAndUpload(keys[0]);
    uint64_t gpu;
    const uint8_t* px;
    uint32_t w, h;
    EXPECT_EQ(TexturePackFetch(keys[0], 1, &gpu, &px, &w, &h), 0);  // a GPU texture once more
    ASSERT_TRUE(TexturePackWaitIdle(60));
    FetchAndUpload(keys[1]);
    FetchAndUpload(keys[2]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(textest::EntryState(keys[i]), c.after[i]) << i;
    EXPECT_EQ(FakeRenderer::releases.load(), c.releases);
    EXPECT_EQ(FakeRenderer::Live(), size_t(1 - c.releases));
    EXPECT_LE(TexturePackState().resident_bytes, std::max<uint64_t>(c.cap, pic));
  }
  // A trimmed picture is read from its file again when it is asked for.
  EXPECT_EQ(texs[0].Lookup(nullptr), texs[0].New());
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(textest::EntryState(texs[0].New()), ReplacementState::Loaded);
  uint32_t loaded = 0;
  TexturePackStats(nullptr, &loaded, nullptr);
  EXPECT_EQ(loaded, 4u);
}

TEST_F(WorkersTest, PixelsHandedOutAreNotTrimmedBeforeTheirUpload) {
  std::vector<Tex> texs = SmallTextures(3, 40);
  Start(false);
  SetLimits([](TexturePackLimits& l) { l.resident_cap = 8 * 8 * 4; });
  uint64_t a = Loaded(texs[0]), b = Loaded(texs[1]), c = Loaded(texs[2]);
  FetchAndUpload(b);
  // Fetch B, fetch A, upload A: B's pixels are still in the renderer's hands.
  const uint8_t *pb, *pa;
  uint32_t w, h;
  ASSERT_EQ(TexturePackFetch(b, 0, nullptr, &pb, &w, &h), 1);
  ASSERT_EQ(TexturePackFetch(a, 0, nullptr, &pa, &w, &h), 1);
  TexturePackUploaded(a);
  EXPECT_EQ(textest::EntryState(b), ReplacementState::Loaded);
  EXPECT_EQ(pb[2], 41) << "B's pixels";
  TexturePackUploaded(b);
  // Once uploaded it goes first again.
  FetchAndUpload(c);
  EXPECT_EQ(textest::EntryState(b), ReplacementState::Idle);
  EXPECT_EQ(textest::EntryState(a), ReplacementState::Idle);
  EXPECT_EQ(textest::EntryState(c), ReplacementState::Loaded);
}

// A picture trimmed while a GPU request for it waits in the load queue, then
// looked up again, is loaded by one job. Two jobs would both find it Queued:
// the second would free the pixels a fetch handed out between them, or
// without that fetch lose the first GPU texture with its bytes still charged.
TEST_F(WorkersTest, PictureTrimmedWhileQueuedIsLoadedByOneJob) {
  static std::atomic<int> creates{0};
  static std::atomic<bool> let_go{false};
  static uint64_t trimmed = 0;
  // The first create waits until no copy of the key is left in the queue, so
  // a second job, were there one, has found the entry Queued by then; later
  // creates wait for the test.
  auto create = [](const uint8_t* px, uint32_t w, uint32_t h) -> uint64_t {
    if (creates++ == 0) {
      qmtest::wait_for(
          [] {
            TexturePackShared& s = TexturePackState();
            std::lock_guard<TexturePackMutex> g(s.lock);
            return std::count(s.load_queue.begin(), s.load_queue.end(), trimmed) == 0;
          },
          60000);
    } else {
      qmtest::wait_for([] { return let_go.load(); }, 60000);
    }
    return FakeRenderer::Create(px, w, h);
  };
  for (bool fetch_between : {true, false}) {
    SCOPED_TRACE(fetch_between ? "a fetch between" : "no fetch");
    TexturePackTestReset();
    FakeRenderer::Reset();
    std::vector<Tex> texs = SmallTextures(2, 130);
    Start(true);
    SetLimits([](TexturePackLimits& l) { l.resident_cap = 8 * 8 * 4; });
    const uint64_t a = Loaded(texs[0]), b = Loaded(texs[1]);
    trimmed = a;
    FetchAndUpload(a);
    uint64_t gpu = 0;
    const uint8_t* px = nullptr;
    uint32_t w = 0, h = 0;
    TexturePackPauseWorkers(true);
    ASSERT_EQ(TexturePackFetch(a, 1, &gpu, &px, &w, &h), 0) << "a GPU texture asked for";
    ASSERT_EQ(TexturePackFetch(b, 1, &gpu, &px, &w, &h), 2);
    {
      std::lock_guard<std::mutex> g(FakeRenderer::m);
      FakeRenderer::live.erase(gpu);
    }
    TexturePackUploaded(b);
    ASSERT_EQ(textest::EntryState(a), ReplacementState::Idle) << "trimmed by B's upload";
    EXPECT_EQ(texs[0].Lookup(nullptr), a);
    EXPECT_EQ(textest::EntryState(a), ReplacementState::Queued);

    creates = 0;
    let_go = false;
    TexturePackSetGpuCallbacks(create, FakeRenderer::Release);
    TexturePackPauseWorkers(false);
    ASSERT_TRUE(qmtest::wait_for(
        [&] { return textest::EntryState(a) == ReplacementState::Loaded; }, 60000));
    if (fetch_between) {
      ASSERT_EQ(TexturePackFetch(a, 0, &gpu, &px, &w, &h), 1);
      let_go = true;
      ASSERT_TRUE(TexturePackWaitIdle(60));
      // The pixels handed out stay whole until their upload.
      std::vector<uint8_t> seen(px, px + size_t(w) * h * 4);
      size_t wrong = 0;
      for (size_t i = 0; i < seen.size(); i += 4) wrong += seen[i + 2] != 130 || seen[i + 3] != 255;
      EXPECT_EQ(wrong, 0u) << "texels of the handed-out pixels changed";
    } else {
      let_go = true;
      ASSERT_TRUE(TexturePackWaitIdle(60));
      ASSERT_EQ(TexturePackFetch(a, 1, &gpu, &px, &w, &h), 2);
      std::lock_guard<std::mutex> g(FakeRenderer::m);
      FakeRenderer::live.erase(gpu);
    }
    TexturePackUploaded(a);
    EXPECT_EQ(creates.load(), 1) << "one load job";
    EXPECT_EQ(FakeRenderer::Live(), 0u) << "a GPU texture left behind";
    EXPECT_EQ(TexturePackState().premade_gpu_bytes, 0u);
    uint32_t loaded = 0;
    TexturePackStats(nullptr, &loaded, nullptr);
    EXPECT_EQ(loaded, 3u);
  }
}

TEST_F(WorkersTest, SynchronousModeHashesOnTheCallerAndMakesNoGpuTextures) {
  Tex t = MakeTex(16, 16, 12, 50);
  AddPng(t.Legacy(), 16, 16, 16, 16);
  setenv("ZUM_TEXPACK_SYNC", "1", 1);
  Start(true);  // the renderer registered before the start
  unsetenv("ZUM_TEXPACK_SYNC");
  TexturePackSetGpuCallbacks(FakeRenderer::Create, FakeRenderer::Release);  // and after
  int pending = -1;
  EXPECT_EQ(t.Lookup(&pending), t.Legacy());
  EXPECT_EQ(pending, 0);
  uint64_t gpu;
  const uint8_t* px;
  uint32_t w, h;
  EXPECT_EQ(textest::FetchReady(t.Legacy(), 1, &gpu, &px, &w, &h), 1);
  EXPECT_EQ(FakeRenderer::creates.load(), 0);
  TexturePackUploaded(t.Legacy());
}

TEST(TexturePackPicture, ShrinkStopsAtTheGameTextureSize) {
  struct Case {
    uint32_t w, h;
    const char* name;
    int passes;
    uint32_t out_w, out_h;
  } cases[] = {
      {256, 256, "tex1_128x128_AB_0.png", 2, 128, 128},
      {100, 64, "tex1_8x8_AB_0.png", 2, 50, 32},  // 25 would be odd
      {34, 40, "tex1_8x8_AB_0.png", 1, 34, 40},
      {32, 32, "tex1_0x16_AB_0.png", 2, 8, 8},    // no size in the name: 8x8
      {32, 32, "tex1_0x16_AB_0.png", 3, 8, 8},
      {64, 64, "tex1_16x16_AB_0.png", 1, 32, 32},
      {16, 16, "tex1_16x16_AB_0.png", 2, 16, 16},
      {18, 8, "not_a_texture_name.png", 1, 18, 8},
  };
  for (const auto& c : cases) {
    PackPicture p;
    p.width = c.w;
    p.height = c.h;
    p.pixels.assign(size_t(c.w) * c.h * 4, 200);
    ShrinkPackPicture(p, std::string("/some/pack/") + c.name, c.passes);
    EXPECT_EQ(p.width, c.out_w) << c.name;
    EXPECT_EQ(p.height, c.out_h) << c.name;
    EXPECT_EQ(p.pixels.size(), size_t(c.out_w) * c.out_h * 4);
  }
}

TEST(TexturePackPicture, ShrinkWeighsColourByAlpha) {
  PackPicture p;
  p.width = p.height = 16;
  p.pixels.assign(16 * 16 * 4, 0);
  auto set = [&](int x, int y, std::array<uint8_t, 4> v) {
    memcpy(&p.pixels[(y * 16 + x) * 4], v.data(), 4);
  };
  set(0, 0, {200, 100, 0, 255});  // the only opaque texel of its block
  set(1, 0, {0, 0, 0, 0});
  set(0, 1, {10, 10, 10, 0});
  set(1, 1, {50, 50, 50, 0});
  set(2, 0, {1, 2, 3, 0});  // a block with no alpha at all: plain averages
  set(3, 0, {2, 3, 4, 0});
  set(2, 1, {3, 4, 5, 0});
  set(3, 1, {5, 6, 7, 0});
  set(4, 0, {255, 0, 0, 100});  // two partly opaque texels
  set(5, 0, {0, 0, 255, 50});
  ShrinkPackPicture(p, "tex1_8x8_1_0.png", 1);
  ASSERT_EQ(p.width, 8u);
  auto at = [&](int x) { return std::vector<uint8_t>(&p.pixels[x * 4], &p.pixels[x * 4 + 4]); };
  EXPECT_EQ(at(0), (std::vector<uint8_t>{200, 100, 0, 64}));
  EXPECT_EQ(at(1), (std::vector<uint8_t>{3, 4, 5, 0}));  // (11 + 2) / 4 and so on
  EXPECT_EQ(at(2), (std::vector<uint8_t>{170, 0, 85, 38}));
}

TEST_F(WorkersTest, TextureDetailSetsTheSize) {
  struct Case {
    const char* ini;
    int scale;
    const char* line;
  } cases[] = {
      {"", 0, nullptr},
      {"[native]\ntexture_detail = 1\n", 0, nullptr},
      {"[native]\ntexture_detail = 1.9\n", 0, nullptr},
      {"[native]\ntexture_detail = 2\n", 1, "qm: texture packs at half size"},
      {"[native]\ntexture_detail = 3.7\n", 1, "qm: texture packs at half size"},
      {"[native]\ntexture_detail = many\n", 0, nullptr},
      {"[native]\ntexture_detail = 1e300\n", 2, "qm: texture packs at a quarter size"},
      {"[native]\ntexture_detail = 4\n", 2, "qm: texture packs at a quarter size"},
  };
  Tex t = MakeTex(128, 128, 0, 60);
  AddPng(t.Legacy(), 128, 128, 512, 512);
  std::string ini = dir_.file("settings.ini");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    TexturePackTestReset();
    qmtest::write_file(ini, c.ini);
    testing::internal::CaptureStderr();
    LoadSettings(ini.c_str());
    testing::internal::GetCapturedStderr();
    Start(false);
    EXPECT_EQ(TexturePackState().scale.load(), c.scale);
    if (c.line) EXPECT_TRUE(qmtest::has_line(start_log_, c.line)) << start_log_;
    else EXPECT_EQ(start_log_.find("texture packs at"), std::string::npos) << start_log_;
  }
  // At a quarter a 512x512 replacement of a 128x128 texture is halved twice.
  uint64_t key = Loaded(t);
  const uint8_t* px;
  uint32_t w = 0, h = 0;
  EXPECT_EQ(TexturePackFetch(key, 0, nullptr, &px, &w, &h), 1);
  EXPECT_EQ(w, 128u);
  EXPECT_EQ(h, 128u);
  TexturePackUploaded(key);
  testing::internal::CaptureStderr();
  LoadSettings(nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(WorkersTest, UnreadableFilesFailForGoodAndOnlyEightAreNamed) {
  NewHashPack();
  std::vector<Tex> texs;
  for (uint32_t i = 0; i < 9; ++i) {
    texs.push_back(MakeTex(8, 8, 0, 70 + i));
    textest::WriteBytes(pack_ + "/" + TexName(8, 8, texs.back().New(), 0), {'n', 'o', 't'});
  }
  Tex good = MakeTex(8, 8, 0, 80);
  AddPng(good.New(), 8, 8, 8, 8);
  Start(false);
  testing::internal::CaptureStderr();
  for (const Tex& t : texs) t.Lookup(nullptr);
  good.Lookup(nullptr);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  std::string log = testing::internal::GetCapturedStderr();
  size_t named = 0;
  for (size_t at = 0; (at = log.find(" could not be read\n", at)) != std::string::npos; ++at) ++named;
  EXPECT_EQ(named, 8u) << log;
  for (const Tex& t : texs) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(TexturePackFetch(t.New(), 0, nullptr, nullptr, nullptr, nullptr), -1);
      EXPECT_EQ(t.Lookup(nullptr), t.New());  // never loaded again
    }
  }
  EXPECT_TRUE(TexturePackWaitIdle(60));
  uint32_t indexed, loaded, unreadable;
  TexturePackStats(&indexed, &loaded, &unreadable);
  EXPECT_EQ(indexed, 10u);
  EXPECT_EQ(loaded, 1u);
  EXPECT_EQ(unreadable, 9u);
}

TEST(TexturePackWorkers, CountFollowsTheHardwareThreads) {
  const unsigned cases[][2] = {{0, 4}, {1, 4}, {2, 2}, {6, 2}, {8, 3}, {10, 4}, {16, 4}, {64, 4}};
  for (auto& c : cases) EXPECT_EQ(TexturePackWorkerCount(c[0]), c[1]) << c[0];
}

TEST_F(WorkersTest, FullHashQueueLeavesTheAnswerPendingAndUncached) {
  Tex a = MakeTex(16, 16, 0, 90), b = MakeTex(16, 16, 0, 91);
  AddPng(b.Legacy(), 16, 16, 16, 16);
  Start(false);
  SetLimits([&](TexturePackLimits& l) { l.queue_bytes = a.bytes.size(); });
  TexturePackPauseWorkers(true);
  int pending = 0;
  a.Lookup(&pending);
  EXPECT_EQ(b.Lookup(&pending), 0u);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(TexturePackState().lookups.count(b.LookupKey()), 0u);
  EXPECT_EQ(TexturePackState().hash_queue.size(), 1u);
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(b.Lookup(&pending), 0u);  // asked again: queued now
  EXPECT_EQ(pending, 1);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(b.Lookup(&pending), b.Legacy());
}

TEST_F(WorkersTest, LookupCacheShedsResolvedAnswers) {
  NewHashPack();
  Tex kept = MakeTex(8, 8, 0, 100);
  AddPng(kept.New(), 8, 8, 8, 8);
  Start(false);
  SetLimits([](TexturePackLimits& l) { l.lookup_entries = 3; });
  EXPECT_EQ(kept.Lookup(nullptr), kept.New());
  for (uint32_t i = 0; i < 10; ++i) {
    MakeTex(8, 8, 0, 101 + i).Lookup(nullptr);
    EXPECT_LE(TexturePackState().lookups.size(), 3u);
  }
  EXPECT_EQ(kept.Lookup(nullptr), kept.New()) << "worked out again";
}

TEST_F(WorkersTest, TraceLinesForLargeTextures) {
  NewHashPack();
  Tex big = MakeTex(128, 8, 7, 110), other = MakeTex(8, 256, 7, 111), small = MakeTex(64, 64, 7, 112);
  AddPng(big.New(), 128, 8, 8, 8);
  AddPng(small.New(), 64, 64, 8, 8);
  setenv("ZUM_TEXPACK_TRACE", "", 1);
  Start(false);
  unsetenv("ZUM_TEXPACK_TRACE");
  testing::internal::CaptureStderr();
  big.Lookup(nullptr);
  other.Lookup(nullptr);
  small.Lookup(nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qmtest::has_line(log, "texpack: found   " + TexName(128, 8, big.New(), 7))) << log;
  EXPECT_TRUE(qmtest::has_line(log, "texpack: no file " + TexName(8, 256, other.New(), 7))) << log;
  EXPECT_EQ(log.find(TexName(64, 64, small.New(), 7)), std::string::npos) << log;
}

TEST_F(WorkersTest, TextureRunningPastTheGuestSpaceIsRefused) {
  NewHashPack();
  AddPng(1, 8, 8, 8, 8);
  Start(false);
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const uint8_t* near_top = native_guest_base + NATIVE_GUEST_SPACE - 64 * 64;
  int pending = 0;
  EXPECT_EQ(TexturePackLookup(near_top, 64, 64, 0, 1, &pending), 0u);
  EXPECT_EQ(TexturePackState().lookups.size(), 0u);
  EXPECT_EQ(TexturePackLookup(near_top, 64, 64, 7, 1, &pending), 0u) << "one byte a texel fits";
  EXPECT_EQ(TexturePackState().lookups.size(), 1u);
}

TEST_F(WorkersTest, ExitWhileWorkersRunIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Tex t = MakeTex(256, 256, 0, 120);
  AddPng(t.Legacy(), 8, 8, 8, 8);
  EXPECT_EXIT(
      {
        Start(false);
        for (uint32_t i = 0; i < 64; ++i) {
          t.bytes[0] = uint8_t(i);
          TexturePackLookup(t.bytes.data(), t.w, t.h, t.fmt, i, nullptr);
        }
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
