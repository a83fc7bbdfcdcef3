// A write-back the game's CPU waits for, asked by scripted guest threads
// through SendSyncRequest on a gsp::Gpu session: the waiting thread gives the
// run token up, so that another runs meanwhile, and a stop of the guest
// threads ends its wait. The kernel's free asks for one too, outside the
// kernel mutex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "tests/gpu/gx_test_util.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/support/child.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kAsking = 0x00320000;  // set just before the request

// What the log says of a write-back the CPU waited for in vain, line by line.
std::vector<std::string> undone_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.rfind("gsp: write-back of ", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// InvalidateDataCache over a page the renderer says a picture is on its way to.
KScript invalidate(uint32_t session) {
  return KScript()
      .log(1)
      .tls_store(0x80, 0x00090082)
      .tls_store(0x84, 0x14000000)
      .tls_store(0x88, 0x1000)
      .tls_store(0x8C, 0)
      .tls_store(0x90, 0xFFFF8001)
      .store(kAsking, 1)
      .svc(0x32, session)
      .log(3)
      .end();
}

class GxWriteBackGuest : public testing::Test {
 protected:
  static void SetUpTestSuite() { kt_start_scripted_kernel(); }
  void SetUp() override {
    kt_clear_log();
    kt_write(kAsking, 0);
    recorder.pending_result = 1;
  }
  GspGame game;
  RendererRecorder recorder;
};

TEST_F(GxWriteBackGuest, TheWaitingThreadLetsAnotherRun) {
  BusyGxThread busy;
  const uint32_t session = srv_open_session("gsp::Gpu");
  ASSERT_NE(session, 0u);
  const uint32_t a = kt_spawn(30, invalidate(session), 0x00210000, 0x00280000, 0x0F000000);
  const uint32_t b = kt_spawn(40, KScript().spin_until(kAsking, 1).log(2).end(), 0x00218000,
                              0x00288000, 0x0E000000);
  // The worse thread runs while the better one waits for the GX thread.
  EXPECT_TRUE(kt_wait_for([] { return kt_log().size() >= 2; }, 1500));
  CaptureStderr();
  busy.gate.release();
  const bool finished =
      kt_wait_for([&] { return kt_thread_of(a)->finished && kt_thread_of(b)->finished; });
  EXPECT_EQ(undone_lines(GetCapturedStderr()), std::vector<std::string>{})
      << "a wait that was served";
  ASSERT_TRUE(finished);
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2, 3}));
  std::lock_guard<std::mutex> hold(recorder.lock);
  EXPECT_EQ(recorder.calls.back(), "write_back 14000000-14001000");
}

// A quick load stops the guest threads: one waiting for the GX thread
// stops too, long before the GX thread is free.
TEST_F(GxWriteBackGuest, AStopEndsTheWait) {
  BusyGxThread busy;
  const uint32_t session = srv_open_session("gsp::Gpu");
  const uint32_t before = gt_write_back_requests();
  const uint32_t a = kt_spawn(30, invalidate(session), 0x00210000, 0x00280000, 0x0F000000);
  ASSERT_TRUE(kt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
  CaptureStderr();
  EXPECT_EQ(kernel_stop_threads(1000), 0) << "the waiting thread never stopped";
  // The line comes before the thread parks: the stop has seen it.
  EXPECT_EQ(undone_lines(GetCapturedStderr()),
            std::vector<std::string>{"gsp: write-back of 14000000-14001000 for the CPU not done: "
                                     "a stop of the guest threads came first"});
  busy.gate.release();
  kernel_resume_threads();
  ASSERT_TRUE(kt_wait_for([&] { return kt_thread_of(a)->finished.load() != 0; }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3}));
}

// The kernel's free of memory a picture is on its way to lands the picture
// before it takes the kernel mutex: the GX thread, finishing a command,
// signals the command's interrupt (which takes the kernel mutex) before it
// gets to the write-back, and the freeing thread gives the run token up
// while it waits (which takes it too). Under the mutex the free would hold
// what both need and never return; in a child, so that such a free fails
// the test rather than hanging the program.
TEST_F(GxWriteBackGuest, AFreeLandsPicturesOutsideTheKernelMutex) {
  const qmtest::ChildResult r =
      qmtest::run_own_test("GxWriteBackGuest.DISABLED_FreeBesideACommandsInterrupt", {});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(undone_lines(r.output), std::vector<std::string>{}) << r.output;
}

// A wait that does not come to pass ends the child at once: the threads it
// left behind may hold the kernel mutex for good.
void require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "%s\n", what);
  fflush(stderr);
  _exit(3);
}

TEST_F(GxWriteBackGuest, DISABLED_FreeBesideACommandsInterrupt) {
  constexpr uint32_t kFreed = 0x14000000;
  game.start();
  // The GX thread is held inside a fill whose end raises PSC0.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
  recorder.in_before_fill = [&] {
    inside = 1;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  gt_start_gx_thread();
  game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
  gsp_lock();
  g_gsp.gx_pending.store(1);
  pthread_cond_signal(&g_gsp.wake);
  gsp_unlock();
  require(kt_wait_for([&] { return inside.load() == 1; }), "the GX thread never ran the fill");
  memset(guest_ptr(kFreed), 0xAB, 0x1000);
  const uint32_t before = gt_write_back_requests();
  const KScript free_page =
      KScript().log(1).svc(0x01, 1, kFreed, 0, 0x1000).log(3).end();  // ControlMemory free
  const uint32_t a = kt_spawn(30, free_page, 0x00210000, 0x00280000, 0x0F000000);
  require(kt_wait_for([&] { return gt_write_back_requests() == before + 1; }),
          "the free never asked for the write-back");
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  require(kt_wait_for([&] { return kt_thread_of(a)->finished.load() != 0; }, 20000),
          "the free never returned");
  std::vector<int> irqs;
  require(kt_wait_for([&] {
            for (int id : game.take_interrupts(0)) irqs.push_back(id);
            return std::count(irqs.begin(), irqs.end(), int(GSP_IRQ_PSC0)) == 1;
          }),
          "the fill's interrupt never came");
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(guest_bytes(kFreed, 0x1000), std::vector<uint8_t>(0x1000, 0));
  std::lock_guard<std::mutex> hold(recorder.lock);
  EXPECT_NE(std::find(recorder.calls.begin(), recorder.calls.end(), "write_back 14000000-14001000"),
            recorder.calls.end());
}

}  // namespace
