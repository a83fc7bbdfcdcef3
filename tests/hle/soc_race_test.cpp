// A close from one thread while another waits on the same socket: the waiter
// answers -8 and never acts on the host descriptor, which the next socket may
// already reuse. Built plain and with AddressSanitizer and ThreadSanitizer
// (soc.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "hle/kernel_internal.h"
#include "tests/hle/soc_test_util.h"

namespace {

class SocRaceBase : public testing::Test {
 protected:
  void SetUp() override { soc_reset_for_tests(); }
  void TearDown() override { soc_reset_for_tests(); }
  // Runs call on a host thread that stands for g's guest thread, so that its
  // wait shows in g's activity text; the token goes back at the end.
  static std::thread as_guest(SocCaller& g, std::function<void()> call) {
    g.thread.activity_text.store(nullptr);
    return std::thread([&g, call] {
      kernel_set_current_thread(&g.thread);
      call();
      kernel_release_token_for(nullptr);
      kernel_set_current_thread(nullptr);
    });
  }
  // Once g waits: at once in some rounds, inside a poll in others.
  static void when_waiting(SocCaller& g, int round) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g.thread.activity_text.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    ASSERT_STREQ(g.thread.activity_text.load(), "waiting for a network connection (Randovania)");
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

class SocRace : public SocRaceBase {};

TEST_F(SocRace, CloseDuringAReceiveNeverReachesTheNextSocket) {
  SocCaller setup(2), reader(3), closer(4);
  uint16_t port;
  int32_t listener = soc_listener(setup, &port);
  uint32_t buf = reader.alloc(64), fresh_buf = setup.alloc(64);
  for (int round = 0; round < 8; ++round) {
    int client = soc_connect_client(port);
    int32_t conn = setup.accept(listener);
    ASSERT_GT(conn, 0);
    memset(guest_ptr(buf), 0, 64);
    std::atomic<int32_t> result{1};
    // The next client connects first, so that the host descriptor the close
    // frees goes to the game's next connection, in the same slot.
    int client2 = soc_connect_client(port);
    std::thread t = as_guest(reader, [&] { result = reader.recv(conn, buf, 64); });
    when_waiting(reader, round);
    int host = soc_host_socket(uint32_t(conn));
    EXPECT_EQ(closer.close(conn), 0);
    // Its data waits there before the old reader has answered.
    int32_t conn2 = setup.accept(listener);
    EXPECT_EQ(conn2, conn);
    EXPECT_EQ(soc_host_socket(uint32_t(conn2)), host);
    ASSERT_GT(conn2, 0);
    ASSERT_EQ(::send(client2, "fresh", 5, 0), 5);
    t.join();
    EXPECT_EQ(result.load(), -8) << "round " << round;
    EXPECT_EQ(setup.recv(conn2, fresh_buf, 64, 4), 5) << "the data stayed for its own socket";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf))), "");
    EXPECT_EQ(setup.close(conn2), 0);
    ::close(client);
    ::close(client2);
  }
}

TEST_F(SocRace, CloseOfTheListenerEndsABlockingAccept) {
  SocCaller setup(2), acceptor(3);
  for (int round = 0; round < 4; ++round) {
    uint16_t port;
    int32_t listener = soc_listener(setup, &port);
    std::atomic<int32_t> result{1};
    std::thread t = as_guest(acceptor, [&] { result = acceptor.accept(listener); });
    when_waiting(acceptor, round);
    EXPECT_EQ(setup.close(listener), 0);
    t.join();
    EXPECT_EQ(result.load(), -8);
  }
}

}  // namespace
