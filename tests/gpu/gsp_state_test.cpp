// The GSP's part of quick save and load: quiesce, and the "GSP " section.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/gpu/gsp_test_util.h"

namespace {

std::vector<uint8_t> save_section() { return gt_save(gsp_save_state); }

// Passing a size below bytes.size() makes the reader end early, which is how a cut-off section is
// played.
int load_section(const std::vector<uint8_t>& bytes, size_t size) {
  return gt_load(gsp_load_state, bytes, size);
}

// Set-up leaves a non-default value in each part a round trip should carry: two threads, a top
// record from a buffer swap, a bottom record taken from the shared block at a VBlank, and four
// shadow words.
class GspState : public testing::Test {
 protected:
  GspGame game;
  void SetUp() override {
    game.start(2);
    uint32_t data[3] = {0x18000000, 0x11, 0x22};
    uint32_t at = game.caller.put(data, sizeof data);
    game.call({0x00010082, 0x400468, 12, 0, at});
    // Stores data[0] in the last shadow word: byte offset 0x41FFFC / 4 is index 0x107FFF, checked
    // after the load.
    game.call({0x00010082, 0x41FFFC, 4, 0, at});
    game.call({0x00050200, 0, 0, 0x14100000, 0x14200000, 960, 0x21});
    game.put_fbinfo(0, 1, 0, 0x14300000, 0, 720, 2);
    gsp_vblank();
  }
};

TEST_F(GspState, SaveLoadSaveGivesTheSameBytes) {
  std::vector<uint8_t> first = save_section();
  // Block, threads, four events, two records, LCD flag, swaps, held flag,
  // then four (index, value) pairs.
  EXPECT_EQ(first.size(), 80u + 4 * 8);
  ScreenFramebufferRecord top{}, bottom{};
  gsp_get_screens(&top, &bottom);
  KernelObject* block = g_gsp.block.load();
  KernelObject* event1 = g_gsp.events[1].load();

  // Only the GSP's own state goes; the game's open handles keep the block and events alive, so the
  // load can find the same objects again.
  gsp_reset_for_tests();
  ASSERT_EQ(load_section(first, first.size()), 0);
  EXPECT_EQ(save_section(), first);
  EXPECT_EQ(g_gsp.block.load(), block);
  EXPECT_EQ(g_gsp.thread_count.load(), 2);
  EXPECT_EQ(g_gsp.events[1].load(), event1);
  EXPECT_EQ(g_gsp.events[2].load(), nullptr);
  ScreenFramebufferRecord top2{}, bottom2{};
  gsp_get_screens(&top2, &bottom2);
  EXPECT_EQ(fields_of(top2), fields_of(top));
  EXPECT_EQ(fields_of(bottom2), fields_of(bottom));
  EXPECT_EQ(g_gsp.shadow[0x107FFF], 0x18000000u);
  EXPECT_EQ(block->ref_count, 3) << "the service's and two handles";
  // The loaded block still works: the next VBlank reaches both threads.
  gsp_vblank();
  // The first 2, 3 come from the set-up's VBlank: the relay queue lies in guest memory and nobody
  // has emptied it since.
  EXPECT_EQ(game.take_interrupts(1), (std::vector<int>{2, 3, 2, 3}));
}

TEST_F(GspState, ADamagedSectionChangesNothing) {
  std::vector<uint8_t> bytes = save_section();
  // Moves the top record away from the saved 0x14100000, so a load that applied even part of the
  // section would show.
  game.call({0x00050200, 0, 0, 0x14700000, 0, 480, 0});
  // Of the 112 bytes, these cuts leave nothing, part of the first word, part of the records, and
  // part of the third and of the fourth shadow pair.
  for (size_t cut : {size_t(0), size_t(3), size_t(40), bytes.size() - 9, bytes.size() - 1}) {
    EXPECT_EQ(load_section(bytes, cut), -1) << cut;
    ScreenFramebufferRecord top{};
    gsp_get_screens(&top, nullptr);
    EXPECT_EQ(top.left, 0x14700000u) << cut;
    EXPECT_EQ(g_gsp.thread_count.load(), 2) << cut;
  }
}

TEST_F(GspState, LoadLimitsThreadsAndClearsTheTransientState) {
  std::vector<uint8_t> bytes = save_section();
  uint32_t six = 6;
  // The thread count is the section's second word; 6 has to come back as 4.
  memcpy(bytes.data() + 4, &six, 4);
  // A snapshot, a held interrupt, a pending wake and a trigger in flight.
  gsp_lock();
  g_gsp.snapshots[0][3] = GxSnapshot{0x14100000, 8, static_cast<uint32_t*>(calloc(2, 4))};
  g_gsp.snapshot_count.store(1);
  g_gsp.held[0] = 5;
  g_gsp.held_count.store(1);
  g_gsp.sync_triggers.store(1);
  g_gsp.gx_pending.store(1);
  gsp_unlock();
  ASSERT_EQ(load_section(bytes, bytes.size()), 0);
  EXPECT_EQ(g_gsp.thread_count.load(), 4);
  EXPECT_EQ(g_gsp.snapshot_count.load(), 0);
  EXPECT_EQ(g_gsp.snapshots[0][3].words, nullptr);
  EXPECT_EQ(g_gsp.held_count.load(), 0);
  EXPECT_EQ(g_gsp.sync_triggers.load(), 0);
  EXPECT_EQ(g_gsp.gx_pending.load(), 0);
}

// An unusable index is dropped and the rest still loads, so the result is 0, unlike for a section
// cut short.
TEST_F(GspState, ObjectsOfTheWrongKindAreNotTaken) {
  std::vector<uint8_t> bytes = save_section();
  KernelObject* mutex = kernel_object_new(KOBJ_MUTEX);
  uint32_t mutex_index = kernel_object_index(mutex);
  memcpy(bytes.data(), &mutex_index, 4);      // as the block
  memcpy(bytes.data() + 8, &mutex_index, 4);  // as thread 0's event
  // An index past any real object, put in as thread 1's event.
  uint32_t beyond = 0x7FFFFFFF;
  memcpy(bytes.data() + 12, &beyond, 4);
  ASSERT_EQ(load_section(bytes, bytes.size()), 0);
  EXPECT_EQ(g_gsp.block.load(), nullptr);
  EXPECT_EQ(g_gsp.events[0].load(), nullptr);
  EXPECT_EQ(g_gsp.events[1].load(), nullptr);
  gsp_vblank();  // no block: nothing to write, nothing to crash on
  EXPECT_EQ(mutex->ref_count, 1) << "nothing kept of an object not taken";
  kernel_object_release(mutex);
}

TEST_F(GspState, QuiesceReturnsHoldingTheLockEitherWay) {
  // Tries the lock from a second thread, since the question is whether anyone but the caller can
  // get it; a lock obtained is given back at once.
  auto lock_is_free = [] {
    bool free_now = false;
    std::thread([&] {
      if (pthread_mutex_trylock(&g_gsp.lock) == 0) {
        free_now = true;
        pthread_mutex_unlock(&g_gsp.lock);
      }
    }).join();
    return free_now;
  };
  EXPECT_EQ(gsp_quiesce(1000), 0);
  EXPECT_FALSE(lock_is_free());
  gsp_unlock();
  EXPECT_TRUE(lock_is_free());

  PictureGate gate;
  Background asker([] { gx_request_fi_picture(60000, 0, 0.5); });
  gt_start_gx_thread();
  // Without this wait the quiesce could run before the picture starts and find the GX thread idle.
  ASSERT_TRUE(gt_wait_for([&] { return gate.started.load() == 1; }));
  EXPECT_EQ(gsp_quiesce(5), -1) << "the GX thread is busy";
  EXPECT_FALSE(lock_is_free());
  // A failed quiesce must be unlocked too, and before the join: the GX thread needs this lock to
  // record the picture as finished.
  gsp_unlock();
  gate.release();
  asker.join();
  // Queued commands are handed to the GX thread and waited for.
  game.enqueue(0, gx_command(1, {0x14100000, 0x10}));
  EXPECT_EQ(gsp_quiesce(2000), 0);
  EXPECT_EQ(game.queued(0), 0u);
  gsp_unlock();
}

}  // namespace
