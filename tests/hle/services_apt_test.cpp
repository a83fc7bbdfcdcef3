// APT and err:f, called as a guest thread would.
#include <gtest/gtest.h>

#include "hle/services/services_internal.h"
#include "tests/hle/services_guest.h"
#include "tests/support/pending_picture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Every test starts from reset service state, so a handle or pending parameter made by one test
// cannot leak into the next. The guest caller is a member, so it is built, guest memory reserved
// and its TLS zeroed, before SetUp runs.
class AptTest : public testing::Test {
 protected:
  void SetUp() override { services_reset_for_tests(); }
  GuestCaller g;
};

// 0x31C3 is the published check value of CRC-16/XMODEM for the digits 1 to 9. The second case pins
// the start value: with length 0 the pointer is not read, so null is allowed and the result is 0.
TEST(AptCrc, Xmodem) {
  const char* check = "123456789";
  EXPECT_EQ(apt_crc16_xmodem(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
  EXPECT_EQ(apt_crc16_xmodem(nullptr, 0), 0);
}

// The size of reply also sets how many words are compared, so a row must list the whole reply,
// header included.
struct FixedReply {
  std::vector<uint32_t> request;
  std::vector<uint32_t> reply;
};

class AptFixedTest : public AptTest, public testing::WithParamInterface<FixedReply> {};

// Calls the handler directly instead of through GuestCaller::call, because the request length
// comes from the table at run time and an initializer_list cannot be built from it.
TEST_P(AptFixedTest, Replies) {
  const FixedReply& c = GetParam();
  std::initializer_list<uint32_t> none = {};
  (void)none;
  for (int i = 0; i < 64; ++i) g.cmd()[i] = 0;
  uint32_t* cmd = g.cmd();
  // Each word is marked with its own index, so a stray write shows, and so does a word copied from
  // another place. The request is then laid over the front of the markers.
  for (size_t i = 0; i < 64; ++i) cmd[i] = 0xCCCC0000u + uint32_t(i);
  for (size_t i = 0; i < c.request.size(); ++i) cmd[i] = c.request[i];
  apt_handle_request(&g.thread, cmd, nullptr);
  // The word just after the reply must still hold what was there before. For {0x004C0042, 5, 6, 7}
  // the reply is two words, so word 2 must still be 6; for {0x00030040} word 2 must still be the
  // marker 0xCCCC0002.
  EXPECT_EQ(words_of(cmd, int(c.reply.size())), c.reply);
  // Nothing past the reply is touched.
  EXPECT_EQ(cmd[c.reply.size()], c.reply.size() < c.request.size() ? c.request[c.reply.size()]
                                                                     : 0xCCCC0000u + uint32_t(c.reply.size()));
}

// A reply header carries its own length: bits 6 to 11 count plain words and bits 0 to 5 count
// translated ones. 0x000601C0 has 0x1C0 >> 6 = 7 plain words, so that row lists 8 words with the
// header. Keep the header and the row length in step when adding a row.
INSTANTIATE_TEST_SUITE_P(
    Table, AptFixedTest,
    testing::Values(
        FixedReply{{0x00030040}, {0x00030040, 0}},
        FixedReply{{0x00060040, 0x402}, {0x000601C0, 0, 0x8200, 0x00040030, 0, 1, 1, 0}},
        FixedReply{{0x00060040, 0x409}, {0x000601C0, 0, 0x8900, 0x00040030, 0, 1, 1, 0}},
        FixedReply{{0x00060040, 0x300}, {0x000601C0, 0, 0, 0, 0, 0, 0, 0}},
        FixedReply{{0x00090040, 0x300}, {0x00090080, 0, 1}},
        FixedReply{{0x00090040, 0x401}, {0x00090080, 0, 1}},
        FixedReply{{0x00090040, 0x40A}, {0x00090080, 0, 0}},
        FixedReply{{0x00090040, 0x101}, {0x00090080, 0, 0}},
        FixedReply{{0x000B0040, 7}, {0x000B0080, 0, 0}},
        FixedReply{{0x00160040, 9}, {0x00160040, 0}},
        FixedReply{{0x00180000}, {0x00180040, 0}},
        FixedReply{{0x003E0080, 1, 2}, {0x003E0040, 0}},
        FixedReply{{0x003F0000}, {0x003F0040, 0}},
        FixedReply{{0x00430000}, {0x00430040, 0}},
        FixedReply{{0x004B00C2, 1}, {0x004B0080, 0, 0}},
        // Ids above 0x4B and ids without a row: the common reply, words 0-1 only.
        FixedReply{{0x004C0042, 5, 6, 7}, {0x004C0040, 0}},
        FixedReply{{0x00040041, 5, 6}, {0x00040040, 0}}));

TEST_F(AptTest, LockMutexIsMadeOnceAndNamedInWordFive) {
  uint32_t* r = g.call(apt_handle_request, {0x00010040, 0});
  // The returned pointer is the live command buffer, which the second call refills, so the handle
  // is copied out before it.
  uint32_t h = r[5];
  EXPECT_EQ(words_of(r, 5), (std::vector<uint32_t>{0x000100C2, 0, 0, 0, 0x04000000}));
  ASSERT_NE(kernel_handle_lookup(h), nullptr);
  EXPECT_EQ(kernel_handle_lookup(h)->kind, uint32_t(KOBJ_MUTEX));
  EXPECT_EQ(g.call(apt_handle_request, {0x00010040, 0})[5], h);
}

// A repeated StartUp must not hand back the earlier handles. It also leaves a parameter with
// signal 1 waiting, which the glance at the end reads.
TEST_F(AptTest, StartUpMakesNewEventsEachTimeAndAPendingSignalOne) {
  uint32_t* r = g.call(apt_handle_request, {0x00020080, 0x300, 0});
  EXPECT_EQ(r[0], 0x00020043u);
  EXPECT_EQ(r[2], 0x04000000u);
  // Both handles are saved now because the next call overwrites the buffer r points into.
  uint32_t note = r[3], param = r[4];
  ASSERT_NE(kernel_handle_lookup(note), nullptr);
  ASSERT_NE(kernel_handle_lookup(param), nullptr);
  // The parameter event is already signalled since a parameter is waiting; the other event starts
  // clear.
  EXPECT_EQ(kernel_handle_lookup(param)->signalled, 1);
  EXPECT_EQ(kernel_handle_lookup(note)->signalled, 0);
  r = g.call(apt_handle_request, {0x00020080, 0x300, 0});
  EXPECT_NE(r[3], note);
  EXPECT_NE(r[4], param);
  // An empty static buffer at address 0 makes the last two reply words predictable: the descriptor
  // is (0 << 14) | 2 = 2 and the address is 0.
  g.set_static_buffer(0, 0);
  r = g.call(apt_handle_request, {0x000E0080, 0x300, 0x1000});
  EXPECT_EQ(words_of(r, 9), (std::vector<uint32_t>{0x000E0104, 0, 0, 1, 0, 0x10, 0, 2, 0}));
}

TEST_F(AptTest, MiiSelectorAnswersOneRecordWithItsCrc) {
  // StartUp creates the parameter event, so it has to come before the handle is read from the
  // state.
  g.call(apt_handle_request, {0x00020080, 0x300, 0});
  uint32_t param_event = apt_state()->parameter_event_handle;
  // StartUp left the event signalled. Clearing it here means the later check for 1 can only be met
  // by the applet launch.
  kernel_handle_lookup(param_event)->signalled = 0;
  CaptureStderr();
  g.call(apt_handle_request, {0x001E0084, 0x402, 0x60, 0, 0, 0});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("apt: library applet 0x402 started and closed (132 bytes back)"), std::string::npos);
  EXPECT_EQ(kernel_handle_lookup(param_event)->signalled, 1);

  // The buffer is larger than the 132-byte record and filled with 0xEE, so one byte written too
  // many is visible.
  uint32_t buf = g.alloc(256, 0xEE);
  g.set_static_buffer(256, buf);
  uint32_t* r = g.call(apt_handle_request, {0x000D0080, 0x300, 132});
  EXPECT_EQ(words_of(r, 9),
            (std::vector<uint32_t>{0x000D0104, 0, 0x402, 0xA, 132, 0x10, 0, (132u << 14) | 2, buf}));
  std::vector<uint8_t> rec = g.bytes(buf, 256);
  uint8_t expect[APT_MII_RECORD_SIZE];
  // The expected record comes from the same builder the service uses, so this comparison proves
  // only the delivery. The byte checks below pin the layout itself.
  apt_build_mii_record(expect);
  EXPECT_EQ(0, memcmp(rec.data(), expect, 132));
  EXPECT_EQ(rec[132], 0xEE);  // nothing past the record
  // Fixed head, the names, and the CRC high byte first.
  EXPECT_EQ(rec[8], 0xFF);
  EXPECT_EQ(rec[11], 0xFF);
  // The CRC covers 94 bytes from 0x0C, which ends at 0x0C + 94 = 0x6A, exactly where the CRC is
  // stored. A change to either the start or the length would break that fit.
  uint16_t crc = apt_crc16_xmodem(rec.data() + 0x0C, 94);
  EXPECT_EQ(rec[0x6A], crc >> 8);
  EXPECT_EQ(rec[0x6B], crc & 0xFF);
  // Names use two bytes per character, so offset 10 is the sixth character and the zero at offset
  // 12 ends a six-letter name. In the second name offset 16 is the ninth character and offset 18
  // its end.
  EXPECT_EQ(rec[0x0C + 0x1A], 'P');
  EXPECT_EQ(rec[0x0C + 0x1A + 10], 'r');
  EXPECT_EQ(rec[0x0C + 0x1A + 12], 0);
  EXPECT_EQ(rec[0x0C + 0x48], 'Q');
  EXPECT_EQ(rec[0x0C + 0x48 + 16], 'e');
  EXPECT_EQ(rec[0x0C + 0x48 + 18], 0);
  // The 24 bytes after the CRC, 0x6C to 131, are zero padding and still count toward the 132 bytes
  // sent.
  for (int i = 0x6C; i < 132; ++i) EXPECT_EQ(rec[i], 0) << i;

  // Taken: a second receive answers an empty parameter.
  r = g.call(apt_handle_request, {0x000D0080, 0x300, 132});
  // Sender, signal and length are now 0, while the descriptor's address still names the static
  // buffer.
  EXPECT_EQ(words_of(r, 9), (std::vector<uint32_t>{0x000D0104, 0, 0, 0, 0, 0x10, 0, 2, buf}));
  EXPECT_EQ(apt_state()->signal_type, 0xAu);  // kept, though nothing is pending
}

// Three limits apply to the length: the parameter's 132 bytes, the size the caller asks for and
// the static buffer's size. With 100 asked and a buffer of 64 the answer is 64; with 20 asked and
// a buffer of 256 it is 20.
TEST_F(AptTest, GlanceKeepsTheParameterAndLengthIsTheSmallestLimit) {
  g.call(apt_handle_request, {0x001E0084, 0x402});
  uint32_t buf = g.alloc(256, 0xEE);
  g.set_static_buffer(64, buf);
  // The second pass must give the same answer as the first, which shows that a glance does not
  // consume the parameter.
  for (int i = 0; i < 2; ++i) {
    uint32_t* r = g.call(apt_handle_request, {0x000E0080, 0x300, 100});
    EXPECT_EQ(r[2], 0x402u);
    EXPECT_EQ(r[4], 64u);  // the static buffer is the smallest
    EXPECT_EQ(r[7], (64u << 14) | 2);
  }
  EXPECT_EQ(g.bytes(buf, 65)[64], 0xEE);
  // No applet is started again here: the same parameter is still waiting after two glances, and
  // only the limits change.
  g.set_static_buffer(256, buf);
  EXPECT_EQ(g.call(apt_handle_request, {0x000E0080, 0x300, 20})[4], 20u);
}

// The closing parameter still arrives, with signal 0xA and the applet as sender, so a caller
// waiting for the applet gets its answer; only the length is 0.
TEST_F(AptTest, OtherAppletsCloseWithNoData) {
  CaptureStderr();
  g.call(apt_handle_request, {0x001E0084, 0x407});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("apt: library applet 0x407 is not available: it closes at once with no data"),
            std::string::npos);
  g.set_static_buffer(256, g.alloc(256));
  uint32_t* r = g.call(apt_handle_request, {0x000D0080, 0x300, 132});
  EXPECT_EQ(r[2], 0x407u);
  EXPECT_EQ(r[3], 0xAu);
  EXPECT_EQ(r[4], 0u);
}

// The parameter's bytes stand over a picture on its way to the static
// buffer; the picture still reaches the bytes beside them.
TEST_F(AptTest, ParameterBytesStandOverAPictureOnItsWay) {
  g.call(apt_handle_request, {0x001E0084, 0x402});
  std::vector<uint8_t> record(APT_MII_RECORD_SIZE);
  apt_build_mii_record(record.data());
  // The record sits 8 bytes into the buffer, leaving 8 bytes on each side where the picture must
  // show through.
  const uint32_t n = APT_MII_RECORD_SIZE, buf = g.alloc(n + 16, 0xEE);
  g.set_static_buffer(n, buf + 8);
  EXPECT_EQ(qmtest::land_picture_after(
                buf, buf + n + 16,
                [&] {
                  EXPECT_EQ(g.call(apt_handle_request, {0x000D0080, 0x300, n})[4], n);
                }),
            qmtest::picture_around(8, record, 8));
}

// The record would run 68 bytes past the top: none of it is written, not
// even the 64 bytes below the top.
TEST_F(AptTest, StaticBufferPastGuestSpaceIsNotWritten) {
  g.call(apt_handle_request, {0x001E0084, 0x402});
  g.set_static_buffer(256, 0xFFFFFFC0);
  memset(guest_ptr(0xFFFFFFC0), 0xEE, 64);
  uint32_t* r = g.call(apt_handle_request, {0x000D0080, 0x300, 132});
  // The request still succeeds and echoes the address; only the copy is dropped.
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[8], 0xFFFFFFC0u);
  EXPECT_EQ(g.bytes(0xFFFFFFC0, 64), std::vector<uint8_t>(64, 0xEE));
}

// A thread whose static buffer descriptor would lie past the top of the
// guest space (its TLS address wraps there) gets the descriptor from the
// words after the command instead, never from the wrapped address.
TEST_F(AptTest, ThreadLocalStorageAtTheTopGivesTheCommandsDescriptor) {
  g.call(apt_handle_request, {0x001E0084, 0x402});
  const uint32_t n = APT_MII_RECORD_SIZE, buf = g.alloc(n, 0xEE);
  g.set_static_buffer(n, buf);
  // The wrapped address holds a descriptor of its own, of a buffer elsewhere.
  const uint32_t wrapped = 0xFFFFFF00u + IPC_STATIC_BUFFER_OFFSET, other = g.alloc(n, 0xEE);
  const uint32_t w[2] = {(n << 14) | 2, other};
  memcpy(guest_ptr(wrapped), w, 8);
  // Only the thread's register moves. The call still writes its command through kTls, so the words
  // after that command hold the right descriptor.
  g.thread.cpu.tpidruro = 0xFFFFFF00u;
  uint32_t* r = g.call(apt_handle_request, {0x000D0080, 0x300, n});
  g.thread.cpu.tpidruro = g.kTls;
  EXPECT_EQ(r[4], n);
  EXPECT_EQ(r[8], buf);
  std::vector<uint8_t> record(n);
  apt_build_mii_record(record.data());
  EXPECT_EQ(g.bytes(buf, n), record);
  EXPECT_EQ(g.bytes(other, n), std::vector<uint8_t>(n, 0xEE));
}

// Asking for 0x300000 bytes gives a block of 0x200000. The answer replaces StartUp's waiting
// signal 1 with signal 3, sent by 0x401.
TEST_F(AptTest, SendParameterToAnAppletMakesOneCaptureBlock) {
  g.call(apt_handle_request, {0x00020080, 0x300, 0});
  uint32_t size = 0x300000;
  uint32_t p = g.put(&size, 4);
  uint32_t* r = g.call(apt_handle_request, {0x000C0104, 0x300, 0x401, 2, 4, 0, 0, 0, p});
  EXPECT_EQ(words_of(r, 2), (std::vector<uint32_t>{0x000C0040, 0}));
  AptState* s = apt_state();
  EXPECT_EQ(s->pending, 1u);
  EXPECT_EQ(s->signal_type, 3u);
  EXPECT_EQ(s->sender, 0x401u);
  EXPECT_EQ(s->parameter_size, 0u);
  uint32_t block = s->parameter_handle;
  KernelObject* o = kernel_handle_lookup(block);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->kind, uint32_t(KOBJ_SHMEM));
  EXPECT_EQ(o->address, 0x1B400000u);
  EXPECT_EQ(o->size, 0x200000u);

  // A second request with another size must reuse the block instead of making a new one, so the
  // handle stays equal.
  size = 0x1000;
  p = g.put(&size, 4);
  g.call(apt_handle_request, {0x000C0104, 0x300, 0x401, 2, 4, 0, 0, 0, p});
  EXPECT_EQ(s->parameter_handle, block);
}

TEST_F(AptTest, SendParameterNobodyAnswersChangesNothing) {
  // A parameter is put in place first, so a refused send that wrongly replaced or cleared it would
  // show in the byte comparison.
  g.call(apt_handle_request, {0x001E0084, 0x402});
  AptState before = *apt_state();
  CaptureStderr();
  // One send has the accepted signal but another destination, the next has the accepted
  // destination but another signal. Neither half alone is enough.
  g.call(apt_handle_request, {0x000C0104, 0x300, 0x300, 2, 16, 0, 0, 0, 0});
  g.call(apt_handle_request, {0x000C0104, 0x300, 0x401, 1, 16, 0, 0, 0, 0});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("apt: SendParameter to 0x300 signal 2 (16 bytes) not answered"), std::string::npos);
  EXPECT_NE(err.find("apt: SendParameter to 0x401 signal 1 (16 bytes) not answered"), std::string::npos);
  EXPECT_EQ(0, memcmp(&before, apt_state(), sizeof before));
}

TEST_F(AptTest, EveryRowAnswersUnknownCommandsAsAptU) {
  CaptureStderr();
  g.call(apt_handle_request, {0x00770042, 1});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("svc: unhandled APT:U command 00770042 (replying success)"), std::string::npos);
}

// Handles from four services are gathered first, so the reload has something nonzero to restore in
// each of them.
TEST_F(AptTest, ServiceStateSurvivesAQuickSave) {
  g.call(apt_handle_request, {0x00020080, 0x300, 0});
  g.call(apt_handle_request, {0x001E0084, 0x402});
  uint32_t hid = g.call(hid_handle_request, {0x000A0000})[3];
  uint32_t ir = g.call(ir_handle_request, {0x000B0000})[3];
  uint32_t nfc = g.call(nfc_handle_request, {0x000C0000})[3];
  AptState apt = *apt_state();
  StateWriter w{};
  services_save_state(&w);
  // The length pins the saved layout: adding or resizing a saved field changes 332 and means older
  // saves no longer match.
  EXPECT_EQ(w.len, 332u);
  services_reset_for_tests();
  StateReader r{w.data, w.len, 0, 0};
  services_load_state(&r);
  EXPECT_EQ(r.damaged, 0);
  EXPECT_EQ(0, memcmp(&apt, apt_state(), sizeof apt));
  EXPECT_EQ(hid_state()->shared_memory_handle, hid);
  EXPECT_EQ(ir_state()->event_handles[1], ir);
  EXPECT_EQ(nfc_state()->event_handles[1], nfc);
  // A parameter longer than its buffer is refused and nothing changes.
  AptState* saved = reinterpret_cast<AptState*>(w.data);
  saved->parameter_size = 4096;
  services_reset_for_tests();
  StateReader bad{w.data, w.len, 0, 0};
  services_load_state(&bad);
  EXPECT_EQ(bad.damaged, 1);
  EXPECT_EQ(apt_state()->parameter_size, 0u);
  // One bad length rejects the whole load: the HID handle later in the stream is not restored
  // either.
  EXPECT_EQ(hid_state()->shared_memory_handle, 0u);
  // The writer's buffer belongs to the test; both readers only borrow it, so it is released after
  // the last one.
  free(w.data);
}

TEST_F(AptTest, ErrfReportsSixteenWordsAndGoesOn) {
  CaptureStderr();
  // The header and fifteen arguments make the sixteen words printed. The reply sets words 0 and 1,
  // and word 2 still holds the request's 0x22.
  uint32_t* r = g.call(errf_handle_request, {0x00010800, 0x11, 0x22, 0x33, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("kernel: err:f fatal error report: 00010800 00000011 00000022 00000033 00000004 "
                     "00000005 00000006 00000007 00000008 00000009 0000000a 0000000b 0000000c "
                     "0000000d 0000000e 000000ff\n"),
            std::string::npos);
  EXPECT_EQ(words_of(r, 3), (std::vector<uint32_t>{0x00010040, 0, 0x22}));
}

}  // namespace
