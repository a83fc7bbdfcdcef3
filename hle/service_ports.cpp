// Service ports: the service table, sessions, srv:, SendSyncRequest and the
// common reply to commands without code.
#include <cstdio>
#include <cstring>

#include "hle/fs/fs.h"
#include "hle/kernel_internal.h"
#include "hle/services/services_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Routes guest IPC to the service handlers by name. A session is a kernel object holding a pointer
// to one table row, opened either through svc_connect_to_port or through srv: command 0x0005.
// svc_send_sync_request then finds the row through the session and calls its handler, which
// overwrites the request in the thread's command buffer with the reply. Ports whose row names
// svc_reply_success answer every command with a bare success, logged through a shared list that
// holds back repeats.
constexpr ServicePort kPorts[] = {
    {"srv:", srv_handle_request},
    {"fs:USER", fs_user_handle_request},
    {"APT:U", apt_handle_request},
    {"APT:A", apt_handle_request},
    {"APT:S", apt_handle_request},
    {"err:f", errf_handle_request},
    {"gsp::Gpu", gsp_gpu_service},
    {"gsp::Lcd", svc_reply_success},
    {"dsp::DSP", dsp_handle_request},
    {"hid:USER", hid_handle_request},
    {"hid:SPVR", hid_handle_request},
    {"cfg:u", cfg_handle_request},
    {"cfg:s", cfg_handle_request},
    {"cfg:i", cfg_handle_request},
    {"ndm:u", svc_reply_success},
    {"ir:USER", ir_handle_request},
    {"nfc:u", nfc_handle_request},
    {"ptm:u", svc_reply_success},
    {"ac:u", svc_reply_success},
    {"frd:u", svc_reply_success},
    {"cecd:u", svc_reply_success},
    {"boss:U", svc_reply_success},
    {"soc:U", soc_handle_request},
    {"cam:u", svc_reply_success},
    {"dlp:FKCL", svc_reply_success},
    {"dlp:SRVR", svc_reply_success},
    {"http:C", svc_reply_success},
    {"ldr:ro", svc_reply_success},
    {"mic:u", svc_reply_success},
    {"news:u", svc_reply_success},
    {"nwm::UDS", svc_reply_success},
    {"ssl:C", svc_reply_success},
    {"y2r:u", svc_reply_success},
    {"pxi:dev", svc_reply_success},
    {"$hioFIO", svc_reply_success},
    {"$hostio0", svc_reply_success},
    {"$hostio1", svc_reply_success},
};
// Adding or removing a row fails the build until this count is changed with it.
static_assert(sizeof(kPorts) / sizeof(kPorts[0]) == 37);

constexpr int kUnhandledMax = 256;
constexpr size_t kPortNameMax = 64;

// Pairs {header word, port} already reported. Handlers run one at a time
// under the run token, so no lock.
struct Unhandled {
  uint32_t header[kUnhandledMax];
  // Holds pointers, not copies, so a name passed to ipc_reply_unhandled must outlive the process's
  // use of this table. Row names and string literals do.
  const char* port[kUnhandledMax];
  int count = 0;
} g_unhandled;

// The session borrows the row, which has static storage, so closing a session never frees it.
KernelObject* new_session(const ServicePort* row) {
  KernelObject* s = kernel_object_new(KOBJ_SESSION);
  s->port = row;
  return s;
}

}  // namespace

// The match is exact and case-sensitive: "APT:U" is found, "apt:u" is not. A null or unknown name
// gives null.
const ServicePort* srv_find_port(const char* name) {
  if (!name) return nullptr;
  for (const ServicePort& p : kPorts) {
    if (strcmp(p.name, name) == 0) return &p;
  }
  return nullptr;
}

// Valid indices are 0 to 36 and follow the table's order, so reordering rows changes what an index
// means.
const ServicePort* srv_port_row(int index) {
  constexpr int kCount = int(sizeof kPorts / sizeof kPorts[0]);
  return index >= 0 && index < kCount ? &kPorts[index] : nullptr;
}

// An unknown name returns 0 before any object is created, so callers can test the handle alone.
uint32_t srv_open_session(const char* name) {
  const ServicePort* row = srv_find_port(name);
  return row ? kernel_handle_alloc(new_session(row)) : 0;
}

// Returns a host pointer straight into guest memory, so what a handler writes is what the guest
// reads. The range check starts at the thread's TLS base and runs to the end of the command words,
// so an unmapped base also gives null.
uint32_t* ipc_command_buffer(GuestThread* t) {
  if (!t) return nullptr;
  uint32_t tls = guest_cpu(t)->tpidruro;
  if (!guest_range_ok(tls, IPC_COMMAND_OFFSET + IPC_COMMAND_WORDS * 4)) return nullptr;
  return reinterpret_cast<uint32_t*>(guest_ptr(tls + IPC_COMMAND_OFFSET));
}

// Overwrites words 0 and 1 only. A caller must read any request value it needs from them first,
// and fill in further reply words itself.
void ipc_reply(uint32_t* cmd, uint32_t header, uint32_t result) {
  cmd[0] = header;
  cmd[1] = result;
}

void ipc_reply_unhandled(uint32_t* cmd, const char* port_name) {
  uint32_t header = cmd[0];
  const char* name = port_name ? port_name : "?";
  bool known = false;
  for (int i = 0; i < g_unhandled.count && !known; ++i) {
    known = g_unhandled.header[i] == header && strcmp(g_unhandled.port[i], name) == 0;
  }
  if (!known) {
    // Once 256 pairs are stored, a new pair is still printed but not remembered, so it prints
    // again each time it comes.
    if (g_unhandled.count < kUnhandledMax) {
      g_unhandled.header[g_unhandled.count] = header;
      g_unhandled.port[g_unhandled.count] = name;
      g_unhandled.count++;
    }
    fprintf(stderr, "svc: unhandled %s command %08x (replying success)\n", name, header);
  }
  // Keeps the command id in the upper half and replaces the lower half: 0x00120042 is answered
  // with 0x00120040.
  ipc_reply(cmd, (header & 0xFFFF0000u) | 0x40, KRESULT_SUCCESS);
}

void svc_reply_success(GuestThread*, uint32_t* cmd, KernelObject* session) {
  ipc_reply_unhandled(cmd, session && session->port ? session->port->name : "?");
}

void srv_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  switch (cmd[0]) {
    case 0x00010002:  // RegisterClient
      ipc_reply(cmd, 0x00010040, KRESULT_SUCCESS);
      return;
    case 0x00020000: {  // EnableNotification
      // Each call makes a new semaphore. It starts at 0, so a wait on it blocks until something
      // releases it.
      KernelObject* sem = kernel_object_new(KOBJ_SEMAPHORE);
      sem->count = 0;
      sem->max_count = 0x7FFFFFFF;
      uint32_t h = kernel_handle_alloc(sem);
      ipc_reply(cmd, 0x00020042, KRESULT_SUCCESS);
      cmd[2] = 0x20;
      cmd[3] = h;
      return;
    }
    case 0x00050100: {  // GetServiceHandle
      // The name fills words 1 and 2, eight bytes with no sure terminator, hence the ninth byte.
      char name[9];
      memcpy(name, &cmd[1], 8);
      name[8] = 0;
      // Word 3 is the name's length: 5 for "APT:U" cuts off whatever follows in the field, and a
      // value above 8 leaves all eight bytes. It must be read here, since the reply puts the
      // handle in the same word.
      if (cmd[3] <= 8) name[cmd[3]] = 0;
      uint32_t h = srv_open_session(name);
      kernel_trace("srv:GetServiceHandle(\"%s\") -> %x", name, h);
      if (h) {
        ipc_reply(cmd, 0x00050042, KRESULT_SUCCESS);
        cmd[2] = 0;
        cmd[3] = h;
      } else {
        fprintf(stderr, "svc: srv:GetServiceHandle(\"%s\"): no such service\n", name);
        ipc_reply(cmd, 0x00050042, KRESULT_NO_SUCH_SERVICE);
        cmd[2] = 0;
        cmd[3] = 0;
      }
      return;
    }
    case 0x000B0000:  // ReceiveNotification
      ipc_reply(cmd, 0x000B0080, KRESULT_SUCCESS);
      cmd[2] = 0;
      return;
    default:
      ipc_reply_unhandled(cmd, "srv:");
      return;
  }
}

// The returned name belongs to the port table, so it stays valid after the session closes. Null
// means the handle has no object or the object has no port.
const char* kernel_session_port_name(GuestThread* t, uint32_t handle) {
  KernelObject* o = handle == KHANDLE_CURRENT_THREAD ? (t ? t->thread_object : nullptr)
                                                     : kernel_handle_lookup(handle);
  return o && o->port ? o->port->name : nullptr;
}

void svc_connect_to_port(GuestThread* t, uint32_t) {
  GuestCpu* c = guest_cpu(t);
  uint32_t addr = c->r[1];
  char name[kPortNameMax];
  size_t n = 0;
  const uint8_t* text = pica_game_read(addr, sizeof name - 1);
  // Leaves before r0 and r1 are written, so the name's address is still in r1.
  if (kernel_read_cut_short()) return;
  // The name is read byte by byte and never past the guest space's end.
  while (n + 1 < sizeof name && guest_range_ok(addr, n + 1)) {
    char ch = char(text[n]);
    if (!ch) break;
    name[n++] = ch;
  }
  name[n] = 0;
  const ServicePort* row = srv_find_port(name);
  uint32_t h = 0;
  if (row) {
    // The _locked allocator needs the kernel lock held around it, unlike the kernel_handle_alloc
    // used by srv_open_session.
    kernel_lock();
    h = kernel_handle_alloc_locked(new_session(row));
    kernel_unlock();
  }
  kernel_trace("ConnectToPort(\"%s\") -> %x", name, h);
  c->r[0] = row ? KRESULT_SUCCESS : KRESULT_NO_SUCH_PORT;
  c->r[1] = h;
}

void svc_send_sync_request(GuestThread* t, uint32_t svc_address) {
  GuestCpu* c = guest_cpu(t);
  uint32_t handle = c->r[0];
  // A handler that gives the token up may see another thread close this
  // handle: its session and sub-record stay until it returns.
  KernelObject* s = kernel_handle_retain(handle);
  uint32_t* cmd = ipc_command_buffer(t);
  // A session restored without a known port has no handler to call.
  if (!s || s->kind != KOBJ_SESSION || !s->port || !s->port->handler || !cmd) {
    kernel_object_release(s);
    fprintf(stderr, "kernel: SendSyncRequest on bad handle %x at %08x\n", handle, svc_address);
    c->r[0] = KRESULT_INVALID_HANDLE;
    return;
  }
  kernel_trace("ipc %s cmd=%08x", s->port->name, cmd[0]);
  // The request as it came: a handler whose read a stop cut short may have
  // replied, and the request is issued again.
  uint32_t request[IPC_COMMAND_WORDS];
  // Must be copied before the handler runs, because the reply goes over the same words.
  memcpy(request, cmd, sizeof request);
  s->port->handler(t, cmd, s);
  kernel_object_release(s);
  if (kernel_read_cut_short()) memcpy(cmd, request, sizeof request);
  c->r[0] = KRESULT_SUCCESS;
}

void srv_close_session(KernelObject* session) { fs_close_session(session); }

void srv_save_state(StateWriter* w) { services_save_state(w); }

int srv_load_state(StateReader* r) {
  services_load_state(r);
  if (r->damaged) return -1;
  // A load with check set stops here, so soc_close_all runs only for a real load whose data was
  // not damaged.
  if (r->check) return 0;
  soc_close_all();
  return 0;
}
