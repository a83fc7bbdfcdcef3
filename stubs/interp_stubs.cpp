// Interpreter placeholder: every instruction is a fault.
#include "runtime/runtime.h"

int interp_step(GuestThread*) { return -1; }
int interp_step_arm(GuestThread*) { return -1; }
