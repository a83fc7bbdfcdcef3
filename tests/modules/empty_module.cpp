// A module without a single function: the whole game runs on the interpreter.
#include "tests/modules/module_common.h"

namespace {
const AotModuleDescriptor g_desc = make_descriptor(nullptr, 0, 0x00100000, 0);
}

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &g_desc; }
