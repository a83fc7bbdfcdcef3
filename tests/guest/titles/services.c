// The start-up conversation of a game with the system services: srv:, cfg,
// APT and hid, all through IPC requests on sessions.
#include "common/qm_guest.h"

// Talks to four services in turn, each over its own session, by filling the IPC buffer, sending it
// and printing what came back. test_srv has to run first, since it calls srv_init and the other
// tests look their services up through srv:. Replies too large for the command words land in the
// two static buffers. Results are printed and not acted on, so a failing call shows in the output
// while the run goes on.
static uint8_t g_block[0x40] __attribute__((aligned(4)));
static uint8_t g_param[0x100] __attribute__((aligned(4)));

// The 0xEE fill marks bytes the service did not write: after a one-byte read, g_block[1] should
// still print as ee. size must stay within the 0x40 bytes of g_block.
static uint32_t cfg_block(uint32_t cfg, uint32_t id, uint32_t size) {
  for (uint32_t i = 0; i < sizeof g_block; ++i) g_block[i] = 0xEE;
  return cfg_get_config_block(cfg, id, (uint32_t)(uintptr_t)g_block, size);
}

static void test_srv(void) {
  say("srv: register %x", srv_init());
  uint32_t h = 0;
  uint32_t r = srv_get_service(&h, "am:u");
  say("srv: am:u gives %x, handle %x", r, h);
  uint32_t ptm;
  r = srv_get_service(&ptm, "ptm:u");
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00050000;
  // A mark in a word the request does not use, printed afterwards to show whether the error reply
  // left it alone.
  cmd[2] = 0xABCD;
  uint32_t reply = ipc_request(ptm);
  say("srv: ptm:u %x; its unknown command answers %x with header %08x, word 2 kept %x", r, reply, cmd[0],
      cmd[2]);
  svc_close_handle(ptm);
}

static void test_cfg(void) {
  uint32_t cfg;
  uint32_t r = srv_get_service(&cfg, "cfg:u");
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00020000;  // GetRegion
  uint32_t rr = ipc_request(cfg);
  // Copied out now, because the next request reuses the same buffer.
  uint32_t region = cmd[2];
  uint32_t rl = cfg_block(cfg, 0x000A0002, 1);
  uint32_t language = g_block[0];
  say("cfg: open %x, region %u (%x), language %u (%x), next byte kept %x", r, region, rr, language, rl,
      g_block[1]);
  cfg_block(cfg, 0x000A0000, 0x1C);
  char user[15];
  // The block holds 16-bit characters and only each low byte is kept: 14 characters fill the 0x1C
  // bytes asked for, the last read from g_block[26].
  for (int i = 0; i < 14; ++i) user[i] = (char)g_block[2 * i];
  user[14] = 0;
  cfg_block(cfg, 0x000B0000, 4);
  say("cfg: user \"%s\", country %u", user, g_block[3]);
  svc_close_handle(cfg);
}

// The two words at TLS 0x180 describe where the reply's static buffer goes: size << 14 | 2, here
// 0x400002 for 0x100 bytes, then the address. They must be set before the request is sent. The
// outputs are copied whatever the result, so they mean something only when it is 0.
static uint32_t receive_parameter(uint32_t apt, uint32_t* signal, uint32_t* sender, uint32_t* length) {
  uint32_t* tls = (uint32_t*)(uintptr_t)qm_tls();
  tls[0x180 / 4] = (sizeof g_param << 14) | 2;
  tls[0x184 / 4] = (uint32_t)(uintptr_t)g_param;
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x000D0080;
  cmd[1] = 0x300;
  cmd[2] = sizeof g_param;
  uint32_t r = ipc_request(apt);
  *sender = cmd[2];
  *signal = cmd[3];
  *length = cmd[4];
  return r;
}

static void test_apt(void) {
  uint32_t apt;
  uint32_t r = srv_get_service(&apt, "APT:U");
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00010040;  // GetLockHandle
  cmd[1] = 0;
  uint32_t rl = ipc_request(apt);
  uint32_t lock = cmd[5];
  cmd[0] = 0x00020080;  // Initialize
  cmd[1] = 0x300;
  cmd[2] = 0;
  uint32_t ri = ipc_request(apt);
  uint32_t notification = cmd[3], parameter = cmd[4];
  cmd[0] = 0x00030040;  // Enable
  cmd[1] = 0;
  uint32_t re = ipc_request(apt);
  say("apt: open %x, lock %x (%s), init %x, enable %x", r, rl, lock ? "a handle" : "none", ri, re);
  // Zero timeouts poll without blocking, and come before the parameter is received so that they
  // show the state Initialize and Enable left.
  uint32_t pw = svc_wait1(parameter, 0);
  uint32_t nw = svc_wait1(notification, 0);
  uint32_t signal, sender, length;
  uint32_t rp = receive_parameter(apt, &signal, &sender, &length);
  say("apt: parameter event %x, notification event %x; parameter %x signal %u", pw, nw, rp, signal);

  cmd[0] = 0x001E0084;  // StartLibraryApplet: the Mii selector
  cmd[1] = 0x402;
  uint32_t rs = ipc_request(apt);
  rp = receive_parameter(apt, &signal, &sender, &length);
  char name[11];
  // The name starts at 0x0C + 0x1A = 0x26 in the parameter, again as 16-bit characters of which
  // the low byte is kept.
  for (int i = 0; i < 10; ++i) name[i] = (char)g_param[0x0C + 0x1A + 2 * i];
  name[10] = 0;
  say("apt: mii selector %x, back %x: signal %x from %x, %u bytes, name \"%s\"", rs, rp, signal, sender,
      length, name);
  svc_close_handle(apt);
}

static void test_hid(void) {
  uint32_t hid;
  uint32_t r = srv_get_service(&hid, "hid:USER");
  uint32_t handles[2][6];
  for (int k = 0; k < 2; ++k) {
    uint32_t* cmd = ipc_buffer();
    cmd[0] = 0x000A0000;  // GetIPCHandles
    r |= ipc_request(hid);
    for (int i = 0; i < 6; ++i) handles[k][i] = cmd[3 + i];
  }
  uint32_t same = 1, distinct = 1;
  // One mismatch clears a flag for good; j < i compares each pair of the first call's handles
  // once.
  for (int i = 0; i < 6; ++i) {
    same &= handles[0][i] == handles[1][i];
    for (int j = 0; j < i; ++j) distinct &= handles[0][i] != handles[0][j];
  }
  uint32_t mapped = 0x10002000;
  uint32_t rm = svc_map_memory_block(handles[0][0], mapped);
  volatile uint32_t* shared = (volatile uint32_t*)(uintptr_t)mapped;
  uint32_t sum = 0;
  // Reads all 172 words through a volatile pointer, so the reads cannot be dropped and a bad
  // mapping faults here, before the result is printed.
  for (int i = 0; i < 0x2B0 / 4; ++i) sum += shared[i];
  (void)sum;
  say("hid: %x, six handles %s, %s on the second call; mapped at %08x: %x", r,
      distinct ? "distinct" : "repeated", same ? "the same" : "different", mapped, rm);
  svc_close_handle(hid);
}

int guest_main(uint32_t arg) {
  (void)arg;
  test_srv();
  test_cfg();
  test_apt();
  test_hid();
  say("services title ends");
  return 0;
}
