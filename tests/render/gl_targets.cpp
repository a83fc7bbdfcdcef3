// The OpenGL renderer's render targets, write-back, framebuffer and state
// caches and fixed-function state on llvmpipe (EGL, no display), with the
// GL function table wrapped where calls are counted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/render/gl_contexts.h"
#include "video/gl_internal.h"
#include "video/video_gl.h"

namespace {

// Every GL call through the table, by name, while counting is on.
VideoGlApi g_real;
// Names in call order, appended by Counting::call. Tests clear it between steps, since count_calls
// empties it only once, when the wrappers go in.
std::vector<std::string> g_calls;
// Expanded from the same list as WRAP below. Counting finds its name by dividing a member's offset
// by the pointer size, so the order here must match the members of VideoGlApi: with 8-byte
// pointers, offset 16 is kNames[2].
const char* const kNames[] = {
#define NAME_OF(type, name) #name,
    VIDEO_GL_FUNCTIONS(NAME_OF)
#undef NAME_OF
};
template <size_t Offset, class F>
struct Counting;
// Matching the function pointer type recovers the return and argument types, so the wrapper has
// exactly the entry's signature. Each offset makes a separate function, which is how a plain
// pointer without state knows which entry it stands for.
template <size_t Offset, class R, class... A>
struct Counting<Offset, R (*)(A...)> {
  static R call(A... a) {
    g_calls.push_back(kNames[Offset / sizeof(void*)]);
    R (*f)(A...);
    // The target is read from g_real, not video_gl: by now video_gl holds this very wrapper, and
    // calling through it would recurse without end.
    memcpy(&f, reinterpret_cast<const char*>(&g_real) + Offset, sizeof f);
    return f(a...);
  }
};
// Needs g_real filled first, as SetUpTestSuite does, because the wrappers forward to it.
void count_calls() {
#define WRAP(type, name) video_gl.name = &Counting<offsetof(VideoGlApi, name), type>::call;
  VIDEO_GL_FUNCTIONS(WRAP)
#undef WRAP
  g_calls.clear();
}
// Restores the whole table, so it also takes out a single entry a test replaced by hand, such as
// MapBufferRange.
void stop_counting() { video_gl = g_real; }

// Put in place of MapBufferRange to act out a failed mapping, which GL reports as a null pointer.
void* unmappable(GLenum, GLintptr, GLsizeiptr, GLbitfield) { return nullptr; }

constexpr uint32_t kBase = 0x20000000u;

// The context and function table are made once per suite, while the renderer's caches, targets and
// registers are globals that SetUp puts back before each test. A test that changes some other
// global has to restore it itself.
class GlTargets : public ::testing::Test {
 public:
  // Set on the last line of SetUpTestSuite. A failed ASSERT there returns early and leaves this
  // false, so SetUp fails the tests before they call through a table that was never filled.
  static bool ready;
  // The order matters: a context must be current before the function table is loaded, and the
  // table loaded before it is copied or used. GlFixedState inherits this, so googletest runs it
  // for that suite too.
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    std::string error;
    ASSERT_TRUE(qmtest::gl_contexts_make(&error)) << error;
    ASSERT_EQ(qmtest::gl_contexts_bind(qmtest::GL_CONTEXT_3D), 0);
    video_gl_calls.get_proc = qmtest::gl_contexts_proc;
    const char* missing = nullptr;
    ASSERT_TRUE(video_gl_load_functions(&missing)) << missing;
    // Taken while the entries are still the driver's own; both the wrappers and stop_counting
    // depend on this copy.
    g_real = video_gl;
    video_gl.GenFramebuffers(2, pica_gl_objects.framebuffers);
    video_gl.GenQueries(PICA_GL_QUERIES, pica_gl_objects.queries);
    ready = true;
  }

 protected:
  // The real table comes back first so the reset's own GL calls go straight to the driver. The
  // reset then empties the tables, and the caches are set to unknown so the first state a test
  // applies is sent in full.
  void SetUp() override {
    ASSERT_TRUE(ready);
    stop_counting();
    pica_gl_reset_pending.store(1);
    pica_gl_process_reset();
    // A picture can outlive its target entry while it waits to land, as the eviction test shows.
    // One left over would be written into the guest memory of a later test.
    pica_held_drop_all();
    pica_gl_scale = 1;
    pica_gl_state_cache = PicaGlStateCache{};
    // This value means the binding is unknown, unlike 0, which is a real binding. The next apply
    // therefore binds whatever framebuffer it is given.
    pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  }
  // GL keeps an error flag until it is read, so an invalid call anywhere in the test fails it
  // here.
  void TearDown() override {
    stop_counting();
    EXPECT_EQ(video_gl.GetError(), GLenum(GL_NO_ERROR));
  }

  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  static void random_bytes(uint32_t address, uint32_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < size; ++i) guest_ptr(address)[i] = uint8_t(rng());
  }
  // Returns a copy, so a test can overwrite guest memory and still compare with what was there
  // before.
  static std::vector<uint8_t> guest(uint32_t address, uint32_t size) {
    return std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + size);
  }
  // Drawn in the open batch, as the draw leaves it.
  static void mark_drawn(PicaGlTarget* t) {
    // pica_gl_end_batch advances the stamp, so the mark holds for the open batch alone and must be
    // set again for the next one.
    t->drawn_stamp = pica_gl_batch_stamp;
    pica_gl_batch_has_draws = 1;
  }
  // The texture's pixel (x, y) in GL rows, as R, G, B, A.
  static uint32_t texel(uint32_t texture, int x, int y) {
    uint32_t v = 0;
    // The read goes through a framebuffer, so this may add an entry to the framebuffer cache. R
    // lands in the low byte of the result on a little-endian host: R 0x10, G 0x20, B 0x30, A 0x40
    // reads as 0x40302010.
    video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_framebuffer_for_texture(texture));
    video_gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &v);
    // The bind above bypassed the state cache. Marking the binding unknown keeps the next apply
    // from skipping a bind it needs.
    pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
    return v;
  }
  static bool is_texture(uint32_t t) {
    auto f = reinterpret_cast<PFNGLISTEXTUREPROC>(qmtest::gl_contexts_proc("glIsTexture"));
    return f(t) == GL_TRUE;
  }
};
bool GlTargets::ready = false;

// --- The change hash ---------------------------------------------------------

TEST_F(GlTargets, HashVectorsAndShortAndOneBlockInputs) {
  memcpy(guest_ptr(kBase), "abc", 3);
  EXPECT_EQ(pica_gl_hash_guest_memory(kBase, 0), 0x9123FEDC202DD024ull);
  EXPECT_EQ(pica_gl_hash_guest_memory(kBase, 3), 0xC3061E8EF94ED889ull);

  random_bytes(kBase, 64, 7);
  const uint8_t* p = guest_ptr(kBase);
  // None of these sizes fills a 32-byte block, so each byte is folded in by xor and multiply. The
  // size is part of the start value, so zero bytes of two different lengths still hash apart.
  for (uint32_t size : {1u, 17u, 31u}) {  // the byte loop alone, after the fixed start
    uint64_t h = (uint64_t(size) ^ 0x9e3779b97f4a7c15ull) ^ 0xf8c1a2492d0da7acull ^
                 0xf7d5252c726a0b9dull;
    for (uint32_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    EXPECT_EQ(pica_gl_hash_guest_memory(kBase, size), h) << size;
  }
  // Exactly 32: one block into the four lanes, no byte loop.
  uint64_t lane[4] = {32 ^ 0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                      0x27d4eb2f165667c5ull};
  // Lane i takes bytes 8i to 8i+7, so lane 2 covers bytes 16 to 23.
  for (int i = 0; i < 4; ++i) {
    uint64_t w;
    memcpy(&w, p + 8 * i, 8);
    lane[i] = (lane[i] ^ w) * 0x100000001b3ull;
    // A multiplication carries changes only towards higher bits; the shift brings them back down,
    // so later steps spread them again.
    lane[i] ^= lane[i] >> 29;
  }
  // Each lane has its own multiplier, so the result depends on which lane a word went through and
  // not just on the set of words.
  uint64_t h = lane[0] ^ (lane[1] * 0x9e3779b97f4a7c15ull) ^ (lane[2] * 0xc2b2ae3d27d4eb4full) ^
               (lane[3] * 0x165667b19e3779f9ull);
  EXPECT_EQ(pica_gl_hash_guest_memory(kBase, 32), h);
}

// --- Upload and write-back ---------------------------------------------------

struct RoundTrip {
  // Formats are numbered separately for colour and depth, so the same number with depth 0 and
  // depth 1 names two different layouts.
  uint32_t format, depth;
};

// Random guest bytes uploaded (tiles, row flip, conversions), drawn, written
// back at batch end and finished come out as they went in.
TEST_F(GlTargets, RoundTripsEveryFormatAtScalesOneAndThree) {
  const RoundTrip cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0},
                             {0, 1}, {1, 1}, {2, 1}, {3, 1}};
  // Both are multiples of 8, giving 5 by 3 whole tiles, so every guest byte belongs to a pixel and
  // the whole range can be compared.
  const uint32_t w = 40, h = 24;
  for (int scale : {1, 3}) {
    for (const RoundTrip& c : cases) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " format " << c.format
                                      << (c.depth ? " depth" : " colour"));
      // Every case uses the same address, so the entry of the case before has to go, or it could
      // be found again or overlap the new one.
      pica_gl_reset_pending.store(1);
      pica_gl_process_reset();
      pica_gl_scale = scale;
      PicaGlTarget* t = pica_gl_find_or_create_target(kBase, w, h, c.format, c.depth);
      ASSERT_NE(t, nullptr);
      const uint32_t size = pica_gl_target_size(*t);
      // The seed differs for each case: colour format 2 at scale 3 gives 23, depth format 2 at
      // scale 1 gives 22. Bytes left from another case therefore cannot pass for this one's.
      random_bytes(kBase, size, c.format * 10 + c.depth + uint32_t(scale));
      const std::vector<uint8_t> before = guest(kBase, size);
      pica_gl_sync_target(t);
      ASSERT_EQ(t->in_sync, 1u);
      // With the original bytes gone from guest memory, only the write-back can make the final
      // comparison hold.
      memset(guest_ptr(kBase), 0x5A, size);
      mark_drawn(t);
      // Depth takes the other path: with depth_read set its bytes are back when pica_gl_end_batch
      // returns, while colour stays pending until it is finished.
      t->depth_read = c.depth;
      pica_gl_end_batch();
      if (!c.depth) {
        EXPECT_EQ(t->readback_pending, 1u);
        EXPECT_EQ(guest(kBase, size), std::vector<uint8_t>(size, 0x5A)) << "before finishing";
        pica_gl_target_finish_readback(t);
        EXPECT_EQ(t->readback_pending, 0u);
      }
      EXPECT_EQ(guest(kBase, size), before);
      // At scale 3 the texture is 120 by 72 and has to shrink to 40 by 24 before its pixels can be
      // packed for the guest.
      if (scale > 1) {
        EXPECT_NE(t->one_to_one, 0u) << "written back through a down-scaled copy";
      }
    }
  }
}

// The last argument of pica_gl_store_colour chooses the path: true allows the fast one, false
// forces the walk. Both get the same random picture, so any difference in tile order, row flip or
// channel order shows.
TEST_F(GlTargets, TileFastPathEqualsThePixelWalk) {
  const uint32_t w = 400, h = 240;
  std::vector<uint8_t> rgba(w * h * 4);
  std::mt19937 rng(3);
  for (uint8_t& b : rgba) b = uint8_t(rng());
  // Format 0 takes 4 bytes a pixel and format 1 takes 3, so the outputs are 384000 and 288000
  // bytes.
  for (uint32_t format : {0u, 1u}) {
    const uint32_t size = w * h * (format ? 3 : 4);
    std::vector<uint8_t> fast(size), slow(size);
    pica_gl_store_colour(rgba.data(), w, h, w, h, format, fast.data(), size, true);
    pica_gl_store_colour(rgba.data(), w, h, w, h, format, slow.data(), size, false);
    EXPECT_EQ(fast, slow) << format;
  }
  // RGB565: R in the top five bits, two bytes a pixel.
  const uint8_t pixel[4] = {0xFF, 0x00, 0x08, 0xFF};
  std::vector<uint8_t> one(64 * 2);
  std::vector<uint8_t> picture(8 * 8 * 4);
  // All 64 pixels are alike, so tile order and row flip play no part and the first two bytes test
  // the packing alone.
  for (int i = 0; i < 64; ++i) memcpy(&picture[size_t(i) * 4], pixel, 4);
  pica_gl_store_colour(picture.data(), 8, 8, 8, 8, 3, one.data(), uint32_t(one.size()));
  // R 0xFF becomes 31 in bits 11 to 15, which is 0xF800; G is 0; B 0x08 loses its low three bits
  // and becomes 1. The low byte is stored first.
  EXPECT_EQ(one[0] | one[1] << 8, 0xF801);
}

// Widths and heights that are not multiples of 8 address tile elements past
// width x height: such stores are dropped, and the upload reads the same bound.
TEST_F(GlTargets, PartialTilesStayInsideTheTargetsBytes) {
  // Rounded up to whole tiles this is 16 by 16, which for the 4-byte colour format is 1024 bytes
  // against the 480 of 12 by 10. A store without the bound would land up to 544 bytes past the
  // end.
  const uint32_t w = 12, h = 10;
  for (uint32_t depth : {0u, 1u}) {
    PicaGlTarget* t = pica_gl_find_or_create_target(kBase, w, h, 0, depth);
    ASSERT_NE(t, nullptr);
    const uint32_t size = pica_gl_target_size(*t);
    random_bytes(kBase, size, 11);
    // Guard bytes behind the target, more than whole tiles could reach; any of them changed means
    // a store went past the end.
    memset(guest_ptr(kBase + size), 0xEE, 4096);
    pica_gl_sync_target(t);
    mark_drawn(t);
    t->depth_read = 1;
    pica_gl_end_batch();
    if (!depth) pica_gl_target_finish_readback(t);
    EXPECT_EQ(guest(kBase + size, 4096), std::vector<uint8_t>(4096, 0xEE));
    // The depth pass uses the same address, so the colour entry is removed first.
    pica_gl_reset_pending.store(1);
    pica_gl_process_reset();
  }
}

// A buffer that cannot be mapped keeps the read-back for a later try.
TEST_F(GlTargets, UnmappableReadBackStaysPending) {
  PicaGlTarget* t = pica_gl_find_or_create_target(kBase, 16, 16, 0, 0);
  ASSERT_NE(t, nullptr);
  const uint32_t size = pica_gl_target_size(*t);
  random_bytes(kBase, size, 5);
  const std::vector<uint8_t> before = guest(kBase, size);
  pica_gl_sync_target(t);
  mark_drawn(t);
  pica_gl_end_batch();
  // Zeros tell the failed tries from the successful one: guest memory must stay zero until a
  // mapping works.
  memset(guest_ptr(kBase), 0, size);
  // Replaced only after the batch ended, so the read-back was started normally and just the
  // finishing step fails.
  video_gl.MapBufferRange = unmappable;
  testing::internal::CaptureStderr();
  pica_gl_target_finish_readback(t);
  // The second try fails like the first but must add no message, which is why a single line is
  // expected below.
  pica_gl_target_finish_readback(t);
  std::string lines = testing::internal::GetCapturedStderr();
  // Brings back the real MapBufferRange, so the range call further down can complete the same
  // pending read-back.
  stop_counting();
  EXPECT_EQ(t->readback_pending, 1u);
  EXPECT_EQ(guest(kBase, size), std::vector<uint8_t>(size, 0));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  pica_gl_finish_readbacks_in_range(kBase, kBase + size, nullptr);
  EXPECT_EQ(t->readback_pending, 0u);
  EXPECT_EQ(guest(kBase, size), before);
}

// --- The table --------------------------------------------------------------

// A picture that reached guest memory needs no copy of the bytes it was
// made over: once the entry that landed it is done (here a quick save's),
// no target keeps one.
TEST_F(GlTargets, LandedPicturesKeepNoCopyOfTheBytesTheyWereMadeOver) {
  // Each picture is 0x4000 bytes and they sit 0x10000 apart, so none overlaps another and each
  // keeps a base of its own.
  for (uint32_t i = 0; i < 3; ++i) {
    PicaGlTarget* t = pica_gl_find_or_create_target(kBase + i * 0x10000, 64, 64, 0, 0);
    ASSERT_NE(t, nullptr);
    random_bytes(t->address, 64 * 64 * 4, 20 + i);
    pica_gl_sync_target(t);
    mark_drawn(t);
  }
  pica_gl_end_batch();
  EXPECT_GE(pica_picture_base_bytes(), 3u * 64 * 64 * 4) << "on their way, with their bases";
  // The old value is kept and put back after the call, so later tests do not run with the state
  // changed.
  const int state = pica_gl_state.exchange(1);  // the interface's entries on
  pica_vk_write_back_all();
  pica_gl_state.store(state);
  EXPECT_EQ(pica_picture_base_bytes(), 0u);
}

TEST_F(GlTargets, SixtyFifthTargetEvictsTheLeastRecentlyUsedEligibleOne) {
  // Fills the table with 256-byte targets. The rising use stamps make entry 0 the oldest, so the
  // expected victim follows from the index alone.
  for (uint32_t i = 0; i < PICA_GL_TARGET_MAX; ++i) {
    PicaGlTarget* t = pica_gl_find_or_create_target(kBase + i * 0x1000, 8, 8, 0, 0);
    ASSERT_NE(t, nullptr);
    t->use_stamp = 100 + i;
  }
  ASSERT_EQ(pica_gl_target_count, PICA_GL_TARGET_MAX);
  // The oldest is current, the next drawn in this batch: the third goes.
  pica_gl_current_colour = &pica_gl_targets[0];
  pica_gl_targets[1].drawn_stamp = pica_gl_batch_stamp;
  // It has a read-back in flight, and the game wrote the bytes since
  // without flushing them: the picture is held, still pending, when the
  // entry is reused, and lands when the bytes are read.
  PicaGlTarget* victim = &pica_gl_targets[2];
  random_bytes(victim->address, 256, 9);
  // What the upload puts in the texture, and so what must land later, even though the guest bytes
  // are zeroed in between.
  const std::vector<uint8_t> drawn = guest(victim->address, 256);
  pica_gl_sync_target(victim);
  victim->drawn_stamp = pica_gl_batch_stamp;
  pica_gl_end_batch();
  memset(guest_ptr(victim->address), 0, 256);
  // Ending the batch advanced the stamp, so entry 1 needs the new one to stay protected, and entry
  // 0 is made current again. Otherwise one of them, being older, would be evicted in place of
  // entry 2.
  pica_gl_current_colour = &pica_gl_targets[0];
  pica_gl_targets[1].drawn_stamp = pica_gl_batch_stamp;
  const uint32_t old_texture = victim->texture;

  PicaGlTarget* t = pica_gl_find_or_create_target(kBase + 0x100000, 8, 8, 0, 0);
  EXPECT_EQ(t, victim);
  EXPECT_EQ(t->address, kBase + 0x100000);
  // Without a fresh stamp the reused entry could be chosen again below, where entry 3 is expected.
  t->use_stamp = 1000;  // bound by a draw
  EXPECT_EQ(pica_held_count(), 1u);
  // The range is the evicted target's old address, which the table no longer lists; the held
  // picture has to be found by its address.
  pica_gl_finish_readbacks_in_range(kBase + 0x2000, kBase + 0x2100, nullptr);
  EXPECT_EQ(guest(kBase + 0x2000, 256), drawn);
  EXPECT_EQ(pica_held_count(), 0u);
  // GL may hand a deleted name out again, so the old name may be alive only if it is now the
  // reused entry's own texture.
  EXPECT_FALSE(is_texture(old_texture) && old_texture != t->texture);
  // The address belonged to the evicted entry, so a new target is needed. Entries 0 and 1 are
  // protected and entry 2 has stamp 1000, which leaves entry 3 with 103.
  EXPECT_EQ(pica_gl_find_or_create_target(kBase + 0x2000, 8, 8, 0, 0),
            &pica_gl_targets[3]) << "the next oldest";

  // All current or drawn in this batch: none is made.
  for (PicaGlTarget& c : pica_gl_targets) c.drawn_stamp = pica_gl_batch_stamp;
  EXPECT_EQ(pica_gl_find_or_create_target(kBase + 0x200000, 8, 8, 0, 0), nullptr);
  // A window target is never found.
  pica_gl_targets[5].window = 1;
  // Entry 5 still has this address and size, so only the window mark hides it. Every entry is also
  // drawn in this batch, so none can be evicted for a new one and the result is null.
  EXPECT_EQ(pica_gl_find_or_create_target(kBase + 5 * 0x1000, 8, 8, 0, 0), nullptr);
}

TEST_F(GlTargets, SyncUploadsOnlyWhenGuestBytesChanged) {
  PicaGlTarget* t = pica_gl_find_or_create_target(kBase, 16, 8, 0, 0);
  ASSERT_NE(t, nullptr);
  random_bytes(kBase, 512, 1);
  // The counter keeps running across tests, so the checks compare with its value at the start.
  auto uploads = [] { return pica_vk_stats.target_uploads.load(); };
  const uint64_t first = uploads();
  pica_gl_sync_target(t);
  EXPECT_EQ(uploads(), first + 1);
  // Changes the bytes without a new frame stamp: the change is not noticed until the stamp moves.
  guest_ptr(kBase)[0] ^= 0xFF;
  pica_gl_sync_target(t);
  EXPECT_EQ(uploads(), first + 1) << "once per frame stamp";
  ++pica_gl_frame_stamp;
  pica_gl_sync_target(t);
  EXPECT_EQ(uploads(), first + 2) << "changed: uploaded at its next use";
  ++pica_gl_frame_stamp;
  pica_gl_sync_target(t);
  EXPECT_EQ(uploads(), first + 2) << "unchanged";
  // GL pixel (0, 0) is guest pixel (0, 7): element 42 of the first tile.
  const uint8_t* e = guest_ptr(kBase + 42 * 4);
  // In a tile index the bits of y take the odd places, so y 7 gives 2 + 8 + 32 = 42. The guest
  // stores A, B, G, R, so byte 3 is R and becomes the low byte of the value texel returns.
  const uint32_t rgba = uint32_t(e[3]) | uint32_t(e[2]) << 8 | uint32_t(e[1]) << 16 |
                        uint32_t(e[0]) << 24;
  EXPECT_EQ(texel(t->texture, 0, 0), rgba);
}

TEST_F(GlTargets, DeferredClearIsAppliedWithoutAnUpload) {
  PicaGlTarget* colour = pica_gl_find_or_create_target(kBase, 16, 16, 0, 0);
  PicaGlTarget* depth = pica_gl_find_or_create_target(kBase + 0x10000, 16, 16, 3, 1);
  ASSERT_TRUE(colour && depth);
  random_bytes(kBase, 1024, 2);
  random_bytes(kBase + 0x10000, 1024, 3);
  // The first sync records the hash of the guest bytes. With those left unchanged, the next sync
  // has no reason to upload and only the clear remains to be done.
  pica_gl_sync_target(colour);
  pica_gl_sync_target(depth);
  const uint64_t uploads = pica_vk_stats.target_uploads.load();
  // What a fill leaves: guest bytes and hash agree, the clear still to come.
  colour->deferred_clear = 1;
  memcpy(colour->clear_value, "\x10\x20\x30\x40", 4);
  depth->deferred_clear = 1;
  const float d = 0.25f;
  // For depth the same four bytes hold a float; the stencil value has a field of its own.
  memcpy(depth->clear_value, &d, 4);
  depth->clear_stencil = 0x7E;
  // A new stamp lets both targets be checked again, so an unchanged upload count means the bytes
  // matched and not that the check was skipped.
  ++pica_gl_frame_stamp;
  pica_gl_sync_target(colour);
  pica_gl_sync_target(depth);
  EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads);
  EXPECT_EQ(colour->deferred_clear, 0u);
  EXPECT_EQ(texel(colour->texture, 5, 9), 0x40302010u);
  // The depth clear reaches guest memory through its read-back.
  mark_drawn(depth);
  depth->depth_read = 1;
  pica_gl_end_batch();
  // 0.25 * 16777215 + 0.5 is 4194304.25, which truncates to 0x400000.
  const uint32_t d24 = uint32_t(0.25 * 16777215 + 0.5);
  // Element 77 lies in the second tile. The clear fills the whole target, so any element would
  // hold the same value.
  const uint8_t* e = guest_ptr(kBase + 0x10000 + 4 * 77);
  EXPECT_EQ(uint32_t(e[0] | e[1] << 8 | e[2] << 16), d24);
  // The stencil value sits in the top byte, above the 24 depth bits.
  EXPECT_EQ(e[3], 0x7E);
}

TEST_F(GlTargets, TooLargeForTheDriverIsRefused) {
  // The limit applies to the scaled size: 400 * 3 = 1200 is over 1000, while 320 * 3 = 960 fits.
  pica_gl_limits.max_texture_size = 1000;
  pica_gl_scale = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(pica_gl_find_or_create_target(kBase, 400, 240, 0, 0), nullptr);
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("pica_gl: a 400x240 colour target"), std::string::npos) << lines;
  EXPECT_NE(pica_gl_find_or_create_target(kBase, 320, 240, 0, 0), nullptr);
  // Scaled to 192 by 192 this fits the limit, so it is the address that refuses it: 0x4000 bytes
  // from 0xFFFFF000 run past the 32-bit space.
  EXPECT_EQ(pica_gl_find_or_create_target(0xFFFFF000u, 64, 64, 0, 0), nullptr)
      << "bytes past the guest space";
  // Drops the made-up limit so later tests do not inherit it.
  pica_gl_limits = PicaGlLimits{};
}

TEST_F(GlTargets, ResetLeavesNoObjectOfTheTable) {
  // A scale above 1 makes the write-back create the down-scaled copies too, so the reset has those
  // to delete as well.
  pica_gl_scale = 2;
  std::vector<uint32_t> textures;
  for (uint32_t i = 0; i < 3; ++i) {
    PicaGlTarget* t = pica_gl_find_or_create_target(kBase + i * 0x1000, 8, 8, 0, 0);
    ASSERT_NE(t, nullptr);
    pica_gl_sync_target(t);
    mark_drawn(t);
  }
  pica_gl_end_batch();
  // The names are gathered before the reset because it zeroes the entries; afterwards there would
  // be nothing left to ask GL about.
  for (int i = 0; i < pica_gl_target_count; ++i) {
    textures.push_back(pica_gl_targets[i].texture);
    textures.push_back(pica_gl_targets[i].one_to_one);
    EXPECT_NE(pica_gl_targets[i].pack_buffer, 0u);
  }
  pica_gl_copy_slots[0].texture = pica_gl_create_texture(8, 8, 0);
  textures.push_back(pica_gl_copy_slots[0].texture);
  const uint32_t stamp = pica_gl_frame_stamp;
  pica_gl_reset_pending.store(1);
  EXPECT_EQ(pica_gl_process_reset(), 1);
  EXPECT_EQ(pica_gl_target_count, 0);
  EXPECT_EQ(pica_gl_frame_stamp, stamp + 1);
  for (uint32_t t : textures) EXPECT_FALSE(is_texture(t)) << t;
  // Walks the whole array and not just the counted entries, since the count is already 0. Or-ing
  // the fields gives 0 only if each of them is 0.
  for (const PicaGlTarget& t : pica_gl_targets) {
    EXPECT_EQ(t.texture | t.one_to_one | t.pack_buffer | t.readback_pending, 0u);
    EXPECT_EQ(t.fence, nullptr);
  }
  EXPECT_EQ(pica_gl_copy_slots[0].texture, 0u);
  for (const PicaGlFramebufferEntry& e : pica_gl_framebuffer_cache)
    EXPECT_EQ(e.framebuffer, 0u) << "every framebuffer went with its texture";
}

TEST_F(GlTargets, CopySlotWritesItsRowsAndColumnsBack) {
  // The slot is filled in by hand, with write_height half of height, so that only part of its
  // range may be written back.
  PicaGlCopySlot& slot = pica_gl_copy_slots[1];
  slot = PicaGlCopySlot{};
  slot.address = kBase;
  slot.width = 16;
  slot.height = 16;
  slot.format = 0;
  slot.write_width = 16;
  slot.write_height = 8;
  slot.size = 16 * 16 * 4;
  slot.texture = pica_gl_create_texture(16, 16, 0);
  // Its picture: red in GL rows 8-15 (guest rows 0-7), blue below.
  std::vector<uint32_t> picture(256);
  // Index 128 is the start of row 8 in a picture 16 wide. The bytes run R, G, B, A from the low
  // end, so 0xFF0000FF is opaque red and 0xFFFF0000 opaque blue.
  for (int i = 0; i < 256; ++i) picture[size_t(i)] = i >= 128 ? 0xFF0000FFu : 0xFFFF0000u;
  pica_gl_bind_upload_unit(slot.texture);
  video_gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE,
                         picture.data());
  memset(guest_ptr(kBase), 0, slot.size);
  pica_gl_copy_slot_start_readback(&slot);
  EXPECT_EQ(slot.readback_pending, 1u);
  pica_gl_finish_readbacks_in_range(kBase, kBase + slot.size, nullptr);
  EXPECT_EQ(slot.readback_pending, 0u);
  // The landing writes to the very pages being watched, so hash_generation has to be taken after
  // it; an earlier one would make the slot look changed by the game.
  EXPECT_FALSE(native_pages_written_since(kBase, kBase + slot.size, slot.hash_generation))
      << "its own landing counts as no change";
  // Guest rows 0-7 red (bytes A, B, G, R); rows 8-15 left alone.
  const uint8_t* p = guest_ptr(kBase);
  // The first 128 elements are two whole tiles side by side, which are guest rows 0 to 7 across
  // all 16 columns. One colour fills them, so their order inside a tile does not matter.
  for (uint32_t i = 0; i < 8 * 16; ++i) EXPECT_EQ(memcmp(p + i * 4, "\xFF\x00\x00\xFF", 4), 0);
  for (uint32_t i = 8 * 16; i < 256; ++i) EXPECT_EQ(memcmp(p + i * 4, "\0\0\0\0", 4), 0);
  // The hash covers the full slot, including the rows that were not written.
  EXPECT_EQ(slot.hash, pica_gl_hash_guest_memory(kBase, slot.size));
}

// The draw opens one timer query per batch; batch end closes it and adds
// every finished result to the GPU time, in ring order.
TEST_F(GlTargets, BatchEndCollectsTimerQueries) {
  // Read and write positions are equal, so the ring is empty, and the last place makes the first
  // advance wrap to 0.
  pica_gl_query_write = pica_gl_query_read = PICA_GL_QUERIES - 1;  // wraps
  const uint64_t batches = pica_vk_stats.batches.load();
  pica_gl_end_batch();
  EXPECT_EQ(pica_gl_query_write, uint32_t(PICA_GL_QUERIES - 1)) << "nothing without an open query";
  for (int i = 0; i < 2; ++i) {
    // Opens the query by hand, standing in for the draw. GL allows one active GL_TIME_ELAPSED
    // query at a time, so the batch end has to close it before the loop opens the next.
    video_gl.BeginQuery(GL_TIME_ELAPSED, pica_gl_objects.queries[pica_gl_query_write]);
    pica_gl_query_open = 1;
    const uint32_t stamp = pica_gl_batch_stamp;
    pica_gl_end_batch();
    EXPECT_EQ(pica_gl_query_open, 0);
    EXPECT_EQ(pica_gl_batch_stamp, stamp + 1);
    // Waits for the GPU, so the result of this query can be there when the next batch ends.
    video_gl.Finish();
  }
  // Two queries advance the position from the last place to 0 and then to 1.
  EXPECT_EQ(pica_gl_query_write, 1u);
  // The first result was ready by the second batch end; the second waits for the next.
  EXPECT_NE(pica_gl_query_read, uint32_t(PICA_GL_QUERIES - 1));
  // The batch that ended without a query counts too, hence three.
  EXPECT_EQ(pica_vk_stats.batches.load(), batches + 3);
  // Leaves the ring empty again, so no later batch end looks for the result still outstanding
  // here.
  pica_gl_query_write = pica_gl_query_read = 0;
}

TEST_F(GlTargets, ProfileReportEveryTwoSeconds) {
  testing::internal::CaptureStderr();
  pica_gl_profile_report_at(1000.0);  // remembers the time
  pica_gl_profile.count[PICA_GL_PROF_TARGET_UPLOADS] = 3;
  pica_gl_profile.ms[PICA_GL_PROF_TARGET_UPLOADS] = 1.25;
  pica_gl_profile.count[PICA_GL_PROF_FLUSHES] = 7;
  // 1999 ms have passed, one short of the interval, so nothing is printed. At 3010 the report
  // covers 2010 ms, and at 4000 only 990 ms have passed since then.
  pica_gl_profile_report_at(2999.0);
  pica_gl_profile_report_at(3010.0);
  pica_gl_profile_report_at(4000.0);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "pica_gl: in 2010 ms: target uploads 1.2 ms (3) write-backs 0.0 ms (0) textures 0.0 ms "
            "(0) uploads 0.0 ms (0) state+draw 0.0 ms (0) draws 0.0 ms (0) flushes 0.0 ms (7)\n");
  EXPECT_EQ(pica_gl_profile.count[PICA_GL_PROF_FLUSHES], 0u) << "counts start again";
}

TEST_F(GlTargets, TextureLevelsAndStagingThatCannotGrow) {
  // Creation must leave the texture bound on the active unit: the queries below name only
  // GL_TEXTURE_2D and read whatever is bound there.
  uint32_t t = pica_gl_create_texture_levels(20, 8, 0, 3);
  auto level = reinterpret_cast<PFNGLGETTEXLEVELPARAMETERIVPROC>(
      qmtest::gl_contexts_proc("glGetTexLevelParameteriv"));
  // Each level halves both sides: 20 by 8, 10 by 4, 5 by 2.
  const int sizes[3][2] = {{20, 8}, {10, 4}, {5, 2}};
  for (int i = 0; i < 3; ++i) {
    GLint w = 0, h = 0;
    level(GL_TEXTURE_2D, i, GL_TEXTURE_WIDTH, &w);
    level(GL_TEXTURE_2D, i, GL_TEXTURE_HEIGHT, &h);
    EXPECT_EQ(w, sizes[i][0]);
    EXPECT_EQ(h, sizes[i][1]);
  }
  GLint max_level = 0;
  auto get = reinterpret_cast<PFNGLGETTEXPARAMETERIVPROC>(
      qmtest::gl_contexts_proc("glGetTexParameteriv"));
  get(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max_level);
  // Levels count from 0, so three levels end at 2. GL's default is 1000, with which a chain cut
  // short of 1 by 1 is incomplete for mipmap filtering.
  EXPECT_EQ(max_level, 2);
  EXPECT_EQ(pica_gl_active_unit, uint32_t(GL_TEXTURE7));
  pica_gl_delete_texture(&t);

  // No allocation of 2^60 bytes can succeed. The failure shows as null with a capacity of 0, and
  // the next request of a normal size has to start from there.
  EXPECT_EQ(pica_gl_staging(uint64_t(1) << 60), nullptr);
  EXPECT_EQ(pica_gl_staging_capacity(), 0u);
  ASSERT_NE(pica_gl_staging(1000), nullptr);
  EXPECT_EQ(pica_gl_staging_capacity(), 1250u) << "a quarter more than the need";
  EXPECT_EQ(pica_gl_staging(uint64_t(1) << 60), nullptr);
  // An upload then skips its work and changes nothing.
  PicaGlTarget* target = pica_gl_find_or_create_target(kBase, 8, 8, 0, 0);
  ASSERT_NE(target, nullptr);
  pica_gl_sync_target(target);
  EXPECT_EQ(target->in_sync, 1u) << "the buffer grows again for a normal need";
}

// --- The framebuffer and state caches ----------------------------------------

PicaGlState some_state(uint32_t framebuffer) {
  // Starts zeroed, then gets values unlike GL's defaults. None of the colour, depth and stencil
  // masks is fully open, so pica_gl_open_write_masks has to change each of them.
  PicaGlState s{};
  s.framebuffer = framebuffer;
  s.viewport[2] = 400, s.viewport[3] = 240;
  s.scissor[0] = 4, s.scissor[2] = 100, s.scissor[3] = 50;
  s.blend = 1;
  s.colour_mask = 0x7;
  s.depth_test = 1;
  s.depth_write = 0;
  s.stencil_test = 1;
  s.cull = 2;
  s.blend_source_colour = s.blend_source_alpha = GL_SRC_ALPHA;
  s.blend_destination_colour = s.blend_destination_alpha = GL_ONE_MINUS_SRC_ALPHA;
  s.blend_equation_colour = s.blend_equation_alpha = GL_FUNC_ADD;
  s.depth_function = GL_LESS;
  s.stencil_function = GL_EQUAL;
  s.stencil_fail = s.stencil_depth_fail = s.stencil_pass = GL_KEEP;
  s.stencil_reference = 3;
  s.stencil_read_mask = 0xFF;
  s.stencil_write_mask = 0x0F;
  s.blend_colour[0] = 0.5f;
  return s;
}

TEST_F(GlTargets, StateAppliedTwiceMakesNoCallAndAClearRestoresTheMasks) {
  uint32_t texture = pica_gl_create_texture(8, 8, 0);
  // The framebuffer is made before counting starts, so its creation does not show in the recorded
  // calls.
  const PicaGlState s = some_state(pica_gl_framebuffer_for_texture(texture));
  count_calls();
  pica_gl_apply_state(s);
  EXPECT_GT(g_calls.size(), 15u);
  g_calls.clear();
  // The same state must match the cache in every field; any call here means a field is compared
  // wrongly or not stored.
  pica_gl_apply_state(s);
  EXPECT_TRUE(g_calls.empty()) << g_calls.size() << " calls, the first " << g_calls[0];
  // In GL a clear obeys the scissor test and the write masks, so these are opened first. The cache
  // has to note the change, or the next apply would take the masks for still set and skip them.
  pica_gl_open_write_masks();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"Disable", "ColorMask", "DepthMask", "StencilMask"}));
  g_calls.clear();
  pica_gl_apply_state(s);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"Enable", "ColorMask", "DepthMask", "StencilMask"}));
  g_calls.clear();
  // A blit binds read and draw framebuffers apart: the next apply binds again.
  uint32_t other = pica_gl_create_texture(8, 8, 0);
  pica_gl_blit_textures(texture, 0, 8, 8, other, 0, 8, 8, GL_NEAREST);
  // Drops the calls of the blit itself, leaving only what the next apply has to repair.
  g_calls.clear();
  pica_gl_apply_state(s);
  // The depth and stencil masks are missing because this colour blit did not touch them; the cache
  // still holds them as applied.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"BindFramebuffer", "Enable", "ColorMask"}));
  stop_counting();
  GLint bound = 0;
  // Asks the driver and not the cache, which would agree with itself even if it were wrong.
  video_gl.GetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(uint32_t(bound), s.framebuffer);
  pica_gl_delete_texture(&texture);
  pica_gl_delete_texture(&other);
}

TEST_F(GlTargets, NinetySeventhFramebufferReusesTheOldestObject) {
  // One texture more than the cache has entries, so the last one forces a reuse.
  std::vector<uint32_t> textures(PICA_GL_FRAMEBUFFER_MAX + 1);
  std::vector<uint32_t> framebuffers;
  for (uint32_t& t : textures) t = pica_gl_create_texture(4, 4, 0);
  for (int i = 0; i < PICA_GL_FRAMEBUFFER_MAX; ++i)
    framebuffers.push_back(pica_gl_framebuffer_for_texture(textures[size_t(i)]));
  // The first is used again, so the second is the oldest.
  EXPECT_EQ(pica_gl_framebuffer_for_texture(textures[0]), framebuffers[0]);
  count_calls();
  const uint32_t fb = pica_gl_framebuffer_for_texture(textures.back());
  // The evicted entry keeps its framebuffer object and only gets a new attachment, so no object is
  // generated.
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "GenFramebuffers"), 0);
  stop_counting();
  EXPECT_EQ(fb, framebuffers[1]);
  // The index is known because the reset in SetUp emptied the cache and the loop above filled it
  // from the start.
  EXPECT_EQ(pica_gl_framebuffer_cache[1].colour, textures.back());
  GLint attached = 0;
  video_gl.BindFramebuffer(GL_FRAMEBUFFER, fb);
  auto get = reinterpret_cast<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC>(
      qmtest::gl_contexts_proc("glGetFramebufferAttachmentParameteriv"));
  get(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
  EXPECT_EQ(uint32_t(attached), textures.back());
  for (uint32_t& t : textures) pica_gl_delete_texture(&t);
}

TEST_F(GlTargets, DeletingATextureDropsItsFramebuffersAndLeavesZeroBound) {
  uint32_t colour = pica_gl_create_texture(8, 8, 0);
  uint32_t depth = pica_gl_create_texture(8, 8, 1);
  uint32_t other = pica_gl_create_texture(8, 8, 0);
  // The framebuffer to be lost attaches the doomed depth texture next to a colour texture that
  // lives on, so it has to be found through either attachment.
  const uint32_t pair = pica_gl_framebuffer_for_pair(other, depth);
  const uint32_t alone = pica_gl_framebuffer_for_texture(colour);
  // Binds the pair, so the deletion below hits a framebuffer in use.
  pica_gl_apply_state(some_state(pair));
  // The unit cache must forget a deleted name: GL can give it to a new texture, and the cache
  // would then skip a bind that is needed.
  pica_gl_unit_textures[1] = depth;
  pica_gl_delete_texture(&depth);
  EXPECT_EQ(depth, 0u);
  // GL falls back to framebuffer 0 when the bound one is deleted; the cache records that value, so
  // it and the driver agree.
  EXPECT_EQ(pica_gl_bound_framebuffer, 0u);
  GLint bound = -1;
  video_gl.GetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(pica_gl_unit_textures[1], 0u);
  for (const PicaGlFramebufferEntry& e : pica_gl_framebuffer_cache)
    EXPECT_NE(e.framebuffer, pair);
  EXPECT_EQ(pica_gl_framebuffer_for_texture(colour), alone) << "others stay";
  pica_gl_delete_texture(&colour);
  pica_gl_delete_texture(&other);
}

// --- The fixed-function state -------------------------------------------------

uint32_t float24(float v) {
  // Zero has exponent bits 0, which the change of bias below would turn into a negative number
  // that spills over the other fields.
  if (v == 0.0f) return 0;
  uint32_t bits;
  memcpy(&bits, &v, 4);
  const uint32_t sign = bits >> 31, exponent = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
  // One sign bit, 7 exponent bits with bias 63, 16 mantissa bits. 200 is 1.5625 * 2^7, so the
  // exponent is 70 and the mantissa 0x9000, giving 0x469000. The value's exponent must fit 7 bits;
  // nothing here clamps it.
  return sign << 23 | (exponent - 127 + 63) << 16 | mantissa >> 7;
}

class GlFixedState : public GlTargets {
 protected:
  // The base SetUp goes first because it clears the register file and the target table, both of
  // which are filled here.
  void SetUp() override {
    GlTargets::SetUp();
    colour_ = pica_gl_find_or_create_target(kBase, 400, 240, 0, 0);
    depth_ = pica_gl_find_or_create_target(kBase + 0x100000, 400, 240, 3, 1);
    ASSERT_TRUE(colour_ && depth_);
    // The viewport registers hold half sizes, so 200 and 120 stand for 400 by 240, the size of
    // both targets.
    PicaRegisterFile[0x041] = float24(200.0f);
    PicaRegisterFile[0x043] = float24(120.0f);
    // These three open colour writes and depth access. With them at zero the masks come out closed
    // whatever register 0x107 asks for.
    PicaRegisterFile[0x113] = 0xF;
    PicaRegisterFile[0x114] = 3;
    PicaRegisterFile[0x115] = 3;
  }
  // Computes the state afresh from the current registers, so a test changes a register and calls
  // this again. The program is a mere number passed through, and with_depth false hands over no
  // depth target.
  PicaGlState state(int scale = 1, int hud_fit = 0, bool with_depth = true) {
    PicaGlState s;
    pica_gl_fixed_function_state(&s, colour_, with_depth ? depth_ : nullptr, 77, scale, hud_fit);
    return s;
  }
  PicaGlTarget* colour_ = nullptr;
  PicaGlTarget* depth_ = nullptr;
};

TEST_F(GlFixedState, FramebufferViewportAndScissor) {
  PicaRegisterFile[0x068] = 0x3FE | 5u << 16;  // x -2, y 5
  // The offset is a signed 10-bit number: 0x3FE is 1022 - 1024 = -2. At scale 2 the corner becomes
  // -4, 10 and the size 800 by 480.
  PicaGlState s = state(2);
  EXPECT_EQ(s.framebuffer, pica_gl_framebuffer_for_pair(colour_->texture, depth_->texture));
  EXPECT_EQ(s.program, 77u);
  EXPECT_EQ(std::vector<int32_t>(s.viewport, s.viewport + 4),
            (std::vector<int32_t>{-4, 10, 800, 480}));
  EXPECT_EQ(std::vector<int32_t>(s.scissor, s.scissor + 4),
            (std::vector<int32_t>{0, 0, 800, 480}));
  // Corners (10, 20)-(500, 300): the last one inside the target, inclusive.
  PicaRegisterFile[0x065] = 1;
  // Clipped to the last pixel (399, 239), the box is 390 wide and 220 high, both ends counted.
  // Scale 2 then gives 20, 40, 780, 440.
  PicaRegisterFile[0x066] = 10 | 20u << 16;
  PicaRegisterFile[0x067] = 500 | 300u << 16;
  s = state(2);
  EXPECT_EQ(std::vector<int32_t>(s.scissor, s.scissor + 4),
            (std::vector<int32_t>{20, 40, 780, 440}));
  PicaRegisterFile[0x065] = 3;
  PicaRegisterFile[0x067] = 5 | 300u << 16;  // last x before the first
  // 5 - 10 + 1 is negative and must become 0, since GL rejects a negative scissor size. The height
  // is unaffected: 239 - 20 + 1 = 220.
  s = state(1);
  EXPECT_EQ(s.scissor[2], 0);
  EXPECT_EQ(s.scissor[3], 220);
  // Fit factors (1, 1) leave the scissor as it was.
  PicaGlState fitted = state(1, 1);
  EXPECT_EQ(std::vector<int32_t>(fitted.scissor, fitted.scissor + 4),
            std::vector<int32_t>(s.scissor, s.scissor + 4));
  // Half sizes round to the nearest, halves away from zero.
  PicaRegisterFile[0x041] = float24(100.25f);
  // Twice 100.25 is 200.5. Rounding halves to even would give 200, so 201 tells the two rules
  // apart.
  EXPECT_EQ(state(1).viewport[2], 201);
}

// Registers can hold any bit pattern, while converting a float outside the range of int is
// undefined in C++. The clamp therefore has to come before the conversion, and a NaN needs an
// answer too.
TEST_F(GlFixedState, GuestViewportSizesAreClamped) {
  const PicaGlLimits& limits = pica_gl_read_limits();
  struct Case {
    uint32_t half;
    int32_t width;
  } cases[] = {{0x7F0001, 0},                              // NaN
               {0x7F0000, limits.max_viewport[0]},         // infinity
               {0xFF0000, 0},                              // minus infinity
               {float24(-50.0f), 0},                       // negative
               {0x7E0000, limits.max_viewport[0]},         // 2^63
               {float24(200.0f), 400}};
  for (const Case& c : cases) {
    PicaRegisterFile[0x041] = c.half;
    // Only the ordinary row is multiplied by the scale, 400 * 3 = 1200; the clamped rows expect
    // the limit itself.
    EXPECT_EQ(state(3).viewport[2], c.width == 400 ? 1200 : c.width) << std::hex << c.half;
  }
}

TEST_F(GlFixedState, BlendAndColourMaskTables) {
  // Source colour factor 15, destination 10, source alpha 7, destination 14;
  // equations 6 and 4.
  PicaRegisterFile[0x100] = 1u << 8;
  // Equations sit in the low bytes, colour at bit 0 and alpha at bit 8, and the four factors in
  // 4-bit fields from bit 16. Equation 6 comes out as addition, 4 as maximum.
  PicaRegisterFile[0x101] = 6 | 4u << 8 | 15u << 16 | 10u << 20 | 7u << 24 | 14u << 28;
  // R is the low byte: G is 0x40, so 64 / 255, and A is 0xFF, so 1.
  PicaRegisterFile[0x103] = 0xFF804000u;
  // The write mask starts at bit 8; 0x5 lets R and B through.
  PicaRegisterFile[0x107] = 0x5u << 8;
  PicaGlState s = state();
  EXPECT_EQ(s.blend, 1);
  EXPECT_EQ(s.blend_source_colour, GLenum(GL_ONE));
  EXPECT_EQ(s.blend_destination_colour, GLenum(GL_CONSTANT_COLOR));
  EXPECT_EQ(s.blend_source_alpha, GLenum(GL_ONE_MINUS_SRC_ALPHA));
  EXPECT_EQ(s.blend_destination_alpha, GLenum(GL_SRC_ALPHA_SATURATE));
  EXPECT_EQ(s.blend_equation_colour, GLenum(GL_FUNC_ADD));
  EXPECT_EQ(s.blend_equation_alpha, GLenum(GL_MAX));
  EXPECT_FLOAT_EQ(s.blend_colour[1], 64.0f / 255.0f);
  EXPECT_FLOAT_EQ(s.blend_colour[3], 1.0f);
  EXPECT_EQ(s.colour_mask, 0x5);
  PicaRegisterFile[0x113] = 0;
  EXPECT_EQ(state().colour_mask, 0) << "colour writes not allowed";

  // Logic ops: copy and clear keep the mask, no-op writes nothing, the others
  // are drawn as a copy with one line each for the run.
  PicaRegisterFile[0x113] = 0xF;
  // With bit 8 clear, blending is off and the logic op in register 0x102 applies.
  PicaRegisterFile[0x100] = 0;
  struct Case {
    uint32_t op;
    uint8_t mask;
  } cases[] = {{3, 0x5}, {0, 0x5}, {6, 0}, {5, 0x5}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    PicaRegisterFile[0x102] = c.op;
    EXPECT_EQ(state().colour_mask, c.mask) << c.op;
  }
  // Op 5 was already met in the loop, so this repeat must print nothing more.
  PicaRegisterFile[0x102] = 5;
  state();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "pica: logic op 5 drawn as Copy\n");
}

TEST_F(GlFixedState, DepthStencilAndCulling) {
  // In register 0x107 bit 0 turns the test on, bits 4 to 6 hold the function and bit 12 allows
  // writes. GL writes no depth while its test is off, so writing without the guest's test needs
  // the GL test on with GL_ALWAYS, as the third row expects.
  struct Case {
    uint32_t reg107, reg114, reg115;
    bool with_depth;
    uint8_t test, write;
    GLenum function;
  } cases[] = {
      {0x1 | 4u << 4 | 1u << 12, 3, 3, true, 1, 1, GL_LESS},
      {0x1 | 6u << 4, 3, 3, true, 1, 0, GL_GREATER},
      {1u << 12 | 4u << 4, 3, 3, true, 1, 1, GL_ALWAYS},  // writes without the test
      {4u << 4, 3, 3, true, 0, 0, GL_LESS},
      {0x1 | 1u << 12, 0, 0, true, 0, 0, GL_NEVER},       // no depth access
      {0x1 | 1u << 12, 3, 3, false, 0, 0, GL_NEVER},      // no depth target
      {0x1 | 1u << 12 | 2u << 4, 0, 1, true, 1, 1, GL_EQUAL},
  };
  for (const Case& c : cases) {
    PicaRegisterFile[0x107] = c.reg107;
    PicaRegisterFile[0x114] = c.reg114;
    PicaRegisterFile[0x115] = c.reg115;
    PicaGlState s = state(1, 0, c.with_depth);
    EXPECT_EQ(s.depth_test, c.test) << std::hex << c.reg107;
    EXPECT_EQ(s.depth_write, c.write) << std::hex << c.reg107;
    EXPECT_EQ(s.depth_function, c.function) << std::hex << c.reg107;
  }

  // The last row of the loop left these at 0 and 1; the stencil checks need full access again.
  PicaRegisterFile[0x114] = 3;
  PicaRegisterFile[0x115] = 3;
  // Bit 0 enables, function 2 is equal, then a byte each for write mask 0xF0, reference 0x12 and
  // read mask 0x3F.
  PicaRegisterFile[0x105] = 1 | 2u << 4 | 0xF0u << 8 | 0x12u << 16 | 0x3Fu << 24;
  // The actions sit 4 bits apart in the order stencil fail, depth fail, pass: 7 decrements with
  // wrap, 2 replaces, 5 inverts.
  PicaRegisterFile[0x106] = 7 | 2u << 4 | 5u << 8;
  PicaGlState s = state();
  EXPECT_EQ(s.stencil_test, 1);
  EXPECT_EQ(s.stencil_function, GLenum(GL_EQUAL));
  EXPECT_EQ(s.stencil_reference, 0x12);
  EXPECT_EQ(s.stencil_read_mask, 0x3Fu);
  EXPECT_EQ(s.stencil_write_mask, 0xF0u);
  EXPECT_EQ(s.stencil_fail, GLenum(GL_DECR_WRAP));
  EXPECT_EQ(s.stencil_depth_fail, GLenum(GL_REPLACE));
  EXPECT_EQ(s.stencil_pass, GLenum(GL_INVERT));
  PicaRegisterFile[0x115] = 0;
  EXPECT_EQ(state().stencil_write_mask, 0u) << "depth buffer writes not allowed";
  // 24-bit depth without stencil: no stencil test whatever the bit says.
  PicaRegisterFile[0x115] = 3;
  // Changes only the entry's format field and not its texture, which is enough because the state
  // is derived from the field; it is put back two lines down.
  depth_->format = 2;
  EXPECT_EQ(state().stencil_test, 0);
  depth_->format = 3;

  // Mode 3 culls nothing, the same as mode 0.
  const uint8_t cull[4] = {0, 1, 2, 0};
  for (uint32_t mode = 0; mode < 4; ++mode) {
    PicaRegisterFile[0x040] = mode;
    EXPECT_EQ(state().cull, cull[mode]) << mode;
  }
}

}  // namespace
