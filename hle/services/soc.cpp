// soc:U: the game's sockets on host IPv4 sockets. Every call runs on the
// requesting guest thread. Host sockets never block: a call the game wants to
// block polls in short slices with the run token given up, so the game's
// other threads run meanwhile and a stop (save, load, quit) ends the wait.
//
// Unless the user allows LAN access, nothing the game opens is reachable from
// another machine: binds go to loopback, and a socket about to listen or send
// that the game never bound is bound to loopback first (the host would
// otherwise give it every address).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "hle/ipc.h"
#include "hle/services/soc_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace {

constexpr int kPollSliceMs = 50;
constexpr uint32_t kReceiveMost = 1u << 20;
constexpr int kUnknownReported = 8;
constexpr const char* kWaitText = "waiting for a network connection (Randovania)";

struct SocSlot {
  uint32_t in_use;
  uint32_t nonblocking;  // for the game; the host socket never blocks
  uint32_t accepted;
  uint32_t stream;
  int host;
  uint32_t peer_address;  // host byte order
  uint16_t peer_port;
  // Calls using the host socket right now. A close marks the slot, wakes
  // them with a shutdown and closes the descriptor only once they have left,
  // so no call ever touches a host descriptor that was reused meanwhile.
  int in_flight;
  bool closing;
  uint32_t generation;  // bumped by every close: a waiter tells its socket went
};

struct Soc {
  std::mutex lock;
  std::condition_variable left;  // a call left a closing slot
  SocSlot slots[SOC_SLOTS] = {};
  uint32_t unknown[kUnknownReported] = {};
  int unknown_count = 0;
  std::atomic<bool> bind_failure_reported{false};
};
Soc g_soc;

struct Switches {
  bool trace;
  bool lan;
};
const Switches& soc_switches() {
  static const Switches s{getenv("ZUM_SOC_TRACE") != nullptr,
                          getenv("QM_RANDOVANIA_LAN") != nullptr};
  return s;
}

bool lan_allowed() { return soc_switches().lan || qm_settings_randovania_lan(); }

bool is_loopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

// A call's hold on a slot: the host socket and the flags the call acts on.
struct SlotUse {
  int index;
  int host;
  uint32_t generation;
  uint32_t nonblocking;
  uint32_t stream;
};

int slot_hold(uint32_t fd, SlotUse* use) {
  if (fd < 1 || fd > SOC_SLOTS) return SOC_EBADF;
  std::lock_guard<std::mutex> lk(g_soc.lock);
  SocSlot& s = g_soc.slots[fd - 1];
  if (!s.in_use || s.closing) return SOC_EBADF;
  s.in_flight++;
  *use = {int(fd - 1), s.host, s.generation, s.nonblocking, s.stream};
  return 0;
}

void slot_release(const SlotUse& use) {
  std::lock_guard<std::mutex> lk(g_soc.lock);
  SocSlot& s = g_soc.slots[use.index];
  if (--s.in_flight == 0 && s.closing) g_soc.left.notify_all();
}

// The hold again after a wait: refused when the socket was closed meanwhile,
// even though the descriptor may name a new socket by now.
int slot_rehold(SlotUse* use) {
  uint32_t generation = use->generation;
  int r = slot_hold(uint32_t(use->index + 1), use);
  if (r == 0 && use->generation != generation) {
    slot_release(*use);
    return SOC_EBADF;
  }
  return r;
}

bool slot_open(uint32_t fd) {
  SlotUse use;
  if (slot_hold(fd, &use) != 0) return false;
  slot_release(use);
  return true;
}

// Runs op(use) on the socket of fd under a hold: op's value, or -8.
template <class Op>
int32_t with_socket(uint32_t fd, Op op) {
  SlotUse use;
  if (int r = slot_hold(fd, &use)) return r;
  int32_t r = op(use);
  slot_release(use);
  return r;
}

void print_closed(const SocSlot& s) {
  uint32_t a = s.peer_address;
  fprintf(stderr, "soc: the connection from %u.%u.%u.%u closed\n", a >> 24, (a >> 16) & 0xFF,
          (a >> 8) & 0xFF, a & 0xFF);
}

void close_slot_locked(std::unique_lock<std::mutex>& lk, int index) {
  SocSlot& s = g_soc.slots[index];
  s.closing = true;
  if (s.in_flight) {
    shutdown(s.host, SHUT_RDWR);
    g_soc.left.wait(lk, [&] { return s.in_flight == 0; });
  }
  if (s.accepted) print_closed(s);
  close(s.host);
  uint32_t generation = s.generation + 1;
  s = SocSlot{};
  s.generation = generation;
}

void close_slots(bool accepted_only) {
  std::unique_lock<std::mutex> lk(g_soc.lock);
  for (int i = 0; i < SOC_SLOTS; ++i) {
    const SocSlot& s = g_soc.slots[i];
    // A slot another thread is closing is left to it.
    if (s.in_use && !s.closing && (!accepted_only || s.accepted)) close_slot_locked(lk, i);
  }
}

// Puts a host socket into the first free slot: the game's descriptor, or -33
// (and the socket closed) when every slot is taken.
int32_t adopt(int host, uint32_t stream, uint32_t nonblocking, const sockaddr_in* peer) {
  std::lock_guard<std::mutex> lk(g_soc.lock);
  for (int i = 0; i < SOC_SLOTS; ++i) {
    SocSlot& s = g_soc.slots[i];
    if (s.in_use) continue;
    s.in_use = 1;
    s.nonblocking = nonblocking;
    s.accepted = peer != nullptr;
    s.stream = stream;
    s.host = host;
    s.peer_address = peer ? ntohl(peer->sin_addr.s_addr) : 0;
    s.peer_port = peer ? ntohs(peer->sin_port) : 0;
    return i + 1;
  }
  close(host);
  return SOC_EMFILE;
}

// Waits without the run token until the held socket shows one of events. The
// hold is let go on entry and taken again for a retry (0); otherwise the
// call's answer: -27 when the thread must stop, -8 when the socket was closed
// meanwhile, or the poll's error.
int32_t wait_ready(SlotUse* use, short events) {
  slot_release(*use);
  kernel_release_token_for(kWaitText);
  int32_t result = 0;
  for (;;) {
    if (kernel_stop_requested()) {
      result = SOC_EINTR;
      break;
    }
    if ((result = slot_rehold(use)) != 0) break;
    pollfd p{use->host, events, 0};
    int n = poll(&p, 1, kPollSliceMs);
    int err = errno;
    slot_release(*use);
    if (n > 0) break;
    // A signal is no reason to fail the game's call.
    if (n < 0 && err != EINTR) {
      result = soc_error_value(err);
      break;
    }
  }
  kernel_reacquire_token();
  if (result == 0) result = slot_rehold(use);
  return result;
}

// Runs op(host), a host call that gives a count or -1 with errno, until it
// succeeds or fails with other than EAGAIN; between tries it waits for events,
// unless the game asked not to wait (then -6). op's count or an error value.
template <class Op>
int64_t call_blocking(uint32_t fd, short events, bool dont_wait, SlotUse* use, Op op) {
  if (int r = slot_hold(fd, use)) return r;
  for (;;) {
    int64_t n = op(use->host);
    int err = errno;
    if (n >= 0 || (err != EAGAIN && err != EWOULDBLOCK) || dont_wait || use->nonblocking) {
      slot_release(*use);
      if (n >= 0) return n;
      return (err == EAGAIN || err == EWOULDBLOCK) ? SOC_EAGAIN : soc_error_value(err);
    }
    if (int32_t r = wait_ready(use, events)) return r;
  }
}

int bind_loopback_if_unbound(int host) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(host, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
      a.sin_port != 0)
    return 0;
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(host, reinterpret_cast<sockaddr*>(&lo), sizeof lo);
}

// A static buffer of the caller (descriptor and address in its TLS); one
// that would leave guest memory is not usable.
struct StaticBuffer {
  uint32_t size = 0;
  uint32_t address = 0;
  bool usable = false;
};

StaticBuffer static_buffer(GuestThread* t, int n) {
  StaticBuffer b;
  if (!t) return b;
  uint32_t tls = t->cpu.tpidruro;
  uint32_t offset = IPC_STATIC_BUFFER_OFFSET + 8u * uint32_t(n);
  if (!guest_range_ok(tls, uint64_t(offset) + 8)) return b;
  uint32_t desc;
  memcpy(&desc, guest_ptr(tls + offset), 4);
  memcpy(&b.address, guest_ptr(tls + offset + 4), 4);
  b.size = desc >> 14;
  b.usable = guest_range_ok(b.address, b.size);
  return b;
}

bool holds_sockaddr(const StaticBuffer& b) { return b.usable && b.address != 0 && b.size >= 8; }

// What soc:U writes into the game's memory; the game may run what it
// receives, so the bytes count as code.
void write_guest(uint32_t address, const void* bytes, uint64_t n) {
  pica_game_write(address, bytes, n, true);
}

void write_sockaddr(uint32_t address, const sockaddr_in& a) {
  uint8_t out[8] = {8, 2};
  memcpy(out + 2, &a.sin_port, 2);
  memcpy(out + 4, &a.sin_addr.s_addr, 4);
  write_guest(address, out, 8);
}

void reply_value(uint32_t* cmd, uint32_t id, int64_t value) {
  ipc_reply(cmd, (id << 16) | 0x80, 0);
  cmd[2] = uint32_t(value);
}

int32_t open_socket(uint32_t domain, uint32_t type) {
  if (domain != 2) return SOC_EAFNOSUPPORT;
  if (type != 1 && type != 2) return SOC_EPROTOTYPE;
  int host =
      socket(AF_INET, (type == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (host < 0) return soc_error_value(errno);
  return adopt(host, type == 1, 0, nullptr);
}

void report_bind_failure(uint16_t port, int err) {
  if (g_soc.bind_failure_reported.exchange(true)) return;
  fprintf(stderr, "soc: the game cannot listen on port %u (error %d%s)\n", port,
          -soc_error_value(err),
          err == EADDRINUSE
              ? ": another program has it, perhaps another copy of the game or an emulator"
              : "");
}

int32_t bind_socket(uint32_t fd, uint32_t address, uint32_t length) {
  if (!slot_open(fd)) return SOC_EBADF;
  sockaddr_in a;
  if (soc_read_sockaddr(address, length, &a) != 0) return SOC_EINVAL;
  bool lan = lan_allowed();
  bool asked = a.sin_addr.s_addr != htonl(INADDR_ANY);
  bool kept_local = !lan && !is_loopback(a.sin_addr);
  if (kept_local) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = ntohs(a.sin_port);
  uint32_t stream = 0;
  int err = 0;
  int32_t r = with_socket(fd, [&](const SlotUse& u) -> int32_t {
    stream = u.stream;
    if (u.stream) {
      int one = 1;
      setsockopt(u.host, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (bind(u.host, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = errno;
      return soc_error_value(err);
    }
    // Port 0 asks the host for one: the user needs to know which.
    sockaddr_in got{};
    socklen_t len = sizeof got;
    if (getsockname(u.host, reinterpret_cast<sockaddr*>(&got), &len) == 0)
      port = ntohs(got.sin_port);
    return 0;
  });
  if (err) {
    report_bind_failure(port, err);
  } else if (r == 0 && stream) {
    const char* reach =
        kept_local
            ? "this computer only; the Game tab's Randovania from other devices lets others connect"
        : asked ? "the address the game asked for"
                : "this device's every address, other devices may connect";
    fprintf(stderr, "soc: the game listens on port %u (Randovania's game connection: %s)\n", port,
            reach);
  }
  return r;
}

int32_t listen_socket(uint32_t fd, uint32_t backlog) {
  bool lan = lan_allowed();
  return with_socket(fd, [&](const SlotUse& u) -> int32_t {
    if ((!lan && bind_loopback_if_unbound(u.host) != 0) || listen(u.host, int(backlog)) != 0)
      return soc_error_value(errno);
    return 0;
  });
}

void accept_socket(GuestThread* t, uint32_t* cmd) {
  SlotUse use;
  sockaddr_in peer{};
  int64_t host = call_blocking(cmd[1], POLLIN, false, &use, [&](int listener) -> int64_t {
    socklen_t len = sizeof peer;
    return accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (host < 0) return reply_value(cmd, 0x0004, host);
  int32_t fd = adopt(int(host), 1, use.nonblocking, &peer);
  if (fd < 0) return reply_value(cmd, 0x0004, fd);
  uint32_t a = ntohl(peer.sin_addr.s_addr);
  fprintf(stderr, "soc: a connection from %u.%u.%u.%u (Randovania)\n", a >> 24, (a >> 16) & 0xFF,
          (a >> 8) & 0xFF, a & 0xFF);
  StaticBuffer out = static_buffer(t, 0);
  bool written = holds_sockaddr(out);
  if (written) write_sockaddr(out.address, peer);
  ipc_reply(cmd, 0x00040082, 0);
  cmd[2] = uint32_t(fd);
  cmd[3] = written ? 0x20002 : 2;
  cmd[4] = out.address;
}

// 0x0007 receives into a buffer the game mapped, with the sender in static
// buffer 0; 0x0008 into static buffer 0, with the sender in static buffer 1.
void receive_data(GuestThread* t, uint32_t* cmd, uint32_t id) {
  uint32_t fd = cmd[1], length = cmd[2], flags = cmd[3], want_sender = cmd[4];
  if (!slot_open(fd)) return reply_value(cmd, id, SOC_EBADF);
  StaticBuffer sb0 = static_buffer(t, 0);
  uint32_t buffer = id == 0x0007 ? cmd[8] : sb0.address;
  uint32_t size = id == 0x0007 ? length : (length < sb0.size ? length : sb0.size);
  if (id == 0x0008 && !sb0.usable) return reply_value(cmd, id, SOC_EINVAL);
  if (!guest_range_ok(buffer, size)) return reply_value(cmd, id, SOC_EINVAL);
  // Received into host memory first: no store of a picture waits on the
  // network. A stream gives at most a megabyte at once, as a stream may; a
  // datagram never holds as much.
  static thread_local std::vector<uint8_t> received;
  received.resize(std::min(size, kReceiveMost));
  SlotUse use;
  sockaddr_in from{};
  socklen_t from_len = 0;
  int64_t n = call_blocking(fd, POLLIN, flags & 4, &use, [&](int host) -> int64_t {
    from_len = sizeof from;
    return recvfrom(host, received.data(), received.size(), (flags & 2) ? MSG_PEEK : 0,
                    reinterpret_cast<sockaddr*>(&from), &from_len);
  });
  if (n < 0) return reply_value(cmd, id, n);
  write_guest(buffer, received.data(), uint64_t(n));
  StaticBuffer sender_buffer = id == 0x0007 ? sb0 : static_buffer(t, 1);
  // A stream gives no sender.
  bool sender = want_sender != 0 && holds_sockaddr(sender_buffer) && from_len >= sizeof from &&
                from.sin_family == AF_INET;
  if (sender) write_sockaddr(sender_buffer.address, from);
  if (id == 0x0007) {
    ipc_reply(cmd, 0x00070084, 0);
    cmd[2] = uint32_t(n);
    cmd[3] = sender ? 0x20002 : 2;
    cmd[4] = sb0.address;
    cmd[5] = (length << 4) | 0xC;
    cmd[6] = buffer;
  } else {
    ipc_reply(cmd, 0x00080084, 0);
    cmd[2] = uint32_t(n);
    cmd[3] = (uint32_t(n) << 14) | 2;
    cmd[4] = sb0.address;
    cmd[5] = sender ? 0x20402 : 0x402;
    cmd[6] = sender_buffer.address;
  }
}

void send_data(uint32_t* cmd, uint32_t id, uint32_t data, uint32_t address) {
  uint32_t fd = cmd[1], length = cmd[2], flags = cmd[3], address_length = cmd[4];
  if (!slot_open(fd)) return reply_value(cmd, id, SOC_EBADF);
  if (!guest_range_ok(data, length)) return reply_value(cmd, id, SOC_EINVAL);
  sockaddr_in to{};
  bool has_to = address_length != 0;
  if (has_to && soc_read_sockaddr(address, address_length, &to) != 0)
    return reply_value(cmd, id, SOC_EINVAL);
  bool lan = lan_allowed();
  // Landed once, before the call that may wait for the socket.
  const uint8_t* bytes = pica_game_read(data, length);
  if (kernel_read_cut_short()) return;
  SlotUse use;
  int64_t n = call_blocking(fd, POLLOUT, flags & 4, &use, [&](int host) -> int64_t {
    if (!lan && bind_loopback_if_unbound(host) != 0) return -1;
    return sendto(host, bytes, length, MSG_NOSIGNAL,
                  has_to ? reinterpret_cast<sockaddr*>(&to) : nullptr, has_to ? sizeof to : 0);
  });
  reply_value(cmd, id, n);
}

int32_t close_socket(uint32_t fd) {
  if (fd < 1 || fd > SOC_SLOTS) return SOC_EBADF;
  std::unique_lock<std::mutex> lk(g_soc.lock);
  const SocSlot& s = g_soc.slots[fd - 1];
  if (!s.in_use || s.closing) return SOC_EBADF;
  close_slot_locked(lk, int(fd - 1));
  return 0;
}

int32_t fcntl_socket(uint32_t fd, uint32_t command, uint32_t argument) {
  if (fd < 1 || fd > SOC_SLOTS) return SOC_EBADF;
  std::lock_guard<std::mutex> lk(g_soc.lock);
  SocSlot& s = g_soc.slots[fd - 1];
  if (!s.in_use || s.closing) return SOC_EBADF;
  if (command == 4) {
    s.nonblocking = (argument & 4) ? 1 : 0;
    return 0;
  }
  if (command == 3) return s.nonblocking ? 4 : 0;
  return SOC_EINVAL;
}

// The option's value always reads as zeros.
void get_option(GuestThread* t, uint32_t* cmd) {
  if (!slot_open(cmd[1])) return reply_value(cmd, 0x0011, SOC_EBADF);
  StaticBuffer out = static_buffer(t, 0);
  uint32_t n = cmd[4] < out.size ? cmd[4] : out.size;
  if (!out.usable || !out.address) n = 0;
  if (n) write_guest(out.address, std::vector<uint8_t>(n).data(), n);
  ipc_reply(cmd, 0x001100C2, 0);
  cmd[2] = 0;
  cmd[3] = n;
  cmd[4] = (n << 14) | 2;
  cmd[5] = out.address;
}

void unknown_command(uint32_t* cmd, uint32_t header) {
  bool report;
  {
    std::lock_guard<std::mutex> lk(g_soc.lock);
    bool known = false;
    for (int i = 0; i < g_soc.unknown_count && !known; ++i) known = g_soc.unknown[i] == header;
    if (!known && g_soc.unknown_count < kUnknownReported)
      g_soc.unknown[g_soc.unknown_count++] = header;
    report = !known;
  }
  if (report) fprintf(stderr, "svc: unhandled soc:U command %08x (replying EOPNOTSUPP)\n", header);
  reply_value(cmd, header >> 16, SOC_EOPNOTSUPP);
}

}  // namespace

int32_t soc_error_value(int host_errno) {
  struct Row {
    int host;
    int32_t value;
  };
  static constexpr Row kRows[] = {
      {EINTR, -27},       {EADDRINUSE, -3},    {EBADF, -8},         {EADDRNOTAVAIL, -4},
      {EAGAIN, -6},       {ENETDOWN, -38},     {EACCES, -2},        {ENETUNREACH, -40},
      {EINVAL, -28},      {ECONNABORTED, -13}, {EMFILE, -33},       {ECONNRESET, -15},
      {EPIPE, -66},       {ENOBUFS, -42},      {ENOTSOCK, -59},     {EISCONN, -30},
      {EMSGSIZE, -35},    {ENOTCONN, -56},     {EOPNOTSUPP, -63},   {ETIMEDOUT, -76},
      {EAFNOSUPPORT, -5}, {ECONNREFUSED, -14}, {EHOSTUNREACH, -23}, {EALREADY, -7},
      {EINPROGRESS, -26},
  };
  for (const Row& r : kRows) {
    if (r.host == host_errno) return r.value;
  }
  return -29;
}

int soc_read_sockaddr(uint32_t address, uint32_t length, sockaddr_in* out) {
  if (address == 0 || length < 8 || !guest_range_ok(address, 8)) return -1;
  const uint8_t* p = pica_game_read(address, 8);
  if (kernel_read_cut_short() || p[1] != 2) return -1;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  memcpy(&out->sin_port, p + 2, 2);
  memcpy(&out->sin_addr.s_addr, p + 4, 4);
  return 0;
}

int soc_host_socket(uint32_t fd) {
  if (fd < 1 || fd > SOC_SLOTS) return -1;
  std::lock_guard<std::mutex> lk(g_soc.lock);
  const SocSlot& s = g_soc.slots[fd - 1];
  return s.in_use ? s.host : -1;
}

void soc_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject*) {
  const uint32_t header = cmd[0], w1 = cmd[1], w2 = cmd[2];
  const uint32_t id = header >> 16;
  switch (id) {
    case 0x0001:  // InitializeSockets
      ipc_reply(cmd, 0x00010040, 0);
      break;
    case 0x0002:
      reply_value(cmd, id, open_socket(w1, w2));
      break;
    case 0x0003:
      reply_value(cmd, id, listen_socket(w1, w2));
      break;
    case 0x0004:
      accept_socket(thread, cmd);
      break;
    case 0x0005:
      reply_value(cmd, id, bind_socket(w1, cmd[6], w2));
      break;
    case 0x0007:
    case 0x0008:
      receive_data(thread, cmd, id);
      break;
    case 0x0009:
      send_data(cmd, id, cmd[10], cmd[8]);
      break;
    case 0x000A:
      send_data(cmd, id, cmd[8], cmd[10]);
      break;
    case 0x000B:
      reply_value(cmd, id, close_socket(w1));
      break;
    case 0x000C:
      reply_value(cmd, id, with_socket(w1, [&](const SlotUse& u) -> int32_t {
                    return shutdown(u.host, int(w2)) == 0 ? 0 : soc_error_value(errno);
                  }));
      break;
    case 0x0011:
      get_option(thread, cmd);
      break;
    case 0x0012:  // SetSockOpt: nothing is set
      reply_value(cmd, id, slot_open(w1) ? 0 : SOC_EBADF);
      break;
    case 0x0013:
      reply_value(cmd, id, fcntl_socket(w1, w2, cmd[3]));
      break;
    case 0x0016:  // GetHostId: 127.0.0.1
      ipc_reply(cmd, 0x00160080, 0);
      cmd[2] = 0x0100007F;
      break;
    case 0x0019:  // ShutdownSockets
      close_slots(false);
      ipc_reply(cmd, 0x00190040, 0);
      break;
    default:
      unknown_command(cmd, header);
      break;
  }
  if (soc_switches().trace) {
    fprintf(stderr, "soc: [k%d] %08x (%u, %u) -> %d\n", thread ? thread->slot : -1, header, w1, w2,
            int32_t(cmd[2]));
  }
}

void soc_close_all() { close_slots(true); }

void soc_reset_for_tests() {
  close_slots(false);
  std::lock_guard<std::mutex> lk(g_soc.lock);
  g_soc.unknown_count = 0;
  g_soc.bind_failure_reported = false;
}
