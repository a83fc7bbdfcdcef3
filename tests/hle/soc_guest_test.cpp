// soc:U requested by scripted guest threads through SendSyncRequest: a
// blocking accept gives the run token up while it waits, so another guest
// thread runs, and a stop ends the wait with -27.
#include <gtest/gtest.h>

#include "tests/hle/kernel_test_util.h"
#include "tests/hle/soc_test_util.h"

namespace {

constexpr char kWaitText[] = "waiting for a network connection (Randovania)";

bool wait_long(const std::function<bool()>& cond) { return kt_wait_for(cond, 20000); }

class SocGuest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ZUM_SOC_TRACE", "1", 1);  // read at the first request
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
    kernel_init();
  }
  void SetUp() override {
    soc_reset_for_tests();
    kt_clear_log();
    session_ = srv_open_session("soc:U");
    ASSERT_NE(session_, 0u);
  }
  void TearDown() override { soc_reset_for_tests(); }
  // A script that accepts on fd (no static buffer) and keeps word 2 of the reply.
  KScript accept_script(int32_t fd, uint32_t result) const {
    KScript s;
    s.tls_store(0x80, 0x00040082)
        .tls_store(0x84, uint32_t(fd))
        .tls_store(0x88, 8)
        .tls_store(0x180, 2)
        .tls_store(0x184, 0)
        .log(1)
        .store(kAccepting, 1)
        .svc(0x32, session_)
        .tls_copy(0x88, result)
        .log(3)
        .end();
    return s;
  }
  // Each script at its own address, with its results and stack apart.
  static uint32_t spawn(int priority, const KScript& s, uint32_t at) {
    s.put(at, at + 0x70000);
    uint32_t handle = 0;
    EXPECT_EQ(kernel_create_thread(nullptr, priority, KS_THREAD_ENTRY, at,
                                   0x0F000000 - (at - 0x00200000), 0, &handle),
              0u);
    return handle;
  }
  static constexpr uint32_t kAccepting = 0x00320000, kResult = 0x00320004;
  SocCaller host_{20};  // sets up listeners outside the guest threads
  uint32_t session_ = 0;
};

TEST_F(SocGuest, BlockingAcceptLetsAnotherThreadRun) {
  uint16_t port;
  int32_t listener = soc_listener(host_, &port);
  kt_write(kAccepting, 0);
  uint32_t a = spawn(30, accept_script(listener, kResult), 0x00210000);
  KScript other;
  other.spin_until(kAccepting, 1).log(2).end();
  uint32_t b = spawn(40, other, 0x00218000);
  // The worse thread runs only because the better one gave the token up.
  ASSERT_TRUE(wait_long([&] { return kt_thread_of(b)->finished.load() != 0; }));
  GuestThread* acceptor = kt_thread_of(a);
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2}));
  EXPECT_STREQ(acceptor->activity_text.load(), kWaitText);
  testing::internal::CaptureStderr();
  int client = soc_connect_client(port);
  ASSERT_TRUE(wait_long([&] { return acceptor->finished.load() != 0; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(int32_t(kt_read(kResult)), listener + 1);
  EXPECT_EQ(acceptor->activity_text.load(), nullptr);
  // The trace names the calling thread, the request and the answer.
  char line[64];
  snprintf(line, sizeof line, "soc: [k%d] 00040082 (%d, 8) -> %d\n", acceptor->slot, listener,
           listener + 1);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  ::close(client);
}

TEST_F(SocGuest, AStopEndsTheWaitWithMinusTwentySeven) {
  uint16_t port;
  int32_t listener = soc_listener(host_, &port);
  uint32_t h = spawn(30, accept_script(listener, kResult), 0x00220000);
  GuestThread* t = kt_thread_of(h);
  ASSERT_TRUE(wait_long([&] { return t->activity_text.load() != nullptr; }));
  EXPECT_STREQ(t->activity_text.load(), kWaitText);
  kernel_lock();
  t->stop_requested.store(1);
  kernel_unlock();
  ASSERT_TRUE(wait_long([&] { return t->parked.load() != 0; }));
  // Answered before the thread parked.
  EXPECT_EQ(int32_t(kt_read(kernel_tls_address(t->slot) + 0x88)), -27);
  kernel_lock();
  t->stop_requested.store(0);
  pthread_cond_signal(&g_kernel.slot_cv[t->slot]);
  kernel_unlock();
  ASSERT_TRUE(wait_long([&] { return t->finished.load() != 0; }));
  EXPECT_EQ(int32_t(kt_read(kResult)), -27);
  // The listener is untouched and still accepts.
  int client = soc_connect_client(port);
  EXPECT_EQ(host_.accept(listener), listener + 1);
  ::close(client);
}

}  // namespace
