// soc:U on host sockets, over loopback only: descriptors, binds kept off the
// network, a connection's whole life, datagrams, unknown commands and the
// close of accepted connections after a state load.
#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "render/pica_guest_pictures.h"
#include "settings/settings.h"
#include "tests/hle/soc_test_util.h"
#include "tests/support/pending_picture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

void set_lan(bool on) {
  QM::MenuSettings s = QM::Overlay::Get().GetSettings();
  s.randovania_lan = on;
  QM::Overlay::Get().SetSettings(s);
}

std::string ip_text(const sockaddr_in& a) {
  char b[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
}

class Soc : public testing::Test {
 protected:
  void SetUp() override {
    soc_reset_for_tests();
    set_lan(false);
  }
  void TearDown() override {
    soc_reset_for_tests();
    set_lan(false);
  }
  SocCaller g;
};

constexpr char kLocalOnly[] =
    "this computer only; the Game tab's Randovania from other devices lets others connect";

TEST_F(Soc, DescriptorsAreSlotsOfAThirtyTwoEntryTable) {
  EXPECT_EQ(g.open(1), 1);
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00020080, 0, 1}));
  EXPECT_EQ(g.open(2), 2);
  EXPECT_EQ((g.soc({0x000200C2, 23, 1, 0}), g.value()), -5);
  EXPECT_EQ((g.soc({0x000200C2, 2, 3, 0}), g.value()), -68);
  for (int fd = 3; fd <= 32; ++fd) ASSERT_EQ(g.open(), fd);
  EXPECT_EQ(g.open(), -33);
  EXPECT_EQ(g.close(1), 0);
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x000B0080, 0, 0}));
  EXPECT_EQ(g.close(1), -8);
  EXPECT_EQ(g.open(), 1) << "the first free slot is taken again";
  // ShutdownSockets closes every one.
  g.soc({0x00190000});
  EXPECT_EQ(words_of(g.cmd(), 2), (std::vector<uint32_t>{0x00190040, 0}));
  EXPECT_EQ(g.close(32), -8);
  EXPECT_EQ(g.open(), 1);
}

TEST_F(Soc, EveryCommandOnABadDescriptorAnswersMinusEight) {
  ASSERT_EQ(g.open(), 1);
  uint32_t sa = g.sockaddr(INADDR_LOOPBACK, 0);
  const uint32_t ids[] = {0x0003, 0x0004, 0x0005, 0x0007, 0x0008, 0x0009,
                          0x000A, 0x000B, 0x000C, 0x0011, 0x0012, 0x0013};
  for (uint32_t fd : {0u, 2u, 33u, 0xFFFFFFFFu}) {
    for (uint32_t id : ids) {
      uint32_t* r = g.soc({(id << 16) | 0x104, fd, 8, 0, 8, 0, sa, 0, sa, 0, sa});
      EXPECT_EQ(words_of(r, 3), (std::vector<uint32_t>{(id << 16) | 0x80, 0, uint32_t(-8)}))
          << "id " << std::hex << id << " fd " << fd;
    }
  }
}

TEST_F(Soc, BindsStayOnLoopbackWithoutLanAccess) {
  struct Case {
    uint32_t ip;
    const char* text;
  } cases[] = {
      {INADDR_ANY, kLocalOnly},
      {0xC0A80105, kLocalOnly},  // 192.168.1.5: another machine could reach it
      {INADDR_LOOPBACK, "the address the game asked for"},
  };
  for (const Case& c : cases) {
    int32_t fd = g.open();
    CaptureStderr();
    EXPECT_EQ(g.bind(fd, c.ip, 0), 0);
    std::string err = GetCapturedStderr();
    sockaddr_in a = soc_bound_address(fd);
    EXPECT_EQ(ip_text(a), "127.0.0.1") << std::hex << c.ip;
    ASSERT_NE(a.sin_port, 0);
    // The line names the port the host chose.
    EXPECT_EQ(err, "soc: the game listens on port " + std::to_string(ntohs(a.sin_port)) +
                       " (Randovania's game connection: " + c.text + ")\n");
    EXPECT_EQ(g.close(fd), 0);
  }
  // A datagram socket binds the same way and says nothing.
  int32_t udp = g.open(2);
  CaptureStderr();
  EXPECT_EQ(g.bind(udp, INADDR_ANY, 0), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(ip_text(soc_bound_address(udp)), "127.0.0.1");
}

TEST_F(Soc, LanAccessKeepsTheAddressTheGameGives) {
  set_lan(true);
  int32_t fd = g.open();
  CaptureStderr();
  // Bound, never listening: nothing can connect from outside meanwhile.
  EXPECT_EQ(g.bind(fd, INADDR_ANY, 0), 0);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(ip_text(soc_bound_address(fd)), "0.0.0.0");
  EXPECT_NE(
      err.find(
          "(Randovania's game connection: this device's every address, other devices may connect)"),
      std::string::npos)
      << err;
  // An address of no interface here (a documentation network) reaches the host as given.
  int32_t other = g.open();
  CaptureStderr();
  EXPECT_EQ(g.bind(other, 0xC0000201, 4321), -4);
  EXPECT_EQ(GetCapturedStderr(), "soc: the game cannot listen on port 4321 (error 4)\n");
}

TEST_F(Soc, AddressInUseIsReportedOnceWithItsCause) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  CaptureStderr();
  EXPECT_EQ(g.bind(g.open(), INADDR_ANY, port), -3);
  EXPECT_EQ(g.bind(g.open(), INADDR_ANY, port), -3);
  EXPECT_EQ(
      GetCapturedStderr(),
      "soc: the game cannot listen on port " + std::to_string(port) +
          " (error 3: another program has it, perhaps another copy of the game or an emulator)\n");
  ::close(holder);
}

TEST_F(Soc, BadSocketAddressesAnswerMinusTwentyEight) {
  int32_t fd = g.open();
  uint32_t good = g.sockaddr(INADDR_LOOPBACK, 0);
  uint8_t family3[8] = {8, 3};
  uint32_t bad_family = g.put(family3, 8);
  struct Case {
    uint32_t address, length;
  } cases[] = {{good, 7}, {bad_family, 8}, {0, 8}, {0xFFFFFFFC, 8}};
  for (const Case& c : cases) {
    g.soc({0x00050084, uint32_t(fd), c.length, 0, 0, 0, c.address});
    EXPECT_EQ(g.value(), -28) << std::hex << c.address << " " << c.length;
  }
  // Guest buffers past the top of guest memory are refused, never touched.
  g.soc({0x00090106, uint32_t(fd), 16, 0, 0, 0x20, 0, 0, 0, 0, 0xFFFFFFF8});
  EXPECT_EQ(g.value(), -28);
  g.soc({0x000A0106, uint32_t(fd), 4, 0, 7, 0x20, 0, 0, good, 0, good});
  EXPECT_EQ(g.value(), -28) << "a destination length under 8";
  EXPECT_EQ(g.recv(fd, 0xFFFFFF00, 0x200), -28);
  g.set_static_buffer(0x100, 0xFFFFFFF0);
  g.soc({0x00080102, uint32_t(fd), 16, 0, 0});
  EXPECT_EQ(g.value(), -28);
  // An option buffer that leaves guest memory gets no bytes.
  g.soc({0x00110102, uint32_t(fd), 0xFFFF, 4, 0x100});
  EXPECT_EQ(words_of(g.cmd(), 6), (std::vector<uint32_t>{0x001100C2, 0, 0, 0, 2, 0xFFFFFFF0}));
}

TEST_F(Soc, AConnectionFromAcceptToThePeersClose) {
  uint16_t port;
  int32_t listener = soc_listener(g, &port);
  // Non-blocking for the game: no client yet answers -6 at once.
  EXPECT_EQ(g.fcntl(listener, 4, 4), 0);
  EXPECT_EQ(g.fcntl(listener, 3, 0), 4);
  EXPECT_EQ(g.fcntl(listener, 9, 0), -28);
  EXPECT_EQ(g.accept(listener), -6);
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00040080, 0, uint32_t(-6)}));
  EXPECT_EQ(g.fcntl(listener, 4, 0), 0);
  EXPECT_EQ(g.fcntl(listener, 3, 0), 0);

  int client = soc_connect_client(port);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  // The peer's address stands over a picture on its way there, no byte
  // beside it.
  const uint32_t around = g.alloc(24, 0xEE), peer = around + 8;
  g.set_static_buffer(8, peer);
  CaptureStderr();
  int32_t conn = -1;
  const std::string landed =
      qmtest::land_picture_after(around, around + 24, [&] { conn = g.accept(listener); });
  EXPECT_EQ(GetCapturedStderr(), "soc: a connection from 127.0.0.1 (Randovania)\n");
  ASSERT_EQ(conn, 2);
  EXPECT_EQ(words_of(g.cmd(), 5), (std::vector<uint32_t>{0x00040082, 0, 2, 0x20002, peer}));
  std::vector<uint8_t> want = {8, 2, 0, 0, 127, 0, 0, 1};
  memcpy(want.data() + 2, &mine.sin_port, 2);
  EXPECT_EQ(g.bytes(peer, 8), want);
  EXPECT_EQ(landed, qmtest::picture_around(8, want, 8));
  EXPECT_EQ(g.fcntl(conn, 3, 0), 0) << "inherits the listener's flag";

  // Game to client.
  EXPECT_EQ(g.send(conn, "hello"), 5);
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00090080, 0, 5}));
  char got[16] = {};
  EXPECT_EQ(::recv(client, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");

  // Client to game: peek leaves the bytes for the next read; a stream gives no sender.
  // The bytes received, and no more of the buffer, stand over pictures on
  // their way there.
  ASSERT_EQ(::send(client, "world!", 6, 0), 6);
  uint32_t buf = g.alloc(32, 0xAA);
  EXPECT_EQ(g.recv(conn, buf, 32, 2), 6);
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{buf, buf + 2, mark}, {buf + 6, buf + 32, mark}});
  EXPECT_EQ(g.recv(conn, buf, 32), 6);
  EXPECT_EQ(words_of(g.cmd(), 7),
            (std::vector<uint32_t>{0x00070084, 0, 6, 2, peer, (32u << 4) | 0xC, buf}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 7), std::string("world!\xAA", 7));
  EXPECT_EQ(pica_game_log_since(buf, buf + 6, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(buf + 6, buf + 32, mark), 0) << "past the bytes received";
  pica_pending_publish({});
  // Nothing more: -6 when the game asks not to wait.
  EXPECT_EQ(g.recv(conn, buf, 32, 4), -6);

  // The option value reads as zeros, as much as both sides allow.
  uint32_t opt = g.alloc(8, 0xFF);
  g.set_static_buffer(4, opt);
  g.soc({0x00110102, uint32_t(conn), 0xFFFF, 0x1006, 8});
  EXPECT_EQ(words_of(g.cmd(), 6),
            (std::vector<uint32_t>{0x001100C2, 0, 0, 4, (4u << 14) | 2, opt}));
  EXPECT_EQ(g.bytes(opt, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Those zeros stand over a picture on its way there, no byte past them.
  const uint32_t zeros = g.alloc(24, 0xFF);
  g.set_static_buffer(4, zeros + 8);
  EXPECT_EQ(qmtest::land_picture_after(zeros, zeros + 24,
                                       [&] {
                                         g.soc({0x00110102, uint32_t(conn), 0xFFFF, 0x1006, 8});
                                       }),
            qmtest::picture_around(8, {0, 0, 0, 0}, 12));
  g.soc({0x00120104, uint32_t(conn), 0xFFFF, 4, 4});
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00120080, 0, 0}));

  // The peer closes: a read gives 0, blocking or not.
  ::close(client);
  EXPECT_EQ(g.recv(conn, buf, 32), 0);
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00070084, 0, 0}));
  CaptureStderr();
  EXPECT_EQ(g.close(conn), 0);
  EXPECT_EQ(GetCapturedStderr(), "soc: the connection from 127.0.0.1 closed\n");
  EXPECT_EQ(g.close(listener), 0);
}

TEST_F(Soc, UnboundSocketsListenAndSendFromLoopback) {
  int32_t listener = g.open();
  EXPECT_EQ(g.listen(listener), 0);
  sockaddr_in a = soc_bound_address(listener);
  EXPECT_EQ(ip_text(a), "127.0.0.1");
  EXPECT_NE(a.sin_port, 0);

  // A host datagram peer; the game's datagram socket was never bound.
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  socklen_t len = sizeof pa;
  getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &len);
  int32_t udp = g.open(2);
  uint32_t data = g.put("ping", 4);
  uint32_t to = g.sockaddr(INADDR_LOOPBACK, ntohs(pa.sin_port));
  g.soc({0x000A0106, uint32_t(udp), 4, 0, 8, 0x20, 0, 0, data, 0, to});
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x000A0080, 0, 4}));
  sockaddr_in game = soc_bound_address(udp);
  EXPECT_EQ(ip_text(game), "127.0.0.1");

  char got[8] = {};
  sockaddr_in from{};
  len = sizeof from;
  ASSERT_EQ(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  EXPECT_EQ(from.sin_port, game.sin_port);

  // The reply comes back into static buffer 0, its sender into static buffer 1.
  ASSERT_EQ(sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 5);
  uint32_t in = g.alloc(16, 0xAA), sender = g.alloc(8);
  uint32_t w[4] = {(16u << 14) | 2, in, (8u << 14) | 0x402, sender};
  memcpy(guest_ptr(g.kTls + IPC_STATIC_BUFFER_OFFSET), w, 16);
  g.soc({0x00080102, uint32_t(udp), 64, 0, 8});
  EXPECT_EQ(words_of(g.cmd(), 7),
            (std::vector<uint32_t>{0x00080084, 0, 5, (5u << 14) | 2, in, 0x20402, sender}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(in)), 5), "pong!");
  std::vector<uint8_t> want = {8, 2, 0, 0, 127, 0, 0, 1};
  memcpy(want.data() + 2, &pa.sin_port, 2);
  EXPECT_EQ(g.bytes(sender, 8), want);
  // Without an address length wanted, no sender.
  ASSERT_EQ(sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 1);
  g.soc({0x00080102, uint32_t(udp), 64, 0, 0});
  EXPECT_EQ(words_of(g.cmd(), 6),
            (std::vector<uint32_t>{0x00080084, 0, 1, (1u << 14) | 2, in, 0x402}));
  ::close(peer);
}

TEST_F(Soc, UnknownCommandsAnswerMinusSixtyThreeAndAreReportedWithinBounds) {
  g.soc({0x00010044, 0x4000, 0x20, 0, 0});
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00010040, 0, 0x20}));  // two words only
  g.soc({0x00160000});
  EXPECT_EQ(words_of(g.cmd(), 3), (std::vector<uint32_t>{0x00160080, 0, 0x0100007F}));

  CaptureStderr();
  for (uint32_t i = 0; i < 9; ++i) {
    g.soc({0x00200000 + (i << 16)});
    EXPECT_EQ(words_of(g.cmd(), 3),
              (std::vector<uint32_t>{0x00200080 + (i << 16), 0, uint32_t(-63)}));
  }
  g.soc({0x00200000});  // the first again: already reported
  g.soc({0x00280000});  // the ninth again: reported every time
  g.soc({0x00200001});  // another header word of a known id
  std::string err = GetCapturedStderr();
  std::string want;
  for (uint32_t h : {0x00200000u, 0x00210000u, 0x00220000u, 0x00230000u, 0x00240000u, 0x00250000u,
                     0x00260000u, 0x00270000u, 0x00280000u, 0x00280000u, 0x00200001u}) {
    char line[80];
    snprintf(line, sizeof line, "svc: unhandled soc:U command %08x (replying EOPNOTSUPP)\n", h);
    want += line;
  }
  EXPECT_EQ(err, want);
}

TEST_F(Soc, AStateLoadClosesAcceptedConnectionsOnly) {
  uint16_t port;
  int32_t listener = soc_listener(g, &port);
  int client = soc_connect_client(port);
  int32_t conn = g.accept(listener);
  ASSERT_GT(conn, 0);
  CaptureStderr();
  soc_close_all();
  EXPECT_EQ(GetCapturedStderr(), "soc: the connection from 127.0.0.1 closed\n");
  EXPECT_EQ(g.close(conn), -8);
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0) << "the peer sees the close";
  ::close(client);
  // The listener still takes connections.
  client = soc_connect_client(port);
  EXPECT_GT(g.accept(listener), 0);
  ::close(client);
}

}  // namespace
