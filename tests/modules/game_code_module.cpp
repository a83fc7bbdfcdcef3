// Stands in for the game's timer and job-queue code (see game_code.h). The
// functions return to the dispatcher at the places where the game returns
// from calls, so that hooks there run as they do on the game's own code.
#include "tests/modules/game_code.h"
#include "tests/modules/module_common.h"

namespace {

using namespace gamecode;

constexpr uint32_t kStepRecord = 0x176AA4;  // r0: the timer record, r4: the amount
constexpr uint32_t kHeadLoad = 0x1FB0F8;    // r4: queue, r5: request

uint32_t rd(GuestCpu& c, uint32_t a) { return c.read32(nullptr, a); }
void wr(GuestCpu& c, uint32_t a, uint32_t v) { c.write32(nullptr, a, v); }

// push {r4, r5, lr} and its pop.
void push3(GuestCpu& c) {
  c.r[13] -= 12;
  wr(c, c.r[13], c.r[4]);
  wr(c, c.r[13] + 4, c.r[5]);
  wr(c, c.r[13] + 8, c.r[14]);
}
void pop3(GuestCpu& c) {
  c.r[4] = rd(c, c.r[13]);
  c.r[5] = rd(c, c.r[13] + 4);
  c.r[15] = rd(c, c.r[13] + 8);
  c.r[13] += 12;
}

void timer_step(GuestThread* t) {
  GuestCpu& c = cpu(t);
  push3(c);
  c.r[4] = c.r[0];
  // The call that fetches the timer record returns to kStepRecord.
  c.r[0] = rd(c, kTimerGlobal);
  c.r[14] = kStepRecord;
  c.r[15] = kStepRecord;
}
void timer_step_record(GuestThread* t) {
  GuestCpu& c = cpu(t);
  c.r[1] = c.r[4];
  int64_t count = int32_t(rd(c, c.r[0] + 0x18)) + int64_t(int32_t(c.r[1]));
  if (count > kTimerCap) count = kTimerCap;
  wr(c, c.r[0] + 0x18, uint32_t(count));
  pop3(c);
}
void timer_setup(GuestThread* t) {
  GuestCpu& c = cpu(t);
  const uint32_t record = rd(c, kTimerGlobal);
  wr(c, record + 0x18, c.r[0] * 22);  // the game's own 32-bit product
  wr(c, record + 0x1C, 0);
  c.r[15] = c.r[14];
}

void enqueue(GuestThread* t) {
  GuestCpu& c = cpu(t);
  push3(c);
  c.r[4] = c.r[0];
  c.r[5] = c.r[1];
  wr(c, c.r[1] + 0x14, 0);
  // The call that takes the queue's lock returns to kHeadLoad.
  c.r[14] = kHeadLoad;
  c.r[15] = kHeadLoad;
}
void enqueue_via(GuestThread* t) {
  GuestCpu& c = cpu(t);
  c.r[0] = rd(c, c.r[0] + 0x68);
  enqueue(t);
}
// Appends the request at the tail; meeting it on the way is the freeze.
void head_load(GuestThread* t) {
  GuestCpu& c = cpu(t);
  uint32_t link = c.r[4] + 0x2C;
  for (uint32_t e = rd(c, link); e != 0; e = rd(c, link)) {
    if (e == c.r[5]) {
      c.r[0] = e;
      c.r[15] = kFreeze;
      return;
    }
    link = e + 0x14;
  }
  wr(c, link, c.r[5]);
  pop3(c);
}
void freeze(GuestThread* t) { cpu(t).executed += 1000; }

const AotEntry g_entries[] = {
    {kTimerStep, 0, timer_step},   {kStepRecord, 0, timer_step_record},
    {kTimerSetup, 0, timer_setup}, {kEnqueueVia, 0, enqueue_via},
    {kEnqueue, 0, enqueue},        {kHeadLoad, 0, head_load},
    {kFreeze, 0, freeze},
};
const uint32_t g_count = sizeof g_entries / sizeof g_entries[0];
const AotShard g_shard{g_entries, &g_count};
const AotModuleDescriptor g_desc = make_descriptor(&g_shard, 1, kBase, kSize);

}  // namespace

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &g_desc; }
