// Vertex input: the attribute loaders that read vertices from guest memory,
// the immediate-mode vertices, and the layout and batch loads the renderers
// use to fetch vertices for their own shaders.
#include <cstring>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint8_t kElementSize[4] = {1, 1, 2, 4};  // s8, u8, s16, float

inline bool immediate_mode() { return g_pica_immediate.drawing != 0; }

inline void set_default(float v[4]) {
  v[0] = v[1] = v[2] = 0.0f;
  v[3] = 1.0f;
}

// One element at a guest address. An element that ends past the top of the
// guest space reads the zero pages behind it.
inline void read_element(uint32_t address, int type, int components, float out[4]) {
  const uint8_t* p = guest_ptr(address);
  // Defaults go in first, so components the stream does not supply stay at 0, 0, 0, 1: a
  // two-component element reads as (x, y, 0, 1).
  set_default(out);
  switch (type) {
    case 0:
      for (int k = 0; k < components; ++k) out[k] = float(int8_t(p[k]));
      break;
    case 1:
      for (int k = 0; k < components; ++k) out[k] = float(p[k]);
      break;
    case 2:
      for (int k = 0; k < components; ++k) {
        int16_t v;
        memcpy(&v, p + 2 * k, 2);
        out[k] = float(v);
      }
      break;
    default:
      memcpy(out, p, 4 * size_t(components));
      break;
  }
}

// Immediate-mode vertex `index`: its first `count` attributes.
int load_immediate(uint32_t index, float attributes[16][4]) {
  uint32_t stored = (PicaRegisterFile[0x242] & 0xF) + 1;
  int count = stored < 12 ? int(stored) : 12;
  // An index past the storage yields defaults instead of reading beyond the array.
  if (index < PICA_IMMEDIATE_MAX) {
    memcpy(attributes, g_pica_immediate.vertices[index], sizeof(float[4]) * count);
  } else {
    for (int i = 0; i < count; ++i) set_default(attributes[i]);
  }
  return count;
}

inline void load_entries(const PicaAttributeStream* entries, int n, uint32_t index,
                         float (*attributes)[4]) {
  for (int e = 0; e < n; ++e) {
    const PicaAttributeStream& s = entries[e];
    // A stride of 0 gives each vertex the same element. If two entries name one attribute, the
    // later one wins, because read_element rewrites the four components.
    read_element(s.address + index * s.stride, s.type, s.components, attributes[s.attribute]);
  }
}

}  // namespace

// Up to 16, also in immediate mode, where load_immediate fills at most 12. Output arrays are
// spaced by this count, so pica_load_vertices has to fill the difference itself.
int pica_attribute_count() {
  if (immediate_mode()) return int(PicaRegisterFile[0x242] & 0xF) + 1;
  return int(PicaRegisterFile[0x202] >> 28) + 1;
}

// Flattens the twelve loaders into one entry per attribute element and fills the 16 defaults for
// attributes without a stream. Returns the number of entries written; those beyond max are
// dropped.
int pica_attribute_entries(PicaAttributeStream* entries, int max, float defaults[16][4]) {
  const uint32_t* r = PicaRegisterFile;
  const uint32_t count = (r[0x202] >> 28) + 1;
  for (uint32_t i = 0; i < 16; ++i) {
    // Bits 16 to 27 flag the fixed attributes. The limit of 12 matters: from bit 28 on the
    // register holds the attribute count, not flags.
    if (i < 12 && (r[0x202] >> (16 + i) & 1)) {
      memcpy(defaults[i], g_pica_ports.fixed_attributes[i], sizeof defaults[i]);
    } else {
      set_default(defaults[i]);
    }
  }
  // 64 bits wide, since the register times 8 can exceed 32 bits before pica_guest_address maps the
  // sum.
  const uint64_t base = uint64_t(r[0x200]) * 8;
  int n = 0;
  for (uint32_t j = 0; j < 12; ++j) {
    const uint32_t lo = r[0x204 + 3 * j], hi = r[0x205 + 3 * j];
    uint32_t components = hi >> 28;
    if (components == 0) continue;
    // Only twelve component codes exist; the nibbles above them are the stride.
    if (components > 12) components = 12;
    const uint32_t stride = (hi >> 16) & 0xFF;
    const uint32_t address = pica_guest_address(base + r[0x203 + 3 * j]);
    uint32_t offset = 0;
    for (uint32_t k = 0; k < components; ++k) {
      const uint32_t code = k < 8 ? (lo >> (4 * k)) & 0xF : (hi >> (4 * (k - 8))) & 0xF;
      if (code >= 12) {
        // Codes 12 to 15 are padding of 4 to 16 bytes after rounding up to a word: offset 6 with
        // code 13 becomes 8 + 8 = 16.
        offset = ((offset + 3) & ~3u) + (code - 11) * 4;
        continue;
      }
      const uint32_t format =
          code < 8 ? (r[0x201] >> (4 * code)) & 0xF : (r[0x202] >> (4 * (code - 8))) & 0xF;
      const uint32_t type = format & 3, size = kElementSize[type];
      // Format nibble 0xB splits into type 3 and a component count of 2 + 1 = 3, so it takes 12
      // bytes.
      const uint32_t c = ((format >> 2) & 3) + 1;
      if (type == 2) offset = (offset + 1) & ~1u;
      if (type == 3) offset = (offset + 3) & ~3u;
      if (code < count && n < max) {
        entries[n++] = PicaAttributeStream{address + offset, stride, uint8_t(type), uint8_t(c),
                                           uint8_t(code), uint8_t(j)};
      }
      // The offset moves on even when the attribute was not recorded, or the elements after it
      // would be read from the wrong place.
      offset += c * size;
    }
  }
  return n;
}

int pica_attribute_layout(PicaAttributeStream streams[48], float defaults[16][4]) {
  // -1 sets immediate mode apart from a layout with no entries; neither output is written then.
  if (immediate_mode()) return -1;
  return pica_attribute_entries(streams, PICA_LAYOUT_MAX, defaults);
}

int pica_load_vertex_attributes(uint32_t index, float attributes[16][4]) {
  if (immediate_mode()) return load_immediate(index, attributes);
  PicaAttributeStream entries[PICA_LOAD_ENTRIES_MAX];
  float defaults[16][4];
  int n = pica_attribute_entries(entries, PICA_LOAD_ENTRIES_MAX, defaults);
  int count = pica_attribute_count();
  // Defaults first, then the streams over them. Entries carry codes below the attribute count, so
  // load_entries stays within the copied part.
  memcpy(attributes, defaults, sizeof(float[4]) * count);
  load_entries(entries, n, index, attributes);
  return count;
}

void pica_load_vertices(const uint32_t* indices, int count, float (*out)[4]) {
  const int a = pica_attribute_count();
  if (immediate_mode()) {
    for (int k = 0; k < count; ++k) {
      float attributes[16][4];
      int loaded = load_immediate(indices[k], attributes);
      float(*v)[4] = out + size_t(k) * a;
      memcpy(v, attributes, sizeof(float[4]) * (loaded < a ? loaded : a));
      // Attributes 13-16 have no immediate-mode storage.
      for (int i = loaded; i < a; ++i) set_default(v[i]);
    }
    return;
  }
  PicaAttributeStream layout[PICA_LAYOUT_MAX];
  float defaults[16][4];
  int n = pica_attribute_layout(layout, defaults);
  for (int k = 0; k < count; ++k) {
    float(*v)[4] = out + size_t(k) * a;
    memcpy(v, defaults, sizeof(float[4]) * a);
    load_entries(layout, n, indices[k], v);
  }
}

// Takes the stream setup once, so pica_plan_load can fetch many vertices without decoding the
// loaders again. An immediate plan leaves defaults unset, and load_immediate still reads register
// 0x242 at each load.
void pica_plan_attributes(PicaShadePlan* plan) {
  plan->immediate = immediate_mode();
  if (plan->immediate) {
    uint32_t stored = (PicaRegisterFile[0x242] & 0xF) + 1;
    plan->attributes = stored < 12 ? int(stored) : 12;
    plan->entry_count = 0;
    return;
  }
  plan->attributes = int(PicaRegisterFile[0x202] >> 28) + 1;
  plan->entry_count = pica_attribute_entries(plan->entries, PICA_LOAD_ENTRIES_MAX, plan->defaults);
}

// Attribute loading for a plan, kept beside the loaders it mirrors.
int pica_plan_load(const PicaShadePlan* plan, uint32_t index, float attributes[16][4]) {
  if (plan->immediate) return load_immediate(index, attributes);
  memcpy(attributes, plan->defaults, sizeof(float[4]) * plan->attributes);
  load_entries(plan->entries, plan->entry_count, index, attributes);
  return plan->attributes;
}
