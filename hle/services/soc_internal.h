// soc:U sockets: declarations shared by the service and its tests only.
#pragma once

#include <netinet/in.h>

#include <cstdint>

constexpr int SOC_SLOTS = 32;

// Error values of the service (word 2 of a reply); host errors map through
// soc_error_value.
enum : int32_t {
  SOC_EBADF = -8,
  SOC_EAGAIN = -6,
  SOC_EINTR = -27,
  SOC_EINVAL = -28,
  SOC_EMFILE = -33,
  SOC_EAFNOSUPPORT = -5,
  SOC_EPROTOTYPE = -68,
  SOC_EOPNOTSUPP = -63,
};

// The guest's value for a host errno (-29 for one it has no name for).
int32_t soc_error_value(int host_errno);
// A guest socket address (length byte, family 2, port and address in network
// order) at a guest address: 0 and the host form, or -1 when the address is
// 0, the length under 8, the family not 2 or the bytes outside guest memory.
int soc_read_sockaddr(uint32_t address, uint32_t length, sockaddr_in* out);
// The host socket behind a game descriptor (1-32), or -1.
int soc_host_socket(uint32_t fd);
// Closes every socket and forgets the reported lines; tests only.
void soc_reset_for_tests();
