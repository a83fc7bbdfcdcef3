// A title that misbehaves on purpose: wild pointers, handles that name
// nothing and huge sizes go to the kernel and the services, each answered
// without harm to the host; then a fatal guest fault ends the game. Which
// one is chosen by the file that includes this one (svcBreak by default).
#include "common/qm_guest.h"

#define END_BREAK 0
#define END_THREADS 1
#define END_HANDLES 2
#define END_SVC 3
#ifndef HOSTILE_END
#define HOSTILE_END END_BREAK
#endif

#if HOSTILE_END == END_THREADS
static uint8_t g_stacks[32][0x400] __attribute__((aligned(8)));
static uint32_t g_forever;

static void wait_forever(uint32_t arg) {
  (void)arg;
  svc_wait1(g_forever, -1);
}
#endif

#define WILD 0xFFFFFF00u
#define HUGE 0x7FFFFFF0u

int guest_main(uint32_t arg) {
  (void)arg;
  say("hostile title starts");

  SvcRegs r = {{WILD, HUGE, 0, 0, 0, 0}};
  qm_svc_output_debug_string(&r);
  say("a wild string: %x", r.r[0]);

  say("bad handles: wait %x, signal %x, close %x, release %x", svc_wait1(0x1FFF, 0),
      svc_signal_event(0x12345678), svc_close_handle(0x0BAD0BAD), svc_release_mutex(0xFFFF8001));
  say("a request on no session: %x", svc_send_sync_request(0x1ABC));

  // The kernel looks at no more than 64 handles: 256 bytes, so the array must
  // start closer to the end than that to run past it.
  int32_t index = 0;
  uint32_t w = svc_wait_n(&index, (const uint32_t*)0xFFFFFFF0u, 0x7FFFFFFF, 1, 0);
  say("wait on a wild handle array: %s", w ? "refused" : "accepted");

  uint32_t arbiter = 0;
  svc_create_address_arbiter(&arbiter);
  uint32_t a = svc_arbitrate_address(arbiter, 0xFFFFFFFE, 1, 1, 0);
  say("arbitrate on a wild address: %s", a ? "refused" : "accepted");

  SvcRegs m = {{1, 0xFFFFF000u, 0, 0x100000, 3, 0}};  // free a range that runs off the end
  qm_svc_control_memory(&m);
  say("free past the end: %s", m.r[0] ? "refused" : "accepted");

  SvcRegs v = {{WILD, 0, WILD, 0x40000000, 0, 0}};
  qm_svc_get_resource_limit_values(&v);
  say("limit values into wild memory: %s", v.r[0] ? "refused" : "accepted");

  uint32_t block = 0;
  SvcRegs cb = {{0, 0xFFFF0000u, HUGE, 3, 3, 0}};
  qm_svc_create_memory_block(&cb);
  block = cb.r[1];
  uint32_t mapped = svc_map_memory_block(block, 0x00200000);
  say("a memory block off the end: map %s (create %s)", mapped ? "refused" : "accepted",
      cb.r[0] ? "refused" : "accepted");

  srv_init();
  uint32_t cfg = 0;
  srv_get_service(&cfg, "cfg:u");
  uint32_t rc = cfg_get_config_block(cfg, 0x000A0000, WILD, HUGE);
  say("a config block into wild memory: answered (%x)", rc);

  uint32_t fs = 0;
  srv_get_service(&fs, "fs:USER");
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x080C00C2;  // the RomFS archive
  cmd[1] = 3;
  cmd[2] = 1;
  cmd[3] = 0;
  cmd[4] = 0x802;
  cmd[5] = 0;
  ipc_request(fs);
  uint32_t slot = cmd[2];
  cmd[0] = 0x080201C2;
  cmd[1] = 0;
  cmd[2] = slot;
  cmd[3] = 0;
  cmd[4] = 1;
  cmd[5] = 0;
  cmd[6] = 1;
  cmd[7] = 0;
  cmd[8] = 2;
  cmd[9] = 0;
  uint32_t ro = ipc_request(fs);
  uint32_t file = cmd[3];
  cmd[0] = 0x080200C2;  // read a huge size into memory near the top
  cmd[1] = 0;
  cmd[2] = 0;
  cmd[3] = HUGE;
  cmd[4] = (HUGE << 4) | 0xC;
  cmd[5] = WILD;
  uint32_t rr = ipc_request(file);
  // Only the 0x100 bytes below the end may take data; the RomFS is longer.
  say("a file read of a huge size into wild memory: open %x, %s (read %s, %u bytes)", ro,
      cmd[2] <= 0x100 ? "nothing past the end" : "written past the end", rr ? "refused" : "accepted", cmd[2]);
  cmd[0] = 0x080200C2;  // a plain size, its buffer running past the end
  cmd[1] = 0;
  cmd[2] = 0;
  cmd[3] = 0x200;
  cmd[4] = (0x200 << 4) | 0xC;
  cmd[5] = 0xFFFFFF80u;
  rr = ipc_request(file);
  say("a file read across the end of memory: %s (read %s, %u bytes)",
      cmd[2] <= 0x80 ? "nothing past the end" : "written past the end", rr ? "refused" : "accepted", cmd[2]);
  cmd[0] = 0x08030204;  // OpenFileDirectly in save data, its path off the end of the address space
  cmd[1] = 0;
  cmd[2] = 4;
  cmd[3] = 1;
  cmd[4] = 0;
  cmd[5] = 3;
  cmd[6] = 0x1000;
  cmd[7] = 1;
  cmd[8] = 0;
  cmd[9] = 0x802;
  cmd[10] = 0;
  cmd[11] = (0x1000 << 14) | 2;
  cmd[12] = 0xFFFFFF80u;
  say("a wild path: %s", ipc_request(fs) == 0 ? "accepted" : "refused");

  // Guest code itself reaching past the last byte of the address space.
  uint32_t word;
  __asm__ volatile(
      "ldr %0, [%1]\n"
      "str %0, [%1]\n"
      "mov r2, #1\n"
      "mov r3, #2\n"
      "strd r2, r3, [%2]\n"
      "ldrd r2, r3, [%2]\n"
      "stm %2, {r2, r3}\n"
      "vldr d0, [%2]\n"
      "vstr d0, [%2]\n"
      : "=&r"(word)
      : "r"(0xFFFFFFFEu), "r"(0xFFFFFFFCu)
      : "r2", "r3", "d0", "memory");
  say("guest loads and stores across the end: survived");

#if HOSTILE_END == END_THREADS
  svc_create_event(&g_forever, 1);
  say("the title makes threads until none is left");
  for (int i = 0; i < 32; ++i) {
    uint32_t t;
    svc_create_thread(&t, wait_forever, 0, g_stacks[i] + sizeof g_stacks[i], 0x30, -2);
  }
#elif HOSTILE_END == END_HANDLES
  say("the title makes events until no handle is left");
  for (int i = 0; i < 5000; ++i) {
    uint32_t e;
    svc_create_event(&e, 0);
  }
#elif HOSTILE_END == END_SVC
  say("the title calls an svc the kernel does not have");
  SvcRegs none = {{0, 0, 0, 0, 0, 0}};
  qm_svc_unimplemented(&none);
#else
  say("the title breaks now");
  svc_break(7);
#endif
  say("still running after a fatal fault");
  return 1;
}
