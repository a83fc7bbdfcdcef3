// A guest caller of soc:U, and host peers on loopback for it to talk to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "hle/services/soc_internal.h"
#include "tests/hle/services_guest.h"

struct SocCaller : GuestCaller {
  using GuestCaller::GuestCaller;

  uint32_t* soc(std::initializer_list<uint32_t> words) { return call(soc_handle_request, words); }
  int32_t value() { return int32_t(word(2)); }

  int32_t open(uint32_t type = 1) { return (soc({0x000200C2, 2, type, 0x20}), value()); }
  // A 3DS socket address in guest memory; ip in host byte order.
  uint32_t sockaddr(uint32_t ip, uint16_t port) {
    uint8_t b[8] = {8, 2};
    uint16_t p = htons(port);
    uint32_t a = htonl(ip);
    memcpy(b + 2, &p, 2);
    memcpy(b + 4, &a, 4);
    return put(b, 8);
  }
  int32_t bind(int32_t fd, uint32_t ip, uint16_t port) {
    return (soc({0x00050084, uint32_t(fd), 8, 0, 0, 0, sockaddr(ip, port)}), value());
  }
  int32_t listen(int32_t fd) { return (soc({0x00030082, uint32_t(fd), 4}), value()); }
  int32_t accept(int32_t fd) { return (soc({0x00040082, uint32_t(fd), 8}), value()); }
  int32_t close(int32_t fd) { return (soc({0x000B0042, uint32_t(fd), 0x20}), value()); }
  int32_t fcntl(int32_t fd, uint32_t command, uint32_t argument) {
    return (soc({0x001300C2, uint32_t(fd), command, argument, 0x20}), value());
  }
  // Receive into a mapped guest buffer (0x0007).
  int32_t recv(int32_t fd, uint32_t buffer, uint32_t length, uint32_t flags = 0) {
    return (soc({0x00070104, uint32_t(fd), length, flags, 0, 0x20, 0, 0, buffer}), value());
  }
  int32_t send(int32_t fd, const std::string& data) {
    uint32_t d = put(data.data(), uint32_t(data.size()));
    return (soc({0x00090106, uint32_t(fd), uint32_t(data.size()), 0, 0, 0x20, 0, 0, 0, 0, d}),
            value());
  }
};

// The host address a game socket is bound to.
inline sockaddr_in soc_bound_address(int32_t fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(soc_host_socket(uint32_t(fd)), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return a;
}

// A blocking host TCP client connected to 127.0.0.1:port.
inline int soc_connect_client(uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return c;
}

// A game socket listening on loopback; returns its descriptor and port.
inline int32_t soc_listener(SocCaller& g, uint16_t* port) {
  int32_t fd = g.open();
  EXPECT_GT(fd, 0);
  EXPECT_EQ(g.bind(fd, INADDR_LOOPBACK, 0), 0);
  EXPECT_EQ(g.listen(fd), 0);
  *port = ntohs(soc_bound_address(fd).sin_port);
  return fd;
}
