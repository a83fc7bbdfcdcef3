// A test module whose host functions act as guest code driven by a script in
// guest memory, so thread, token and svc behaviour can be tested without ARM
// code. r8 is the script cursor, r9 where svc results are written.
//
// Script words: KS_END r0 | KS_SVC num r0..r5 (results r0..r5 stored at r9,
// r9 += 24) | KS_LOG value (appended to the shared log) | KS_SPIN_UNTIL addr
// value (burns budget until the guest word equals value) | KS_STORE addr value
// | KS_SVC_R0_FROM num addr r1..r5 | KS_TLS_STORE offset value | KS_TLS_COPY
// offset addr.
// Thread entry 0x00100010 takes the script address in r0 (its first word is
// the result address); the main-thread entry 0x00100020 uses 0x00200000.
#include "tests/hle/kernel_script.h"
#include "tests/modules/module_common.h"

namespace {

uint32_t rd(GuestThread* t, uint32_t a) { return cpu(t).read32(t, a); }
void wr(GuestThread* t, uint32_t a, uint32_t v) { cpu(t).write32(t, a, v); }

void step(GuestThread* t) {
  GuestCpu& c = cpu(t);
  uint32_t op = rd(t, c.r[8]);
  switch (op) {
    case KS_END:
      c.r[0] = rd(t, c.r[8] + 4);
      c.r[15] = GUEST_RETURN;
      return;
    case KS_SVC:
      c.svc_number = rd(t, c.r[8] + 4);
      for (int i = 0; i < 6; ++i) c.r[i] = rd(t, c.r[8] + 8 + 4 * i);
      c.r[8] += 32;
      c.exit_reason = GUEST_EXIT_SVC;
      c.r[15] = KS_AFTER_SVC;
      return;
    case KS_SVC_R0_FROM:
      c.svc_number = rd(t, c.r[8] + 4);
      c.r[0] = rd(t, rd(t, c.r[8] + 8));
      for (int i = 1; i < 6; ++i) c.r[i] = rd(t, c.r[8] + 8 + 4 * i);
      c.r[8] += 32;
      c.exit_reason = GUEST_EXIT_SVC;
      c.r[15] = KS_AFTER_SVC;
      return;
    case KS_TLS_STORE:
      wr(t, c.tpidruro + rd(t, c.r[8] + 4), rd(t, c.r[8] + 8));
      c.r[8] += 12;
      break;
    case KS_TLS_COPY:
      wr(t, rd(t, c.r[8] + 8), rd(t, c.tpidruro + rd(t, c.r[8] + 4)));
      c.r[8] += 12;
      break;
    case KS_LOG: {
      uint32_t n = rd(t, KS_LOG_ADDR);
      wr(t, KS_LOG_ADDR + 4 + 4 * n, rd(t, c.r[8] + 4));
      wr(t, KS_LOG_ADDR, n + 1);
      c.r[8] += 8;
      break;
    }
    case KS_SPIN_UNTIL:
      if (rd(t, rd(t, c.r[8] + 4)) == rd(t, c.r[8] + 8)) {
        c.r[8] += 12;
      } else {
        c.executed += 1000;
      }
      break;
    case KS_STORE:
      wr(t, rd(t, c.r[8] + 4), rd(t, c.r[8] + 8));
      c.r[8] += 12;
      break;
    default:
      c.r[0] = 0xBAD0BAD0;
      c.r[15] = GUEST_RETURN;
      return;
  }
  c.executed += 1;
  c.r[15] = KS_STEP;
}

void after_svc(GuestThread* t) {
  GuestCpu& c = cpu(t);
  for (int i = 0; i < 6; ++i) wr(t, c.r[9] + 4 * i, c.r[i]);
  c.r[9] += 24;
  c.executed += 1;
  c.r[15] = KS_STEP;
}

void start_with(GuestThread* t, uint32_t script) {
  GuestCpu& c = cpu(t);
  c.r[9] = rd(t, script);
  c.r[8] = script + 4;
  c.r[15] = KS_STEP;
}

void thread_start(GuestThread* t) { start_with(t, cpu(t).r[0]); }
void main_start(GuestThread* t) { start_with(t, KS_MAIN_SCRIPT); }

const AotEntry kEntries[] = {
    {KS_STEP, 0, step},
    {KS_AFTER_SVC, 0, after_svc},
    {KS_THREAD_ENTRY, 0, thread_start},
    {KS_MAIN_ENTRY, 0, main_start},
};
const uint32_t kCount = 4;
const AotShard kShard{kEntries, &kCount};
const AotModuleDescriptor kDesc = make_descriptor(&kShard, 1, 0x00100000, 0x1000);

}  // namespace

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &kDesc; }
