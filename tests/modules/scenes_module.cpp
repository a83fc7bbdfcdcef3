// Functions that leave the run loop in each of its ways. Addresses are
// 0x00100000 plus the offsets below; tests name them through scenes.h.
#include <xmmintrin.h>

#include "tests/modules/module_common.h"
#include "tests/modules/scenes.h"

namespace {

using namespace scenes;

// Leaves with the pc at +0x008, past the four-byte svc, where after_svc_arm has its own entry and
// carries on.
void svc_arm(GuestThread* t) {  // svc 0x25 at +0x004
  GuestCpu& c = cpu(t);
  c.r[0] = 0x11;
  c.svc_number = 0x25;
  c.exit_reason = GUEST_EXIT_SVC;
  c.r[15] = kSvcArm + 8;
  c.executed += 2;
}
void after_svc_arm(GuestThread* t) {
  cpu(t).r[1] = 0x22;
  cpu(t).r[15] = cpu(t).r[14];
}
void svc_thumb(GuestThread* t) {  // svc 0x32 at +0x104
  GuestCpu& c = cpu(t);
  c.svc_number = 0x32;
  c.exit_reason = GUEST_EXIT_SVC;
  // A Thumb svc is two bytes long, so the resume address is 0x104 + 2 = +0x106. The thumb flag
  // stays as it is, matching the Thumb entry there.
  c.r[15] = kSvcThumb + 6;
}
void after_svc_thumb(GuestThread* t) {
  // The flag is cleared along with the jump, because lr is taken as an ARM address.
  cpu(t).thumb = 0;
  cpu(t).r[15] = cpu(t).r[14];
}
void interp_exit(GuestThread* t) {
  cpu(t).exit_reason = GUEST_EXIT_INTERP;
  cpu(t).r[15] = kInterpExit + 4;
}
void ret(GuestThread* t) { cpu(t).r[15] = cpu(t).r[14]; }
void trap_exit(GuestThread* t) {
  cpu(t).exit_reason = GUEST_EXIT_TRAP;
  cpu(t).r[15] = kTrapExit + 4;
}
// The pc is left unchanged, so each dispatch lands here again while executed grows by 1000.
void spin(GuestThread* t) { cpu(t).executed += 1000; }
void hooked(GuestThread* t) {
  cpu(t).r[3] += 1;
  cpu(t).r[15] = cpu(t).r[14];
}
void collide(GuestThread* t) {
  cpu(t).r[4] += 1;
  cpu(t).r[15] = cpu(t).r[14];
}
void thumb_fn(GuestThread* t) {
  cpu(t).r[5] += 1;
  cpu(t).thumb = 0;
  cpu(t).r[15] = cpu(t).r[14];
}
void to_interp(GuestThread* t) {
  cpu(t).executed += 1;
  // This address lies inside the region but has no entry in g_entries.
  cpu(t).r[15] = kNoCode;
}
void read_mxcsr(GuestThread* t) {
  cpu(t).r[6] = _mm_getcsr();
  cpu(t).r[15] = cpu(t).r[14];
}

// The second field is 1 for code entered in Thumb state. The resume points after the two svc calls
// need entries of their own.
const AotEntry g_entries[] = {
    {kSvcArm, 0, svc_arm},         {kSvcArm + 8, 0, after_svc_arm},
    {kSvcThumb, 1, svc_thumb},     {kSvcThumb + 6, 1, after_svc_thumb},
    {kInterpExit, 0, interp_exit}, {kRet, 0, ret},
    {kTrapExit, 0, trap_exit},     {kSpin, 0, spin},
    {kHooked, 0, hooked},          {kCollide, 0, collide},
    {kThumbFn, 1, thumb_fn},       {kToInterp, 0, to_interp},
    {kReadMxcsr, 0, read_mxcsr},
};
const uint32_t g_count = sizeof(g_entries) / sizeof(g_entries[0]);
const AotShard g_shard{g_entries, &g_count};
const AotModuleDescriptor g_desc = make_descriptor(&g_shard, 1, kBase, kSize);

// Only four functions have spans. The first runs to +0x00C and so takes in the resume point at
// +0x008.
const AotRegionSpan g_spans[] = {
    {kSvcArm, 0, kSvcArm, kSvcArm + 0xC},
    {kHooked, 0, kHooked, kHooked + 0x10},
    {kCollide, 0, kCollide, kCollide + 0x10},
    {kThumbFn, 1, kThumbFn, kThumbFn + 0x8},
};

}  // namespace

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &g_desc; }
QM_AOT_EXPORT const AotRegionSpan* qm_aot_region_spans(uint32_t* count) {
  *count = sizeof(g_spans) / sizeof(g_spans[0]);
  return g_spans;
}
