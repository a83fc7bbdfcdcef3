// The GX queues: popping, the enqueue hook's snapshots and waits, its
// installation, the GX thread's pictures for frame interpolation, the
// write-backs the game's CPU waits for and the bounds of its waits.
#include <gtest/gtest.h>

#include "hle/dsp/dsp_internal.h"
#include "hle/kernel_internal.h"
#include "render/pica_guest_pictures.h"
#include "runtime/module_internal.h"
#include "tests/gpu/gsp_test_util.h"
#include "tests/gpu/gx_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kList = 0x14100000;
constexpr uint32_t kHolder = 0x14000000;   // the word naming the thread's queue
constexpr uint32_t kCommand = 0x14000040;  // the command the game is about to queue

TEST(GxPop, OldestFirstAcrossTheSlotEndAndLowestThreadFirst) {
  GspGame game;
  game.start(2);
  // Thread 0: first 14, count 3, and bytes 2-3 that every update keeps.
  gt_put_word(game.queue(0), 0xABCD030E);
  for (uint32_t s : {14u, 0u, 1u}) {
    GxCommand c = gx_command(5, {s});
    memcpy(guest_ptr(game.queue(0) + 0x20 + s * 0x20), &c, sizeof c);
  }
  game.enqueue(1, gx_command(5, {99}));
  std::vector<std::pair<int, int>> order;
  std::vector<uint32_t> params;
  gsp_lock();
  GxCommand c;
  int thread, slot;
  while (gx_pop_command(&c, &thread, &slot)) {
    order.emplace_back(thread, slot);
    params.push_back(c.p[0]);
  }
  gsp_unlock();
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 14}, {0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(params, (std::vector<uint32_t>{14, 0, 1, 99}));
  EXPECT_EQ(gt_word(game.queue(0)), 0xABCD0002u);
}

TEST(GxPop, NothingWithoutAMappedBlock) {
  GspGame game;
  game.register_thread();
  gsp_lock();
  GxCommand c;
  int thread, slot;
  EXPECT_EQ(gx_pop_command(&c, &thread, &slot), 0);
  gsp_unlock();
}

class GxHook : public testing::Test {
 protected:
  GspGame game;
  GuestThread thread{};
  void SetUp() override {
    game.start(2);
    gt_put_word(kHolder, game.queue(1));
    thread.cpu.r[0] = kHolder;
    thread.cpu.r[1] = kCommand;
  }
  // The hook at the game's enqueue, about to queue c.
  void hook(const GxCommand& c) {
    memcpy(guest_ptr(kCommand), &c, sizeof c);
    gx_enqueue_hook(&thread);
  }
  // The hook, then the game's own code.
  void enqueue(const GxCommand& c) {
    hook(c);
    game.enqueue(1, c);
  }
  // Pops the next command and takes its snapshot as the GX thread would.
  uint32_t* pop_snapshot(GxCommand* c) {
    gsp_lock();
    int t, s;
    uint32_t* words = nullptr;
    if (gx_pop_command(c, &t, &s) && c->id == 1) words = gx_take_snapshot(c, t, s);
    gsp_unlock();
    return words;
  }
};

TEST_F(GxHook, TheListRunsAsItWasWhenQueued) {
  gt_put_word(game.queue(1), 0x0000000D);  // first 13, empty: the copy files under slot 13
  uint32_t words[3] = {0x11, 0x22, 0x33};
  memcpy(guest_ptr(kList), words, sizeof words);
  enqueue(gx_command(1, {kList, 12}));
  EXPECT_EQ(g_gsp.snapshot_count.load(), 1);
  EXPECT_NE(g_gsp.snapshots[1][13].words, nullptr);
  gt_put_word(kList, 0x99);  // the game reuses its buffer
  GxCommand c;
  uint32_t* got = pop_snapshot(&c);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[0], 0x11u);
  EXPECT_EQ(got[2], 0x33u);
  free(got);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0);
}

TEST_F(GxHook, AMismatchedSnapshotIsDroppedAndTheListRunsFromGuestMemory) {
  enqueue(gx_command(1, {kList, 12}));
  // The game changed the command after the hook ran.
  GxCommand other = gx_command(1, {kList, 16});
  memcpy(guest_ptr(game.queue(1) + 0x20), &other, sizeof other);
  GxCommand c;
  EXPECT_EQ(pop_snapshot(&c), nullptr);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0);
}

TEST_F(GxHook, ALaterCopyForTheSameSlotReplacesTheEarlier) {
  enqueue(gx_command(1, {kList, 8}));
  gt_put_word(game.queue(1), 0);  // the game took it back out itself
  enqueue(gx_command(1, {kList, 4}));
  EXPECT_EQ(g_gsp.snapshot_count.load(), 1);
  EXPECT_EQ(g_gsp.snapshots[1][0].size, 4u);
}

struct NoSnapshotCase {
  const char* name;
  GxCommand command;
  uint32_t queue_offset;  // of the holder's queue address from the block
};

class GxHookNoSnapshot : public GxHook, public testing::WithParamInterface<NoSnapshotCase> {};

TEST_P(GxHookNoSnapshot, NothingFiled) {
  const NoSnapshotCase& c = GetParam();
  gt_put_word(kHolder, kBlockAddress + c.queue_offset);
  hook(c.command);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GxHookNoSnapshot,
    testing::Values(
        NoSnapshotCase{"not_a_list", gx_command(2, {kList, 8}), 0x800},
        NoSnapshotCase{"over_the_cap", gx_command(1, {kList, GX_SNAPSHOT_MAX + 4}), 0x800},
        NoSnapshotCase{"across_the_guest_end", gx_command(1, {0xFFFFFFF0, 0x20}), 0x800},
        NoSnapshotCase{"past_the_linear_heap", gx_command(1, {0x1BFFFFF0, 0x20}), 0x800},
        NoSnapshotCase{"queue_outside_the_block", gx_command(1, {kList, 8}), 0x1000},
        NoSnapshotCase{"queue_in_the_relay_area", gx_command(1, {kList, 8}), 0x200}),
    [](const testing::TestParamInfo<NoSnapshotCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(GxHook, NoSnapshotsWhenSwitchedOff) {
  ScopedSwitch off("ZUM_GX_NO_SNAPSHOT", "1");
  game.start(2);
  enqueue(gx_command(1, {kList, 8}));
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0);
}

TEST_F(GxHook, ANullQueueOrAWildHolderIsLeftAlone) {
  gt_put_word(kHolder, 0);
  gx_enqueue_hook(&thread);
  thread.cpu.r[0] = 0xFFFFFFFE;
  gx_enqueue_hook(&thread);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0);
}

TEST_F(GxHook, AFullQueueWaitsForTheGxThreadToMakeRoom) {
  gt_start_gx_thread();
  for (int i = 0; i < 15; ++i) game.enqueue(1, gx_command(5, {}));
  GxCommand c = gx_command(1, {kList, 8});
  hook(c);
  // Looked at before the game queues the list: from then on the running GX
  // thread may take the copy at any moment.
  EXPECT_LT(game.queued(1), 15u);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 1) << "room was made before the copy";
  game.enqueue(1, c);
}

TEST_F(GxHook, AFullQueueThatStaysFullIsGivenUpOn) {
  PictureGate gate;
  Background asker([] { gx_request_fi_picture(60000, 0, 0.5); });
  gt_start_gx_thread();
  ASSERT_TRUE(gt_wait_for([&] { return gate.started.load() == 1; }));
  for (int i = 0; i < 15; ++i) game.enqueue(1, gx_command(5, {}));
  hook(gx_command(1, {kList, 8}));  // 20 tries of up to 10 waits of 1 ms
  EXPECT_EQ(game.queued(1), 15u);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0) << "no slot to file a copy under";
  gate.release();
  // The GX thread now runs the fifteen commands: the case's end resets what
  // they read, so it waits for them. An empty queue and an idle thread seen
  // in one hold of the lock mean the last has finished (an idle thread alone
  // may be between two of them).
  EXPECT_TRUE(gt_wait_for([&] {
    gsp_lock();
    const bool done = game.queued(1) == 0 && !g_gsp.gx_busy.load();
    gsp_unlock();
    return done;
  }));
}

TEST(GxInstall, TheHookGoesInOnlyWhereTheEnqueueIs) {
  GspGame game;
  const uint32_t at = 0x289464;
  memset(guest_ptr(at), 0, 32);
  CaptureStderr();
  gsp_install_enqueue_hook();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("gsp: the GX enqueue is not where Brambleton (USA) has it: command lists run "
                     "from guest memory\n"),
            std::string::npos);
  EXPECT_NE(native_gx_hook_address(), at);
  const uint32_t words[8] = {0xE92D41F0, 0xE5902000, 0xE3520000, 0, 0, 0, 0xE5D23001, 0xE353000F};
  memcpy(guest_ptr(at), words, sizeof words);
  CaptureStderr();
  gsp_install_enqueue_hook();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(native_gx_hook_address(), at);
  native_set_gx_enqueue_hook(at, nullptr);
}

// --- pictures for frame interpolation ------------------------------------

TEST(GxPicture, FinishedInTime) {
  GspGame game;
  gt_start_gx_thread();
  std::atomic<int> made{0};
  static std::atomic<int>* counter;
  counter = &made;
  gx_set_picture_maker([](double m) {
    if (m == 0.25) counter->fetch_add(1);
  });
  EXPECT_EQ(gx_request_fi_picture(5000, 0, 0.25), 1);
  EXPECT_EQ(made.load(), 1);
}

TEST(GxPicture, BegunButLateIsMinusOneAndStillFinished) {
  GspGame game;
  gt_start_gx_thread();
  PictureGate gate;
  // The first limit leaves the GX thread ample time to begin; the picture
  // itself never ends in time.
  EXPECT_EQ(gx_request_fi_picture(1000, 5, 0.5), -1);
  gate.release();
  EXPECT_TRUE(gt_wait_for(gt_pictures_settled));
}

TEST(GxPicture, BehindTheOneBeforeIsMinusTwo) {
  GspGame game;
  gt_start_gx_thread();
  PictureGate gate;
  Background first([] { gx_request_fi_picture(60000, 0, 0.5); });
  ASSERT_TRUE(gt_wait_for([&] { return gate.started.load() == 1; }));
  EXPECT_EQ(gx_request_fi_picture(5, 5, 0.6), -2);
  gate.release();
  first.join();
  // The later request is still made after the earlier one.
  EXPECT_TRUE(gt_wait_for([&] { return gate.started.load() == 2; }));
}

TEST(GxPicture, NotBegunIsZero) {
  if (gt_ran_without_the_gx_thread()) return;
  GspGame game;
  EXPECT_EQ(gx_request_fi_picture(5, 5, 0.5), 0);
}

struct OrderCase {
  bool game_first;
  int queued_when_the_picture_starts;
};

class GxPictureOrder : public testing::TestWithParam<OrderCase> {};

uint32_t picture_requests() {
  gsp_lock();
  uint32_t n = g_gsp.picture_request;
  gsp_unlock();
  return n;
}

std::atomic<int> g_queued_at_picture{-1};

// A queued command and a picture request both wait for the GX thread: the
// picture goes first unless ZUM_GX_GAME_FIRST is set.
TEST_P(GxPictureOrder, PictureOrCommandFirst) {
  const OrderCase& c = GetParam();
  std::unique_ptr<ScopedSwitch> sw;
  if (c.game_first) sw = std::make_unique<ScopedSwitch>("ZUM_GX_GAME_FIRST", "1");
  GspGame game;
  game.start();
  gt_start_gx_thread();
  PictureGate gate;
  uint32_t base = picture_requests();
  Background first([] { gx_request_fi_picture(60000, 0, 0.5); });
  ASSERT_TRUE(gt_wait_for([&] { return gate.started.load() == 1; }));
  game.enqueue(0, gx_command(5, {}));
  Background second([] { gx_request_fi_picture(60000, 0, 0.75); });
  ASSERT_TRUE(gt_wait_for([&] { return picture_requests() == base + 2; }));
  // The second picture notes what is still queued when it begins.
  gx_set_picture_maker([](double) {
    g_queued_at_picture = int((gt_word(kBlockAddress + GSP_GXQ_OFFSET) >> 8) & 0xFF);
  });
  gate.release();
  first.join();
  second.join();
  EXPECT_EQ(g_queued_at_picture.load(), c.queued_when_the_picture_starts);
}

INSTANTIATE_TEST_SUITE_P(Orders, GxPictureOrder,
                         testing::Values(OrderCase{false, 1}, OrderCase{true, 0}));

// --- write-backs the game's CPU waits for ----------------------------------

// InvalidateDataCache: what is on its way to those bytes lands, on the GX
// thread, before the reply; a range with nothing on its way costs a look.
TEST(GxWriteBack, InvalidateDataCacheLandsWhatIsPendingFirst) {
  GspGame game;
  game.start();
  gt_start_gx_thread();
  RendererRecorder r;
  const uint32_t before = gt_write_back_requests();
  game.call({0x00090082, 0x14000000, 0x46500, 0, 0});
  EXPECT_EQ(r.calls, std::vector<std::string>{"pending 14000000-14046500"});
  EXPECT_EQ(gt_write_back_requests(), before);
  r.calls.clear();
  r.set_pending_everywhere(1);
  EXPECT_EQ(game.call({0x00090082, 0x14000000, 0x46500, 0, 0})[0], 0x00090040u);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"pending 14000000-14046500",
                                               "write_back 14000000-14046500"}));
}

// Nothing on its way to the range: the reply comes at once, whatever the GX
// thread is doing; the command it runs is not waited for.
TEST(GxWriteBack, NothingPendingRepliesAtOnceWhileTheGxThreadIsBusy) {
  GspGame game;
  game.start();
  RendererRecorder r;
  BusyGxThread busy;
  const uint32_t before = gt_write_back_requests();
  Background invalidate([&] { game.call({0x00090082, 0x14000000, 0x1000, 0, 0}); });
  EXPECT_TRUE(gt_wait_for([&] { return invalidate.done.load(); }, 2000))
      << "waited for the GX thread";
  EXPECT_EQ(gt_write_back_requests(), before);
  busy.gate.release();
  invalidate.join();
  EXPECT_EQ(r.calls, std::vector<std::string>{"pending 14000000-14001000"});
}

// Something on its way while the GX thread is busy: the write-back is asked
// for and the game waits until the GX thread, free again, has done it.
TEST(GxWriteBack, ABusyGxThreadWritesBackOnceFree) {
  GspGame game;
  game.start();
  gt_start_gx_thread();
  RendererRecorder r;
  r.set_pending_everywhere(1);
  PictureGate gate;
  Background picture([] { gx_request_fi_picture(60000, 0, 0.5); });
  ASSERT_TRUE(gt_wait_for([&] { return gate.started.load() == 1; }));
  const uint32_t before = gt_write_back_requests();
  Background invalidate([&] { game.call({0x00090082, 0x14000000, 0x1000, 0, 0}); });
  ASSERT_TRUE(gt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
  EXPECT_FALSE(invalidate.done.load());
  CaptureStderr();  // before the wait can end
  gate.release();
  picture.join();
  invalidate.join();
  EXPECT_EQ(GetCapturedStderr(), "") << "a wait that was served";
  EXPECT_EQ(r.calls, (std::vector<std::string>{"pending 14000000-14001000",
                                               "write_back 14000000-14001000"}));
}

// What follows prefix in the lines of the log that start with it, a line each.
std::string lines_after(const std::string& err, const std::string& prefix) {
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    if (err.compare(at, prefix.size(), prefix) == 0)
      out += err.substr(at + prefix.size(), end - at - prefix.size()) + "\n";
    at = end + 1;
  }
  return out;
}

bool write_backs_settled() {
  gsp_lock();
  const bool served = g_gsp.write_back_finished == g_gsp.write_back_request;
  gsp_unlock();
  return served;
}

// Who waits for a write-back of 14000000-14001000: the game's
// InvalidateDataCache, the kernel's free of that memory, or the DSP's frame
// (no guest thread) that plays it as 0x400 PCM16 stereo samples.
struct AskerCase {
  const char* name;
  void (*ask)(GspGame& game);
};

void PrintTo(const AskerCase& c, std::ostream* os) { *os << c.name; }

void dsp_frame_over_the_page() {
  dsp_no_thread_for_tests();
  dsp_output_reset_for_tests();
  dsp_output_fake_device_for_tests(1);
  dsp_reset_for_tests();
  g_dsp.running.store(1);
  DspSource& s = g_dsp.sources[0];
  s.playing = 1;
  s.buffer = DspBuffer{};
  s.buffer.address = 0x14000000;
  s.buffer.length = 0x400;
  s.buffer.format = DSP_PCM16;
  s.buffer.channels = 2;
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{0x14000000, 0x14001000, mark}});
  dsp_run_frame();
  pica_pending_publish({});
  dsp_reset_for_tests();
}

class GxWriteBackWait : public testing::TestWithParam<AskerCase> {
 protected:
  GspGame game;
  RendererRecorder r;
  void SetUp() override {
    game.start();
    r.set_pending_everywhere(1);
  }
};

// The GX thread stays inside a picture for 6 s of fake time: the wait goes
// on past 2 s, with a line at 5 s, and the picture is written back before
// the CPU reads.
TEST_P(GxWriteBackWait, AGxThreadThatStaysBusyIsWaitedForAsLongAsItWorks) {
  BusyGxThread busy;
  FakeGxClock clock;
  clock.real_wait_ns = 200000;
  CaptureStderr();
  Background asker([&] { GetParam().ask(game); });
  const bool six_seconds =
      gt_wait_for([&] { return clock.now.load() >= 6000000000 || asker.done.load(); }, 60000);
  busy.gate.release();
  asker.join();
  const std::string err = GetCapturedStderr();
  EXPECT_TRUE(six_seconds);
  EXPECT_GE(clock.now.load(), 6000000000) << "gave up on a GX thread at work";
  EXPECT_EQ(err,
            "gsp: write-back of 14000000-14001000 for the CPU: still waiting for the GX thread "
            "after 5 s (it is at work)\n");
  std::lock_guard<std::mutex> hold(r.lock);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"pending 14000000-14001000",
                                               "write_back 14000000-14001000"}));
}

// The GX thread, woken for the write-back, does not get to run for 3 s of
// fake time (the waiter keeps the GSP lock: a starved machine). It is late,
// not idle: the wait goes on until it has run and written back.
TEST_P(GxWriteBackWait, AGxThreadWokenButNotYetRunIsWaitedFor) {
  gt_start_gx_thread();
  FakeGxClock clock;
  clock.at = [&](int64_t t) {
    if (t >= 3000000000) clock.real_wait_ns = 200000;
  };
  CaptureStderr();
  Background asker([&] { GetParam().ask(game); });
  const bool ended = gt_wait_for([&] { return asker.done.load(); }, 60000);
  asker.join();
  const std::string err = GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_GE(clock.now.load(), 3000000000) << "gave up on a GX thread that had not run";
  EXPECT_EQ(err, "") << "a wait that was served";
  std::lock_guard<std::mutex> hold(r.lock);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"pending 14000000-14001000",
                                               "write_back 14000000-14001000"}));
}

// The GX thread looks at its work and leaves the write-back undone (in fake
// time it never runs: the clock clears the wake as its look would). Free to
// work and doing none, it makes no progress: the wait ends 1 s into that, as
// the log says, and the CPU reads without it; the GX thread serves it later.
TEST_P(GxWriteBackWait, AWaitTheGxThreadLeavesUndoneEndsAtItsBound) {
  gt_start_gx_thread();
  const uint32_t before = gt_write_back_requests();
  FakeGxClock clock;
  clock.at = [](int64_t) { g_gsp.gx_pending.store(0); };
  CaptureStderr();
  GetParam().ask(game);
  const int64_t waited = clock.now.load();
  const std::string err = GetCapturedStderr();
  EXPECT_GE(waited, 1000000000) << "gave up before 1 s of no progress";
  EXPECT_LE(waited, 1010000000) << "waited on long after 1 s of no progress";
  EXPECT_EQ(gt_write_back_requests(), before + 1);
  EXPECT_EQ(err,
            "gsp: write-back of 14000000-14001000 for the CPU not done: the GX thread sat idle "
            "without taking it (gave up after 1 s)\n");
  // Served once the GX thread runs, before the recorder goes.
  EXPECT_TRUE(gt_wait_for(write_backs_settled));
}

INSTANTIATE_TEST_SUITE_P(
    Askers, GxWriteBackWait,
    testing::Values(
        AskerCase{"invalidate_data_cache",
                  [](GspGame& game) {
                    EXPECT_EQ(game.call({0x00090082, 0x14000000, 0x1000, 0, 0})[0], 0x00090040u);
                  }},
        AskerCase{"free", [](GspGame&) { kernel_free_memory(0x14000000, 0x1000); }},
        AskerCase{"dsp_frame", [](GspGame&) { dsp_frame_over_the_page(); }}),
    [](const testing::TestParamInfo<AskerCase>& info) { return std::string(info.param.name); });

// The DSP's frame waits for the GX thread on no guest thread, which has no
// stop of its own: a quick save's or load's hold of the guest threads, or
// the game closing, ends it all the same, long before the GX thread is free.
TEST(GxWriteBack, TheDspFramesWaitEndsWhenTheGuestThreadsAreHeldOrTheGameCloses) {
  const struct {
    const char* name;
    void (*begin)();
    void (*end)();
  } cases[] = {
      {"held", [] { EXPECT_EQ(kernel_quiesce(1000), 0); }, [] { kernel_end_quiesce(); }},
      {"closing", [] { native_request_exit(0); }, [] { native_exit_request.store(-1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GspGame game;
    game.start();
    RendererRecorder r;
    r.set_pending_everywhere(1);
    BusyGxThread busy;
    const uint32_t before = gt_write_back_requests();
    CaptureStderr();
    Background frame(dsp_frame_over_the_page);
    EXPECT_TRUE(gt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
    c.begin();
    const bool ended = gt_wait_for([&] { return frame.done.load(); });
    c.end();
    EXPECT_EQ(busy.gate.started.load(), 1) << "the GX thread still in its picture";
    busy.gate.release();
    frame.join();
    EXPECT_TRUE(gt_wait_for(write_backs_settled));  // before the recorder goes
    EXPECT_TRUE(ended) << "the frame went on waiting";
    EXPECT_EQ(GetCapturedStderr(),
              "gsp: write-back of 14000000-14001000 for the CPU not done: a stop of the guest "
              "threads came first\n");
  }
}

// The game's CPU waits for a write-back: the GX thread serves it before the
// commands queued meanwhile.
TEST(GxWriteBack, ServedBeforeQueuedCommands) {
  GspGame game;
  game.start();
  RendererRecorder r;
  r.set_pending_everywhere(1);
  {
    BusyGxThread busy;
    game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
    const uint32_t before = gt_write_back_requests();
    Background invalidate([&] { game.call({0x00090082, 0x14000000, 0x1000, 0, 0}); });
    ASSERT_TRUE(gt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
    busy.gate.release();
    invalidate.join();
  }
  ASSERT_TRUE(gt_wait_for([&] { return game.queued(0) == 0 && !g_gsp.gx_busy.load(); }));
  std::lock_guard<std::mutex> hold(r.lock);
  const auto at = [&](const std::string& call) {
    return std::find(r.calls.begin(), r.calls.end(), call) - r.calls.begin();
  };
  EXPECT_LT(at("write_back 14000000-14001000"), at("before_fill 1f000000-1f001000"));
  EXPECT_LT(at("before_fill 1f000000-1f001000"), long(r.calls.size()));
}

// A write-back asked for while another thread runs commands inline (the GX
// thread idle, yet not free to serve it) is served once that run ends.
TEST(GxWriteBack, AskedDuringAnInlineRunIsServedAfterIt) {
  GspGame game;
  game.start();
  RendererRecorder r;
  r.set_pending_everywhere(1);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
  r.in_before_fill = [&] {
    inside = 1;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
  Background trigger([&] { game.trigger(); });
  ASSERT_TRUE(gt_wait_for([&] { return inside.load() == 1; }));
  ASSERT_TRUE(g_gsp.gx_started);
  EXPECT_EQ(game.queued(0), 0u) << "run inline";
  const uint32_t before = gt_write_back_requests();
  GuestCaller other(8);
  Background invalidate([&] {
    other.call(gsp_gpu_service, {0x00090082, 0x14000000, 0x1000, 0, 0});
  });
  ASSERT_TRUE(gt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  trigger.join();
  invalidate.join();
  std::lock_guard<std::mutex> hold(r.lock);
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "write_back 14000000-14001000"),
            r.calls.end());
}

// The same, on a starved machine: the GX thread, woken at the inline run's
// end, does not get to run for 3 s of fake time. It is late, not idle: the
// wait goes on until it has served the write-back. The GX thread here is one
// that never runs of itself; the clock plays its looks.
TEST(GxWriteBack, AskedDuringAnInlineRunIsWaitedForWhileTheGxThreadIsLate) {
  if (gt_ran_without_the_gx_thread()) return;
  GspGame game;
  game.start();
  RendererRecorder r;
  r.set_pending_everywhere(1);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
  r.in_before_fill = [&] {
    inside = 1;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  gsp_lock();
  g_gsp.gx_started = true;
  gsp_unlock();
  game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
  Background trigger([&] { game.trigger(); });
  ASSERT_TRUE(gt_wait_for([&] { return inside.load() == 1; }));
  FakeGxClock clock;
  clock.real_wait_ns = 200000;  // the trigger's thread ends its run meanwhile
  int64_t ended_at = -1;
  clock.at = [&](int64_t t) {
    if (g_gsp.gx_busy.load()) {
      // It looks while the run is at work and leaves the write-back to it.
      g_gsp.gx_pending.store(0);
      return;
    }
    if (ended_at < 0) ended_at = t;
    if (t >= ended_at + 3000000000 && g_gsp.gx_pending.load()) {
      // It runs at last: its look serves the write-back.
      g_gsp.gx_pending.store(0);
      g_gsp.write_back_finished = g_gsp.write_back_request;
    }
  };
  CaptureStderr();
  GuestCaller other(8);
  Background invalidate([&] {
    other.call(gsp_gpu_service, {0x00090082, 0x14000000, 0x1000, 0, 0});
  });
  ASSERT_TRUE(gt_wait_for([&] { return clock.now.load() > 0; }));
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  trigger.join();
  invalidate.join();
  const std::string err = GetCapturedStderr();
  gsp_lock();
  g_gsp.write_back_finished = g_gsp.write_back_request;
  g_gsp.gx_started = false;
  gsp_unlock();
  EXPECT_GE(ended_at, 0) << "the inline run never ended in the wait";
  EXPECT_GE(clock.now.load(), ended_at + 3000000000) << "gave up on a GX thread that had not run";
  EXPECT_EQ(err.find("not done"), std::string::npos) << err;
}

// What a wait for the GX side counts as its progress: each piece of work
// taken and finished, by the GX thread (a command, a picture, a write-back)
// or by a game thread running commands inline.
TEST(GxWork, EachPieceOfWorkIsCountedTakenAndFinished) {
  const struct {
    const char* name;
    uint32_t pieces;
    void (*work)(GspGame& game);
  } cases[] = {
      {"a command on the GX thread", 1,
       [](GspGame& game) {
         game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
         gsp_lock();
         g_gsp.gx_pending.store(1);
         pthread_cond_signal(&g_gsp.wake);
         gsp_unlock();
         // Under the lock: the GX thread pops a command and marks itself busy
         // in one hold of it, so an empty queue and an idle thread seen
         // together mean the command has finished.
         EXPECT_TRUE(gt_wait_for([&] {
           gsp_lock();
           const bool done = game.queued(0) == 0 && !g_gsp.gx_busy.load();
           gsp_unlock();
           return done;
         }));
       }},
      {"commands run inline", 2,
       [](GspGame& game) {
         game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
         game.enqueue(0, gx_command(2, {0x1F001000, 0, 0x1F002000}));
         game.trigger();
         EXPECT_EQ(game.queued(0), 0u);
       }},
      {"a picture", 1,
       [](GspGame&) {
         gx_set_picture_maker([](double) {});
         EXPECT_EQ(gx_request_fi_picture(5000, 0, 0.5), 1);
         gx_set_picture_maker(nullptr);
       }},
      {"a write-back", 1,
       [](GspGame& game) {
         EXPECT_EQ(game.call({0x00090082, 0x14000000, 0x1000, 0, 0})[0], 0x00090040u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GspGame game;
    game.start();
    RendererRecorder r;
    r.set_pending_everywhere(1);
    gt_start_gx_thread();
    ASSERT_TRUE(gt_wait_for([] { return !g_gsp.gx_busy.load(); }));
    gsp_lock();
    const uint32_t taken = g_gsp.gx_taken.load(), finished = g_gsp.gx_finished.load();
    gsp_unlock();
    c.work(game);
    gsp_lock();
    EXPECT_EQ(g_gsp.gx_taken.load() - taken, c.pieces);
    EXPECT_EQ(g_gsp.gx_finished.load() - finished, c.pieces);
    gsp_unlock();
  }
}

// --- the waits for the GX thread, in fake time ------------------------------

constexpr int64_t kMs = 1000000;

struct WaitCase {
  const char* name;
  GxWaitBound bound;
  int64_t busy_from_ms, busy_until_ms;  // the GX side at work from, before; until -1: for good
  int64_t done_at_ms;                   // -1: never
  int64_t stop_at_ms;                   // a stop of the guest threads; -1: none
  int64_t wake_every_us;                // something wakes the waiter this often; 0: nothing
  GxWaitEnd end;
  int64_t from_ms, by_ms;        // when it ends
  const char* lines;             // the "still waiting" lines, from "after"
  int64_t woken_until_ms = 0;    // the GX thread woken and not yet run before then
  int64_t working_until_ms = 0;  // it finishes work at every pass before then, unseen at work
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class GxWait : public testing::TestWithParam<WaitCase> {
 protected:
  GspGame game;
  GuestThread thread{};
  void TearDown() override { kernel_set_current_thread(nullptr); }
};

// The GX side's work and the stop follow the fake clock; the GSP lock is held
// throughout, so the GX thread, if one runs, takes no part.
TEST_P(GxWait, EndsWhereItsBoundSays) {
  const WaitCase& c = GetParam();
  FakeGxClock clock;
  clock.wake_every = c.wake_every_us * 1000;
  clock.at = [&](int64_t t) {
    const bool at_work =
        t >= c.busy_from_ms * kMs && (c.busy_until_ms < 0 || t < c.busy_until_ms * kMs);
    g_gsp.gx_busy.store(at_work ? 1 : 0);
    g_gsp.gx_pending.store(t < c.woken_until_ms * kMs ? 1 : 0);
    if (t < c.working_until_ms * kMs) {
      g_gsp.gx_taken.fetch_add(1);
      g_gsp.gx_finished.fetch_add(1);
    }
    if (c.stop_at_ms >= 0 && t >= c.stop_at_ms * kMs) thread.stop_requested.store(1);
  };
  auto done = [&] { return c.done_at_ms >= 0 && clock.now.load() >= c.done_at_ms * kMs; };
  kernel_set_current_thread(&thread);
  CaptureStderr();
  gsp_lock();
  clock.at(0);
  const GxWaitEnd end = gsp_wait_for_gx(done, c.bound, "test work");
  g_gsp.gx_busy.store(0);
  g_gsp.gx_pending.store(0);
  gsp_unlock();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(end, c.end);
  EXPECT_GE(clock.now.load(), c.from_ms * kMs);
  EXPECT_LE(clock.now.load(), c.by_ms * kMs);
  EXPECT_EQ(lines_after(err, "gsp: test work: still waiting for the GX thread after "), c.lines)
      << err;
}

constexpr GxWaitBound kWorking = GX_WAIT_WHILE_WORKING, kTotal = GX_WAIT_TOTAL;

INSTANTIATE_TEST_SUITE_P(
    Table, GxWait,
    testing::Values(
        WaitCase{"done_at_once", kWorking, 0, -1, 0, -1, 0, GX_WAIT_SERVED, 0, 0, ""},
        WaitCase{"at_work_past_the_total", kWorking, 0, 10000, 10000, -1, 0, GX_WAIT_SERVED, 10000,
                 10000, "5 s (it is at work)\n"},
        // The line comes every 5 s for as long as the wait lasts.
        WaitCase{"at_work_for_twelve_seconds", kWorking, 0, -1, 12000, -1, 0, GX_WAIT_SERVED, 12000,
                 12000, "5 s (it is at work)\n10 s (it is at work)\n"},
        WaitCase{"idle_from_the_start", kWorking, 0, 0, -1, -1, 0, GX_WAIT_IDLE, 1000, 1010, ""},
        WaitCase{"idle_once_the_work_stops", kWorking, 0, 6000, -1, -1, 0, GX_WAIT_IDLE, 7000, 7010,
                 "5 s (it is at work)\n"},
        // Late to take the work, then at work, then idle: the time idle counts
        // from the last work seen.
        WaitCase{"idle_then_at_work_then_idle", kWorking, 800, 3000, -1, -1, 0, GX_WAIT_IDLE, 4000,
                 4010, ""},
        // Woken at every command's end: the bound is one of time, not of waits.
        WaitCase{"idle_and_woken_all_the_time", kWorking, 0, 0, -1, -1, 50, GX_WAIT_IDLE, 1000,
                 1010, ""},
        WaitCase{"served_while_idle", kWorking, 0, 0, 600, -1, 0, GX_WAIT_SERVED, 600, 600, ""},
        // Woken, the GX thread does not get to run for 3 s (a starved
        // machine): late, not idle. Once it has looked, idle counts.
        WaitCase{"woken_and_not_run_past_the_bound", kWorking, 0, 0, -1, -1, 0, GX_WAIT_IDLE, 4000,
                 4010, "", 3000},
        WaitCase{"woken_and_not_run_until_served", kWorking, 0, 0, 7000, -1, 0, GX_WAIT_SERVED,
                 7000, 7000, "5 s (woken, it has not run since)\n", 60000},
        // Commands that start and end between two looks: never seen at work,
        // yet work taken and finished is progress.
        WaitCase{"working_between_looks", kWorking, 0, 0, -1, -1, 0, GX_WAIT_IDLE, 4000, 4010, "",
                 0, 3000},
        WaitCase{"stop_at_work", kWorking, 0, -1, -1, 2, 0, GX_WAIT_STOPPED, 2, 12, ""},
        WaitCase{"stop_late_in_a_long_wait", kWorking, 0, -1, -1, 7002, 0, GX_WAIT_STOPPED, 7002,
                 7012, "5 s (it is at work)\n"},
        WaitCase{"stop_while_idle", kWorking, 0, 0, -1, 502, 0, GX_WAIT_STOPPED, 502, 512, ""},
        WaitCase{"stop_while_woken", kWorking, 0, 0, -1, 1502, 0, GX_WAIT_STOPPED, 1502, 1512, "",
                 60000},
        // The trigger's wait: 2 s in all, whatever the GX side does.
        WaitCase{"total_at_work", kTotal, 0, -1, -1, -1, 0, GX_WAIT_TIMED_OUT, 2000, 2010, ""},
        WaitCase{"total_idle", kTotal, 0, 0, -1, -1, 0, GX_WAIT_TIMED_OUT, 2000, 2010, ""},
        WaitCase{"total_woken_all_the_time", kTotal, 0, -1, -1, -1, 50, GX_WAIT_TIMED_OUT, 2000,
                 2010, ""},
        WaitCase{"total_served", kTotal, 0, -1, 1500, -1, 0, GX_WAIT_SERVED, 1500, 1500, ""},
        WaitCase{"total_stop", kTotal, 0, -1, -1, 2, 0, GX_WAIT_STOPPED, 2, 12, ""}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
