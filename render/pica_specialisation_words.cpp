// The fragment shader's specialisation words, shared by both renderers, and
// the few rules on the key's stored forms that need no device.
#include <cstring>

#include "gpu/gpu.h"
#include "render/pica_pipeline_key.h"

namespace {

inline uint32_t spec_reg(int index) { return PicaRegisterFile[index]; }

// Combiner stages 0-3 sit 8 registers apart; 4-5 follow the buffer register.
constexpr int STAGE_BASE[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr int UNIT_PARAMETERS[3] = {0x083, 0x093, 0x09B};

// Lookup tables each lighting environment config makes available (index c of
// register 0x1C3 bits 4-7; above 8 none).
constexpr uint8_t CONFIG_TABLES[9] = {0x41, 0x49, 0x43, 0x4A, 0x00, 0x73, 0x79, 0x4B, 0x7B};
struct LightTable {
  uint8_t config_bit;    // in CONFIG_TABLES
  uint8_t disable_bit;   // in register 0x1C4
  uint8_t nibble;        // of the in-use mask
};
constexpr LightTable LIGHT_TABLES[6] = {{0, 16, 0}, {1, 17, 1}, {3, 19, 3},
                                        {4, 22, 4}, {5, 21, 5}, {6, 20, 6}};

// ORs into SC_LPERM and SC_LCFG, so the caller must have zeroed the words. in_use holds one nibble
// per lookup table; tables that are unavailable or disabled lose their bits in SC_LABS, SC_LIN and
// SC_LSCL, so leftover settings don't make extra pipelines.
void lighting_words(uint32_t w[PICA_SPEC_WORDS]) {
  const uint32_t config0 = spec_reg(0x1C3), config1 = spec_reg(0x1C4);
  const uint32_t lights = spec_reg(0x1C2) & 7;
  w[SC_LNUM] = lights;
  const uint32_t c = (config0 >> 4) & 0xF;
  const uint32_t available = c <= 8 ? CONFIG_TABLES[c] : 0;
  uint32_t config1_mask = 0, in_use = 0;
  for (const LightTable& t : LIGHT_TABLES) {
    if (!(available >> t.config_bit & 1)) continue;
    config1_mask |= 1u << t.disable_bit;
    if (!(config1 >> t.disable_bit & 1)) in_use |= 0xFu << (4 * t.nibble);
  }
  const uint32_t permutation = spec_reg(0x1D9);
  // The register holds the light count less one: 0 still runs once. SC_LPERM is indexed by slot i,
  // SC_LCFG by light number l: light 5 in slot 0 puts its four bits at 20-23.
  for (uint32_t i = 0; i <= lights; ++i) {
    const uint32_t l = (permutation >> (4 * i)) & 7;
    w[SC_LPERM] |= l << (4 * i);
    w[SC_LCFG] |= (spec_reg(0x149 + 16 * int(l)) & 0xF) << (4 * l);
    config1_mask |= 1u << (8 + l) | 1u << (24 + l);  // spot and distance attenuation
    // Nibble 2 is the spot table's: one active light with spot attenuation enabled is enough to
    // keep it.
    if (!(config1 >> (8 + l) & 1)) in_use |= 0x00000F00u;
  }
  uint32_t m0 = (config0 & 0x30000000u) == 0 ? 0x080000F0u : 0x78C000F0u;
  // Bits 2-3 matter only while the table of nibble 3 is in use.
  if (in_use & 0x0000F000u) m0 |= 0x0C;
  w[SC_LC0] = config0 & m0;
  w[SC_LC1] = config1 & config1_mask;
  w[SC_LABS] = spec_reg(0x1D0) & in_use & 0x02222222u;
  w[SC_LIN] = spec_reg(0x1D1) & in_use & 0x07777777u;
  w[SC_LSCL] = spec_reg(0x1D2) & in_use & 0x07777777u;
}

}  // namespace

int pica_texture_wrap(uint32_t parameters, int t_axis) {
  const uint32_t mode = (parameters >> (t_axis ? 8 : 12)) & 7;
  // Modes 4 and 5 mask to 0 and 1, but 7 would mask to 3, so 6 and 7 are set to 2 outright.
  return mode < 6 ? int(mode & 3) : 2;
}

void pica_spec_words(uint32_t w[PICA_SPEC_WORDS], int specialise_lighting) {
  // The early returns below rely on this for their zero lighting words.
  memset(w, 0, PICA_SPEC_WORDS * sizeof(uint32_t));
  w[SC_ON] = 1;
  for (int s = 0; s < 6; ++s) {
    w[SC_SRC0 + s] = spec_reg(STAGE_BASE[s]) & 0x0FFF0FFFu;
    // Offset 3 from the base is never read, so stages differing only there share words.
    w[SC_OPS0 + s] = spec_reg(STAGE_BASE[s] + 1) & 0x00777FFFu;
    w[SC_CMB0 + s] = spec_reg(STAGE_BASE[s] + 2) & 0x000F000Fu;
    w[SC_SCL0 + s] = spec_reg(STAGE_BASE[s] + 4) & 0x00030003u;
  }
  w[SC_BUFCFG] = spec_reg(0x0E0) & 0x0001FF07u;
  w[SC_ALPHA] = spec_reg(0x104) & 0x71;
  const uint32_t units = spec_reg(0x080);
  uint32_t texen = units & 0x2007;
  for (int n = 0; n < 3; ++n) {
    // A disabled unit's wrap modes are left out of the key.
    if (!(units >> n & 1)) continue;
    const uint32_t p = spec_reg(UNIT_PARAMETERS[n]);
    if (pica_texture_wrap(p, 0) == 1) texen |= 1u << (16 + 2 * n);
    // Clamp to border on T of unit 1 sets bit 19, on S bit 18.
    if (pica_texture_wrap(p, 1) == 1) texen |= 1u << (17 + 2 * n);
  }
  w[SC_TEXEN] = texen;
  w[SC_LIGHT] = (spec_reg(0x08F) & 1) && !(spec_reg(0x1C6) & 1) ? 1 : 0;
  w[SC_ZBUF] = spec_reg(0x06D) & 1;
  if (!w[SC_LIGHT]) return;
  if (!specialise_lighting) {
    w[SC_LNUM] = PICA_SC_LNUM_UNSPECIALISED;
    return;
  }
  lighting_words(w);
}

int pica_convert_old_key(const uint8_t old[PICA_OLD_KEY_BYTES], PipelineKey* out) {
  uint32_t lit;
  memcpy(&lit, old + 20 + 4 * SC_LIGHT, 4);
  // Refused before out is touched.
  if (lit) return -1;
  memset(out, 0, sizeof *out);
  // Both forms agree up to no_frag_depth at byte 16. The old one has 30 words at bytes 20-139,
  // then ds_state at 140, which moves to 172; words 30-37 stay zero, as for an unlit draw.
  memcpy(out, old, 17);
  memcpy(out->spec, old + 20, 120);  // words 0-29
  memcpy(&out->ds_state, old + 140, 4);
  return 0;
}
