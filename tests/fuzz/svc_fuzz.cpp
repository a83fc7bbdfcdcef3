// Random registers for every svc the kernel has, on a guest thread. Waits
// are bounded (the target clamps the timeouts it passes, and a call still
// waiting after a while is stopped); the svcs that end the thread or the
// process on purpose (ExitProcess, ExitThread, Break, numbers the table
// lacks) are left out. The memory map's answers stay inside the guest space.
//
// Input: guest_input.h.
#include "hle/kernel_internal.h"
#include "tests/fuzz/guest_harness.h"
#include "tests/hle/kernel_script.h"

namespace {

constexpr int kMaxCalls = 32;
constexpr int64_t kMaxWaitNs = 200'000;
constexpr uint32_t kMaxBlockBytes = 1 << 20;

bool ends_on_purpose(uint32_t num) { return num == 0x03 || num == 0x09 || num == 0x3C; }

void clamp_timeout(uint32_t* lo, uint32_t* hi) {
  int64_t v = int64_t(uint64_t(*hi) << 32 | *lo);
  if (v < 0 || v > kMaxWaitNs) v = int64_t(uint64_t(v) % uint64_t(kMaxWaitNs + 1));
  *lo = uint32_t(v);
  *hi = uint32_t(uint64_t(v) >> 32);
}

int live_threads() {
  kernel_lock();
  int n = 0;
  for (GuestThread* t : g_kernel.threads) n += t != nullptr;
  kernel_unlock();
  return n;
}

void run_call(const qmfuzz::SvcCall& call) {
  const uint32_t num = call.number;
  if (!svc_implemented(num) || ends_on_purpose(num)) return;
  uint32_t r[8];
  for (int i = 0; i < 8; ++i) {
    switch ((call.modes >> (2 * i)) & 3) {
      case qmfuzz::kModeHandle: r[i] = qmfuzz::harness_handle(call.r[i]); break;
      case qmfuzz::kModePointer: r[i] = qmfuzz::harness_pointer(call.r[i]); break;
      case qmfuzz::kModeByte: r[i] = call.r[i] & 0xFF; break;
      default: r[i] = call.r[i]; break;
    }
  }
  switch (num) {
    case 0x08:  // CreateThread: threads are never given back; each ends at once
      if (live_threads() >= KERNEL_MAX_THREADS - 2) return;
      r[1] = KS_THREAD_ENTRY;
      r[2] = 0x00400000;
      break;
    case 0x0A: clamp_timeout(&r[0], &r[1]); break;
    case 0x1E: r[2] %= kMaxBlockBytes + 1; break;  // MapMemoryBlock copies the block
    case 0x22:                                     // ArbitrateAddress: the kinds without a timeout get one
      if (r[2] == 1 || r[2] == 2) r[2] += 2;
      clamp_timeout(&r[4], &r[5]);
      break;
    case 0x24: clamp_timeout(&r[2], &r[3]); break;
    case 0x25: clamp_timeout(&r[0], &r[4]); break;
    default: break;
  }
  GuestCpu* c = guest_cpu(qmfuzz::harness_thread());
  for (int i = 0; i < 8; ++i) c->r[i] = r[i];
  qmfuzz::harness_svc(num);

  // A heap commit fits below the top; one at a given address may be cut
  // there, but no region leaves the guest space.
  if (num == 0x01 && (r[0] & 0xFF) == 3 && c->r[0] == 0 && ((r[0] & 0x10000) || r[1] == 0)) {
    const uint64_t size = (uint64_t(r[3]) + 0xFFF) & ~uint64_t(0xFFF);
    QM_FUZZ_CHECK(uint64_t(c->r[1]) + size < NATIVE_GUEST_SPACE,
                  "fuzz: ControlMemory committed %llx bytes of heap at %08x, past the guest space",
                  (unsigned long long)size, c->r[1]);
  }
  if (num == 0x01) {
    uint32_t base[KERNEL_MAX_REGIONS], bytes[KERNEL_MAX_REGIONS], state[KERNEL_MAX_REGIONS];
    const int n = kernel_copy_regions(base, bytes, state, KERNEL_MAX_REGIONS);
    for (int i = 0; i < n; ++i) {
      QM_FUZZ_CHECK(uint64_t(base[i]) + bytes[i] <= NATIVE_GUEST_SPACE, "fuzz: region %08x + %x leaves the guest space",
                    base[i], bytes[i]);
    }
  }
  if (num == 0x02) {
    QM_FUZZ_CHECK(uint64_t(c->r[1]) + c->r[2] <= NATIVE_GUEST_SPACE,
                  "fuzz: QueryMemory(%08x) answered %08x + %x", r[2], c->r[1], c->r[2]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmfuzz::harness_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qmfuzz::ByteReader in(data, size);
  qmfuzz::harness_begin(qmfuzz::read_blocks(in));
  qmfuzz::SvcCall call;
  for (int i = 0; i < kMaxCalls && qmfuzz::read_call(in, &call); ++i) run_call(call);
  qmfuzz::harness_end();
  return 0;
}
