// The svc table and the guest memory map (ControlMemory, QueryMemory).
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "hle/kernel_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Runs the guest's supervisor calls: svc_dispatch finds the calling thread, a table indexed by
// call number gives the handler, and the handler exchanges arguments and results through that
// thread's registers. The memory handlers share two heap pointers and a region list in g_kernel,
// read and changed under the kernel lock. A commit moves a pointer forward and records a region,
// and kernel_add_region then publishes the whole list as the committed guest memory. A free zeroes
// the bytes and moves neither pointer.
constexpr uint32_t kPage = 4096;
// Where the heap and the linear heap end: shared memory blocks are mapped from
// 0x10000000, and the GPU sees 128 MiB of linear memory from 0x14000000.
constexpr uint64_t kHeapEnd = 0x10000000;
constexpr uint64_t kLinearHeapEnd = KERNEL_MAP_END;

GuestCpu* svc_regs(GuestThread* t) { return guest_cpu(t); }

// The sum is made in 64 bits so that it cannot wrap: 0x1001 gives 0x2000. A size above 0xFFFFF000
// rounds to 4 GiB, which comes back as 0.
uint32_t round_page(uint32_t size) {
  return uint32_t((uint64_t(size) + kPage - 1) & ~uint64_t(kPage - 1));
}

// Both heaps in one sum: pointers at 0x08100000 and 0x14200000 add up to 0x1C300000, so 0x300000
// bytes are in use. Callers hold the kernel lock, so that the two pointers belong to the same
// moment.
uint32_t used_app_memory() { return g_kernel.heap_pointer + g_kernel.linear_pointer - 0x1C000000u; }

}  // namespace

// Call this without the kernel lock, since landing the pictures may wait for another thread. The
// lock is taken here only for the steps after that.
void kernel_free_memory(uint32_t addr, uint32_t size) {
  // Capped because the sum can pass 32 bits: 0xFFFFF000 + 0x1000 would otherwise become an end of
  // 0, below the start.
  const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(addr) + size, 0xFFFFFFFFu));
  // A picture still on its way there from the GPU lands first: it is what
  // the game last made of that memory, and renderers that keep a copy of
  // it then see the zeroing as any other write. A picture made meanwhile
  // must not land in memory the game may commit again and expects zeroed.
  gx_land_pictures(addr, end);
  kernel_lock();
  pica_memory_freed(addr, end);
  native_zero_guest(addr, size);
  kernel_unlock();
}

namespace {

// The low byte of op picks the action: 1 frees, 3 commits, and other values succeed and hand the
// address back. A free of address 0 or size 0 also succeeds and does nothing.
void svc_control_memory(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  uint32_t op = c->r[0], addr = c->r[1], size = c->r[3];
  uint32_t result = addr;
  uint32_t code = KRESULT_SUCCESS;
  // Not under the kernel mutex: the free may wait for the GX thread.
  if ((op & 0xFF) == 1 && addr != 0 && size != 0) {
    if (guest_range_ok(addr, size))
      kernel_free_memory(addr, size);
    else
      code = KRESULT_INVALID_POINTER;
  }
  kernel_lock();
  if ((op & 0xFF) == 3) {
    // Sizes and ends in 64 bits: a commit that would carry a pointer past its
    // area (or round to nothing past 4 GiB) is refused and changes nothing.
    const uint64_t rounded = (uint64_t(size) + kPage - 1) & ~uint64_t(kPage - 1);
    const bool linear = op & 0x10000;
    // A linear commit takes the linear pointer whatever address was asked for. An ordinary commit
    // takes the heap pointer only for address 0; a fixed address leaves this null and goes to the
    // last branch.
    uint32_t* pointer = linear      ? &g_kernel.linear_pointer
                        : addr == 0 ? &g_kernel.heap_pointer
                                    : nullptr;
    // With the heap pointer at 0x0FFFF000, a size of 0x1000 ends exactly at the limit and fits,
    // while 0x1001 rounds to 0x2000 and is refused.
    if (pointer && *pointer + rounded > (linear ? kLinearHeapEnd : kHeapEnd)) {
      code = KRESULT_OUT_OF_MEMORY;
    } else if (pointer) {
      result = *pointer;
      *pointer = uint32_t(result + rounded);
      // The unrounded size will do, as kernel_add_region rounds it to the same pages. The
      // different states also keep heap and linear regions from being merged.
      kernel_add_region(result, size, 3, linear ? 7 : 5);
    } else {
      // The heap pointer stays page aligned, so later commits never overlap.
      uint64_t end = (uint64_t(addr) + size + kPage - 1) & ~uint64_t(kPage - 1);
      // Example: address 0x08001800 with size 0x1000 sums to 0x08002800, so end is 0x08003000.
      if (end > kHeapEnd) {
        code = KRESULT_INVALID_POINTER;
      } else {
        // The pointer is only ever raised. A fixed commit below it changes nothing here, and one
        // beyond it makes later commits at address 0 start after its end.
        if (end > g_kernel.heap_pointer) g_kernel.heap_pointer = uint32_t(end);
        kernel_add_region(addr, size, 3, 5);
      }
    }
    // A refused commit reports address 0, while a refused free keeps the address it was given.
    if (code != KRESULT_SUCCESS) result = 0;
  }
  kernel_unlock();
  kernel_trace("ControlMemory op=%x addr0=%08x size=%x -> %08x", op, addr, size, result);
  c->r[0] = code;
  c->r[1] = result;
}

// One pass over the regions either finds the one holding the address or narrows the gap around it
// to the nearest neighbours. A gap is reported with permission and state 0.
void svc_query_memory(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  uint32_t addr = c->r[2];
  uint32_t base = 0, size = 0, perm = 0, state = 0;
  bool found = false;
  kernel_lock();
  uint32_t gap_base = 0;
  uint32_t gap_last = 0xFFFFFFFF;
  for (int i = 0; i < g_kernel.region_count; ++i) {
    const MemoryRegion& r = g_kernel.regions[i];
    uint64_t end = uint64_t(r.base) + r.size;
    if (addr >= r.base && addr < end) {
      base = r.base;
      size = r.size;
      perm = r.permission;
      state = r.state;
      found = true;
      break;
    }
    // With regions 0x1000-0x1FFF and 0x8000-0x8FFF and address 0x5000, the gap starts at 0x2000
    // and its last byte is 0x7FFF, so its size is 0x6000. The cast loses nothing, because end is
    // no greater than the 32-bit address here.
    if (end <= addr && end > gap_base) gap_base = uint32_t(end);
    // The last byte is kept rather than the end, so a gap reaching the top of the address space
    // still fits in 32 bits. The subtraction cannot wrap, as the base is above addr.
    if (r.base > addr && r.base - 1 < gap_last) gap_last = r.base - 1;
  }
  kernel_unlock();
  if (!found) {
    base = gap_base;
    size = gap_last - gap_base + 1;
  }
  kernel_trace("QueryMemory %08x -> %08x+%x perm %x state %x", addr, base, size, perm, state);
  c->r[0] = KRESULT_SUCCESS;
  c->r[1] = base;
  c->r[2] = size;
  c->r[3] = perm;
  c->r[4] = state;
  c->r[5] = 0;
}

void svc_exit_process(GuestThread* t, uint32_t) {
  kernel_trace("ExitProcess");
  // The frame loop ends the process through its stop order; until then this
  // thread sits parked without the token and runs no more guest code.
  native_request_exit(0);
  kernel_park_for_exit(t);
}

void svc_create_thread(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  uint32_t handle = 0;
  // The arguments are all read before r0 takes the result. The handle starts at 0, so r1 never
  // receives an unset value.
  c->r[0] = kernel_create_thread(t, int(c->r[0]), c->r[1], c->r[2], c->r[3], int(c->r[4]), &handle);
  c->r[1] = handle;
}

void svc_exit_thread(GuestThread* t, uint32_t) { kernel_run_thread_svc_exit(t); }

void svc_sleep_thread(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  // r1 is the high half and r0 the low half of a signed count: both at 0xFFFFFFFF mean -1.
  kernel_sleep_thread(t, int64_t(uint64_t(c->r[1]) << 32 | c->r[0]));
}

// Null stands both for an unknown handle and for a handle of another kind of object, so callers
// need one test.
GuestThread* thread_of(uint32_t handle) {
  KernelObject* o = kernel_handle_lookup(handle);
  return o && o->kind == KOBJ_THREAD ? o->thread : nullptr;
}

void svc_get_thread_priority(GuestThread* t, uint32_t) {
  GuestThread* target = thread_of(svc_regs(t)->r[1]);
  // r0 is written first, which is harmless because the handle came from r1 and has already been
  // looked up.
  svc_regs(t)->r[0] = target ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
  svc_regs(t)->r[1] = target ? uint32_t(target->priority) : 0;
}

void svc_set_thread_priority(GuestThread* t, uint32_t) {
  GuestThread* target = thread_of(svc_regs(t)->r[0]);
  if (target) kernel_set_thread_priority(target, int(svc_regs(t)->r[1]));
  svc_regs(t)->r[0] = target ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

// Unlike the priority calls, an unknown handle still reports success, with id 0. Slot 0 has id
// 0x100, so the two cannot be confused.
void svc_get_thread_id(GuestThread* t, uint32_t) {
  GuestThread* target = thread_of(svc_regs(t)->r[1]);
  svc_regs(t)->r[0] = KRESULT_SUCCESS;
  svc_regs(t)->r[1] = target ? uint32_t(target->slot) + 0x100 : 0;
}

// Shared by table rows that only report success; svc_zero_r0_r1 serves those that also return a
// value, which is then 0.
void svc_zero_r0(GuestThread* t, uint32_t) { svc_regs(t)->r[0] = KRESULT_SUCCESS; }
void svc_zero_r0_r1(GuestThread* t, uint32_t) {
  svc_regs(t)->r[0] = KRESULT_SUCCESS;
  svc_regs(t)->r[1] = 0;
}

void svc_get_handle_info(GuestThread* t, uint32_t) {
  svc_regs(t)->r[0] = svc_regs(t)->r[1] = svc_regs(t)->r[2] = 0;
}

// The 64-bit tick fills r0 and r1, low half first, so there is no result code: 0x100000002 gives
// r0 = 2 and r1 = 1.
void svc_get_system_tick(GuestThread* t, uint32_t) {
  uint64_t tick = kernel_get_system_tick_svc(t);
  svc_regs(t)->r[0] = uint32_t(tick);
  svc_regs(t)->r[1] = uint32_t(tick >> 32);
}

void svc_get_system_info(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  kernel_lock();
  uint32_t used = used_app_memory();
  kernel_unlock();
  // This must come before r2 is cleared, since it reads both argument registers. Other
  // combinations answer 0 with success.
  c->r[1] = (c->r[1] == 0 && c->r[2] == 1) ? used : 0;
  c->r[0] = KRESULT_SUCCESS;
  c->r[2] = 0;
}

void svc_get_process_info(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  uint32_t type = c->r[2];
  kernel_lock();
  uint32_t used = used_app_memory();
  kernel_unlock();
  // Types 0 and 2 report the memory in use and type 20 a fixed size. Any other type gets 0, still
  // with success.
  uint32_t v = (type == 0 || type == 2) ? used : type == 20 ? 0x0C000000u : 0;
  kernel_trace("GetProcessInfo type %u -> %llx", type, (unsigned long long)v);
  c->r[0] = KRESULT_SUCCESS;
  c->r[1] = v;
  c->r[2] = 0;
}

void svc_get_process_id(GuestThread* t, uint32_t) {
  svc_regs(t)->r[0] = KRESULT_SUCCESS;
  svc_regs(t)->r[1] = 0x28;
}

void svc_get_resource_limit_values(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  uint32_t values = c->r[0], names = c->r[2];
  // The 3DS has ten limit names; a larger count only asks for more zeros.
  uint32_t n = c->r[3] > 64 ? 64 : c->r[3];
  // Both arrays are checked in full before either is touched: eight bytes for each value, four for
  // each name.
  if (!guest_range_ok(values, uint64_t(n) * 8) || !guest_range_ok(names, uint64_t(n) * 4)) {
    c->r[0] = KRESULT_INVALID_POINTER;
    return;
  }
  kernel_lock();
  uint32_t used = used_app_memory();
  kernel_unlock();
  uint64_t table[64];
  const uint8_t* listed = pica_game_read(names, uint64_t(n) * 4);
  // After a read that was cut short, the handler leaves the registers and the values array as they
  // were.
  if (kernel_read_cut_short()) return;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t name;
    // Copied byte by byte because the names address need not be a multiple of four.
    memcpy(&name, listed + 4 * i, 4);
    table[i] = name == 1 ? used : 0;
  }
  // Written in one go after the last name was read, so a values array that overlaps the names
  // cannot change them midway.
  pica_game_write(values, table, uint64_t(n) * 8);
  c->r[0] = KRESULT_SUCCESS;
}

void svc_break(GuestThread* t, uint32_t svc_address) {
  fprintf(stderr, "kernel: svcBreak(%u) at %08x\n", svc_regs(t)->r[0], svc_address);
  fflush(stderr);
  abort();
}

void svc_output_debug_string(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  // The cap bounds both the range check and the read. A bad range prints nothing, yet the call
  // still succeeds.
  uint32_t len = c->r[1] > 1024 ? 1024 : c->r[1];
  if (guest_range_ok(c->r[0], len)) {
    const char* text = reinterpret_cast<const char*>(pica_game_read(c->r[0], len));
    if (kernel_read_cut_short()) return;
    // The precision bounds the print, since the guest's text need not end in a zero byte.
    fprintf(stderr, "game: %.*s\n", int(len), text);
  }
  c->r[0] = KRESULT_SUCCESS;
}

// Only traces its arguments and reports success; no region or permission changes.
void svc_control_process_memory(GuestThread* t, uint32_t) {
  GuestCpu* c = svc_regs(t);
  kernel_trace("ControlProcessMemory %08x %08x size %x type %u perm %u", c->r[1], c->r[2], c->r[3],
               c->r[0], c->r[4]);
  c->r[0] = KRESULT_SUCCESS;
}

struct SvcRow {
  uint8_t number;
  SvcFn fn;
};

// The order of rows does not matter, because SvcTable places each by its number. Of two rows with
// the same number the later would win.
constexpr SvcRow kSvcRows[] = {
    {0x01, svc_control_memory},
    {0x02, svc_query_memory},
    {0x03, svc_exit_process},
    {0x08, svc_create_thread},
    {0x09, svc_exit_thread},
    {0x0A, svc_sleep_thread},
    {0x0B, svc_get_thread_priority},
    {0x0C, svc_set_thread_priority},
    {0x0D, svc_zero_r0_r1},  // GetThreadAffinityMask
    {0x0E, svc_zero_r0},     // SetThreadAffinityMask
    {0x0F, svc_zero_r0_r1},  // GetThreadIdealProcessor
    {0x10, svc_zero_r0},     // SetThreadIdealProcessor
    {0x11, svc_zero_r0},     // GetCurrentProcessorNumber
    {0x13, svc_create_mutex},
    {0x14, svc_release_mutex},
    {0x15, svc_create_semaphore},
    {0x16, svc_release_semaphore},
    {0x17, svc_create_event},
    {0x18, svc_signal_event},
    {0x19, svc_clear_event},
    {0x1A, svc_create_timer},
    {0x1B, svc_set_timer},
    {0x1C, svc_cancel_timer},
    {0x1D, svc_clear_timer},
    {0x1E, svc_create_memory_block},
    {0x1F, svc_map_memory_block},
    {0x20, svc_zero_r0},  // UnmapMemoryBlock
    {0x21, svc_create_address_arbiter},
    {0x22, svc_arbitrate_address},
    {0x23, svc_close_handle},
    {0x24, svc_wait_synchronization1},
    {0x25, svc_wait_synchronization_n},
    {0x27, svc_duplicate_handle},
    {0x28, svc_get_system_tick},
    {0x29, svc_get_handle_info},
    {0x2A, svc_get_system_info},
    {0x2B, svc_get_process_info},
    {0x2C, svc_zero_r0_r1},  // GetThreadInfo
    {0x2D, svc_connect_to_port},
    {0x32, svc_send_sync_request},
    {0x33, svc_open_process},
    {0x35, svc_get_process_id},
    {0x37, svc_get_thread_id},
    {0x38, svc_get_resource_limit},
    {0x3A, svc_get_resource_limit_values},
    {0x3C, svc_break},
    {0x3D, svc_output_debug_string},
    {0x70, svc_control_process_memory},
};
// Adding or removing a row means changing this count with it.
static_assert(sizeof(kSvcRows) / sizeof(kSvcRows[0]) == 48);

struct SvcTable {
  // Indexes 0 to 0x70; numbers without a row stay null. A higher call number needs a larger array
  // here and new bounds in svc_implemented and svc_dispatch_thread.
  SvcFn fn[0x71] = {};
  constexpr SvcTable() {
    for (const SvcRow& r : kSvcRows) fn[r.number] = r.fn;
  }
};
constexpr SvcTable kSvcTable;

}  // namespace

// Lets a caller ask first, since dispatching a number without a handler ends the process.
bool svc_implemented(uint32_t num) { return num <= 0x70 && kSvcTable.fn[num] != nullptr; }

void svc_dispatch(uint32_t num, uint32_t svc_address) {
  svc_dispatch_thread(kernel_current_thread(), num, svc_address);
}

void svc_dispatch_thread(GuestThread* t, uint32_t num, uint32_t svc_address) {
  // The bound is tested before the table is indexed, so any 32-bit number may be passed.
  SvcFn fn = num <= 0x70 ? kSvcTable.fn[num] : nullptr;
  if (!fn || !t) {
    fprintf(stderr, "kernel: unimplemented svc 0x%02x at %08x\n", num, svc_address);
    fflush(stderr);
    abort();
  }
  fn(t, svc_address);
}

// Call with the kernel lock held, as svc_control_memory does: it changes the region list and
// publishes it.
void kernel_add_region(uint32_t base, uint32_t size, uint32_t permission, uint32_t state) {
  uint32_t rounded = round_page(size);
  // A region ends at the top of the guest space at the latest: the users of
  // the map read the guest bytes it covers.
  if (uint64_t(base) + rounded > NATIVE_GUEST_SPACE) rounded = uint32_t(NATIVE_GUEST_SPACE - base);
  if (rounded == 0) return;
  for (int i = 0; i < g_kernel.region_count; ++i) {
    MemoryRegion& r = g_kernel.regions[i];
    // A block that starts right where a matching region ends extends it: 0x08000000+0x1000
    // followed by 0x08001000+0x2000 becomes one region of 0x3000. Successive heap commits thus
    // share a slot. The sum test keeps the size within 32 bits.
    if (uint64_t(r.base) + r.size == base && uint64_t(r.size) + rounded <= UINT32_MAX &&
        r.permission == permission && r.state == state) {
      r.size += rounded;
      kernel_publish_regions_locked();
      return;
    }
  }
  if (g_kernel.region_count >= KERNEL_MAX_REGIONS) return;
  g_kernel.regions[g_kernel.region_count++] = MemoryRegion{base, rounded, permission, state};
  kernel_publish_regions_locked();
}

// The caller holds the kernel lock. The full list is passed each time, so this must run after
// every change to it.
void kernel_publish_regions_locked() {
  static_assert(KERNEL_MAX_REGIONS <= GUEST_COMMITTED_MAX);
  uint32_t bases[KERNEL_MAX_REGIONS], sizes[KERNEL_MAX_REGIONS];
  for (int i = 0; i < g_kernel.region_count; ++i) {
    bases[i] = g_kernel.regions[i].base;
    sizes[i] = g_kernel.regions[i].size;
  }
  guest_memory_set_committed(bases, sizes, g_kernel.region_count);
}

// Takes the lock itself and gives 0 for an address in no region, the same state QueryMemory
// reports for a gap.
uint32_t kernel_region_state(uint32_t address) {
  kernel_lock();
  uint32_t state = 0;
  for (int i = 0; i < g_kernel.region_count; ++i) {
    const MemoryRegion& r = g_kernel.regions[i];
    if (address >= r.base && uint64_t(address) < uint64_t(r.base) + r.size) {
      state = r.state;
      break;
    }
  }
  kernel_unlock();
  return state;
}

// The three arrays are filled under one lock, so entry i describes one region in all of them. At
// most n entries are written, and a negative n gives 0.
int kernel_copy_regions(uint32_t* bases, uint32_t* sizes, uint32_t* states, int n) {
  kernel_lock();
  int count = n < g_kernel.region_count ? n : g_kernel.region_count;
  if (count < 0) count = 0;
  for (int i = 0; i < count; ++i) {
    bases[i] = g_kernel.regions[i].base;
    sizes[i] = g_kernel.regions[i].size;
    states[i] = g_kernel.regions[i].state;
  }
  kernel_unlock();
  return count;
}
