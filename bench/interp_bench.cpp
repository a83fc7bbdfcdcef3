// Interpreted guest instructions per second on an ARM integer loop, a Thumb
// loop, a VFP loop and the CRC-32 guest program, each beside libunicorn's
// speed on the same code (an independent model of the console's CPU, with a
// translating core). The console's own CPU runs at 268 MHz.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_cpu.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kCode = 0x00100000, kData = 0x00200000, kOut = 0x00300000, kStack = 0x00380000;
constexpr uint32_t kMapSize = 0x00300000;

struct Program {
  std::vector<uint8_t> bytes;
  bool thumb;
  uint32_t r0;  // loop count, or the result address of a guest program
};

std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
  std::vector<uint8_t> b(w.size() * 4);
  memcpy(b.data(), std::data(w), b.size());
  return b;
}
std::vector<uint8_t> halves(std::initializer_list<uint16_t> h) {
  std::vector<uint8_t> b(h.size() * 2);
  memcpy(b.data(), std::data(h), b.size());
  return b;
}

// add, eor with a shift, a load and a store with scaled register offsets,
// cmp, a conditional mov, subs, bne: 8 instructions per pass.
Program arm_loop() {
  return {words({0xe0811000, 0xe0222181, 0xe7943100, 0xe7853100, 0xe1520001, 0x81a06002, 0xe2500001,
                 0x1afffff7, 0xe12fff1e}),
          false, 20000};
}
// adds, lsls, eors, ldr, str, cmp, bhi, movs, subs, bne.
Program thumb_loop() {
  return {halves({0x1809, 0x00cb, 0x405a, 0x6863, 0x60ab, 0x428a, 0xd800, 0x0016, 0x3801, 0xd1f5,
                  0x4770}),
          true, 20000};
}
// vmla.f32, vadd.f32, vmul.f64, vsub.f64, subs, bne.
Program vfp_loop() {
  return {
      words({0xee000a81, 0xee711a82, 0xee233b04, 0xee355b46, 0xe2500001, 0x1afffff9, 0xe12fff1e}),
      false, 20000};
}
Program crc32_program() {
  Program p{{}, false, kOut};
  FILE* f = fopen(QM_BUILD_DIR "/guest/guest_crc32_arm.bin", "rb");
  if (!f) return p;
  uint8_t buf[65536];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  p.bytes.assign(buf, buf + n);
  return p;
}

void init_state(GuestCpu& c, const Program& p) {
  memset(&c, 0, sizeof c);
  c.r[0] = p.r0;
  c.r[4] = kData;
  c.r[5] = kData + 0x80000;
  c.r[13] = kStack;
  c.r[14] = GUEST_RETURN;
  c.r[15] = kCode;
  c.thumb = p.thumb;
  c.mode = 16;
  const float f[5] = {0.5f, 1.0001f, 0.9999f, 1.5f, 0.25f};
  memcpy(c.s, f, sizeof f);
  const double d[3] = {1.0, 1.0000001, 0.5};
  memcpy(&c.s[6], d, sizeof d);
}

uint64_t interp_run(GuestCpu& c) {
  GuestThread* t = reinterpret_cast<GuestThread*>(&c);
  uint64_t steps = 0;
  while (c.r[15] != GUEST_RETURN) {
    if (interp_step(t) != 0) return 0;
    ++steps;
  }
  return steps;
}

bool load(const Program& p) {
  if (p.bytes.empty()) return false;
  if (native_reserve_guest_memory() != 0) return false;
  memset(native_guest_base + kCode, 0, kMapSize);
  memcpy(native_guest_base + kCode, p.bytes.data(), p.bytes.size());
  return true;
}

void run_interp(benchmark::State& state, Program (*make)()) {
  Program p = make();
  if (!load(p)) {
    state.SkipWithError("program or guest memory unavailable");
    return;
  }
  uint32_t saved = _mm_getcsr();
  _mm_setcsr((saved & ~0xE040u) | 0x1F80);  // FPSCR 0: nearest, no flush
  GuestCpu c;
  uint64_t total = 0;
  for (auto _ : state) {
    init_state(c, p);
    uint64_t n = interp_run(c);
    if (!n) {
      state.SkipWithError("the interpreter refused an instruction");
      break;
    }
    total += n;
  }
  _mm_setcsr(saved);
  state.counters["insn/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}

void run_unicorn(benchmark::State& state, Program (*make)()) {
  Program p = make();
  if (!load(p)) {
    state.SkipWithError("program or guest memory unavailable");
    return;
  }
  // The instruction count of one run, from the interpreter.
  GuestCpu c;
  init_state(c, p);
  uint64_t per_run = interp_run(c);
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
    state.SkipWithError("no unicorn");
    return;
  }
  int model = UC_CPU_ARM_1176;
  uc_ctl_set_cpu_model(uc, model);
  uc_mem_map(uc, kCode, kMapSize, UC_PROT_ALL);
  uc_mem_write(uc, kCode, p.bytes.data(), p.bytes.size());
  uint32_t cpacr = 0x00F00000, fpexc = 0x40000000, fpscr = 0;
  uc_reg_write(uc, UC_ARM_REG_C1_C0_2, &cpacr);
  uc_reg_write(uc, UC_ARM_REG_FPEXC, &fpexc);
  uc_reg_write(uc, UC_ARM_REG_FPSCR, &fpscr);
  static const int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  uint64_t total = 0;
  for (auto _ : state) {
    init_state(c, p);
    for (int i = 0; i < 15; ++i) uc_reg_write(uc, kRegs[i], &c.r[i]);
    for (int i = 0; i < 32; ++i) uc_reg_write(uc, UC_ARM_REG_S0 + i, &c.s[i]);
    uc_err err = uc_emu_start(uc, kCode | (p.thumb ? 1 : 0), GUEST_RETURN, 0, 0);
    if (err != UC_ERR_OK) {
      state.SkipWithError(uc_strerror(err));
      break;
    }
    total += per_run;
  }
  uc_close(uc);
  state.counters["insn/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(run_interp, arm_integer_loop, arm_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unicorn, arm_integer_loop, arm_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_interp, thumb_loop, thumb_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unicorn, thumb_loop, thumb_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_interp, vfp_loop, vfp_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unicorn, vfp_loop, vfp_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_interp, crc32_program, crc32_program)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_unicorn, crc32_program, crc32_program)->Unit(benchmark::kMillisecond);

}  // namespace
