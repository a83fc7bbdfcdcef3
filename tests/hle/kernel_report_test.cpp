// The hang report: one line per guest thread, and no wait on a busy kernel.
#include <atomic>
#include <thread>

#include "tests/hle/kernel_test_util.h"

namespace {

TEST(KernelReport, DescribesThreadsWithoutBlockingOnTheKernel) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  kernel_init();
  kernel_lock();
  GuestThread* a = kernel_thread_new();
  GuestThread* b = kernel_thread_new();
  kernel_unlock();
  a->priority = 40;
  uint32_t e = kernel_handle_alloc(kernel_object_new(KOBJ_EVENT));
  a->in_svc = 1;
  a->svc_number = 0x24;
  a->svc_lr = 0x00101234;
  a->svc_args[0] = e;
  b->priority = 20;
  b->beside = 1;
  b->token_wanted = 1;
  GuestCpu* c = guest_cpu(b);
  c->r[15] = 0x00100100;
  c->r[14] = 0x00100200;
  c->r[13] = 0x00600000;
  // r13 holds this region's first address, so the words written at offsets 8 and 12 lie on b's
  // stack.
  kernel_add_region(0x00600000, 0x1000, 3, 5);
  // Both stack words fall inside these bounds, so alignment alone decides: 0x00100444 divides by 4
  // and is reported, 0x00100446 leaves 2 and is not.
  native_code_start = 0x00100000;
  native_code_end = 0x00200000;
  kt_write(0x00600008, 0x00100444);
  kt_write(0x0060000C, 0x00100446);  // not a multiple of 4
  testing::internal::CaptureStderr();
  kernel_hang_report();
  std::string out = testing::internal::GetCapturedStderr();
  char want_a[160], want_b[160];
  // The event's handle is expected twice: as r0, and in the brackets that describe the object it
  // names.
  snprintf(want_a, sizeof want_a,
           "hang:  k%d prio 40 in svc 24 lr 00101234 r0-r5 %08x 00000000 00000000 00000000 00000000 00000000 [%x event sig 0 count 0]\n",
           a->slot, e, e);
  snprintf(want_b, sizeof want_b,
           "hang:  k%d prio 20 (beside the game's threads) ready running guest code (or between svcs) pc 00100100 lr 00100200 stack:00100444\n",
           b->slot);
  // A backward search from position 0 can match only at the start, so the heading must come first.
  EXPECT_EQ(out.rfind("hang: guest threads\n", 0), 0u) << out;
  EXPECT_NE(out.find(want_a), std::string::npos) << out;
  EXPECT_NE(out.find(want_b), std::string::npos) << out;

  // With the kernel mutex held elsewhere the report still ends.
  std::atomic<int> held{0}, release{0};
  // held is set once the mutex is taken, and release only after the report returns, so a report
  // that waited for the mutex would hang here.
  std::thread holder([&] {
    kernel_lock();
    held = 1;
    while (!release.load()) std::this_thread::yield();
    kernel_unlock();
  });
  while (!held.load()) std::this_thread::yield();
  testing::internal::CaptureStderr();
  kernel_hang_report();
  out = testing::internal::GetCapturedStderr();
  release = 1;
  holder.join();
  // Thread states are still printed while the mutex is held.
  EXPECT_NE(out.find("running guest code"), std::string::npos);
  EXPECT_EQ(out.find("stack:"), std::string::npos);  // the scan stopped
}

}  // namespace
