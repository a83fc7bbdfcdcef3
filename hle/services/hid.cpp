// hid (the controls' shared memory and its events), ir, nfc and err:f.
#include <cstring>

#include "hle/ipc.h"
#include "hle/services/services_internal.h"
#include "video/video.h"

namespace {

struct Peripherals {
  HidState hid;
  IrState ir;
  NfcState nfc;
  // What input writes into and signals from its own thread: held here, so a
  // guest closing its handles cannot free them under input.
  KernelObject* linked_block = nullptr;
  KernelObject* linked_event = nullptr;
};
Peripherals g_per;

// Takes references to the new pair, then lets the old pair go (after input
// has switched to the new one).
void hold_linked(KernelObject* block, KernelObject* event) {
  kernel_object_retain(block);
  kernel_object_retain(event);
  if (block) input_set_hid_memory(block, event);
  kernel_object_release(g_per.linked_block);
  kernel_object_release(g_per.linked_event);
  g_per.linked_block = block;
  g_per.linked_event = event;
}

constexpr uint32_t kHidMemorySize = 0x2B0;

// An event handle made on first use of its command and kept.
uint32_t event_for(uint32_t* handle) {
  if (!*handle) kernel_create_event(KRESET_ONESHOT, handle);
  return *handle;
}

void reply_event(uint32_t* cmd, uint32_t handle) {
  ipc_reply(cmd, (cmd[0] & 0xFFFF0000) | 0x42, 0);
  cmd[2] = 0;
  cmd[3] = handle;
}

}  // namespace

HidState* hid_state() { return &g_per.hid; }
IrState* ir_state() { return &g_per.ir; }
NfcState* nfc_state() { return &g_per.nfc; }

void hid_link_input() {
  HidState& h = g_per.hid;
  if (!h.shared_memory_handle) return;
  // After a load the handles come from the save: input writes into the block
  // and signals the event, so both must be what they claim to be.
  KernelObject* block = kernel_handle_lookup(h.shared_memory_handle);
  KernelObject* event = kernel_handle_lookup(h.event_handles[0]);
  if (!block || block->kind != KOBJ_SHMEM || !event || event->kind != KOBJ_EVENT) return;
  hold_linked(block, event);
}

void hid_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  uint32_t id = cmd[0] >> 16;
  HidState& h = g_per.hid;
  if (id == 0x000A) {
    if (!h.shared_memory_handle) {
      KernelObject* block = kernel_object_new(KOBJ_SHMEM);
      block->size = kHidMemorySize;
      h.shared_memory_handle = kernel_handle_alloc(block);
      for (uint32_t& e : h.event_handles) kernel_create_event(KRESET_ONESHOT, &e);
      hid_link_input();
    }
    ipc_reply(cmd, 0x000A0047, 0);
    cmd[2] = 0x14000000;
    cmd[3] = h.shared_memory_handle;
    memcpy(cmd + 4, h.event_handles, sizeof h.event_handles);
    return;
  }
  if (id >= 0x0011 && id <= 0x0016) {
    ipc_reply(cmd, (id << 16) | 0x40, 0);
    return;
  }
  ipc_reply_unhandled(cmd, "hid:USER");
}

void ir_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  uint32_t id = cmd[0] >> 16;
  if (id >= 0x000A && id <= 0x000C) {
    reply_event(cmd, event_for(&g_per.ir.event_handles[id - 0x000A]));
    return;
  }
  ipc_reply_unhandled(cmd, "ir:USER");
}

void nfc_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  uint32_t id = cmd[0] >> 16;
  if (id == 0x000B || id == 0x000C) {
    reply_event(cmd, event_for(&g_per.nfc.event_handles[id - 0x000B]));
    return;
  }
  if (id == 0x000D || id == 0x000F) {
    ipc_reply(cmd, (id << 16) | 0x80, 0);
    cmd[2] = 0;
    return;
  }
  ipc_reply_unhandled(cmd, "nfc:u");
}

void errf_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  char line[200];
  int n = snprintf(line, sizeof line, "kernel: err:f fatal error report:");
  for (int i = 0; i < 16; ++i) n += snprintf(line + n, sizeof line - size_t(n), " %08x", cmd[i]);
  fprintf(stderr, "%s\n", line);
  cmd[0] = (cmd[0] & 0xFFFF0000) | 0x0040;
  cmd[1] = 0;
}

void peripherals_reset_for_tests() {
  hold_linked(nullptr, nullptr);
  g_per = Peripherals{};
}
