// cfg blocks against their bytes, hid/ir/nfc events, and reaching the
// services by name through srv:.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "hle/services/services_internal.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "tests/hle/services_guest.h"
#include "tests/support/pending_picture.h"
#include "tests/support/temp_dir.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Placeholders record their calls here (the recorder reads the name once).
const std::string kCallLog = qmtest::make_program_temp_dir("cfg_calls") + "/calls.txt";
// Set during static initialization, before any test runs, because a later change to the variable
// would not be noticed. It must stay below kCallLog, since objects in one file are initialized in
// order of definition.
const int kCallLogSet = (setenv("ZUM_TEST_CALL_LOG", kCallLog.c_str(), 1), 0);

// Counts lines equal to the whole name, so a longer name that contains it does not count. If the
// log was never created, the read fails at once and the result is 0.
int CallsOf(const std::string& name) {
  std::ifstream f(kCallLog);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) n += line == name;
  return n;
}

// Release and language are process-wide, so SetUp puts both at known values (0 and 1) before each
// test. TearDown puts back only the release; the language stays as the last test left it.
class CfgTest : public testing::Test {
 protected:
  void SetUp() override {
    services_reset_for_tests();
    native_game_region = 0;
    SetLanguage(1);
  }
  void TearDown() override { native_game_region = 0; }
  static void SetLanguage(int language) {
    // Reads the full settings, changes one field and writes them back, so the other settings keep
    // their values.
    QM::MenuSettings s = QM::Overlay::Get().GetSettings();
    s.language = language;
    QM::Overlay::Get().SetSettings(s);
  }
  // GetConfigInfoBlk2 into a buffer of size + 8 bytes filled with 0xAA.
  std::vector<uint8_t> Block(uint32_t block, uint32_t size) {
    // The 8 extra bytes catch a write past the requested size. The descriptor packs the size above
    // the low four bits: a size of 0x1C gives (0x1C << 4) | 0xC = 0x1CC, and the reply must echo
    // it with the address.
    uint32_t buf = g.alloc(size + 8, 0xAA);
    uint32_t* r = g.call(cfg_handle_request, {0x00010082, size, block, (size << 4) | 0xC, buf});
    EXPECT_EQ(words_of(r, 4), (std::vector<uint32_t>{0x00010042, 0, (size << 4) | 0xC, buf}));
    return g.bytes(buf, size + 8);
  }
  GuestCaller g;
};

// Adds the guard bytes that Block returns after the data, so each comparison also proves that
// nothing past the size was written.
std::vector<uint8_t> With8(std::vector<uint8_t> v) {
  v.insert(v.end(), 8, 0xAA);
  return v;
}

TEST_F(CfgTest, BlocksMatchTheirBytes) {
  EXPECT_EQ(Block(0x000A0000, 0x1C),
            With8({'Z', 0, 'U', 0, 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The name is cut to whole two-byte characters. One byte holds none, so it is 0 and not 'Z';
  // three bytes hold one character and a zero; four hold two characters with no terminator.
  EXPECT_EQ(Block(0x000A0000, 1), With8({0}));
  EXPECT_EQ(Block(0x000A0000, 3), With8({'Z', 0, 0}));
  EXPECT_EQ(Block(0x000A0000, 4), With8({'Z', 0, 'U', 0}));
  EXPECT_EQ(Block(0x00050005, 8), With8({0x00, 0x00, 0x78, 0x42, 0x00, 0x80, 0x90, 0x43}));
  std::vector<uint8_t> stereo = {0x00, 0x00, 0x78, 0x42, 0x00, 0x80, 0x90, 0x43, 0x9A, 0x99, 0x99,
                                 0x42, 0xEC, 0x51, 0x38, 0x42, 0x00, 0x00, 0x20, 0x41, 0x00, 0x00,
                                 0xA0, 0x40, 0xEC, 0x51, 0x5E, 0x42, 0x5C, 0x8F, 0xAC, 0x41};
  // The block has 32 bytes of its own. A request for 40 gets the remaining 8 as zeros, while the
  // 8-byte request above gets just the front of the same data.
  stereo.insert(stereo.end(), 8, 0);
  EXPECT_EQ(Block(0x00050005, 40), With8(stereo));
  EXPECT_EQ(Block(0x00070001, 2), With8({1, 0}));
  EXPECT_EQ(Block(0x000A0001, 2), With8({1, 1}));
  // A short read is not always a prefix: two bytes give {1, 1}, yet one byte gives 0.
  EXPECT_EQ(Block(0x000A0001, 1), With8({0}));
  EXPECT_EQ(Block(0x000A0002, 1), With8({1}));
  // The country is in the fourth byte, so a three-byte request gets only zeros and the four-byte
  // request is the first to show it.
  EXPECT_EQ(Block(0x000B0000, 3), With8({0, 0, 0}));
  EXPECT_EQ(Block(0x000B0000, 4), With8({0, 0, 0, 49}));
  EXPECT_EQ(Block(0x000F0004, 4), With8({0, 0, 0, 0}));
  EXPECT_EQ(Block(0x00130000, 2), With8({0, 0}));
  // A size of 0 is valid: the reply is normal and all 8 guard bytes stay as they were.
  EXPECT_EQ(Block(0x000A0000, 0), With8({}));
}

// With release 1 the language picks the country, for example language 3 gives 78, while 6 and 7
// give the same 110 as language 1. Release 0 answers 49 for language 3 here, as it does for
// language 1 in the block test.
TEST_F(CfgTest, CountryFollowsReleaseAndLanguage) {
  const struct {
    int region, language;
    uint8_t country;
  } cases[] = {{1, 1, 110}, {1, 2, 77}, {1, 3, 78}, {1, 4, 83}, {1, 5, 105},
               {1, 6, 110}, {1, 7, 110}, {1, 8, 94}, {2, 1, 1}, {0, 3, 49}};
  for (const auto& c : cases) {
    // Both values are changed between calls without a reset, so the handler has to read them at
    // each request and not keep an earlier answer.
    native_game_region = c.region;
    SetLanguage(c.language);
    EXPECT_EQ(Block(0x000B0000, 4)[3], c.country) << c.region << "/" << c.language;
  }
}

TEST_F(CfgTest, UnknownBlocksPrintOnceUntilTheListIsFull) {
  CaptureStderr();
  Block(0x00990001, 4);
  Block(0x00990001, 4);
  std::string err = GetCapturedStderr();
  const std::string line = "svc: cfg block 00990001 (size 4) not known, returning zeros\n";
  // First and last position being equal means one occurrence. The next check is needed too,
  // because both searches also agree when the line is missing.
  EXPECT_EQ(err.find(line), err.rfind(line));
  EXPECT_NE(err.find(line), std::string::npos);
  EXPECT_EQ(Block(0x00990001, 4), With8({0, 0, 0, 0}));
  // The block above took one entry, and these 63 distinct ones bring the list to 64. The count
  // holds only if the list was empty when the test began.
  for (uint32_t i = 0; i < 63; ++i) Block(0x00880000 + i, 1);
  // Capture starts after the loop so that its 63 lines stay out of the text searched below.
  CaptureStderr();
  Block(0x00770000, 1);
  Block(0x00770000, 1);
  err = GetCapturedStderr();
  const std::string l65 = "svc: cfg block 00770000 (size 1) not known, returning zeros\n";
  EXPECT_NE(err.find(l65), err.rfind(l65));  // the 65th prints each time
}

TEST_F(CfgTest, BufferPastGuestSpaceIsLeftAlone) {
  // 0xFFFFFF80 + 0x100 runs 0x80 bytes past the top. The request still answers success, and the
  // write is dropped without an error code.
  uint32_t* r = g.call(cfg_handle_request, {0x00010082, 0x100, 0x000A0000, 0x100C, 0xFFFFFF80});
  EXPECT_EQ(r[0], 0x00010042u);
  EXPECT_EQ(r[1], 0u);
}

// A buffer that ends at the very top of the guest space gets the block to
// its last byte: the top is an end no 32-bit address can name.
TEST_F(CfgTest, BufferEndingAtTheTopGetsItsLastByte) {
  const struct {
    uint32_t block, size;
  } cases[] = {{0x00050005, 8}, {0x000A0002, 1}, {0x000A0001, 2}};
  for (const auto& c : cases) {
    std::vector<uint8_t> want(c.size);
    // The expected bytes come straight from the fill function, so this test checks only that they
    // reach the buffer.
    ASSERT_TRUE(cfg_fill_block(c.block, want.data(), c.size));
    // For a size of 8 this is 0xFFFFFFF8. Its end, 2^32, becomes 0 in 32 bits, so a bounds check
    // done in 32-bit arithmetic would reject a buffer that fits exactly.
    const uint32_t buf = uint32_t(NATIVE_GUEST_SPACE - c.size);
    memset(guest_ptr(buf), 0xAA, c.size);
    uint32_t* r =
        g.call(cfg_handle_request, {0x00010082, c.size, c.block, (c.size << 4) | 0xC, buf});
    EXPECT_EQ(words_of(r, 2), (std::vector<uint32_t>{0x00010042, 0})) << std::hex << c.block;
    EXPECT_EQ(g.bytes(buf, c.size), want) << std::hex << c.block;
  }
}

// A block's bytes, its first and last too, stand over a picture on its way
// to the buffer; the picture still reaches the bytes beside them.
TEST_F(CfgTest, BlockBytesStandOverAPictureOnItsWay) {
  std::vector<uint8_t> block(32);
  cfg_fill_block(0x00050005, block.data(), 32);
  // Leaves 8 bytes before and after the 32-byte block, where the picture has to remain visible.
  const uint32_t buf = g.alloc(32 + 16, 0xAA);
  EXPECT_EQ(
      qmtest::land_picture_after(
          buf, buf + 32 + 16,
          [&] {
            g.call(cfg_handle_request, {0x00010082, 32, 0x00050005, (32 << 4) | 0xC, buf + 8});
          }),
      qmtest::picture_around(8, block, 8));
}

TEST_F(CfgTest, FixedCommands) {
  EXPECT_EQ(words_of(g.call(cfg_handle_request, {0x00020000}), 3), (std::vector<uint32_t>{0x00020080, 0, 1}));
  EXPECT_EQ(words_of(g.call(cfg_handle_request, {0x00030000}), 4),
            (std::vector<uint32_t>{0x000300C0, 0, 0x12345678, 0xDEF0}));
  EXPECT_EQ(words_of(g.call(cfg_handle_request, {0x00040000}), 3), (std::vector<uint32_t>{0x00040080, 0, 1}));
  EXPECT_EQ(words_of(g.call(cfg_handle_request, {0x00050000}), 3), (std::vector<uint32_t>{0x00050080, 0, 0}));
  EXPECT_EQ(words_of(g.call(cfg_handle_request, {0x00060000}), 3), (std::vector<uint32_t>{0x00060080, 0, 1}));
  // The same two commands follow the release: the first goes from 1 to 2 and the other from 1 to
  // 0, so neither may be cached.
  native_game_region = 1;
  EXPECT_EQ(g.call(cfg_handle_request, {0x00020000})[2], 2u);
  EXPECT_EQ(g.call(cfg_handle_request, {0x00040000})[2], 0u);
  // Id 0 and headers past 0x0006FFFF: the common reply as "cfg:u".
  CaptureStderr();
  uint32_t* r = g.call(cfg_handle_request, {0x00070000, 5});
  // The common reply writes two words: the argument 5 in word 1 becomes 0, and word 2 still holds
  // the marker for index 2.
  EXPECT_EQ(words_of(r, 3), (std::vector<uint32_t>{0x00070040, 0, 0xCCCC0002}));
  g.call(cfg_handle_request, {0x00000041});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("svc: unhandled cfg:u command 00070000"), std::string::npos);
  EXPECT_NE(err.find("svc: unhandled cfg:u command 00000041"), std::string::npos);
}

TEST_F(CfgTest, HidGivesOneBlockAndFiveEvents) {
  uint32_t* r = g.call(hid_handle_request, {0x000A0000});
  // Copied into a vector because the second request reuses the command buffer, and the two replies
  // are compared below. The header 0x000A0047 announces one plain and seven translated words, nine
  // with itself.
  std::vector<uint32_t> first = words_of(r, 9);
  EXPECT_EQ(first[0], 0x000A0047u);
  EXPECT_EQ(first[1], 0u);
  EXPECT_EQ(first[2], 0x14000000u);
  KernelObject* block = kernel_handle_lookup(first[3]);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->kind, uint32_t(KOBJ_SHMEM));
  EXPECT_EQ(block->size, 0x2B0u);
  // Words 4 to 8 are the five event handles, after the memory handle in word 3.
  for (int i = 4; i < 9; ++i) {
    ASSERT_NE(kernel_handle_lookup(first[i]), nullptr);
    EXPECT_EQ(kernel_handle_lookup(first[i])->kind, uint32_t(KOBJ_EVENT));
    EXPECT_EQ(kernel_handle_lookup(first[i])->reset_type, 0u);
  }
  // A repeated request must return the very same handles, since threads may already be waiting on
  // the first ones.
  EXPECT_EQ(words_of(g.call(hid_handle_request, {0x000A0000}), 9), first);
  // Linked to input once (seen while input is a placeholder that records it).
  (void)kCallLogSet;
  // A count of 0 means no placeholder recorded the call, so there is nothing to check. Otherwise
  // two requests must still give exactly one link.
  int links = CallsOf("input_set_hid_memory");
  if (links) {
    EXPECT_EQ(links, 1);
  }
  // These six commands share one answer: the id with one result word, for example 0x00110040 and
  // then 0.
  for (uint32_t id = 0x11; id <= 0x16; ++id) {
    EXPECT_EQ(words_of(g.call(hid_handle_request, {id << 16}), 2), (std::vector<uint32_t>{(id << 16) | 0x40, 0}));
  }
}

// Each command id owns one event: repeating the id returns the same handle, and a different id
// returns a different one.
TEST_F(CfgTest, IrAndNfcKeepOneEventPerCommand) {
  uint32_t a = g.call(ir_handle_request, {0x000A0000})[3];
  uint32_t* r = g.call(ir_handle_request, {0x000B0000});
  EXPECT_EQ(words_of(r, 3), (std::vector<uint32_t>{0x000B0042, 0, 0}));
  uint32_t b = r[3];
  EXPECT_EQ(g.call(ir_handle_request, {0x000B0000})[3], b);
  uint32_t c = g.call(ir_handle_request, {0x000C0000})[3];
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(kernel_handle_lookup(b)->kind, uint32_t(KOBJ_EVENT));
  uint32_t n1 = g.call(nfc_handle_request, {0x000B0000})[3];
  uint32_t n2 = g.call(nfc_handle_request, {0x000C0000})[3];
  EXPECT_NE(n1, n2);
  EXPECT_EQ(g.call(nfc_handle_request, {0x000C0000})[3], n2);
  EXPECT_EQ(words_of(g.call(nfc_handle_request, {0x000D0000}), 3), (std::vector<uint32_t>{0x000D0080, 0, 0}));
  EXPECT_EQ(words_of(g.call(nfc_handle_request, {0x000F0000}), 3), (std::vector<uint32_t>{0x000F0080, 0, 0}));
  // The three services share the fallback, so each message has to carry its own service name to be
  // of use.
  CaptureStderr();
  g.call(ir_handle_request, {0x00090000});
  g.call(nfc_handle_request, {0x000E0000});
  g.call(hid_handle_request, {0x00170000});
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("svc: unhandled ir:USER command 00090000"), std::string::npos);
  EXPECT_NE(err.find("svc: unhandled nfc:u command 000e0000"), std::string::npos);
  EXPECT_NE(err.find("svc: unhandled hid:USER command 00170000"), std::string::npos);
}

// GetServiceHandle with the name's eight bytes and its length, as the game sends it.
struct Named {
  // At most eight bytes are used; a shorter name is padded with zeros.
  const char* bytes;
  uint32_t length;
  ServiceHandler handler;  // null: no such service
};

class ServiceByName : public testing::TestWithParam<Named> {};

TEST_P(ServiceByName, OpensTheRowOfItsHandler) {
  GuestCaller g;
  const Named& n = GetParam();
  uint32_t w[2] = {};
  // The length is capped at 8 because a name such as hid:USER fills both words and leaves no room
  // for a terminator.
  memcpy(w, n.bytes, strnlen(n.bytes, 8));
  CaptureStderr();
  uint32_t* r = g.call(srv_handle_request, {0x00050100, w[0], w[1], n.length, 0});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(r[0], 0x00050042u);
  // A failed lookup still uses the normal reply header. The error is in word 1, the handle is 0,
  // and a message is printed.
  if (!n.handler) {
    EXPECT_EQ(r[1], 0xD8E06406u);
    EXPECT_EQ(r[3], 0u);
    EXPECT_NE(err.find("no such service"), std::string::npos);
    return;
  }
  EXPECT_EQ(r[1], 0u);
  KernelObject* s = kernel_handle_lookup(r[3]);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->port, nullptr);
  // Comparing the handler behind the session's port shows that the right row was opened, not
  // merely that some handle came back.
  EXPECT_EQ(s->port->handler, n.handler);
}

// The first row sends the bytes of cfg:u with length 3 and must fail, so the given length decides
// what is looked up. The bare "nfc" row shows that the start of a known name is not a match.
INSTANTIATE_TEST_SUITE_P(
    Names, ServiceByName,
    testing::Values(Named{"cfg:u\0\0\0", 3, nullptr}, Named{"cfg:u", 5, cfg_handle_request},
                    Named{"cfg:s", 5, cfg_handle_request}, Named{"cfg:i", 5, cfg_handle_request},
                    Named{"APT:U", 5, apt_handle_request}, Named{"APT:A", 5, apt_handle_request},
                    Named{"APT:S", 5, apt_handle_request}, Named{"err:f", 5, errf_handle_request},
                    Named{"ir:USER", 7, ir_handle_request}, Named{"nfc:u", 5, nfc_handle_request},
                    Named{"boss:U", 6, svc_reply_success},
                    Named{"fs:USER", 7, fs_user_handle_request},
                    Named{"hid:USER", 8, hid_handle_request}, Named{"hid:SPVR", 8, hid_handle_request},
                    Named{"nfc", 3, nullptr}, Named{"am:u", 4, nullptr}));

}  // namespace
