// dsp::DSP called as a guest thread would: fixed replies, the pipe that
// starts the DSP, interrupt events, the semaphore event and the hang line.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "hle/dsp/dsp_internal.h"
#include "tests/hle/services_guest.h"
#include "tests/support/pending_picture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Sends dsp::DSP requests through a guest caller and checks the reply words, the DSP's state and
// the lines printed. The fixture resets the DSP before each test and wraps the two pipe commands:
// a state byte written to channel 2 starts or stops the DSP, and a start fills the pipe with an
// address list that reads then take out through the guest's static buffer. The parameterised
// suites cover fixed replies and read sizes, and the remaining tests cover the interrupt and
// semaphore events. A test must set the static buffer before it expects a read to deliver bytes.
class DspService : public testing::Test {
 protected:
  void SetUp() override {
    dsp_no_thread_for_tests();
    dsp_reset_for_tests();
  }
  // A pipe write of one state byte to a channel.
  uint32_t* write_pipe(uint32_t channel, uint8_t state) {
    uint32_t buf = g.put(&state, 1);
    // The fourth word describes the static buffer, with its byte count from bit 14 up: one byte
    // gives 0x4000 | 2 = 0x4002.
    return g.call(dsp_handle_request, {0x000D0082, channel, 1, (1u << 14) | 2, buf});
  }
  // The id picks between the read commands, 0x000E and 0x0010. The bytes land in the static buffer
  // set beforehand, and word 2 of the reply holds how many came.
  uint32_t* read_pipe(uint32_t id, uint32_t channel, uint32_t size) {
    return g.call(dsp_handle_request, {(id << 16) | 0xC0, channel, 0, size});
  }
  static std::string hang_line() {
    CaptureStderr();
    dsp_hang_report();
    return GetCapturedStderr();
  }
  GuestCaller g;
};

// Only as many words as reply holds are compared, so a row can leave the later ones open.
struct FixedReply {
  std::vector<uint32_t> request;
  std::vector<uint32_t> reply;
  bool line;  // the unhandled-command line
};

class DspFixed : public DspService, public testing::WithParamInterface<FixedReply> {};

TEST_P(DspFixed, Replies) {
  const FixedReply& c = GetParam();
  uint32_t* r = g.cmd();
  // Filler goes in before the request, so a word the handler leaves alone keeps a known value. In
  // the row for 0x00050042 the final 8 is the request's own word, still in place.
  for (uint32_t i = 0; i < 64; ++i) r[i] = 0xCCCC0000u + i;
  for (size_t i = 0; i < c.request.size(); ++i) r[i] = c.request[i];
  CaptureStderr();
  dsp_handle_request(&g.thread, r, nullptr);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(words_of(r, int(c.reply.size())), c.reply);
  char line[96];
  // The line is built from the row and not from r[0], which by now holds the reply's header.
  snprintf(line, sizeof line, "svc: unhandled dsp::DSP command %08x (replying success)\n",
           c.request[0]);
  EXPECT_EQ(err, c.line ? std::string(line) : std::string());
}

// A reply header keeps the command id and counts its plain words from bit 6 up: 0x00010080 has
// 0x80 >> 6 = 2 of them. The two 0x000C rows turn a DSP word address into a guest address, twice
// the value above 0x1FF40000: 0xBFFF * 2 = 0x17FFE gives 0x1FF57FFE.
INSTANTIATE_TEST_SUITE_P(
    Table, DspFixed,
    testing::Values(FixedReply{{0x00010040, 5}, {0x00010080, 0, 1}, false},
                    FixedReply{{0x00020000}, {0x00020080, 0, 1}, false},
                    FixedReply{{0x00040040, 1}, {0x00040080, 0, 1}, false},
                    FixedReply{{0x00030044, 1, 2}, {0x00030040, 0, 2}, false},
                    FixedReply{{0x00070040}, {0x00070040, 0}, false},
                    FixedReply{{0x00120000}, {0x00120040, 0}, false},
                    FixedReply{{0x00170040}, {0x00170040, 0}, false},
                    FixedReply{{0x00210000}, {0x00210040, 0}, false},
                    // The frame counter of region 0.
                    FixedReply{{0x000C0040, 0xBFFF}, {0x000C0080, 0, 0x1FF57FFE}, false},
                    FixedReply{{0x000C0040, 0x9E92}, {0x000C0080, 0, 0x1FF53D24}, false},
                    FixedReply{{0x000F0000}, {0x000F0080, 0, 0}, false},
                    FixedReply{{0x00110040}, {0x00110082, 0, 1, 0xA}, false},
                    FixedReply{{0x001F0000}, {0x001F0080, 0, 0}, false},
                    // Ids without a row print every time and keep words past 1.
                    FixedReply{{0x00050042, 7, 8}, {0x00050040, 0, 8}, true},
                    FixedReply{{0x00220000}, {0x00220040, 0}, true},
                    FixedReply{{0x00000000}, {0x00000040, 0}, true}));

TEST_F(DspService, UnknownCommandsPrintEachTime) {
  CaptureStderr();
  g.call(dsp_handle_request, {0x00080000});
  g.call(dsp_handle_request, {0x00080000});
  std::string err = GetCapturedStderr();
  std::string line = "svc: unhandled dsp::DSP command 00080000 (replying success)\n";
  EXPECT_EQ(err, line + line);
}

TEST_F(DspService, PipeStartsTheDspAndGivesTheAddressListInPieces) {
  // The 0xEE filler shows where the copied bytes end.
  uint32_t out = g.alloc(64, 0xEE);
  g.set_static_buffer(64, out);
  EXPECT_EQ(read_pipe(0x000E, 2, 16)[2], 0u) << "nothing to read before the start";

  EXPECT_EQ(words_of(write_pipe(2, 0), 2), (std::vector<uint32_t>{0x000D0040, 0}));
  EXPECT_EQ(g_dsp.running.load(), 1);
  uint32_t* r = read_pipe(0x0010, 2, 0x50010);  // the size word's low 16 bits count
  EXPECT_EQ(words_of(r, 5), (std::vector<uint32_t>{0x00100082, 0, 16, (16u << 14) | 2, out}));
  // Two bytes more than the read returned, so that the filler after them can be checked.
  std::vector<uint8_t> first = g.bytes(out, 18);
  const uint16_t head[8] = {0x000F, 0xBFFF, 0x9E92, 0x8680, 0xA792, 0x9430, 0x8400, 0x8540};
  EXPECT_EQ(memcmp(first.data(), head, 16), 0);
  EXPECT_EQ(first[16], 0xEE) << "no byte past the count";
  EXPECT_EQ(g_dsp.pipe_length, 16u);

  // A static buffer smaller than the request stops at its end; the rest waits.
  g.set_static_buffer(6, out);
  // Of the list's 32 bytes 16 are left. The buffer of 6 caps this read, and the 10 that remain
  // come with the next one. The words are little-endian, so the bytes 92 94 are 0x9492.
  r = read_pipe(0x000E, 2, 64);
  EXPECT_EQ(words_of(r, 5), (std::vector<uint32_t>{0x000E0082, 0, 6, (6u << 14) | 2, out}));
  EXPECT_EQ(memcmp(g.bytes(out, 6).data(), "\x92\x94\x10\x87\x10\x84", 6), 0);
  g.set_static_buffer(64, out);
  EXPECT_EQ(read_pipe(0x000E, 2, 64)[2], 10u);
  EXPECT_EQ(read_pipe(0x000E, 2, 64)[2], 0u);

  // Another channel reads nothing; state 2 starts too, state 1 stops.
  write_pipe(2, 1);
  EXPECT_EQ(g_dsp.running.load(), 0);
  write_pipe(2, 2);
  EXPECT_EQ(g_dsp.running.load(), 1);
  EXPECT_EQ(words_of(read_pipe(0x000E, 3, 16), 4), (std::vector<uint32_t>{0x000E0082, 0, 0, 2}));
  // The second start filled the pipe with the whole list again, and the read on channel 3 took
  // nothing from it.
  EXPECT_EQ(g_dsp.pipe_length, 32u);
  write_pipe(3, 1);
  EXPECT_EQ(g_dsp.running.load(), 1) << "only channel 2 carries the state";
  write_pipe(2, 3);
  EXPECT_EQ(g_dsp.running.load(), 0);
}

// The pipe's bytes stand over a picture on its way to the static buffer;
// the picture still reaches the bytes beside them.
TEST_F(DspService, PipeBytesStandOverAPictureOnItsWay) {
  write_pipe(2, 0);
  const uint16_t head[8] = {0x000F, 0xBFFF, 0x9E92, 0x8680, 0xA792, 0x9430, 0x8400, 0x8540};
  std::vector<uint8_t> want(16);
  memcpy(want.data(), head, 16);
  // The 16 pipe bytes go to the middle of 32, which leaves 8 on each side for the picture to fill.
  const uint32_t buf = g.alloc(32, 0xEE);
  g.set_static_buffer(16, buf + 8);
  EXPECT_EQ(qmtest::land_picture_after(buf, buf + 32,
                                       [&] { EXPECT_EQ(read_pipe(0x000E, 2, 16)[2], 16u); }),
            qmtest::picture_around(8, want, 8));
}

// A read that asks for more than it gets (the pipe runs dry, or the static
// buffer is smaller) writes the count's bytes and leaves those after them.
struct PipeRead {
  // count is the smallest of asked, buffer and the 32 bytes a start puts in the pipe: 64 asked
  // with a buffer of 6 gives 6.
  uint32_t asked, buffer, count;
  friend void PrintTo(const PipeRead& r, std::ostream* os) {
    *os << r.asked << " asked, a buffer of " << r.buffer;
  }
};

class DspPipeRead : public DspService, public testing::WithParamInterface<PipeRead> {};

TEST_P(DspPipeRead, WritesOnlyTheCount) {
  const PipeRead& c = GetParam();
  write_pipe(2, 0);
  // Copied before the read, because reading takes the bytes out of the pipe.
  const std::vector<uint8_t> pipe(g_dsp.pipe, g_dsp.pipe + g_dsp.pipe_length);
  ASSERT_EQ(pipe.size(), 32u);
  const uint32_t out = g.alloc(96, 0xEE);
  g.set_static_buffer(c.buffer, out);
  EXPECT_EQ(read_pipe(0x000E, 2, c.asked)[2], c.count);
  std::vector<uint8_t> want(96, 0xEE);
  std::copy(pipe.begin(), pipe.begin() + c.count, want.begin());
  EXPECT_EQ(g.bytes(out, 96), want);
}

INSTANTIATE_TEST_SUITE_P(Table, DspPipeRead,
                         testing::Values(PipeRead{64, 64, 32}, PipeRead{40, 96, 32},
                                         PipeRead{64, 6, 6}, PipeRead{16, 64, 16}));

TEST_F(DspService, PipeReadIntoAStaticBufferPastTheGuestSpaceCopiesNothing) {
  write_pipe(2, 0);
  // Only 8 bytes lie between this address and the end of the 32-bit space, so a copy of 16 would
  // run past it. The pipe must keep its 32 bytes, as none were delivered.
  g.set_static_buffer(64, 0xFFFFFFF8);
  uint32_t* r = read_pipe(0x000E, 2, 16);
  EXPECT_EQ(r[2], 0u);
  EXPECT_EQ(g_dsp.pipe_length, 32u);
}

TEST_F(DspService, InterruptEventsAreSignalledByPipeWrites) {
  uint32_t handle;
  KernelObject* e = kernel_create_event(KRESET_ONESHOT, &handle);
  // A valid handle of the wrong kind, for the non-event case below.
  uint32_t mutex = kernel_handle_alloc(kernel_object_new(KOBJ_MUTEX));
  // The words are the interrupt, the channel and, in the fifth, the event's handle. Only interrupt
  // 2 reaches the channels' events.
  g.call(dsp_handle_request, {0x00150082, 2, 2, 0, handle});
  EXPECT_EQ(g_dsp.pipe_events[2].load(), e);
  write_pipe(2, 0);
  EXPECT_EQ(e->signalled, 1);
  EXPECT_EQ(hang_line(),
            "hang: dsp running 1 frame 0 pipe irq events - - signaled -, semaphore event -\n");
  // Another interrupt leaves the channels alone; a bad handle or a non-event clears one.
  g.call(dsp_handle_request, {0x00150082, 1, 3, 0, handle});
  EXPECT_EQ(g_dsp.pipe_events[3].load(), nullptr);
  g.call(dsp_handle_request, {0x00150082, 2, 0, 0, handle});
  EXPECT_EQ(g_dsp.pipe_events[0].load(), e);
  g.call(dsp_handle_request, {0x00150082, 2, 0, 0, 0x1FFF});
  EXPECT_EQ(g_dsp.pipe_events[0].load(), nullptr);
  g.call(dsp_handle_request, {0x00150082, 2, 2, 0, mutex});
  EXPECT_EQ(g_dsp.pipe_events[2].load(), nullptr);
  // Channel 4 is past the four that the hang line lists, and the reply is still success.
  uint32_t* r = g.call(dsp_handle_request, {0x00150082, 2, 4, 0, handle});
  EXPECT_EQ(words_of(r, 2), (std::vector<uint32_t>{0x00150040, 0}));
}

TEST_F(DspService, SemaphoreEventIsOneObjectWithAHandlePerCall) {
  uint32_t* r = g.call(dsp_handle_request, {0x00160000});
  EXPECT_EQ(words_of(r, 3), (std::vector<uint32_t>{0x00160042, 0, 0}));
  uint32_t first = r[3];
  uint32_t second = g.call(dsp_handle_request, {0x00160000})[3];
  ASSERT_NE(first, second);
  KernelObject* o = kernel_handle_lookup(first);
  ASSERT_NE(o, nullptr);
  // Two different handles lead to one object, so a guest that waits on either sees the same
  // signal.
  EXPECT_EQ(o, kernel_handle_lookup(second));
  EXPECT_EQ(o->kind, uint32_t(KOBJ_EVENT));
  EXPECT_NE(hang_line().find(", semaphore event clear\n"), std::string::npos);
}

}  // namespace
