// A game reading its buttons: it waits on the pad's event and notes the
// system tick at which each press of A first shows in the shared memory.
#include "common/qm_guest.h"

#define PAD_A 1u
#define PRESSES 3

int guest_main(uint32_t arg) {
  (void)arg;
  uint32_t hid;
  uint32_t r = srv_init();
  r |= srv_get_service(&hid, "hid:USER");
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x000A0000;  // GetIPCHandles: the block, then the pad's event first
  r |= ipc_request(hid);
  const uint32_t block = cmd[3], pad_event = cmd[4];
  const uint32_t mapped = 0x10002000;
  r |= svc_map_memory_block(block, mapped);
  volatile const uint32_t* shared = (volatile const uint32_t*)(uintptr_t)mapped;
  say("input: hid %x; waiting for %u presses", r, PRESSES);

  // The pad's ring of eight updates: its newest index at 0x10, entries of
  // 16 bytes from 0x28 (held, pressed, released, circle pad). Reading every
  // entry since the last wake keeps a press that a late wake would miss.
  uint32_t presses = 0, last = shared[0x10 / 4] & 7;
  const uint64_t start = svc_get_system_tick();
  while (presses < PRESSES && svc_get_system_tick() - start < 60 * TICKS_PER_SECOND) {
    if (svc_wait1(pad_event, 1000000000ll) == RESULT_TIMEOUT) continue;
    const uint64_t tick = svc_get_system_tick();
    const uint32_t newest = shared[0x10 / 4] & 7;
    while (last != newest && presses < PRESSES) {
      last = (last + 1) & 7;
      if (shared[(0x28 + 16 * last + 4) / 4] & PAD_A) {
        ++presses;
        say("input: press %u seen at tick %x:%08x", presses, (uint32_t)(tick >> 32), (uint32_t)tick);
      }
    }
  }
  say("input: %u presses seen", presses);
  svc_close_handle(hid);
  return 0;
}
