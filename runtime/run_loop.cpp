// The guest run loop: dispatches recompiled functions by guest pc, runs the
// hooks other subsystems registered, steps the interpreter where the native
// code has nothing, and hands svcs, yields and traps to their owners.
#include <time.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "game/game.h"
#include "hle/hle.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr int kMaxHooks = 32;
constexpr uint64_t kSliceBudget = 268111;
// Not a multiple of 4, so no ARM pc that has native code equals it; it stands for no GX hook.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr uint32_t kTrapWord = 0xE7F000F0u;

// Running threads read the table without a lock. Its arrays have a fixed size and native_add_hook
// only appends, so a published entry stays where it is; add_mutex keeps two writers from taking
// the same slot.
struct HookTable {
  uint32_t address[kMaxHooks] = {};
  NativeHookFn callback[kMaxHooks] = {};
  std::atomic<int> count{0};
  std::atomic<uint64_t> mask{0};
  // The mask plus the GX hook's bit: one test on the dispatch path.
  std::atomic<uint64_t> filter{0};
  std::mutex add_mutex;
  std::atomic<uint32_t> gx_address{kNoAddress};
  std::atomic<NativeHookFn> gx_callback{nullptr};
};
HookTable g_hooks;

// ZUM_FUNC_COUNT: -1 undecided, 0 off, 1 armed, 2 counting, 3 reported.
struct FuncCount {
  std::atomic<int> state{-1};
  double start = 0, end = 0, t0 = 0;
  std::mutex mutex;
  std::unordered_map<uint32_t, uint64_t> count;
  std::unordered_map<uint32_t, double> first;
};
FuncCount g_fc;

// Sorts addresses into 64 classes by bits 2 to 7, so 0x100010 and 0x100110 share bit 4. A set bit
// means a hook may be there; the address itself still has to be compared.
uint64_t hook_bit(uint32_t address) { return uint64_t(1) << ((address >> 2) & 63); }

// Copies the counts under the mutex, then sorts and writes without it, so other threads are not
// held up by the file. stderr gets the 200 busiest functions, funccount.txt the full list with
// first entry times.
void funccount_report() {
  std::vector<std::pair<uint64_t, uint32_t>> rows;
  std::unordered_map<uint32_t, double> first;
  {
    std::lock_guard<std::mutex> lock(g_fc.mutex);
    rows.reserve(g_fc.count.size());
    for (const auto& [key, n] : g_fc.count) rows.emplace_back(n, key);
    first = g_fc.first;
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a > b; });
  fprintf(stderr, "funccount: %zu functions entered from %.1f s to %.1f s\n", rows.size(),
          g_fc.start, g_fc.end);
  for (size_t i = 0; i < rows.size() && i < 200; ++i) {
    fprintf(stderr, "funccount: %08x %llu\n", rows[i].second, (unsigned long long)rows[i].first);
  }
  if (FILE* f = fopen("funccount.txt", "w")) {
    for (const auto& [n, key] : rows) {
      fprintf(f, "%08x %llu %.3f\n", key, (unsigned long long)n, first[key]);
    }
    fclose(f);
  }
}

// Counts one function entry. With "10,20" entries before 10 s are ignored, those before 20 s
// counted, and the first one at 20 s or later writes the report. The report therefore needs a
// further entry after the end time.
void funccount_enter(uint32_t key) {
  if (g_fc.state.load(std::memory_order_relaxed) == -1) {
    std::lock_guard<std::mutex> lock(g_fc.mutex);
    if (g_fc.state.load() != -1) return;
    const char* s = getenv("ZUM_FUNC_COUNT");
    double a = 0, b = 0;
    if (s && sscanf(s, "%lf,%lf", &a, &b) == 2) {
      g_fc.start = a;
      g_fc.end = b;
      g_fc.t0 = run_loop_calls.now_seconds();
      g_fc.state.exchange(1);
      fprintf(stderr, "funccount: run time 0 (the times in funccount.txt count from this line)\n");
    } else {
      g_fc.state.exchange(0);
    }
    return;
  }
  const double t = run_loop_calls.now_seconds() - g_fc.t0;
  if (t < g_fc.start) return;
  if (t < g_fc.end) {
    std::lock_guard<std::mutex> lock(g_fc.mutex);
    // Only armed becomes counting: a report already made stays the last word.
    int armed = 1;
    g_fc.state.compare_exchange_strong(armed, 2);
    if (g_fc.state.load() != 2) return;
    if (g_fc.count[key]++ == 0) g_fc.first[key] = t;
    return;
  }
  if (g_fc.state.exchange(3) == 3) return;
  funccount_report();
}

void set_host_mode(uint32_t host) { _mm_setcsr(host); }
void set_guest_mode(uint32_t host, const GuestCpu& c) {
  _mm_setcsr(native_guest_mxcsr(host, c.fpscr));
}

[[noreturn]] void fatal(GuestThread* t, const char* why, uint32_t host) {
  set_host_mode(host);
  native_guest_fatal(t, why);
}

// Runs the GX hook and the hooks registered at the ARM pc, as host code.
// Returns false when the kernel asked the thread to stop.
bool run_hooks(GuestThread* t, uint32_t host) {
  GuestCpu& c = t->cpu;
  const uint32_t pc = c.r[15];
  bool go_on = true;
  set_host_mode(host);
  // The acquire load pairs with the release store in native_set_gx_enqueue_hook, which stores the
  // callback before the address. The null test covers a hook being taken away at that moment.
  if (pc == g_hooks.gx_address.load(std::memory_order_acquire)) {
    if (NativeHookFn gx = g_hooks.gx_callback.load(std::memory_order_relaxed)) gx(t);
    if (run_loop_calls.stop_requested()) go_on = false;
  }
  // Once a hook moves the thread, the caller dispatches again at the new pc
  // and runs that address's hooks there, so none of them may run here too.
  const auto moved = [&] { return c.r[15] != pc || c.thumb; };
  // filter led here and may be set for the GX hook alone; mask holds the table's own bits. Hooks
  // at one address run in the order they were added.
  if (go_on && !moved() && (g_hooks.mask.load(std::memory_order_acquire) & hook_bit(pc))) {
    for (int i = 0; i < g_hooks.count.load(std::memory_order_acquire) && !moved(); ++i) {
      if (g_hooks.address[i] == pc) g_hooks.callback[i](t);
    }
  }
  set_guest_mode(host, c);
  return go_on;
}

bool hooks_may_apply(uint32_t pc) {
  return g_hooks.filter.load(std::memory_order_relaxed) & hook_bit(pc);
}

// Top opens a new slice, Dispatch and Interpret run guest code, Exit acts on exit_reason, and End
// leaves native_run_guest.
enum class Step { Top, Dispatch, Interpret, Exit, End };

// Steps 3-7: one call per function entry, until something needs the loop.
Step dispatch(GuestThread* t, uint32_t host) {
  GuestCpu& c = t->cpu;
  for (;;) {
    const uint32_t pc = c.r[15];
    const NativeHostFn f = c.thumb ? native_find_entry(pc, 1) : native_find_arm(pc);
    // An address without native code goes to the interpreter before the hook test, so its hooks do
    // not run.
    if (!f) return Step::Interpret;
    if (!c.thumb && hooks_may_apply(pc)) {
      if (!run_hooks(t, host)) return Step::End;
      // A hook that moves the thread on decides what runs next.
      if (c.r[15] != pc || c.thumb) continue;
    }
    const int fc = g_fc.state.load(std::memory_order_relaxed);
    if (fc != 0 && fc != 3) funccount_enter(pc | c.thumb);
    f(t);
    // Top preset the budget reason, so another value means the function asked for something.
    // Otherwise the next function is entered at once until the slice is used up.
    if (c.exit_reason != GUEST_EXIT_BUDGET || c.executed >= guest_budget(c)) return Step::Exit;
  }
}

uint32_t word_at(uint32_t a) {
  uint32_t w;
  memcpy(&w, native_guest_base + a, 4);
  return w;
}

// Steps 8-9: the fallback interpreter until native code is reached.
Step interpret(GuestThread* t, uint32_t host) {
  GuestCpu& c = t->cpu;
  if (c.r[15] == GUEST_RETURN) return Step::End;
  if (!native_mods_applied()) native_note_interpreted(c.r[15], int(c.thumb), c.r[14]);
  for (;;) {
    const uint32_t fpscr = c.fpscr;
    const int r = run_loop_calls.interp_step(t);
    if (c.fpscr != fpscr) set_guest_mode(host, c);  // VMSR takes effect at once
    if (r < 0) {
      // The trap word is tested after the interpreter has refused the instruction. It is no error:
      // handle_exit passes it to guest_call_trap. The range check comes before the read.
      if (!c.thumb && native_guest_base && guest_range_ok(c.r[15], 4) &&
          word_at(c.r[15]) == kTrapWord) {
        c.exit_reason = GUEST_EXIT_TRAP;
        return Step::Exit;
      }
      fatal(t, "no recompiled code, and an instruction the fallback interpreter cannot run", host);
    }
    if (r == 1) return Step::Exit;
    if (c.r[15] == GUEST_RETURN) return Step::Top;
    // Every instruction counts, and native code goes on with the slice's
    // count, so that code that keeps crossing between the two still yields.
    ++c.executed;
    // Tested before the budget: a spent slice still goes to dispatch, which runs one function and
    // then returns Exit.
    if (native_find_entry(c.r[15], int(c.thumb))) return Step::Dispatch;
    if (c.executed >= guest_budget(c)) {
      c.exit_reason = GUEST_EXIT_BUDGET;
      return Step::Exit;
    }
  }
}

// After one instruction interpreted for native code (result 1 means an svc
// exit). The instruction belongs to the slice: starting a fresh one would let
// a loop that asks for an instruction on every pass run without yielding.
Step after_step(GuestThread* t, int r, const char* why, uint32_t host) {
  if (r < 0) fatal(t, why, host);
  if (r == 1) return Step::Exit;
  GuestCpu& c = t->cpu;
  // The reason that led here is done with; left in place it could make dispatch return Exit after
  // the next function.
  c.exit_reason = GUEST_EXIT_BUDGET;
  return ++c.executed >= guest_budget(c) ? Step::Exit : Step::Dispatch;
}

// Step 10.
Step handle_exit(GuestThread* t, uint32_t host) {
  GuestCpu& c = t->cpu;
  switch (c.exit_reason) {
    case GUEST_EXIT_BUDGET:
      set_host_mode(host);
      run_loop_calls.yield();
      set_guest_mode(host, c);
      return c.r[15] == GUEST_RETURN ? Step::End : Step::Top;
    case GUEST_EXIT_SVC: {
      set_host_mode(host);
      c.executed = 0;
      // The pc already points past the svc instruction: by 4 bytes in ARM state, so 0x100104 means
      // 0x100100, and by 2 bytes in Thumb.
      const uint32_t at = c.r[15] - (c.thumb ? 2 : 4);
      run_loop_calls.svc_enter(t, c.svc_number, at);
      set_guest_mode(host, c);
      return Step::Top;
    }
    case GUEST_EXIT_INTERP: {
      const uint32_t fpscr = c.fpscr;
      const int r = run_loop_calls.interp_step_arm(t);
      if (c.fpscr != fpscr) set_guest_mode(host, c);
      return after_step(t, r, "an instruction interp cannot run", host);
    }
    case GUEST_EXIT_TRAP: {
      set_host_mode(host);
      const int own = run_loop_calls.guest_call_trap(t);
      // The interpreter steps below execute guest instructions, so the guest mode has to be back
      // before them.
      set_guest_mode(host, c);
      const uint32_t fpscr = c.fpscr;
      int r;
      const char* why;
      if (own == 0) {
        r = run_loop_calls.interp_step(t);
        why = "the frame limiter's first instruction";
      } else {
        r = run_loop_calls.interp_step_arm(t);
        why = "a patched instruction interp cannot run";
      }
      if (c.fpscr != fpscr) set_guest_mode(host, c);
      return after_step(t, r, why, host);
    }
    default:
      return Step::Top;
  }
}

int default_interp_step(GuestThread* t) { return interp_step(t); }
int default_interp_step_arm(GuestThread* t) { return interp_step_arm(t); }

}  // namespace

RunLoopCalls run_loop_default_calls() {
  return RunLoopCalls{kernel_stop_requested,
                      kernel_take_preempt_request,
                      kernel_yield,
                      kernel_add_dispatch_depth,
                      svc_enter,
                      default_interp_step,
                      default_interp_step_arm,
                      qm_guest_call_trap,
                      native_now_seconds};
}
RunLoopCalls run_loop_calls = run_loop_default_calls();

// Carries the guest's rounding and flush-to-zero setting into the host's MXCSR. FPSCR 0x03C00000
// has rounding field 3 and bit 24 set, so a host word of 0x1F80 becomes 0x1F80 | 0x6000 | 0x8040 =
// 0xFFC0: toward zero, with denormals flushed and read as zero.
uint32_t native_guest_mxcsr(uint32_t host_mxcsr, uint32_t fpscr) {
  // FPSCR and MXCSR number the rounding modes differently: 1 is upward and 2 downward in FPSCR,
  // while MXCSR has them the other way round.
  static constexpr uint32_t kRounding[4] = {0x0000, 0x4000, 0x2000, 0x6000};
  uint32_t m = host_mxcsr & ~0xE040u;
  m |= kRounding[(fpscr >> 22) & 3];
  if (fpscr & (1u << 24)) m |= 0x8040;
  return m | 0x1F80;
}

// --- memory callbacks -------------------------------------------------------

uint32_t native_mem_read8(GuestThread*, uint32_t a) { return native_guest_base[a]; }
uint32_t native_mem_read16(GuestThread*, uint32_t a) {
  uint16_t v;
  // memcpy allows unaligned guest addresses. Like the other callbacks this one does no range
  // check, and the result is zero-extended.
  memcpy(&v, native_guest_base + a, 2);
  return v;
}
uint32_t native_mem_read32(GuestThread*, uint32_t a) {
  uint32_t v;
  memcpy(&v, native_guest_base + a, 4);
  return v;
}
void native_mem_write8(GuestThread*, uint32_t a, uint32_t v) { native_guest_base[a] = uint8_t(v); }
void native_mem_write16(GuestThread*, uint32_t a, uint32_t v) {
  const uint16_t h = uint16_t(v);
  memcpy(native_guest_base + a, &h, 2);
}
void native_mem_write32(GuestThread*, uint32_t a, uint32_t v) {
  memcpy(native_guest_base + a, &v, 4);
}
bool native_mem_cmpxchg32(GuestThread*, uint32_t a, uint32_t new_value, uint32_t expected) {
  auto* p = reinterpret_cast<uint32_t*>(native_guest_base + a);
  // expected is a by-value copy, so the value the builtin writes back on failure is dropped and
  // callers learn only success or failure. false asks for the strong form, which does not fail
  // spuriously.
  return __atomic_compare_exchange_n(p, &expected, new_value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}
bool native_mem_cmpxchg64(GuestThread*, uint32_t a, uint64_t new_value, uint64_t expected) {
  auto* p = reinterpret_cast<uint64_t*>(native_guest_base + a);
  return __atomic_compare_exchange_n(p, &expected, new_value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// --- guest CPU record and run loop ------------------------------------------

void native_init_guest_cpu(GuestThread* t, uint32_t entry) {
  GuestCpu& c = t->cpu;
  memset(&c, 0, sizeof(GuestCpu));
  // Bit 0 of entry selects Thumb: 0x100201 starts at 0x100200 in Thumb state.
  c.r[15] = entry & ~1u;
  c.thumb = entry & 1;
  c.mode = 16;
  c.fpscr = 0x03C00000;
  // Null if the guest space does not exist yet, so the space has to be made before the first
  // thread.
  c.page_table = native_make_host_page_table();
  c.read8 = native_mem_read8;
  c.read16 = native_mem_read16;
  c.read32 = native_mem_read32;
  c.write8 = native_mem_write8;
  c.write16 = native_mem_write16;
  c.write32 = native_mem_write32;
  c.cmpxchg32 = native_mem_cmpxchg32;
  c.cmpxchg64 = native_mem_cmpxchg64;
}

// Runs the thread until its pc is GUEST_RETURN or the kernel asks it to stop. The loop passes a
// Step between helpers that share the state in GuestCpu; host keeps the caller's MXCSR, which is
// restored on the way out together with the dispatch depth.
void native_run_guest(GuestThread* t) {
  GuestCpu& c = t->cpu;
  const uint32_t host = _mm_getcsr();
  set_guest_mode(host, c);
  run_loop_calls.add_dispatch_depth(1);
  Step step = Step::Top;
  while (step != Step::End) {
    switch (step) {
      case Step::Top:
        if (c.r[15] == GUEST_RETURN || run_loop_calls.stop_requested()) {
          step = Step::End;
          break;
        }
        c.executed = 0;
        // A pending preempt request gives budget 0: dispatch still runs one function, then finds
        // the budget reached and exits to yield, so the thread moves on even then.
        guest_set_budget(c, run_loop_calls.take_preempt_request() ? 0 : kSliceBudget);
        c.exit_reason = GUEST_EXIT_BUDGET;
        step = Step::Dispatch;
        break;
      case Step::Dispatch:
        step = dispatch(t, host);
        break;
      case Step::Interpret:
        step = interpret(t, host);
        break;
      case Step::Exit:
        step = handle_exit(t, host);
        break;
      case Step::End:
        break;
    }
  }
  run_loop_calls.add_dispatch_depth(-1);
  set_host_mode(host);
}

// --- hook table ---------------------------------------------------------------

int native_add_hook(uint32_t address, NativeHookFn fn) {
  // Returns 0 for a null callback or a full table. An address may be added twice; it then has two
  // entries, run one after the other.
  if (!fn) return 0;
  {
    std::lock_guard<std::mutex> lock(g_hooks.add_mutex);
    const int i = g_hooks.count.load(std::memory_order_relaxed);
    if (i >= kMaxHooks) return 0;
    // Address and callback first, then the count, then the mask bit: a
    // running thread that sees the bit finds the whole entry.
    g_hooks.address[i] = address;
    g_hooks.callback[i] = fn;
    g_hooks.count.store(i + 1, std::memory_order_release);
    g_hooks.mask.fetch_or(hook_bit(address), std::memory_order_release);
    g_hooks.filter.fetch_or(hook_bit(address), std::memory_order_release);
  }
  return 1;
}

void native_set_gx_enqueue_hook(uint32_t address, NativeHookFn fn) {
  // Callback first, then the address with release, so a thread that sees the address also sees its
  // callback. Removing the hook leaves the filter bit set, which costs an extra check and nothing
  // more.
  g_hooks.gx_callback.store(fn, std::memory_order_relaxed);
  g_hooks.gx_address.store(fn ? address : kNoAddress, std::memory_order_release);
  if (fn) g_hooks.filter.fetch_or(hook_bit(address), std::memory_order_release);
}

bool native_address_hooked(uint32_t address) {
  if (address == g_hooks.gx_address.load()) return true;
  const int n = g_hooks.count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_hooks.address[i] == address) return true;
  }
  return false;
}

uint32_t native_gx_hook_address() { return g_hooks.gx_address.load(); }

void native_hooks_reset() {
  std::lock_guard<std::mutex> lock(g_hooks.add_mutex);
  g_hooks.mask.store(0);
  g_hooks.filter.store(0);
  g_hooks.count.store(0);
  g_hooks.gx_address.store(kNoAddress);
  g_hooks.gx_callback.store(nullptr);
}

// --- reports --------------------------------------------------------------------

void native_guest_fatal(GuestThread* t, const char* why) {
  const GuestCpu& c = t->cpu;
  const uint32_t* r = c.r;
  fprintf(stderr,
          "native: %s at %08x (%s)\n"
          "    r0=%08x r1=%08x r2=%08x r3=%08x r4=%08x r5=%08x r6=%08x r7=%08x\n"
          "    r8=%08x r9=%08x r10=%08x r11=%08x r12=%08x sp=%08x lr=%08x\n",
          why, r[15], c.thumb ? "Thumb" : "ARM", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7],
          r[8], r[9], r[10], r[11], r[12], r[13], r[14]);
  // Appends the failing pc straight to the file, with Thumb as bit 0; without the variable nothing
  // is written. This path takes no mutex.
  if (const char* out = getenv("QM_NATIVE_ENTRIES_OUT")) {
    if (FILE* f = fopen(out, "a")) {
      fprintf(f, "0x%08X 1\n", r[15] | (c.thumb ? 1u : 0u));
      fclose(f);
    }
  }
  fflush(stderr);
  abort();
}

// The hook that add_call_trace_hooks registers. It runs before the function at its address, so r0
// to r3 hold the first arguments under the ARM calling convention and lr the return address.
void native_print_call(GuestThread* t) {
  const GuestCpu& c = t->cpu;
  fprintf(stderr, "call %08x r0=%08x r1=%08x r2=%08x r3=%08x lr=%08x\n", c.r[15], c.r[0], c.r[1],
          c.r[2], c.r[3], c.r[14]);
}

void native_frame_hook() {}
