// One descriptor in many variants (chosen by a QMMOD_* define) for the
// loader's checks. The ok variant also has duplicate and out-of-region entries.
#include "tests/modules/module_common.h"
#include "tests/modules/variants.h"

namespace {

using namespace variants;

template <uint32_t Mark>
void set_r0(GuestThread* t) {
  cpu(t).r[0] = Mark;
  cpu(t).r[15] = cpu(t).r[14];
}

const AotEntry g_first[] = {
    {kArmDup, 0, set_r0<kMarkArmFirst>},
    {kArmDup, 0, set_r0<kMarkArmLast>},  // an ARM slot keeps the last
    {kThumbDup, 1, set_r0<kMarkThumbFirst>},
    {kThumbDup, 1, set_r0<kMarkThumbLast>},  // a Thumb entry keeps the first
    {kOutside, 0, set_r0<kMarkOutside>},     // beyond the region: dropped
    {kBase - 4, 0, set_r0<kMarkOutside>},    // below it: dropped
    {kNullFn, 0, nullptr},                   // no function: dropped
};
const uint32_t g_first_count = sizeof(g_first) / sizeof(g_first[0]);
const AotEntry g_second[] = {
    {kSecond, 0, set_r0<kMarkSecond>},
};
const uint32_t g_second_count = 1;
const AotShard g_shards[] = {{g_first, &g_first_count}, {g_second, &g_second_count}};

#if defined(QMMOD_big_region)
constexpr uint32_t kRegionSize = 0x80000000u;
#elif defined(QMMOD_wrapping_region)
constexpr uint32_t kRegionSize = 0x100u;
#else
constexpr uint32_t kRegionSize = kSize;
#endif

AotModuleDescriptor build() {
  AotModuleDescriptor d = make_descriptor(g_shards, 2, kBase, kRegionSize);
#if defined(QMMOD_bad_version)
  d.version = 2;
#elif defined(QMMOD_bad_size)
  d.cpu_size = 0x160;
#elif defined(QMMOD_other_identity)
  d.identity[63] = d.identity[63] == '0' ? '1' : '0';
#elif defined(QMMOD_digest)
  d.code_sha256 = kDigest;
#elif defined(QMMOD_wrapping_region)
  d.code_base = 0xFFFFFFC0u;
#endif
  return d;
}
const AotModuleDescriptor g_desc = build();

}  // namespace

#if !defined(QMMOD_no_symbol)
QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) {
#if defined(QMMOD_null_descriptor)
  return nullptr;
#else
  return &g_desc;
#endif
}
#else
// Exports something, but not the descriptor.
QM_AOT_EXPORT int qm_not_a_module(void) { return g_desc.shard_count; }
#endif
