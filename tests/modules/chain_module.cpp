// 64 ARM functions at 0x00100000 + 4 i, each handing over to the next; the last
// counts r0 down and starts the chain again until r0 is 0, then returns to lr.
#include <array>
#include <utility>

#include "tests/modules/module_common.h"

namespace {

constexpr uint32_t kBase = 0x00100000;
constexpr int kLength = 64;

template <int I>
void link(GuestThread* t) {
  GuestCpu& c = cpu(t);
  c.executed += 1;
  if constexpr (I + 1 < kLength) {
    c.r[15] = kBase + 4 * (I + 1);
  } else {
    c.r[15] = --c.r[0] != 0 ? kBase : c.r[14];
  }
}

template <int... I>
constexpr auto make_entries(std::integer_sequence<int, I...>) {
  return std::array<AotEntry, kLength>{AotEntry{kBase + 4 * I, 0, &link<I>}...};
}

const std::array<AotEntry, kLength> g_entries =
    make_entries(std::make_integer_sequence<int, kLength>{});
const uint32_t g_count = kLength;
const AotShard g_shard{g_entries.data(), &g_count};
const AotModuleDescriptor g_desc = make_descriptor(&g_shard, 1, kBase, 0x1000);
}  // namespace

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &g_desc; }
