// Test modules for the game process: the guest main either spins forever
// (the game runs until the window asks it to stop) or returns at once.
#include "tests/modules/module_common.h"

namespace {

void main_entry(GuestThread* t) {
  GuestCpu& c = cpu(t);
#ifdef QMMOD_RETURN
  c.r[15] = c.r[14];
#else
  c.executed += 1000;  // a busy loop: let the budget run out
  c.r[15] = 0x00100000;
#endif
  c.exit_reason = GUEST_EXIT_BUDGET;
}

const AotEntry kEntries[] = {{0x00100000, 0, main_entry}};
const uint32_t kCount = 1;
const AotShard kShard{kEntries, &kCount};
const AotModuleDescriptor kDescriptor = make_descriptor(&kShard, 1, 0x00100000, 0x1000);

}  // namespace

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &kDescriptor; }
