// Kernel objects, handles and the service-port interface: what the service
// handlers (APT, cfg, hid, ir, nfc, err:f, fs, soc, dsp, gsp) are written against.
//
// A handler runs on the requesting guest thread while it holds the run token.
// Shape of every handler: validate (every guest address and size through
// guest_range_ok), act, then reply through one of the helpers below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hle/hle.h"
#include "runtime/runtime.h"

// ---------------------------------------------------------------------------
// Kernel objects and handles
// ---------------------------------------------------------------------------
enum KernelObjectKind : uint32_t {
  KOBJ_NONE = 0,
  KOBJ_EVENT = 1,
  KOBJ_SEMAPHORE = 2,
  KOBJ_MUTEX = 3,
  KOBJ_ARBITER = 4,
  KOBJ_THREAD = 5,
  KOBJ_SESSION = 6,
  KOBJ_SHMEM = 7,
  KOBJ_PROCESS = 8,
  KOBJ_RESLIMIT = 9,
  KOBJ_TIMER = 10,
};

// Reset types of events and timers.
enum : uint32_t { KRESET_ONESHOT = 0, KRESET_STICKY = 1, KRESET_PULSE = 2 };

// Result codes written to guest r0 and to IPC replies.
enum : uint32_t {
  KRESULT_SUCCESS = 0,
  KRESULT_INVALID_HANDLE = 0xD8E007F7,
  KRESULT_TIMEOUT = 0x09401BFE,
  KRESULT_NO_SUCH_PORT = 0xD88007FA,
  KRESULT_TIMER_TABLE_FULL = 0xD8609013,
  KRESULT_NO_SUCH_SERVICE = 0xD8E06406,
};

constexpr uint32_t KHANDLE_CURRENT_THREAD = 0xFFFF8000u;

// One kernel object: zero-filled at creation, reference-counted, freed when
// its last reference goes (see "Object lifetime" below). All fields change
// under the kernel mutex.
struct KernelObject {
  uint32_t kind;  // KernelObjectKind
  int32_t ref_count;
  int32_t signalled;    // events and timers
  uint32_t reset_type;  // events and timers
  int32_t count;        // semaphore
  int32_t max_count;    // semaphore
  GuestThread* owner;   // mutex, null when free
  int32_t lock_count;   // mutex recursion
  uint32_t address;     // shared memory block: guest address
  GuestThread* thread;  // thread object: the thread it stands for
  const ServicePort* port;  // session: its service row
  void* sub_record;         // session: the service's own record (fs files, dirs)
  uint32_t size;            // shared memory block: bytes
  uint32_t pulse_gen;       // pulse timer: counts firings, so waiters see a pulse
};
static_assert(sizeof(KernelObject) == 72);

// ---------------------------------------------------------------------------
// Object lifetime
// ---------------------------------------------------------------------------
// An object lives while it holds references; the last release frees it (a
// session's sub-record is closed first: open fs files and folders, and a
// timer's entry goes back to the timer table). Who holds a reference:
//  - the creator, from kernel_object_new until it passes that reference on
//    (kernel_handle_alloc takes it over) or releases it;
//  - every handle-table slot that names the object (DuplicateHandle adds one,
//    CloseHandle drops one);
//  - a guest thread for each object of the WaitSynchronization it waits in,
//    and SendSyncRequest for the session whose handler runs (a handler that
//    gives the run token up may see its handle closed meanwhile: its session
//    and sub-record stay valid until it returns);
//  - a thread for its own thread object, and the kernel for the process
//    object (both live as long as the process);
//  - any service or host thread that keeps a pointer beyond the request that
//    produced it (an event it signals later from its own thread, a block it
//    reads): kernel_object_retain (or kernel_handle_retain) when storing,
//    kernel_object_release when dropping. Keeping only the handle number
//    keeps nothing: the guest may close it, and the slot may name another
//    object later.
// A pointer from kernel_handle_lookup without a reference of one's own is
// valid only under the kernel mutex, or on the guest thread that holds the
// run token for the rest of that request (only such threads close handles).

// A new zeroed object of that kind; its one reference is the caller's. Never fails.
KernelObject* kernel_object_new(uint32_t kind);
// One more reference to an object the caller already holds (or reaches
// safely as above). Takes the kernel mutex.
void kernel_object_retain(KernelObject* object);
// Drops one reference; the last one frees the object. Takes the kernel mutex,
// so never call it with that mutex held; null does nothing.
void kernel_object_release(KernelObject* object);
// The object a handle names with a reference taken for the caller (looked up
// and retained under the kernel mutex: safe on any thread); null when the
// handle names nothing. Release it when done.
KernelObject* kernel_handle_retain(uint32_t handle);

// Puts the object into the first free handle slot and returns 0x1000 + slot;
// the slot takes over one reference the caller holds (a fresh object's
// creation reference: retain first to keep a pointer of your own). "kernel:
// out of handles" and abort when the table is full. Takes the kernel mutex.
uint32_t kernel_handle_alloc(KernelObject* object);
// 0xFFFF8000: the calling guest thread's object; 0x1001..0x1FFF: the table;
// null otherwise. Safe to call on any thread; see above for how long the
// result stays valid.
KernelObject* kernel_handle_lookup(uint32_t handle);
// Convenience for services: a new event (reset type as above) with its
// handle, which holds its only reference; the pointer is for the request
// under way (retain it to keep it).
KernelObject* kernel_create_event(uint32_t reset_type, uint32_t* handle);
// A shared memory block object for guest [address, address + size), with its
// handle (which holds its only reference, as above). The bytes are guest
// memory the caller already owns; nothing is copied. Null (no handle) when the
// range leaves the guest space.
KernelObject* kernel_create_shared_memory(uint32_t address, uint32_t size, uint32_t* handle);
// Kernel mutex for callers that change object fields themselves (rare: prefer
// the calls above). Never held across a wait or another lock.
void kernel_lock();
void kernel_unlock();

// ---------------------------------------------------------------------------
// Service ports and IPC
// ---------------------------------------------------------------------------
// thread is null when no guest thread calls; cmd is the host pointer to the
// 64-word command buffer; session is the session object addressed.
typedef void (*ServiceHandler)(GuestThread* thread, uint32_t* cmd, KernelObject* session);

// One row of the service table (or of the fs session table).
struct ServicePort {
  const char* name;
  ServiceHandler handler;
};

// IpcCommandBuffer: 64 words at guest TLS + 0x80; static-buffer descriptors
// at TLS + 0x180 (descriptor) and TLS + 0x184 (guest address).
constexpr uint32_t IPC_COMMAND_OFFSET = 0x80;
constexpr uint32_t IPC_COMMAND_WORDS = 64;
constexpr uint32_t IPC_STATIC_BUFFER_OFFSET = 0x180;
// Host pointer to the calling thread's command buffer; null when the
// thread's TLS address leaves the guest space.
uint32_t* ipc_command_buffer(GuestThread* t);
// Word 0 of a request or reply.
constexpr uint32_t ipc_make_header(uint32_t id, uint32_t normal, uint32_t translate) {
  return (id << 16) | ((normal & 0x3F) << 6) | (translate & 0x3F);
}
constexpr uint32_t ipc_command_id(uint32_t header) { return header >> 16; }

// Writes word 0 = header and word 1 = result; the caller fills the rest.
void ipc_reply(uint32_t* cmd, uint32_t header, uint32_t result);
// The common reply to a command without code: remembers {header, port name}
// (at most 256 pairs for the process), prints "svc: unhandled %s command %08x
// (replying success)" once per pair (every time once the list is full), then
// word 0 = (header & 0xFFFF0000) | 0x40, word 1 = 0. port_name is the row
// the handler answers as (APT, hid and cfg use their first row).
void ipc_reply_unhandled(uint32_t* cmd, const char* port_name);
// The handler of rows without code of their own: ipc_reply_unhandled with
// the session's own row.
void svc_reply_success(GuestThread* thread, uint32_t* cmd, KernelObject* session);

// The service table: srv_find_port by exact name; srv_open_session makes a
// session object on that row and returns its handle (0 when no row has the
// name). Rows are fixed; each names its handler function below.
const ServicePort* srv_find_port(const char* name);
// The rows in table order (for walking every handler); null past the last.
const ServicePort* srv_port_row(int index);
uint32_t srv_open_session(const char* name);
void srv_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);

// Handlers the service table names (defined by their own services).
void fs_user_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void fs_file_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void fs_dir_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void apt_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void errf_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void hid_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void cfg_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void ir_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void nfc_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void soc_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void dsp_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void gsp_gpu_service(GuestThread* thread, uint32_t* cmd, KernelObject* session);
// The fs session rows ("fs:file", "fs:dir"), looked up by name; null otherwise.
const ServicePort* fs_find_session_kind(const char* name);
// soc:U: closes the game's accepted connections (after a state load).
void soc_close_all();
