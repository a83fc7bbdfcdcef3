// Debug traces for studying the game's code while it runs, each switched on
// by an environment variable: the game's GPU request queue at seven of its
// functions, the registers at any addresses named in ZUM_QM_HOOKLOG, and the
// game's memory regions written to files. None of them changes the game.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "game/game.h"
#include "game/game_internal.h"
#include "hle/hle.h"
#include "runtime/guest_cpu.h"

namespace {

// The game's GPU request queue.
constexpr uint32_t kRequestList = 0x41D040;
constexpr uint32_t kRunFlag = 0x41CFB1, kAutoFlag = 0x41CFB2, kStopFlag = 0x41CFB8;
constexpr uint32_t kEntrySize = 28;

// The 64 buckets are chosen by address bits, (pc >> 2) & 63, so hooks whose addresses differ by a
// multiple of 0x100 share one: 0x28C638 and 0x28C738 both give bucket 14.
constexpr int kBuckets = 64;
constexpr int kBucketValues = 12;
constexpr int kMaxRegions = 64;

struct ArgBucket {
  int count;
  uint32_t r0[kBucketValues];
};

// A register of -1 means no dump was asked for; hookdump also ignores numbers above 15. The byte
// count is used in whole words, so 10 prints two.
struct DumpRequest {
  int reg = -1;
  int bytes = 0;
};

struct Traces {
  // Set before the list is parsed, so the environment is read once even when it names no address.
  bool addresses_read = false;
  std::vector<uint32_t> addresses;  // ZUM_QM_HOOKLOG
  ArgBucket buckets[kBuckets] = {};
  double start = 0;
  double silent = 0;  // ZUM_QM_HOOKLOG_FROM
  int max_lines = 400;
  // Counts the calls that reach the limit check in qm_hooklog_regs, including those past max_lines
  // that print nothing.
  std::atomic<int> lines{0};
  DumpRequest dumps[2];
};
Traces g_traces;

const std::vector<uint32_t>& hooklog_addresses() {
  if (!g_traces.addresses_read) {
    g_traces.addresses_read = true;
    g_traces.addresses = qm_parse_address_list(getenv("ZUM_QM_HOOKLOG"));
  }
  return g_traces.addresses;
}

void gxq_trace(GuestThread* t, const char* label) {
  const uint32_t lr = guest_cpu(t)->r[14];
  const uint32_t list = qm_read32(kRequestList);
  // The counters and entries are found through this pointer, so a zero pointer ends the trace
  // before any offset from it is read.
  if (list == 0) {
    fprintf(stderr, "gxq: %s lr=%08x (no list)\n", label, lr);
    return;
  }
  const uint32_t count = qm_read32(list + 0x20);
  const uint32_t issued = qm_read32(list + 0x24);
  const uint32_t done = qm_read32(list + 0x28);
  uint32_t type = 255, flags = 255, more = 255;
  // The entry is read only for an index below 1024. Otherwise type and flags keep 255, which in
  // the log then means "not read". With done = 3 the entry starts 3 * 28 = 84 bytes into the
  // array.
  if (done < 1024) {
    const uint32_t next = qm_read32(list + 0x18) + done * kEntrySize;
    type = qm_read8(next);
    flags = qm_read8(next + 1);
    more = qm_read8(next + 2);
  }
  fprintf(stderr,
          "gxq: %-5s run %u auto %u stop %u list %08x count %u issued %u done %u next-done type %u "
          "flags %u %u\n",
          label, qm_read8(kRunFlag), qm_read8(kAutoFlag), qm_read8(kStopFlag), list, count, issued,
          done, type, flags, more);
}

// True when [v, v + bytes) lies in mapped game memory (checked at both ends).
bool dump_span_ok(uint32_t v, int bytes) {
  if (bytes < 0 || v <= 0xFFFFF || !kernel_region_state(v)) return false;
  const uint64_t words = uint64_t(bytes) / 4;
  // Fewer than four bytes leave no word to check, so the start alone decides and hookdump prints
  // the register with no words after it.
  if (words == 0) return true;
  // Address of the last whole word, in 64 bits so that a start near the top of the address space
  // cannot wrap to a low address. For 10 bytes from v it is v + 4.
  const uint64_t last = uint64_t(v) + words * 4 - 4;
  return last + 4 <= NATIVE_GUEST_SPACE && kernel_region_state(uint32_t(last)) != 0;
}

void hookdump(const GuestCpu& c, const DumpRequest& d) {
  if (d.reg < 0 || d.reg > 15) return;
  const uint32_t v = c.r[d.reg];
  if (!dump_span_ok(v, d.bytes)) return;
  char buf[32];
  snprintf(buf, sizeof buf, "hookdump: r%d %08x:", d.reg, v);
  std::string line = buf;
  for (int i = 0; i < d.bytes / 4; ++i) {
    snprintf(buf, sizeof buf, " %08x", qm_read32(v + 4 * uint32_t(i)));
    line += buf;
  }
  line += '\n';
  fputs(line.c_str(), stderr);
}

// Writes each region based between 0x00100000 and 0x07FFFFFF to its own file; a file that cannot
// be opened is skipped and the rest still go ahead.
void dump_regions(const char* stem) {
  uint32_t bases[kMaxRegions], sizes[kMaxRegions], states[kMaxRegions];
  const int n = kernel_copy_regions(bases, sizes, states, kMaxRegions);
  for (int i = 0; i < n; ++i) {
    if (bases[i] < 0x00100000 || bases[i] > 0x07FFFFFF) continue;
    char name[1024];
    // The region at 0x00100000 takes the plain name and the others add their base, so with the
    // stem "mem" a region at 0x00400000 goes to "mem.00400000".
    if (bases[i] == 0x00100000) {
      snprintf(name, sizeof name, "%s", stem);
    } else {
      snprintf(name, sizeof name, "%s.%08x", stem, bases[i]);
    }
    FILE* f = fopen(name, "wb");
    if (!f) continue;
    const size_t size = guest_range_ok(bases[i], sizes[i]) ? sizes[i] : 0;
    const bool written = fwrite(guest_ptr(bases[i]), 1, size, f) == size;
    // Buffered bytes may reach the disk only at fclose, so its result counts as well as that of
    // fwrite.
    if (fclose(f) == 0 && written) {
      fprintf(stderr, "qm: region %08x+%x written to %s\n", bases[i], sizes[i], name);
    }
  }
}

}  // namespace

// A hook receives only the thread, so each traced function has its own small hook that supplies
// the label.
void qm_gxq_trace_issue(GuestThread* t) { gxq_trace(t, "issue"); }
void qm_gxq_trace_psc0(GuestThread* t) { gxq_trace(t, "PSC0"); }
void qm_gxq_trace_psc1(GuestThread* t) { gxq_trace(t, "PSC1"); }
void qm_gxq_trace_ppf(GuestThread* t) { gxq_trace(t, "PPF"); }
void qm_gxq_trace_p3d(GuestThread* t) { gxq_trace(t, "P3D"); }
void qm_gxq_trace_dma(GuestThread* t) { gxq_trace(t, "DMA"); }
void qm_gxq_trace_run(GuestThread* t) { gxq_trace(t, "run"); }

void qm_install_gxq_trace() {
  // Only the variable's presence counts: setting it to 0 also turns the trace on.
  if (!getenv("ZUM_QM_GXQ_TRACE")) return;
  static constexpr struct {
    uint32_t address;
    NativeHookFn fn;
  } kHooks[] = {
      {0x28C638, qm_gxq_trace_issue}, {0x1072E8, qm_gxq_trace_psc0}, {0x1072EC, qm_gxq_trace_psc1},
      {0x1072E4, qm_gxq_trace_ppf},   {0x107218, qm_gxq_trace_p3d},  {0x28AEE8, qm_gxq_trace_dma},
      {0x28488C, qm_gxq_trace_run},
  };
  for (const auto& h : kHooks) qm_add_hook(h.address, h.fn);
  fprintf(stderr, "gxq: tracing the GPU request queue\n");
}

void qm_install_hooklog() {
  for (uint32_t a : hooklog_addresses()) qm_add_hook(a, qm_hooklog_args);
}

// Logs a call only when its r0 is new to the bucket. Calls with r0 = 1, 1, 2 give two lines; after
// twelve different values the bucket stays silent.
void qm_hooklog_args(GuestThread* t) {
  const GuestCpu& c = *guest_cpu(t);
  // One bucket per hook-mask bit: a hot address logs at most 12 values.
  ArgBucket& b = g_traces.buckets[(c.r[15] >> 2) & (kBuckets - 1)];
  if (b.count >= kBucketValues) return;
  for (int i = 0; i < b.count; ++i) {
    if (b.r0[i] == c.r[0]) return;
  }
  b.r0[b.count++] = c.r[0];
  fprintf(stderr, "hooklog: %06x r0 %08x r1 %08x r2 %08x r3 %08x lr %08x\n", c.r[15], c.r[0],
          c.r[1], c.r[2], c.r[3], c.r[14]);
}

void qm_traces_first_frame() {
  if (const char* stem = getenv("ZUM_QM_DUMP_TEXT")) dump_regions(stem);
  // Taken before the hooks are added, because qm_hooklog_regs measures the silent time from this
  // start.
  qm_test_clock(0, &g_traces.start);
  const std::vector<uint32_t>& addresses = hooklog_addresses();
  if (addresses.empty()) return;
  // The switches of the full-register log, read before its hooks can run.
  if (const char* from = getenv("ZUM_QM_HOOKLOG_FROM")) g_traces.silent = strtod(from, nullptr);
  if (const char* max = getenv("ZUM_QM_HOOKLOG_MAX")) g_traces.max_lines = atoi(max);
  if (const char* dump = getenv("ZUM_QM_HOOKLOG_DUMP")) {
    // Fields left out keep their defaults, so "4,64" dumps 16 words from the address in r4 and
    // leaves the second request off.
    sscanf(dump, "%d,%d,%d,%d", &g_traces.dumps[0].reg, &g_traces.dumps[0].bytes,
           &g_traces.dumps[1].reg, &g_traces.dumps[1].bytes);
  }
  for (uint32_t a : addresses) qm_add_hook(a, qm_hooklog_regs);
}

void qm_hooklog_regs(GuestThread* t) {
  const GuestCpu& c = *guest_cpu(t);
  // With no silent time set the clock is not read at all.
  if (g_traces.silent > 0) {
    double since = 0;
    qm_test_clock(g_traces.start, &since);
    if (since < g_traces.silent) return;
  }
  // The atomic add gives each call its own number, so no more than max_lines calls pass even when
  // threads overlap. The dump lines that follow are not counted against the limit.
  if (g_traces.lines.fetch_add(1) >= g_traces.max_lines) return;
  const uint32_t* r = c.r;
  fprintf(
      stderr,
      "hooklog: pc %06x lr %06x r0 %08x r1 %08x r2 %08x r3 %08x r4 %08x r5 %08x r6 %08x r7 %08x "
      "r8 %08x r9 %08x r10 %08x r11 %08x sp %08x s0-s3 %g %g %g %g\n",
      r[15], r[14], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[13],
      qm_float(c.s[0]), qm_float(c.s[1]), qm_float(c.s[2]), qm_float(c.s[3]));
  for (const DumpRequest& d : g_traces.dumps) hookdump(c, d);
}

// Puts back the starting values and makes the next use read the address list again. Hooks already
// added are not removed here.
void qm_traces_reset_for_tests() {
  g_traces.addresses_read = false;
  g_traces.addresses.clear();
  for (ArgBucket& b : g_traces.buckets) b = {};
  g_traces.start = 0;
  g_traces.silent = 0;
  g_traces.max_lines = 400;
  g_traces.lines.store(0);
  g_traces.dumps[0] = {};
  g_traces.dumps[1] = {};
}
