// The svc table: registers and results of each svc, the memory map, and the
// guest-pointer checks.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "render/pica_guest_pictures.h"
#include "render/render.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/support/pending_picture.h"

namespace {

class Svc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    kernel_init();
    kernel_lock();
    t_ = kernel_thread_new();
    kernel_unlock();
  }
  void SetUp() override {
    kernel_set_current_thread(t_);
    kernel_lock();
    g_kernel.region_count = 0;
    g_kernel.heap_pointer = 0x08000000;
    g_kernel.linear_pointer = 0x14000000;
    kernel_unlock();
  }
  void TearDown() override { kernel_set_current_thread(nullptr); }
  // Runs one svc with r0..r5 and returns the registers afterwards.
  static GuestCpu call(uint32_t num, std::initializer_list<uint32_t> in = {}) {
    GuestCpu* c = guest_cpu(t_);
    for (int i = 0; i < 6; ++i) c->r[i] = 0xCCCCCCCC;
    int i = 0;
    for (uint32_t v : in) c->r[i++] = v;
    svc_dispatch(num, 0x00100000);
    return *c;
  }
  static inline GuestThread* t_ = nullptr;
};

struct RegCase {
  const char* name;
  uint32_t num;
  std::vector<uint32_t> in;
  std::vector<uint32_t> out;  // expected r0, r1, ... (0xCCCCCCCC = left alone)
};

class SvcRegs : public Svc, public ::testing::WithParamInterface<RegCase> {};

TEST_P(SvcRegs, Registers) {
  const RegCase& rc = GetParam();
  GuestCpu* c = guest_cpu(t_);
  for (int i = 0; i < 6; ++i) c->r[i] = 0xCCCCCCCC;
  for (size_t i = 0; i < rc.in.size(); ++i) c->r[i] = rc.in[i];
  svc_dispatch(rc.num, 0x00100000);
  for (size_t i = 0; i < rc.out.size(); ++i) EXPECT_EQ(c->r[i], rc.out[i]) << rc.name << " r" << i;
}

constexpr uint32_t kBad = 0xD8E007F7, kLeft = 0xCCCCCCCC;

INSTANTIATE_TEST_SUITE_P(
    Table, SvcRegs,
    ::testing::Values(RegCase{"GetThreadAffinityMask", 0x0D, {}, {0, 0}},
                      RegCase{"SetThreadAffinityMask", 0x0E, {}, {0, kLeft}},
                      RegCase{"GetThreadIdealProcessor", 0x0F, {}, {0, 0}},
                      RegCase{"SetThreadIdealProcessor", 0x10, {}, {0, kLeft}},
                      RegCase{"GetCurrentProcessorNumber", 0x11, {}, {0, kLeft}},
                      RegCase{"UnmapMemoryBlock", 0x20, {0x1234}, {0, kLeft}},
                      RegCase{"GetHandleInfo", 0x29, {1, 2, 3}, {0, 0, 0, kLeft}},
                      RegCase{"GetSystemInfoOtherType", 0x2A, {0, 2, 5}, {0, 0, 0}},
                      RegCase{"GetProcessInfoType20", 0x2B, {0, 0, 20}, {0, 0x0C000000, 0}},
                      RegCase{"GetProcessInfoType5", 0x2B, {0, 0, 5}, {0, 0, 0}},
                      RegCase{"GetThreadInfo", 0x2C, {}, {0, 0}},
                      RegCase{"GetProcessId", 0x35, {}, {0, 0x28}},
                      RegCase{"GetThreadIdBadHandle", 0x37, {0, 0x1FFF}, {0, 0}},
                      RegCase{"GetThreadPriorityBad", 0x0B, {0, 0x1FFF}, {kBad, 0}},
                      RegCase{"SetThreadPriorityBad", 0x0C, {0x1FFF, 3}, {kBad}},
                      RegCase{"CloseHandleNonTable", 0x23, {0x42}, {0}},
                      RegCase{"SignalEventBad", 0x18, {0}, {kBad}},
                      RegCase{"ClearEventBad", 0x19, {0x2000}, {kBad}},
                      RegCase{"ReleaseMutexBad", 0x14, {0x1FFE}, {kBad}},
                      RegCase{"ReleaseSemaphoreBad", 0x16, {0, 0x1FFE, 1}, {kBad, 0}},
                      RegCase{"DuplicateHandleBad", 0x27, {0, 0xFFFF0000}, {kBad, 0}},
                      RegCase{"SetTimerBad", 0x1B, {0x1FFE}, {kBad}},
                      RegCase{"CancelTimerBad", 0x1C, {0x1FFE}, {kBad}},
                      RegCase{"ClearTimerBad", 0x1D, {0x1FFE}, {kBad}},
                      RegCase{"MapMemoryBlockBad", 0x1F, {0x1FFE, 0x1000}, {kBad}},
                      RegCase{"WaitSync1Bad", 0x24, {0x1FFE}, {kBad}},
                      RegCase{"CreateSemaphoreAboveMax", 0x15, {0, 5, 3}, {0xD90007EE, 0}},
                      RegCase{"ControlProcessMemory", 0x70, {1, 2, 3, 4, 5}, {0, 2}},
                      RegCase{"SendSyncRequestBad", 0x32, {0x1FFE}, {kBad}}),
    [](const ::testing::TestParamInfo<RegCase>& i) { return std::string(i.param.name); });

TEST_F(Svc, ThreadPriorityAndIdThroughTheOwnHandle) {
  EXPECT_EQ(call(0x0C, {KHANDLE_CURRENT_THREAD, 33}).r[0], 0u);
  GuestCpu r = call(0x0B, {0, KHANDLE_CURRENT_THREAD});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 33u);
  EXPECT_EQ(call(0x37, {0, t_->handle}).r[1], uint32_t(t_->slot) + 0x100);
  // DuplicateHandle of the own handle gives a table handle of the thread
  // object, which holds a reference of its own.
  int32_t refs = t_->thread_object->ref_count;
  r = call(0x27, {0, KHANDLE_CURRENT_THREAD});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(kernel_handle_lookup(r.r[1]), t_->thread_object);
  EXPECT_EQ(t_->thread_object->ref_count, refs + 1);
  EXPECT_EQ(call(0x23, {r.r[1]}).r[0], 0u);
  EXPECT_EQ(t_->thread_object->ref_count, refs);
}

TEST_F(Svc, CloseHandleThenUseIsInvalid) {
  uint32_t h = call(0x17, {0, 1}).r[1];
  EXPECT_EQ(call(0x18, {h}).r[0], 0u);
  EXPECT_EQ(call(0x23, {h}).r[0], 0u);
  EXPECT_EQ(call(0x18, {h}).r[0], kBad);
  EXPECT_EQ(kernel_handle_lookup(h), nullptr);
}

TEST_F(Svc, ControlMemoryCommitsExtendTheHeapRegion) {
  GuestCpu r = call(0x01, {3, 0, 0, 0x1800});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 0x08000000u);
  EXPECT_EQ(call(0x01, {3, 0, 0, 0x1800}).r[1], 0x08002000u);
  uint32_t b[4], s[4], st[4];
  ASSERT_EQ(kernel_copy_regions(b, s, st, 4), 1);
  EXPECT_EQ(b[0], 0x08000000u);
  EXPECT_EQ(s[0], 0x4000u);
  EXPECT_EQ(st[0], 5u);
  // GetSystemInfo(0, 1): the heap committed, nothing linear.
  EXPECT_EQ(call(0x2A, {0, 0, 1}).r[1], 0x4000u);
  EXPECT_EQ(call(0x2B, {0, 0, 2}).r[1], 0x4000u);
}

TEST_F(Svc, ControlMemoryLinearCommit) {
  GuestCpu r = call(0x01, {0x10003, 0, 0, 0x3000});
  EXPECT_EQ(r.r[1], 0x14000000u);
  EXPECT_EQ(kernel_region_state(0x14002FFF), 7u);
  EXPECT_EQ(kernel_region_state(0x14003000), 0u);
  EXPECT_EQ(call(0x01, {0x10003, 0, 0, 0x1000}).r[1], 0x14003000u);
}

// A free zeroes the memory and tells the renderers first, so that no picture
// the GPU made before it lands there later.
TEST_F(Svc, ControlMemoryFreeZeroesAndReachesTheRenderers) {
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, 0x2000}).r[1], 0x14000000u);
  memset(guest_ptr(0x14000000), 0xAB, 0x2000);
  const uint64_t mark = pica_game_log_mark();
  bool stored = false;
  EXPECT_EQ(call(0x01, {1, 0x14000000, 0, 0x1000}).r[0], 0u);
  EXPECT_EQ(guest_ptr(0x14000000)[0xFFF], 0);
  EXPECT_EQ(guest_ptr(0x14000000)[0x1000], 0xAB);
  // A picture made before the free over both pages lands on the second only.
  EXPECT_EQ(pica_store_picture(0x14000000, 0x14002000, mark,
                                    [&](uint8_t* out) {
                                      stored = true;
                                      memset(out, 0x5C, 0x2000);
                                    }),
            PICA_STORED_PART);
  EXPECT_TRUE(stored);
  EXPECT_EQ(guest_ptr(0x14000000)[0xFFF], 0);
  EXPECT_EQ(guest_ptr(0x14000000)[0x1000], 0x5C);
  EXPECT_EQ(pica_store_picture(0x14000000, 0x14001000, mark, [](uint8_t*) {}),
            PICA_STORED_NONE);
  EXPECT_EQ(pica_store_picture(0x14000000, 0x14001000, pica_game_log_mark(), [](uint8_t*) {}),
            PICA_STORED_WHOLE);
}

// Frees are held against a picture only where they touch it, however many
// came and however they overlap one another.
TEST_F(Svc, FreesAreHeldOnlyWhereTheyTouchAPicture) {
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, 0x8000}).r[1], 0x14000000u);
  memset(guest_ptr(0x14000000), 0xAB, 0x8000);
  const uint64_t before = pica_game_log_mark();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(call(0x01, {1, 0x14007000, 0, 0x1000}).r[0], 0u);
  EXPECT_FALSE(pica_game_log_since(0x14000000, 0x14007000, before));
  EXPECT_TRUE(pica_game_log_since(0x14006000, 0x14008000, before));
  // A picture of 0x5C bytes over [start, end).
  auto store = [](uint32_t start, uint32_t end, uint64_t at) {
    return pica_store_picture(start, end, at,
                                   [&](uint8_t* out) { memset(out, 0x5C, end - start); });
  };
  EXPECT_EQ(store(0x14000000, 0x14005000, before), PICA_STORED_WHOLE);
  // Two frees over each other and one inside them: the picture keeps
  // neither's bytes, and lands around them.
  const uint64_t mark = pica_game_log_mark();
  call(0x01, {1, 0x14001000, 0, 0x2000});
  call(0x01, {1, 0x14002000, 0, 0x2000});
  call(0x01, {1, 0x14002800, 0, 0x800});
  memset(guest_ptr(0x14001000), 0xEE, 0x10);  // committed again and written
  EXPECT_EQ(store(0x14000000, 0x14005000, mark), PICA_STORED_PART);
  const uint8_t* g = guest_ptr(0x14000000);
  EXPECT_EQ(std::count(g, g + 0x1000, 0x5C), 0x1000);
  EXPECT_EQ(std::count(g + 0x1000, g + 0x1010, 0xEE), 0x10);
  EXPECT_EQ(std::count(g + 0x1010, g + 0x4000, 0), 0x2FF0);
  EXPECT_EQ(std::count(g + 0x4000, g + 0x5000, 0x5C), 0x1000);
  EXPECT_EQ(store(0x14001000, 0x14004000, mark), PICA_STORED_NONE);
  // A picture made after them is held against none.
  EXPECT_EQ(store(0x14001000, 0x14004000, pica_game_log_mark()), PICA_STORED_WHOLE);
}

// A free of any size stamps every page it zeroed, so that a copy of those
// bytes on the GPU is known to be stale: a single byte too.
TEST_F(Svc, AFreeStampsEveryPageItZeroes) {
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, 0x3000}).r[1], 0x14000000u);
  const struct {
    uint32_t address, size;
  } frees[] = {{0x14000000, 1}, {0x14001FFF, 1}, {0x14001800, 0x1000}, {0x14000010, 0x20}};
  for (const auto& f : frees) {
    const uint32_t before = native_page_generation();
    ASSERT_EQ(call(0x01, {1, f.address, 0, f.size}).r[0], 0u);
    const uint32_t last = f.address + f.size - 1;
    EXPECT_TRUE(native_pages_written_since(f.address, f.address + 1, before))
        << std::hex << f.address;
    EXPECT_TRUE(native_pages_written_since(last, last + 1, before)) << std::hex << last;
  }
}

// With nothing on its way to guest memory, frees are nobody's concern: the
// log of freed memory stays empty however many come.
TEST_F(Svc, FreesWithNothingPendingLeaveTheLogEmpty) {
  pica_vk_write_back_all();  // whatever earlier cases left pending lands
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, 0x10000}).r[1], 0x14000000u);
  for (uint32_t i = 0; i < 0x10000; i += 2)
    ASSERT_EQ(call(0x01, {1, 0x14000000 + i, 0, 1}).r[0], 0u);
  EXPECT_EQ(pica_game_log_spans(), 0u);
}

// The log keeps a free only while a pending picture may still ask about it:
// one that overlaps the free and was made before it, or one being made,
// whose range the renderer has not published yet.
TEST_F(Svc, TheFreedLogFollowsThePendingPictures) {
  pica_pending_publish({});
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{0x14000000, 0x14002000, mark}});
  pica_memory_freed(0x14001000, 0x14001010);
  pica_memory_freed(0x14005000, 0x14005010);
  EXPECT_EQ(pica_game_log_spans(), 1u);
  EXPECT_TRUE(pica_game_log_since(0x14000000, 0x14002000, mark));
  const uint64_t making = pica_game_log_mark();
  pica_memory_freed(0x14006000, 0x14006010);
  EXPECT_TRUE(pica_game_log_since(0x14006000, 0x14006010, making));
  // Published: the new picture landed at once, the first is still pending.
  pica_pending_publish({{0x14000000, 0x14002000, mark}});
  EXPECT_EQ(pica_game_log_spans(), 1u);
  // A picture over the same bytes made after the free asks nothing of it.
  pica_pending_publish({{0x14000000, 0x14002000, pica_game_log_mark()}});
  EXPECT_EQ(pica_game_log_spans(), 0u);
}

// What the game flushed over a pending picture keeps the game's bytes where
// the picture lands, unless the flush left the bytes the picture was made
// over (also where it put those very bytes back); what the kernel freed
// keeps its bytes either way. Screen pictures, whose marks tell the game's
// bytes, give way to frees alone.
TEST_F(Svc, FlushedBytesStandWhereAPictureLands) {
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, 0x3000}).r[1], 0x14000000u);
  constexpr uint32_t kStart = 0x14000000, kEnd = 0x14003000;
  const uint8_t* g = guest_ptr(kStart);
  auto store = [&](uint64_t mark, bool flushes) {
    return pica_store_picture(
        kStart, kEnd, mark, [&](uint8_t* out) { memset(out, 0x5C, kEnd - kStart); }, flushes);
  };
  struct Case {
    const char* name;
    uint8_t was;  // what the flushed bytes held when the picture was made
    bool screen;
    int logged;
    PicaStored stored;
    uint8_t written;  // what the flushed bytes hold after the store
  } cases[] = {
      {"changed", 0xAB, false, PICA_LOGGED_WRITTEN, PICA_STORED_PART, 0x5A},
      {"put back", 0x5A, false, 0, PICA_STORED_WHOLE, 0x5C},
      {"screen picture", 0xAB, true, PICA_LOGGED_WRITTEN, PICA_STORED_WHOLE, 0x5C},
  };
  for (const Case& c : cases) {
    memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
    memset(guest_ptr(kStart + 0x1000), c.was, 0x800);
    PicaPictureBase base;
    const uint64_t mark =
        c.screen ? pica_game_log_mark() : pica_game_log_picture(kStart, kEnd, &base);
    pica_pending_publish({{kStart, kEnd, mark, base}});
    memset(guest_ptr(kStart + 0x1000), 0x5A, 0x800);
    pica_game_flushed(kStart + 0x1000, kStart + 0x1800);
    EXPECT_EQ(pica_game_log_since(kStart, kEnd, mark), c.logged) << c.name;
    EXPECT_EQ(store(mark, !c.screen), c.stored) << c.name;
    EXPECT_EQ(std::count(g, g + 0x1000, 0x5C), 0x1000) << c.name;
    EXPECT_EQ(std::count(g + 0x1000, g + 0x1800, c.written), 0x800) << c.name;
    EXPECT_EQ(std::count(g + 0x1800, g + 0x3000, 0x5C), 0x1800) << c.name;
  }
  // A flush that changed nothing is no write; a free stays the kernel's all
  // the same.
  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  PicaPictureBase base;
  const uint64_t mark = pica_game_log_picture(kStart, kEnd, &base);
  pica_pending_publish({{kStart, kEnd, mark, base}});
  pica_game_flushed(kStart, kStart + 0x10);
  pica_memory_freed(kStart + 0x2000, kStart + 0x3000);  // the free's own two steps
  native_zero_guest(kStart + 0x2000, 0x1000);
  EXPECT_EQ(store(mark, true), PICA_STORED_PART);
  EXPECT_EQ(pica_game_log_since(kStart, kEnd, mark), PICA_LOGGED_FREED);
  EXPECT_EQ(std::count(g, g + 0x2000, 0x5C), 0x2000);
  EXPECT_EQ(std::count(g + 0x2000, g + 0x3000, 0), 0x1000);
  pica_pending_publish({});
}

// gsp::Gpu FlushDataCache logs the game's bytes against a picture pending
// there, and only there: with nothing pending it costs the stamp.
TEST_F(Svc, FlushDataCacheLogsOnlyOverAPendingPicture) {
  auto flush = [](uint32_t address, uint32_t size) {
    uint32_t cmd[64] = {0x00080082, address, size, 0, 0};
    gsp_gpu_service(nullptr, cmd, nullptr);
  };
  pica_pending_publish({});
  for (uint32_t i = 0; i < 1000; ++i) flush(0x14000000 + 16 * i, 16);
  EXPECT_EQ(pica_game_log_spans(), 0u);
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{0x14001000, 0x14002000, mark}});
  const uint32_t before = native_page_generation();
  flush(0x14000F00, 0x200);
  flush(0x14005000, 0x200);
  EXPECT_EQ(pica_game_log_spans(), 1u);
  EXPECT_EQ(pica_game_log_since(0x14001000, 0x14002000, mark), PICA_LOGGED_WRITTEN);
  EXPECT_TRUE(native_pages_written_since(0x14005000, 0x14005001, before));
  pica_pending_publish({});
  EXPECT_EQ(pica_game_log_spans(), 0u);
}

// A publication drops what was logged for pictures now gone, and what was
// logged since the last one that no published picture asks about; what a
// picture still pending asks about stays, however often the same pictures
// are published again.
TEST_F(Svc, APublicationKeepsWhatPendingPicturesAskAbout) {
  constexpr uint32_t kA = 0x14000000, kB = 0x14004000, kFar = 0x14009000;
  pica_pending_publish({});
  const uint64_t mark = pica_game_log_mark();
  const PicaPendingPicture a{kA, kA + 0x2000, mark}, b{kB, kB + 0x2000, mark};
  pica_pending_publish({a, b});
  pica_game_flushed(kA + 0x100, kA + 0x200);
  pica_memory_freed(kA + 0x300, kA + 0x400);
  pica_game_flushed(kB + 0x100, kB + 0x1100);
  pica_game_flushed(kFar, kFar + 0x100);  // under no picture: not kept
  EXPECT_EQ(pica_game_log_spans(), 3u);
  for (int i = 0; i < 3; ++i) pica_pending_publish({b, a});
  EXPECT_EQ(pica_game_log_spans(), 3u);
  pica_pending_publish({a});
  EXPECT_EQ(pica_game_log_spans(), 2u);
  EXPECT_EQ(pica_game_log_since(kB, kB + 0x2000, mark), 0);
  EXPECT_EQ(pica_game_log_since(kA, kA + 0x2000, mark), PICA_LOGGED_WRITTEN | PICA_LOGGED_FREED);
  // While a picture is being made every entry is kept; its publication
  // drops those it does not ask about.
  const uint64_t making = pica_game_log_mark();
  pica_game_flushed(kFar, kFar + 0x100);
  pica_game_flushed(kB + 0x100, kB + 0x200);
  EXPECT_EQ(pica_game_log_spans(), 4u);
  pica_pending_publish({a, {kB, kB + 0x2000, making}});
  EXPECT_EQ(pica_game_log_spans(), 3u);
  EXPECT_EQ(pica_game_log_since(kB, kB + 0x2000, making), PICA_LOGGED_WRITTEN);
  pica_pending_publish({});
  EXPECT_EQ(pica_game_log_spans(), 0u);
  // With nothing pending, a picture in the making still hears of a write.
  const uint64_t first = pica_game_log_mark();
  pica_game_flushed(kA, kA + 0x10);
  pica_pending_publish({{kA, kA + 0x2000, first}});
  EXPECT_EQ(pica_game_log_since(kA, kA + 0x2000, first), PICA_LOGGED_WRITTEN);
  pica_pending_publish({});
}

// A screen picture superseded before it landed takes its marks back, but
// not from memory freed since: those bytes keep what the kernel and the
// game left there, even where that equals the mark.
TEST_F(Svc, ASupersededPictureLeavesFreedBytesAlone) {
  constexpr uint32_t kBuffer = 0x14000000, kBytes = 0x3000;
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, kBytes}).r[1], kBuffer);
  memset(guest_ptr(kBuffer), 1, kBytes);  // RGB8 marks flip each byte's lowest bit: to 0
  PicaScreenBytes bytes;
  pica_screen_bytes_take(&bytes, kBuffer, kBytes, 3, 1, false);
  ASSERT_EQ(guest_ptr(kBuffer)[0], 0);
  // The kernel's free in its two steps, while the picture is on its way.
  pica_memory_freed(kBuffer + 0x1000, kBuffer + 0x2000);
  native_zero_guest(kBuffer + 0x1000, 0x1000);
  pica_screen_bytes_release(bytes);
  const uint8_t* g = guest_ptr(kBuffer);
  EXPECT_EQ(std::count(g, g + 0x1000, 1), 0x1000);
  EXPECT_EQ(std::count(g + 0x1000, g + 0x2000, 0), 0x1000);
  EXPECT_EQ(std::count(g + 0x2000, g + 0x3000, 1), 0x1000);
}

// A screen picture taken over its buffer's last one, which never landed,
// keeps that one's marks where nobody touched the bytes, but marks again
// what the host wrote or the kernel freed since, even bytes that equal the
// old mark: those are the buffer's bytes now, and the game's later write of
// them must not pass for an untouched byte.
TEST_F(Svc, AScreenPictureOverAnotherMarksAgainWhatTheHostWroteOrTheKernelFreed) {
  constexpr uint32_t kBuffer = 0x14000000, kBytes = 0x3000;
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, kBytes}).r[1], kBuffer);
  memset(guest_ptr(kBuffer), 1, kBytes);  // RGB8 marks flip each byte's lowest bit: to 0
  PicaScreenBytes bytes;
  pica_screen_bytes_take(&bytes, kBuffer, kBytes, 3, 1, false);
  pica_pending_publish({{kBuffer, kBuffer + kBytes, bytes.log_mark}});
  const std::vector<uint8_t> the_mark(0x10, 0);
  pica_game_write(kBuffer + 0x10, the_mark.data(), the_mark.size());
  pica_memory_freed(kBuffer + 0x1000, kBuffer + 0x2000);
  native_zero_guest(kBuffer + 0x1000, 0x1000);
  pica_screen_bytes_take(&bytes, kBuffer, kBytes, 3, 1, true);
  const uint8_t* g = guest_ptr(kBuffer);
  EXPECT_EQ(std::count(g, g + 0x10, 0), 0x10) << "untouched: the old mark";
  EXPECT_EQ(std::count(g + 0x10, g + 0x20, 1), 0x10) << "the host's bytes, marked again";
  EXPECT_EQ(std::count(g + 0x20, g + 0x1000, 0), 0x1000 - 0x20);
  EXPECT_EQ(std::count(g + 0x1000, g + 0x2000, 1), 0x1000) << "freed bytes, marked again";
  EXPECT_EQ(std::count(g + 0x2000, g + 0x3000, 0), 0x1000);
  EXPECT_TRUE(std::equal(g, g + kBytes, bytes.marked.begin()));
  pica_pending_publish({});
}

// The kernel logs a free, then zeroes the memory: a picture stored between
// the two, with the zeroing landing while it is stored, leaves the freed
// memory zero all the same.
TEST_F(Svc, FreeWhoseZeroingLandsDuringAStoreLeavesZeros) {
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, 0x3000}).r[1], 0x14000000u);
  memset(guest_ptr(0x14000000), 0xAB, 0x3000);
  const uint64_t mark = pica_game_log_mark();
  pica_memory_freed(0x14001000, 0x14003000);
  EXPECT_EQ(pica_store_picture(0x14000000, 0x14003000, mark,
                                    [&](uint8_t* out) {
                                      native_zero_guest(0x14001000, 0x2000);
                                      memset(out, 0x5C, 0x3000);
                                    }),
            PICA_STORED_PART);
  EXPECT_EQ(std::count(guest_ptr(0x14001000), guest_ptr(0x14003000), 0), 0x2000);
  EXPECT_EQ(std::count(guest_ptr(0x14000000), guest_ptr(0x14001000), 0x5C), 0x1000);
}

// A store holds frees back until it is done, so that the zeroing lands
// after it; the game's flushes go on meanwhile.
TEST_F(Svc, AStoreHoldsBackFreesButNotTheGamesWrites) {
  constexpr uint32_t kStart = 0x14000000, kEnd = 0x14004000;
  ASSERT_EQ(call(0x01, {0x10003, 0, 0, kEnd - kStart}).r[1], kStart);
  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  PicaPictureBase base;
  const uint64_t mark = pica_game_log_picture(kStart, kEnd, &base);
  pica_pending_publish({{kStart, kEnd, mark, base}});
  std::mutex lock;
  std::condition_variable changed;
  bool flushed = false, storing = false, freed = false;
  const auto wait_for = [&](bool& flag, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, bound, [&] { return flag; });
  };
  const auto set = [&](bool& flag) {
    std::lock_guard<std::mutex> hold(lock);
    flag = true;
    changed.notify_all();
  };
  PicaStored stored = PICA_STORED_NONE;
  bool flush_went_on = false, free_waited = false;
  std::thread gx([&] {
    stored = pica_store_picture(
        kStart, kEnd, mark,
        [&](uint8_t* out) {
          set(storing);
          flush_went_on = wait_for(flushed, std::chrono::seconds(30));
          // Not done while the store runs; a bound keeps a fault from hanging.
          free_waited = !wait_for(freed, std::chrono::milliseconds(500));
          memset(out, 0x5C, kEnd - kStart);
        },
        true);
  });
  ASSERT_TRUE(wait_for(storing, std::chrono::seconds(30)));
  memset(guest_ptr(kStart + 0x2000), 0x77, 0x100);
  pica_game_flushed(kStart + 0x2000, kStart + 0x2100);
  set(flushed);
  pica_memory_freed(kStart + 0x3000, kEnd);
  native_zero_guest(kStart + 0x3000, 0x1000);
  set(freed);
  gx.join();
  EXPECT_TRUE(flush_went_on);
  EXPECT_TRUE(free_waited);
  EXPECT_EQ(stored, PICA_STORED_WHOLE);  // nothing was logged when it began
  const uint8_t* g = guest_ptr(kStart);
  EXPECT_EQ(std::count(g, g + 0x2000, 0x5C), 0x2000);
  EXPECT_EQ(std::count(g + 0x3000, g + 0x4000, 0), 0x1000);
  pica_pending_publish({});
}

// An entry logged just before a picture's mark is no write since it; one
// logged after it is, also right beside it while the picture is being made
// and after its publication.
TEST_F(Svc, AnEntryCountsAgainstPicturesMadeBeforeItOnly) {
  constexpr uint32_t kA = 0x14000000, kEnd = 0x14002000;
  pica_pending_publish({});
  const uint64_t first = pica_game_log_mark();
  pica_pending_publish({{kA, kEnd, first}});
  pica_game_flushed(kA + 0x100, kA + 0x200);
  const uint64_t second = pica_game_log_mark();
  pica_game_flushed(kA + 0x200, kA + 0x300);
  EXPECT_EQ(pica_game_log_since(kA + 0x100, kA + 0x200, second), 0);
  pica_pending_publish({{kA, kEnd, first}, {kA, kEnd, second}});
  EXPECT_EQ(pica_game_log_since(kA, kEnd, first), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(kA + 0x100, kA + 0x200, second), 0);
  EXPECT_EQ(pica_game_log_since(kA + 0x200, kA + 0x300, second), PICA_LOGGED_WRITTEN);
  pica_pending_publish({});
}

// A flush is judged by its own range over each picture, when it comes: a
// flush of bytes that still hold what the picture was made over is no
// write, whatever changed elsewhere under the picture, also while the
// picture is being made; one that changed any byte of its range keeps guest
// memory's bytes over all of it. Where two pictures overlap, it is a write
// for both if it changed what either was made over.
TEST_F(Svc, AFlushIsJudgedByItsOwnRangeOverEachPicture) {
  constexpr uint32_t kStart = 0x14000000, kEnd = 0x14004000;
  const uint8_t* g = guest_ptr(kStart);
  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  pica_pending_publish({});
  PicaPictureBase base;
  const uint64_t mark = pica_game_log_picture(kStart, kEnd, &base);
  memset(guest_ptr(kStart), 0x11, 0x10);                // written, never flushed
  pica_game_flushed(kStart + 0x3000, kStart + 0x3100);  // before the publication
  pica_pending_publish({{kStart, kEnd, mark, base}});
  pica_game_flushed(kStart + 0x2000, kStart + 0x3000);
  memset(guest_ptr(kStart + 0x1100), 0x5A, 0x10);
  pica_game_flushed(kStart + 0x1000, kStart + 0x2000);  // 16 bytes written in the page
  EXPECT_EQ(pica_store_picture(
                kStart, kEnd, mark, [&](uint8_t* out) { memset(out, 0x5C, kEnd - kStart); },
                true),
            PICA_STORED_PART);
  EXPECT_EQ(std::count(g, g + 0x1000, 0x5C), 0x1000) << "a write never flushed is lost";
  EXPECT_EQ(std::count(g + 0x1000, g + 0x1100, 0xAB), 0x100);
  EXPECT_EQ(std::count(g + 0x1100, g + 0x1110, 0x5A), 0x10);
  EXPECT_EQ(std::count(g + 0x1110, g + 0x2000, 0xAB), 0xEF0);
  EXPECT_EQ(std::count(g + 0x2000, g + 0x4000, 0x5C), 0x2000);
  pica_pending_publish({});

  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  PicaPictureBase first, second;
  const uint64_t older = pica_game_log_picture(kStart, kStart + 0x2000, &first);
  guest_ptr(kStart + 0x1800)[0] = 0xCD;  // the newer picture is made over it
  const uint64_t newer = pica_game_log_picture(kStart + 0x1000, kStart + 0x3000, &second);
  pica_pending_publish({{kStart, kStart + 0x2000, older, first},
                        {kStart + 0x1000, kStart + 0x3000, newer, second}});
  pica_game_flushed(kStart + 0x1800, kStart + 0x1810);  // a write for the older alone
  EXPECT_EQ(pica_game_log_since(kStart, kStart + 0x2000, older), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(kStart + 0x1800, kStart + 0x1810, newer), PICA_LOGGED_WRITTEN);
  pica_game_flushed(kStart + 0x2800, kStart + 0x2810);  // under the newer alone, unchanged
  EXPECT_EQ(pica_game_log_since(kStart + 0x2000, kStart + 0x3000, newer), 0);
  pica_pending_publish({});
}

// The log keeps nothing that no pending picture overlaps, however a flush
// reaches past the picture: a target made and landed each frame with a
// flush around it whose end moves leaves nothing once nothing is pending.
TEST_F(Svc, FlushesPastAPictureLeaveNothingWhenItGoes) {
  constexpr uint32_t kA = 0x14001000, kEnd = 0x14003000;
  pica_pending_publish({});
  for (uint32_t frame = 0; frame < 200; ++frame) {
    PicaPictureBase base;
    const uint64_t mark = pica_game_log_picture(kA, kEnd, &base);
    pica_pending_publish({{kA, kEnd, mark, base}});
    ++guest_ptr(kA + frame * 16)[0];  // a byte of the picture's changes
    pica_game_flushed(kA - 0x100, kEnd + 0x10 * (frame + 1));
    if (frame == 0) {  // nothing kept outside the picture
      EXPECT_EQ(pica_game_log_since(kA - 0x100, kA, 0), 0);
      EXPECT_EQ(pica_game_log_since(kEnd, kEnd + 0x10000, 0), 0);
    }
    EXPECT_EQ(pica_store_picture(kA, kEnd, mark, [](uint8_t*) {}, true), PICA_STORED_NONE);
    pica_pending_publish({});
  }
  EXPECT_EQ(pica_game_log_spans(), 0u);
}

// Flushes under a picture that stays pending are kept as few spans: small
// flushes side by side, then one over the whole picture, cost what a few
// spans cost, not one span each.
TEST_F(Svc, FlushesUnderAPendingPictureMergeIntoFewSpans) {
  constexpr uint32_t kA = 0x14000000, kBytes = 0x100000;
  pica_pending_publish({});
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{kA, kA + kBytes, mark}});
  for (uint32_t at = 0; at < kBytes; at += 32) pica_game_flushed(kA + at, kA + at + 32);
  EXPECT_EQ(pica_game_log_spans(), 1u);
  // Every other 32 bytes from a second pass: still written since the mark.
  for (uint32_t at = 0; at < kBytes; at += 64) pica_game_flushed(kA + at, kA + at + 32);
  EXPECT_EQ(pica_game_log_spans(), 1u);
  EXPECT_EQ(pica_game_log_since(kA, kA + kBytes, mark), PICA_LOGGED_WRITTEN);
  // A picture made now tells the flushes before it from those after it.
  const uint64_t later = pica_game_log_mark();
  pica_pending_publish({{kA, kA + kBytes, mark}, {kA, kA + kBytes, later}});
  for (uint32_t at = 0; at < kBytes; at += 64) pica_game_flushed(kA + at, kA + at + 32);
  EXPECT_EQ(pica_game_log_spans(), kBytes / 32);
  EXPECT_EQ(pica_game_log_since(kA + 32, kA + 64, later), 0);
  EXPECT_EQ(pica_game_log_since(kA + 32, kA + 64, mark), PICA_LOGGED_WRITTEN);
  pica_game_flushed(kA, kA + kBytes);
  EXPECT_EQ(pica_game_log_spans(), 1u);
  pica_pending_publish({});
  EXPECT_EQ(pica_game_log_spans(), 0u);
}

// The host's writes for the game stand where a picture lands whatever their
// bytes, also where they are the very bytes the picture was made over and a
// flush beside them changed nothing. Screen pictures, which tell the
// game's bytes by their marks, give way to them too.
TEST_F(Svc, HostWritesStandWhereAPictureLandsWhateverTheirBytes) {
  constexpr uint32_t kStart = 0x14000000, kEnd = 0x14003000;
  const uint8_t* g = guest_ptr(kStart);
  struct Case {
    const char* name;
    bool screen;
  } cases[] = {{"target", false}, {"screen picture", true}};
  for (const Case& c : cases) {
    memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
    PicaPictureBase base;
    const uint64_t mark =
        c.screen ? pica_game_log_mark() : pica_game_log_picture(kStart, kEnd, &base);
    pica_pending_publish({{kStart, kEnd, mark, base}});
    const std::vector<uint8_t> same(0x800, 0xAB);
    pica_game_write(kStart + 0x1000, same.data(), same.size());
    pica_game_flushed(kStart + 0x2000, kStart + 0x2100);  // changed nothing either
    EXPECT_TRUE(pica_game_host_wrote_since(kStart, kEnd, mark)) << c.name;
    EXPECT_FALSE(pica_game_host_wrote_since(kStart + 0x2000, kEnd, mark)) << c.name;
    EXPECT_EQ(pica_store_picture(
                  kStart, kEnd, mark, [&](uint8_t* out) { memset(out, 0x5C, kEnd - kStart); },
                  !c.screen),
              PICA_STORED_PART)
        << c.name;
    EXPECT_EQ(std::count(g, g + 0x1000, 0x5C), 0x1000) << c.name;
    EXPECT_EQ(std::count(g + 0x1000, g + 0x1800, 0xAB), 0x800) << c.name;
    EXPECT_EQ(std::count(g + 0x1800, g + 0x3000, 0x5C), 0x1800) << c.name;
    pica_pending_publish({});
  }
}

// An entry logged while a picture is being made is kept whole until the
// publication tells the picture's range; then only the parts a pending
// picture overlaps stay, cut at its edges.
TEST_F(Svc, APublicationCutsWhatItKeepsAtThePicturesEdges) {
  constexpr uint32_t kA = 0x14001000, kEnd = 0x14003000;
  pica_pending_publish({});
  const uint64_t mark = pica_game_log_mark();
  pica_game_flushed(kA - 0x100, kEnd + 0x100);
  pica_memory_freed(kA - 0x200, kEnd + 0x200);
  pica_pending_publish({{kA, kEnd, mark}});
  EXPECT_EQ(pica_game_log_since(kA, kEnd, mark), PICA_LOGGED_WRITTEN | PICA_LOGGED_FREED);
  EXPECT_EQ(pica_game_log_since(kA - 0x200, kA, 0), 0);
  EXPECT_EQ(pica_game_log_since(kEnd, kEnd + 0x200, 0), 0);
  pica_pending_publish({});
}

// The marks handed out between two publications tell entries apart only
// until the next one: a picture made and published every frame leaves the
// log as many marks as pictures pending, however many frames come.
TEST_F(Svc, MarksHandedOutAreDroppedAtEachPublication) {
  constexpr uint32_t kA = 0x14001000, kEnd = 0x14003000;
  pica_pending_publish({});
  for (int frame = 0; frame < 1000; ++frame) {
    const uint64_t mark = pica_game_log_mark();
    pica_game_flushed(kA, kA + 0x10);
    pica_pending_publish({{kA, kEnd, mark}});
  }
  EXPECT_EQ(pica_game_log_bounds(), 1u);
  pica_pending_publish({});
  EXPECT_EQ(pica_game_log_bounds(), 0u);
}

// Two frees side by side, one before a picture's mark and one after it, are
// not alike to that picture: the older stays before it, though a flush over
// both ranks the same.
TEST_F(Svc, FreesEitherSideOfAMarkStayApart) {
  constexpr uint32_t kA = 0x14000000, kB = 0x14001000, kEnd = 0x14002000;
  pica_pending_publish({});
  const uint64_t older = pica_game_log_mark();
  pica_pending_publish({{kA, kEnd, older}});
  pica_game_flushed(kA, kEnd);
  pica_memory_freed(kA, kB);
  const uint64_t newer = pica_game_log_mark();
  pica_pending_publish({{kA, kEnd, older}, {kA, kEnd, newer}});
  pica_memory_freed(kB, kEnd);
  EXPECT_EQ(pica_game_log_since(kA, kB, newer), 0) << "freed before the newer picture";
  EXPECT_EQ(pica_game_log_since(kB, kEnd, newer), PICA_LOGGED_FREED);
  EXPECT_EQ(pica_game_log_since(kA, kB, older), PICA_LOGGED_WRITTEN | PICA_LOGGED_FREED);
  pica_pending_publish({});
}

TEST_F(Svc, CommitAtAnAddressKeepsTheHeapPointerAligned) {
  EXPECT_EQ(call(0x01, {3, 0x08000000, 0, 0x1801}).r[1], 0x08000000u);
  EXPECT_EQ(g_kernel.heap_pointer, 0x08002000u);
  EXPECT_EQ(call(0x01, {3, 0, 0, 0x1000}).r[1], 0x08002000u);
}

// A commit that would carry the heap or linear-heap pointer past its area
// (or wrap it past 4 GiB onto memory already handed out) is refused and
// changes nothing; one at an address must end inside the heap's area.
TEST_F(Svc, HeapCommitsPastTheirAreaAreRefused) {
  const uint32_t kOutOfMemory = 0xD86007F3;
  auto used = [&] { return call(0x2A, {0, 0, 1}).r[1]; };
  struct Case {
    uint32_t op, addr, size, r0;
  } refused[] = {
      {3, 0, 0xF8000000, kOutOfMemory},  // would wrap the heap pointer to 0
      {3, 0, 0xFFFFF001, kOutOfMemory},  // rounds to 0 in 32 bits
      {3, 0, 0xFFFFFFFF, kOutOfMemory},
      {3, 0, 0x08000001, kOutOfMemory},  // one page past the heap's area
      {0x10003, 0, 0xFFFFF000, kOutOfMemory},
      {0x10003, 0, 0xEC000000, kOutOfMemory},
      {0x10003, 0, 0x08001000, kOutOfMemory},
      {3, 0xFFFFE000, 0x4000, KRESULT_INVALID_POINTER},  // at an address, past 4 GiB
      {3, 0x0FFFF000, 0x2000, KRESULT_INVALID_POINTER},  // at an address, into the next area
  };
  for (const Case& c : refused) {
    GuestCpu r = call(0x01, {c.op, c.addr, 0, c.size});
    EXPECT_EQ(r.r[0], c.r0) << std::hex << c.op << " " << c.addr << " " << c.size;
    EXPECT_EQ(r.r[1], 0u);
  }
  uint32_t b[4], s[4], st[4];
  EXPECT_EQ(kernel_copy_regions(b, s, st, 4), 0);
  EXPECT_EQ(used(), 0u);
  // After a refusal the heap goes on where it was.
  EXPECT_EQ(call(0x01, {3, 0, 0, 0x1000}).r[1], 0x08000000u);
  // Both areas can be filled to their ends, and no further.
  EXPECT_EQ(call(0x01, {3, 0, 0, 0x07FFF000}).r[0], 0u);
  EXPECT_EQ(call(0x01, {3, 0, 0, 1}).r[0], kOutOfMemory);
  EXPECT_EQ(call(0x01, {0x10003, 0, 0, 0x08000000}).r[1], 0x14000000u);
  EXPECT_EQ(call(0x01, {0x10003, 0, 0, 1}).r[0], kOutOfMemory);
  EXPECT_EQ(used(), 0x10000000u);
}

TEST_F(Svc, ARegionEndsAtTheTopOfTheGuestSpace) {
  kernel_add_region(0xFFFFE000, 0x4000, 3, 5);
  GuestCpu r = call(0x02, {0, 0, 0xFFFFF000});
  EXPECT_EQ(r.r[1], 0xFFFFE000u);
  EXPECT_EQ(r.r[2], 0x2000u);
  EXPECT_EQ(r.r[4], 5u);
}

TEST_F(Svc, QueryMemoryRegionAndGap) {
  kernel_add_region(0x08000000, 0x4000, 3, 5);
  kernel_add_region(0x10000000, 0x1000, 3, 5);
  GuestCpu r = call(0x02, {0, 0, 0x09000000});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 0x08004000u);
  EXPECT_EQ(r.r[2], 0x07FFC000u);
  EXPECT_EQ(r.r[3], 0u);
  EXPECT_EQ(r.r[4], 0u);
  EXPECT_EQ(r.r[5], 0u);
  r = call(0x02, {0, 0, 0x08001234});
  EXPECT_EQ(r.r[1], 0x08000000u);
  EXPECT_EQ(r.r[2], 0x4000u);
  EXPECT_EQ(r.r[3], 3u);
  EXPECT_EQ(r.r[4], 5u);
  r = call(0x02, {0, 0, 0x20000000});  // above every region
  EXPECT_EQ(r.r[1], 0x10001000u);
  EXPECT_EQ(r.r[2], 0xEFFFF000u);
}

TEST_F(Svc, RegionsMergeOnlyWhenAlikeAndStopAt256) {
  kernel_add_region(0x00100000, 0x1000, 5, 4);
  kernel_add_region(0x00101000, 0x10, 5, 4);  // rounded and merged
  kernel_add_region(0x00102000, 0x1000, 1, 4);
  kernel_add_region(0x00200000, 0, 3, 5);  // nothing
  uint32_t b[300], s[300], st[300];
  ASSERT_EQ(kernel_copy_regions(b, s, st, 300), 2);
  EXPECT_EQ(s[0], 0x2000u);
  for (uint32_t i = 0; i < 300; ++i) kernel_add_region(0x30000000 + i * 0x10000, 0x1000, 3, 5);
  EXPECT_EQ(kernel_copy_regions(b, s, st, 300), 256);
  EXPECT_EQ(kernel_region_state(0x30000000 + 299 * 0x10000), 0u);
}

TEST_F(Svc, FreeZeroesLargeRangesAndRefusesRangesPastTheTop) {
  uint32_t base = 0x09000000, size = 0x200000 + 0x123;
  memset(guest_ptr(base - 16), 0xAB, size + 32);
  GuestCpu r = call(0x01, {1, base + 8, 0, size});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], base + 8);
  EXPECT_EQ(*guest_ptr(base + 7), 0xAB);
  EXPECT_EQ(*guest_ptr(base + 8), 0);
  EXPECT_EQ(*guest_ptr(base + 0x100000), 0);
  EXPECT_EQ(*guest_ptr(base + 8 + size - 1), 0);
  EXPECT_EQ(*guest_ptr(base + 8 + size), 0xAB);
  r = call(0x01, {1, 0xFFFFF000, 0, 0x2000});
  EXPECT_EQ(r.r[0], KRESULT_INVALID_POINTER);
}

TEST_F(Svc, OutputDebugStringIsCappedAndChecked) {
  memset(guest_ptr(0x00400000), 'x', 5000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(0x3D, {0x00400000, 5000}).r[0], 0u);
  EXPECT_EQ(call(0x3D, {0xFFFFFF00, 5000}).r[0], 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "game: " + std::string(1024, 'x') + "\n");
}

TEST_F(Svc, ResourceLimitValuesAndBadRanges) {
  call(0x01, {3, 0, 0, 0x3000});
  kt_write(0x00500000, 1);
  kt_write(0x00500004, 2);
  EXPECT_EQ(call(0x3A, {0x00500100, 0, 0x00500000, 2}).r[0], 0u);
  uint64_t v0, v1;
  memcpy(&v0, guest_ptr(0x00500100), 8);
  memcpy(&v1, guest_ptr(0x00500108), 8);
  EXPECT_EQ(v0, 0x3000u);
  EXPECT_EQ(v1, 0u);
  EXPECT_EQ(call(0x3A, {0xFFFFFFF8, 0, 0x00500000, 2}).r[0], KRESULT_INVALID_POINTER);
  // A huge count is bounded, not walked.
  EXPECT_EQ(call(0x3A, {0x00500100, 0, 0x00500000, 0xFFFFFFFF}).r[0], 0u);
}

// The values stand over a picture on their way to the table; the picture
// still reaches the bytes beside it.
TEST_F(Svc, ResourceLimitValuesStandOverAPictureOnItsWay) {
  call(0x01, {3, 0, 0, 0x3000});
  kt_write(0x00500000, 1);
  kt_write(0x00500004, 2);
  std::vector<uint8_t> want(16, 0);
  const uint64_t used = 0x3000;
  memcpy(want.data(), &used, 8);
  EXPECT_EQ(
      qmtest::land_picture_after(0x005000F8, 0x00500118,
                                 [] {
                                   EXPECT_EQ(call(0x3A, {0x00500100, 0, 0x00500000, 2}).r[0], 0u);
                                 }),
      qmtest::picture_around(8, want, 8));
}

// The arbiter's writes to the word stand over a picture on its way there:
// the decrement of a wait, and the increment that takes it back when the
// wait is stopped. The picture still reaches the bytes beside the word.
//
// The arbiter's read lands what the renderer has over the word before the
// kernel mutex; the picture here stands for one made after that read, which
// the renderer has none of to land, so the writes meet it on its way.
TEST_F(Svc, ArbiterWordWritesStandOverAPictureOnItsWay) {
  static GxRendererCalls made_after_the_read{};
  made_after_the_read.pictures_pending = [](uint32_t, uint32_t) { return 0; };
  gx_set_renderer_calls(&made_after_the_read);
  constexpr uint32_t kWord = 0x00510030;
  auto word_bytes = [](uint8_t v) { return std::vector<uint8_t>{v, 0, 0, 0}; };
  kt_write(kWord, 7);
  EXPECT_EQ(qmtest::land_picture_after(
                kWord - 8, kWord + 12,
                [] {
                  EXPECT_EQ(call(0x22, {0, kWord, 4, 9, 1000000, 0}).r[0], KRESULT_TIMEOUT);
                }),
            qmtest::picture_around(8, word_bytes(6), 8));
  kt_write(kWord, 6);
  std::atomic<uint32_t> r{1};
  std::thread waiter([&] { r = kt_svc(t_, 0x22, {0, kWord, 2, 9}).r[0]; });
  EXPECT_TRUE(kt_wait_for([] { return g_kernel.sleeping[t_->slot].load() != 0; }));
  EXPECT_EQ(kt_read(kWord), 5u);
  EXPECT_EQ(qmtest::land_picture_after(kWord - 8, kWord + 12,
                                       [&] {
                                         kernel_lock();
                                         t_->stop_requested = 1;
                                         pthread_cond_signal(&g_kernel.slot_cv[t_->slot]);
                                         kernel_unlock();
                                         waiter.join();
                                       }),
            qmtest::picture_around(8, word_bytes(6), 8));
  EXPECT_EQ(r.load(), KRESULT_TIMEOUT);
  t_->stop_requested = 0;
  t_->wait_stopped = 0;
  gx_set_renderer_calls(nullptr);
}

TEST_F(Svc, MapMemoryBlockMovesTheBlock) {
  GuestCpu r = call(0x1E, {0, 0x00600000, 0x2000});
  uint32_t h = r.r[1];
  kt_write(0x00600000, 0xFEEDBEEF);
  EXPECT_EQ(call(0x1F, {h, 0x00700000}).r[0], 0u);
  EXPECT_EQ(kt_read(0x00700000), 0xFEEDBEEFu);
  EXPECT_EQ(kernel_handle_lookup(h)->address, 0x00700000u);
  EXPECT_EQ(call(0x1F, {h, 0xFFFFF000}).r[0], KRESULT_INVALID_POINTER);
  EXPECT_EQ(kernel_handle_lookup(h)->address, 0x00700000u);
  // Address 0: one shared default address.
  EXPECT_EQ(kernel_handle_lookup(call(0x1E, {0, 0, 0x1000}).r[1])->address, 0x11000000u);
  // The copy stamps every page it writes, the one its last byte opens too,
  // and stands over pictures on their way there, just those bytes.
  const uint32_t odd = call(0x1E, {0, 0x00800000, 0x1001}).r[1];
  const uint32_t before = native_page_generation();
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{0x008FF000, 0x00900000, mark},
                        {0x00901000, 0x00901004, mark},
                        {0x00901001, 0x00902000, mark}});
  EXPECT_EQ(call(0x1F, {odd, 0x00900000}).r[0], 0u);
  EXPECT_TRUE(native_pages_written_since(0x00901000, 0x00901001, before));
  EXPECT_EQ(pica_game_log_since(0x00900000, 0x00901001, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(0x008FF000, 0x00900000, mark), 0);
  EXPECT_EQ(pica_game_log_since(0x00901001, 0x00902000, mark), 0);
  // A move that fails writes nothing.
  EXPECT_EQ(call(0x1F, {odd, 0xFFFFF000}).r[0], KRESULT_INVALID_POINTER);
  EXPECT_EQ(pica_game_log_spans(), 1u);
  pica_pending_publish({});
}

TEST_F(Svc, OpenProcessAlwaysGivesTheSameHandle) {
  uint32_t a = call(0x33).r[1];
  EXPECT_EQ(call(0x33).r[1], a);
  EXPECT_EQ(kernel_handle_lookup(a)->kind, uint32_t(KOBJ_PROCESS));
  uint32_t l1 = call(0x38).r[1], l2 = call(0x38).r[1];
  EXPECT_NE(l1, l2);
  EXPECT_EQ(kernel_handle_lookup(l1)->kind, uint32_t(KOBJ_RESLIMIT));
}

TEST_F(Svc, ExitProcessAsksTheFrameLoopToEndAndParks) {
  native_exit_request.store(-1);
  kernel_lock();
  GuestThread* e = kernel_thread_new();
  g_kernel.holder.store(e);
  kernel_unlock();
  std::thread th([e] {
    kernel_set_current_thread(e);
    svc_dispatch(0x03, 0x00100000);
  });
  ASSERT_TRUE(kt_wait_for([e] { return e->parked.load() != 0; }));
  EXPECT_EQ(native_exit_request.load(), 0);
  EXPECT_EQ(g_kernel.holder.load(), nullptr);
  kernel_lock();
  e->quit_requested.store(1);
  pthread_cond_signal(&g_kernel.slot_cv[e->slot]);
  kernel_unlock();
  th.join();
  EXPECT_EQ(e->exiting.load(), 1);
}

TEST_F(Svc, GetSystemTickAdvances) {
  GuestCpu a = call(0x28);
  GuestCpu b = call(0x28);
  uint64_t ta = uint64_t(a.r[1]) << 32 | a.r[0], tb = uint64_t(b.r[1]) << 32 | b.r[0];
  EXPECT_GE(tb, ta);
}

using SvcDeath = Svc;

TEST_F(SvcDeath, UnimplementedSvcAborts) {
  EXPECT_DEATH(call(0x26), "kernel: unimplemented svc 0x26 at 00100000");
  EXPECT_DEATH(call(0x71), "kernel: unimplemented svc 0x71 at 00100000");
  EXPECT_DEATH(call(0x00), "kernel: unimplemented svc 0x00 at 00100000");
}

TEST_F(SvcDeath, BreakAborts) {
  EXPECT_DEATH(call(0x3C, {7}), "kernel: svcBreak\\(7\\) at 00100000");
}

}  // namespace
