// The gsp::Gpu commands as a game thread calls them: replies, the register
// shadow, the framebuffer records and the registration of relay queues.
#include <gtest/gtest.h>

#include "hle/kernel_internal.h"
#include "render/pica_guest_pictures.h"
#include "tests/gpu/gsp_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class GspService : public testing::Test {
 protected:
  GspGame game;
  uint32_t* call(std::initializer_list<uint32_t> words) { return game.call(words); }
  // A WriteHWRegs of the given words at offset.
  void write_regs(uint32_t offset, std::vector<uint32_t> data, uint32_t size = 0) {
    uint32_t at = game.caller.put(data.data(), uint32_t(data.size() * 4));
    call({0x00010082, offset, size ? size : uint32_t(data.size() * 4), 0, at});
  }
  // A read of size bytes at offset into a buffer of room bytes (the static
  // buffer's descriptor says room); the buffer's words.
  std::vector<uint32_t> read_regs(uint32_t offset, uint32_t size, uint32_t room = 0x100) {
    uint32_t buffer = game.caller.alloc(0x100, 0xEE);
    game.caller.set_static_buffer(room, buffer);
    call({0x00040080, offset, size});
    std::vector<uint32_t> out(0x40);
    memcpy(out.data(), guest_ptr(buffer), 0x100);
    return out;
  }
};

struct ReplyCase {
  uint32_t header;
  uint32_t reply0;
  bool logged;
};

class GspReplies : public GspService, public testing::WithParamInterface<ReplyCase> {};

// Every id without an effect of its own: the common reply, and a line for
// the unhandled ones only, each time one comes (not once per header as for
// the ports without a handler).
TEST_P(GspReplies, CommonReply) {
  const ReplyCase& c = GetParam();
  CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    uint32_t* r = call({c.header, 0x11, 0x22});
    EXPECT_EQ(r[0], c.reply0);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0x22u) << "nothing past the result is written";
  }
  std::string err = GetCapturedStderr();
  char line[96];
  snprintf(line, sizeof line, "svc: unhandled gsp::Gpu command %08x (replying success)\n",
           c.header);
  size_t lines = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, c.logged ? 2u : 0u) << err;
}

std::vector<ReplyCase> reply_cases() {
  std::vector<ReplyCase> cases;
  for (uint32_t id : {0x00u, 0x03u, 0x06u, 0x07u, 0x0Au, 0x0Du, 0x0Eu, 0x0Fu, 0x11u, 0x12u, 0x15u,
                      0x1Bu, 0x1Cu, 0x1Du, 0x20u, 0x7Fu, 0xFFFFu}) {
    cases.push_back({(id << 16) | 0x0082, (id << 16) | 0x40, true});
  }
  for (uint32_t id : {0x09u, 0x10u, 0x16u, 0x17u, 0x18u, 0x19u, 0x1Au, 0x1Eu, 0x1Fu}) {
    cases.push_back({(id << 16) | 0x0082, (id << 16) | 0x40, false});
  }
  cases.push_back({0x00140000, 0x00140040, false});
  cases.push_back({0x000B0040, 0x000B0040, false});
  cases.push_back({0x00080082, 0x00080040, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Ids, GspReplies, testing::ValuesIn(reply_cases()));

struct WriteCase {
  const char* name;
  uint32_t offset;
  std::vector<uint32_t> data;
  uint32_t size;  // 0: the data's size
  // Expected shadow words read back from read_at.
  uint32_t read_at;
  std::vector<uint32_t> expect;
};

class GspWrites : public GspService, public testing::WithParamInterface<WriteCase> {};

TEST_P(GspWrites, Shadow) {
  const WriteCase& c = GetParam();
  write_regs(c.offset, c.data, c.size);
  std::vector<uint32_t> got = read_regs(c.read_at, uint32_t(c.expect.size() * 4));
  got.resize(c.expect.size());
  EXPECT_EQ(got, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GspWrites,
    testing::Values(WriteCase{"plain", 0x1000, {1, 2, 3}, 0, 0x1000, {1, 2, 3, 0}},
                    WriteCase{"size_truncated_to_words", 0x1000, {1, 2, 3}, 11, 0x1000, {1, 2, 0}},
                    WriteCase{"under_four_bytes_stores_nothing", 0x1000, {7}, 3, 0x1000, {0}},
                    // 8 bytes at the last word store one; the next offset stores none.
                    WriteCase{"last_word", 0x41FFFC, {5, 6}, 0, 0x41FFF8, {0, 5, 0}},
                    WriteCase{"past_the_shadow", 0x420000, {5}, 0, 0x41FFFC, {0, 0}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(GspService, MaskedWriteKeepsTheBitsOutsideTheMask) {
  write_regs(0x2000, {0xAAAABBBB, 0x11112222});
  uint32_t data[2] = {0x12345678, 0x9ABCDEF0};
  uint32_t mask[2] = {0x0000FFFF, 0xFFFF0000};
  uint32_t d = game.caller.put(data, 8), m = game.caller.put(mask, 8);
  uint32_t* r = call({0x000200C4, 0x2000, 8, 0, d, 0, m});
  EXPECT_EQ(r[0], 0x00020040u);
  std::vector<uint32_t> got = read_regs(0x2000, 8);
  EXPECT_EQ(got[0], 0xAAAA5678u);
  EXPECT_EQ(got[1], 0x9ABC2222u);
}

TEST_F(GspService, ReadsGiveZerosBeforeAnyWriteAndBeyondTheShadow) {
  EXPECT_EQ(read_regs(0x400468, 8)[0], 0u);
  write_regs(0x1000, {9});
  std::vector<uint32_t> got = read_regs(0x41FFFC, 12);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(got[2], 0u);
  EXPECT_EQ(got[3], 0xEEEEEEEEu) << "only the words asked for";
}

// The reply goes to the caller's static buffer and stops where it ends; a
// picture on its way there lands around the reply's words and nothing more.
TEST_F(GspService, ReadWritesNoMoreThanTheReplyBufferHolds) {
  write_regs(0x3000, {1, 2, 3, 4, 5, 6});
  const uint32_t buffer = game.caller.next;  // where read_regs puts it
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{buffer + 4, buffer + 8, mark}, {buffer + 8, buffer + 0x100, mark}});
  std::vector<uint32_t> got = read_regs(0x3000, 24, 8);
  EXPECT_EQ(got[0], 1u);
  EXPECT_EQ(got[1], 2u);
  EXPECT_EQ(got[2], 0xEEEEEEEEu);
  EXPECT_EQ(pica_game_log_since(buffer, buffer + 8, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(buffer + 8, buffer + 0x100, mark), 0) << "past the room";
  pica_pending_publish({});
  // No buffer address: nothing at all.
  game.caller.set_static_buffer(0x100, 0);
  uint32_t* r = call({0x00040080, 0x3000, 8});
  EXPECT_EQ(r[0], 0x00040040u);
  EXPECT_EQ(r[1], 0u);
}

TEST_F(GspService, WritesAndReadsNearTheGuestEndStayInside) {
  // Data whose second word would lie past 4 GiB: the first word is stored.
  uint32_t last = 0xFFFFFFFC;
  gt_put_word(last, 0x77);
  call({0x00010082, 0x1000, 8, 0, last});
  EXPECT_EQ(read_regs(0x1000, 8)[0], 0x77u);
  EXPECT_EQ(read_regs(0x1000, 8)[1], 0u);
  // A reply buffer at the last word gets one word.
  game.caller.set_static_buffer(0x100, last);
  call({0x00040080, 0x1000, 0x100});
  EXPECT_EQ(gt_word(last), 0x77u);
}

TEST_F(GspService, BufferSwapSetsARecord) {
  ScreenFramebufferRecord top{}, bottom{};
  EXPECT_EQ(gsp_get_screens(&top, &bottom), 0);
  // Top screen, stereo bit: the right eye is taken.
  uint32_t* r = call({0x00050200, 0, 0, 0x14100000, 0x14200000, 960, 0x21});
  EXPECT_EQ(r[0], 0x00050040u);
  EXPECT_EQ(r[1], 0u);
  // Bottom screen with the same bit: never a right eye.
  call({0x00050200, 1, 0, 0x14300000, 0x14400000, 720, 0x23});
  EXPECT_EQ(gsp_get_screens(&top, &bottom), 1);
  EXPECT_EQ(fields_of(top), (std::vector<uint32_t>{0x14100000, 960, 1, 1, 0x14200000}));
  EXPECT_EQ(fields_of(bottom), (std::vector<uint32_t>{0x14300000, 720, 3, 1, 0}));
  // Without the bit the top screen has no right eye.
  call({0x00050200, 0, 0, 0x14100000, 0x14200000, 960, 0x01});
  gsp_get_screens(&top, nullptr);
  EXPECT_EQ(top.right, 0u);
}

TEST_F(GspService, OnlyTheBottomScreenSetCountsToo) {
  call({0x00050200, 1, 0, 0x14300000, 0, 720, 2});
  ScreenFramebufferRecord top{}, bottom{};
  EXPECT_EQ(gsp_get_screens(&top, &bottom), 1);
  EXPECT_EQ(top.updated, 0u);
}

struct LcdCase {
  uint32_t physical;
  uint32_t left;  // 0: the record stays as it was
};

class GspLcd : public GspService, public testing::WithParamInterface<LcdCase> {};

TEST_P(GspLcd, RecordFromTheLcdRegisters) {
  const LcdCase& c = GetParam();
  call({0x00050200, 0, 0, 0x14100000, 0, 960, 1});
  // First address unused, second chosen by the select register, format RGB565, stride 480.
  write_regs(0x400468, {0x18000000, c.physical, 2, 0, 1});
  write_regs(0x400490, {480});
  ScreenFramebufferRecord top{};
  gsp_get_screens(&top, nullptr);
  if (c.left) {
    EXPECT_EQ(top.left, c.left);
    EXPECT_EQ(top.format, 2u);
    EXPECT_EQ(top.stride, 480u);
  } else {
    EXPECT_EQ(top.left, 0x14100000u);
    EXPECT_EQ(top.format, 1u);
    EXPECT_EQ(top.stride, 960u);
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, GspLcd,
                         testing::Values(LcdCase{0x18000000, 0x1F000000},
                                         LcdCase{0x18E1FFFF, 0x1FE1FFFF}, LcdCase{0x18E20000, 0},
                                         LcdCase{0x20000000, 0x14000000},
                                         LcdCase{0x27FFFFFF, 0x1BFFFFFF}, LcdCase{0x28000000, 0},
                                         LcdCase{0, 0}));

TEST_F(GspService, LcdRegistersStopCountingOnceFramebufferInfoIsTaken) {
  game.start();
  write_regs(0x400568, {0x18000000, 0, 0, 0, 0});  // the bottom screen's first address
  ScreenFramebufferRecord bottom{};
  gsp_get_screens(nullptr, &bottom);
  EXPECT_EQ(bottom.left, 0x1F000000u);
  game.put_fbinfo(0, 1, 0, 0x14500000, 0, 720, 2);
  gsp_vblank();
  gsp_get_screens(nullptr, &bottom);
  EXPECT_EQ(bottom.left, 0x14500000u) << "the info taken wins until the LCD registers change again";
}

TEST_F(GspService, RegisterMakesTheBlockOnceAndNumbersThreads) {
  std::vector<uint32_t> first = game.register_thread();
  EXPECT_EQ(first[0], 0x00130082u);
  EXPECT_EQ(first[1], 0x2A07u);
  EXPECT_EQ(first[2], 0u);
  EXPECT_EQ(first[3], 0x04000000u);
  KernelObject* block = kernel_handle_lookup(first[4]);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->kind, uint32_t(KOBJ_SHMEM));
  EXPECT_EQ(block->size, 0x1000u);
  EXPECT_EQ(block->address, 0u) << "the game maps it itself";
  EXPECT_EQ(block->ref_count, 2) << "the service and the handle";
  for (uint32_t t = 1; t < 4; ++t) {
    std::vector<uint32_t> r = game.register_thread();
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], t);
    EXPECT_EQ(kernel_handle_lookup(r[4]), block);
    EXPECT_NE(r[4], first[4]) << "a new handle each time";
  }
  // A fifth thread takes number 3 and its event.
  uint32_t fifth = 0;
  std::vector<uint32_t> r = game.register_thread(&fifth);
  EXPECT_EQ(r[2], 3u);
  EXPECT_EQ(g_gsp.thread_count.load(), 4);
  EXPECT_EQ(g_gsp.events[3].load(), kernel_handle_lookup(fifth));
}

// The game may close its handles at any time; the service keeps its own
// references to the block and the events it signals.
TEST_F(GspService, BlockAndEventsOutliveTheGamesHandles) {
  uint32_t event = 0;
  std::vector<uint32_t> r = game.register_thread(&event);
  game.map_block();
  KernelObject* e = kernel_handle_lookup(event);
  EXPECT_EQ(e->ref_count, 2);
  GuestThread closer{};
  for (uint32_t h : {event, r[4]}) {
    closer.cpu.r[0] = h;
    svc_close_handle(&closer, 0);
    EXPECT_EQ(kernel_handle_lookup(h), nullptr);
  }
  EXPECT_EQ(e->ref_count, 1);
  EXPECT_EQ(g_gsp.block.load()->ref_count, 1);
  gsp_vblank();
  EXPECT_EQ(game.take_interrupts(0), (std::vector<int>{2, 3}));
  EXPECT_EQ(e->signalled, 1);
  // A fifth thread replaces thread 3's event, and the service lets go of it.
  for (int t = 1; t < 4; ++t) game.register_thread();
  KernelObject* third = g_gsp.events[3].load();
  EXPECT_EQ(third->ref_count, 2);
  game.register_thread();
  EXPECT_EQ(third->ref_count, 1) << "only its handle holds it now";
}

TEST_F(GspService, ABadEventHandleLeavesTheThreadWithoutAnEvent) {
  uint32_t* r = call({0x00130042, 1, 0, 0x1FFF});
  EXPECT_EQ(r[1], 0x2A07u);
  EXPECT_EQ(g_gsp.events[0].load(), nullptr);
  // Not an event either: a mutex handle is no event.
  uint32_t mutex = kernel_handle_alloc(kernel_object_new(KOBJ_MUTEX));
  call({0x00130042, 1, 0, mutex});
  EXPECT_EQ(g_gsp.events[1].load(), nullptr);
  // Its interrupts are still queued.
  game.map_block();
  gsp_vblank();
  EXPECT_EQ(game.take_interrupts(0), (std::vector<int>{2, 3}));
}

TEST_F(GspService, FlushDataCacheStampsThePages) {
  uint32_t before = native_page_generation();
  uint32_t* r = call({0x00080082, 0x14001000, 0x2000, 0, 0});
  EXPECT_EQ(r[0], 0x00080040u);
  EXPECT_TRUE(native_pages_written_since(0x14001000, 0x14003000, before));
  // A range across the guest end is clamped, not wrapped.
  before = native_page_generation();
  call({0x00080082, 0xFFFFF000, 0x2000, 0, 0});
  EXPECT_TRUE(native_pages_written_since(0xFFFFF000, 0xFFFFFFFF, before));
  EXPECT_FALSE(native_pages_written_since(0, 0x1000, before));
}

}  // namespace
