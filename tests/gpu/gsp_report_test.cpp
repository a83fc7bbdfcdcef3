// The hang report and the GX statistics lines.
#include <gtest/gtest.h>

#include "tests/gpu/gsp_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The dumped words start as zeros whatever an earlier case of the process
// left there.
void clear_dumped() {
  // Eight words, 0x1F000000 to 0x1F00001F: the same 32 bytes that the entry 1f000000:20 dumps in
  // the first test.
  for (uint32_t a = 0x1F000000; a < 0x1F000020; a += 4) gt_put_word(a, 0);
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes behind each match, so matches don't overlap. The part must not be empty: an
  // empty one would match without moving on, and the loop would not end.
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(GspHangReport, LinesPerThreadAndTheMemoryDump) {
  // Address and length are both hex, so 20 means 32 bytes; the second entry gives no length and
  // gets the default.
  ScopedSwitch dump("ZUM_HANG_DUMP", "1f000000:20,14000000");
  GspGame game;
  clear_dumped();
  game.start(2);
  // Queued but not triggered, so both commands are still waiting when the VBlank comes and when
  // the report reads the queue header.
  game.enqueue(1, gx_command(1, {0x14100000, 0x10}));
  game.enqueue(1, gx_command(1, {0x14100000, 0x10}));
  gsp_vblank();  // held: two queued
  gt_put_word(0x1F000004, 0xCAFEF00D);
  CaptureStderr();
  gsp_hang_report();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("hang: gsp gx_busy 0 gx_pending 0 irq_hold 0 nheld 0 snapshots 0\n"),
            std::string::npos)
      << err;
  // The only tick was held back, so none has been given yet and the time since the last one reads
  // -1.
  EXPECT_NE(err.find("hang: gsp VBlanks: 1 ticks, 1 held back, 0 given, the last given -1 ms ago, "
                     "one held back now\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("hang:  gsp thread 0: interrupt queue header 00000000, GX queue header "
                     "00000000, event clear\n"),
            std::string::npos)
      << err;
  // The two waiting commands show as the 2 in the header's second byte; thread 0, with nothing
  // queued, reads all zeros.
  EXPECT_NE(err.find("hang:  gsp thread 1: interrupt queue header 00000000, GX queue header "
                     "00000200, event clear\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("hang: 1f000000: 00000000 cafef00d 00000000 00000000\nhang: 1f000010:"),
            std::string::npos)
      << err;
  // The prefix leaves out the last two digits, so it matches the lines at 1f000000 and 1f000010,
  // 16 bytes each.
  EXPECT_EQ(count_of(err, "hang: 1f0000"), 2) << "32 bytes in two lines";
  EXPECT_EQ(count_of(err, "hang: 140000"), 4) << "64 bytes by default";
}

TEST(GspHangReport, DumpEntriesWithoutAddressOrLengthAreSkippedAndJunkEndsTheList) {
  // Address 0 and length 0 are skipped, the third entry dumps one word, and the semicolon ends the
  // list before the last 14000000.
  ScopedSwitch dump("ZUM_HANG_DUMP", "0:10,14000000:0,1f000000:4;14000000");
  GspGame game;
  clear_dumped();
  CaptureStderr();
  gsp_hang_report();
  std::string err = GetCapturedStderr();
  // The newline straight after the first word shows that the dump stopped at four bytes.
  EXPECT_EQ(count_of(err, "hang: 1f000000: 00000000\n"), 1) << err;
  EXPECT_EQ(count_of(err, "hang: 140000"), 0) << err;
  EXPECT_EQ(count_of(err, "hang: 00000000"), 0) << err;
}

// The watchdog calls the report while the GX thread may sit on the GSP lock.
TEST(GspHangReport, NeverWaitsForTheGspLock) {
  GspGame game;
  game.start();
  gsp_vblank();
  gsp_lock();
  CaptureStderr();
  // The report needs a thread of its own, as this one holds the lock until the wait below is over.
  Background report([] { gsp_hang_report(); });
  bool finished = gt_wait_for([&] { return report.done.load(); }, 20000);
  // Unlocked before the join: a report that did wait for the lock can then finish, and the test
  // fails instead of hanging.
  gsp_unlock();
  report.join();
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(finished);
  EXPECT_NE(err.find("hang:  gsp thread 0: "), std::string::npos) << err;
}

TEST(GxStats, LinesOnlyWithTheSwitchAndCountsClearedAfter) {
  GspGame quiet;
  quiet.start();
  CaptureStderr();
  gx_print_stats();
  EXPECT_EQ(GetCapturedStderr(), "");

  ScopedSwitch stats("ZUM_GX_STATS", "1");
  GspGame game;
  game.start();
  game.enqueue(0, gx_command(1, {0x14100000, 0x10}));
  game.enqueue(0, gx_command(1, {0x14100000, 0x10}));
  gsp_vblank();  // held
  game.enqueue(0, gx_command(3, {0x1F000000, 0x1F100000, 0, 0, 0}));
  game.trigger();  // inline: gives the held VBlank too
  gsp_vblank();
  CaptureStderr();
  gx_print_stats();
  std::string err = GetCapturedStderr();
  // Two ticks, the first held by the waiting lists and given late, the second given at once. The
  // text stops before the time, which varies.
  EXPECT_NE(err.find("gx: vblanks 2, held 1 (delivered late 1); 01: 2 x "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" 03: 1 x "), std::string::npos) << err;
  EXPECT_EQ(err.find(" 02: "), std::string::npos) << "ids that did not run are left out";
  EXPECT_NE(err.find("; trigger->start 0 x 0.000 ms, irq->trigger 0 x 0.000 ms\n"),
            std::string::npos)
      << err;
  // The two lists ran for real: their time is whatever it was.
  EXPECT_NE(err.find("gx: per frame: lists "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms = draws 0.00 (textures 0.00) + flush 0.00 + "
                     "rest; waits for the GPU 0.00, write-backs 0.00 (waits included); hashing "
                     "0.00; GPU busy 0.00\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("gx: GPU waits per frame: textures/targets 0.00, GX commands 0.00, set reuse "
                     "0.00 + 0.00 ms\n"),
            std::string::npos)
      << err;
  CaptureStderr();
  gx_print_stats();
  err = GetCapturedStderr();
  // Nothing ran since the last print, so no id stands between the two semicolons.
  EXPECT_NE(err.find("gx: vblanks 0, held 0 (delivered late 0);; trigger->start"),
            std::string::npos)
      << err;
}

}  // namespace
