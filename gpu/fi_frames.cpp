// Frame interpolation, recording side: each top-screen frame's GX commands,
// list words, PICA state and draws are kept so that a picture between two
// frames can run the last one again with blended uniforms.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "game/game.h"
#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "video/video.h"

// Holds three frame slots in rotation: `slot` is being recorded, `last` is the newest finished
// frame (N) and `before` the one ahead of it (N-1), with -1 for none. `recording` is 0 while
// waiting for a frame's first GX command, 1 while recording, and 2 when the frame is finished or
// given up.
FiState g_fi;
FiCounters g_fi_counters;
// Nonzero while a recorded frame is run again. Recording then stands still, draws go to
// fi_rerun_draw and the fi_redirect functions move VRAM addresses to the shadow copy.
std::atomic<int> fi_rerun_active{0};

namespace {
std::atomic<double (*)()> g_clock{nullptr};
}  // namespace

double fi_now() {
  double (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : native_now_seconds();
}
void fi_set_clock_for_tests(double (*clock)()) { g_clock.store(clock); }

std::mutex& fi_lock() {
  static std::mutex m;
  return m;
}

// Reads "12" as 12 to 12 and "5-9" as 5 to 9. Text without a leading number, a negative start or
// an end below the start returns false and leaves both at -1, which callers take as off.
bool fi_read_range(const char* name, int* from, int* to) {
  const char* v = getenv(name);
  *from = *to = -1;
  if (!v || !*v) return false;
  char* end;
  long a = strtol(v, &end, 10);
  if (end == v) return false;
  long b = a;
  if (*end == '-') b = strtol(end + 1, &end, 10);
  if (a < 0 || b < a) return false;
  *from = int(std::min(a, 0x7FFFFFFFL));
  *to = int(std::min(b, 0x7FFFFFFFL));
  return true;
}

namespace {

struct FiSwitches {
  bool no_vcopy;
  int vbcheck_from, vbcheck_to;  // -1 when off
  int drawlog_from, drawlog_to;
  double trace;  // <0 off
  double trace_start;
  bool test_from_load;
};

// The environment is read at the first call and kept for the life of the process, so later changes
// to it have no effect. That first call also sets the zero point for trace times.
const FiSwitches& switches() {
  static const FiSwitches s = [] {
    FiSwitches r{};
    r.no_vcopy = getenv("ZUM_FI_NO_VCOPY") != nullptr;
    fi_read_range("ZUM_FI_VBCHECK", &r.vbcheck_from, &r.vbcheck_to);
    fi_read_range("ZUM_FI_DRAWLOG", &r.drawlog_from, &r.drawlog_to);
    const char* t = getenv("ZUM_FI_TRACE");
    r.trace = t && *t ? strtod(t, nullptr) : -1;
    r.trace_start = native_now_seconds();
    r.test_from_load = getenv("ZUM_TEST_FROM_LOAD") != nullptr;
    return r;
  }();
  return s;
}

int g_draw_number;  // draws recorded in the current frame, for the buffer check
int32_t g_drawlog_lines, g_vbcheck_lines;
uint32_t g_buffers_as_recorded, g_buffers_changed;

// Physical [start, start + n) inside FCRAM.
bool in_fcram(uint64_t start, uint64_t n) { return start >= 0x20000000 && start + n <= 0x28000000; }
// Physical [start, start + n) inside the VRAM window or FCRAM.
bool in_windows(uint64_t start, uint64_t n) {
  return in_fcram(start, n) || (start >= 0x18000000 && start + n <= 0x18E20000);
}

// Vertex count, index buffer address and loader layout as the registers give them.
struct DrawBuffers {
  uint32_t count;
  uint64_t index_address;  // physical
  uint32_t index_size;     // bytes per index
  uint64_t base;           // attribute base, physical
};
DrawBuffers draw_buffers() {
  DrawBuffers d;
  d.count = PicaRegisterFile[0x228];
  // The register holds the address divided by 8.
  d.base = uint64_t(PicaRegisterFile[0x200]) * 8;
  // The low 28 bits are an offset from the attribute base; bit 31 chooses 16-bit indices over
  // 8-bit ones.
  d.index_address = d.base + (PicaRegisterFile[0x227] & 0x0FFFFFFF);
  d.index_size = (PicaRegisterFile[0x227] >> 31) ? 2 : 1;
  return d;
}
uint32_t read_index(uint64_t physical, uint32_t size, uint32_t i) {
  const uint8_t* p = guest_ptr(pica_guest_address(physical + uint64_t(i) * size));
  if (size == 1) return *p;
  uint16_t v;
  // Copied byte by byte because the index address need not be even.
  memcpy(&v, p, 2);
  return v;
}
// Loader j: offset register, component count and stride.
void loader(int j, uint32_t* offset, uint32_t* components, uint32_t* stride) {
  *offset = PicaRegisterFile[0x203 + 3 * j] & 0x0FFFFFFF;
  // The stride is in bits 16 to 23 and the component count in the top four: 0x300C0000 means 3
  // components and 12 bytes per vertex.
  uint32_t config = PicaRegisterFile[0x205 + 3 * j];
  *stride = (config >> 16) & 0xFF;
  *components = config >> 28;
}

uint32_t fnv(uint32_t h, uint32_t v) { return (h ^ v) * 16777619u; }

// Notes the render buffer whose address is in `reg`, counted at 4 bytes a pixel. The width is the
// low 11 bits of 0x11E, and the height is stored less one from bit 12: 0x18F0F0 gives 240 by 400,
// or 384000 bytes.
void add_buffer_range(FiFrame* f, uint32_t reg) {
  uint32_t guest = pica_guest_address(uint64_t(PicaRegisterFile[reg]) * 8);
  if (!guest) return;
  uint32_t dims = PicaRegisterFile[0x11E];
  uint64_t w = dims & 0x7FF, h = ((dims >> 12) & 0x3FF) + 1;
  fi_add_range(f, guest, uint64_t(guest) + w * h * 4);
}

// Sets one bit for each uniform row that differs from the draw before, which marks the rows this
// draw set for itself. Row 37 is bit 5 of word 1. Without a previous draw all 96 rows count as its
// own.
void own_rows(FiDraw* d, const float (*prev)[4]) {
  d->own_rows[0] = d->own_rows[1] = d->own_rows[2] = 0xFFFFFFFF;
  if (!prev) return;
  for (int r = 0; r < 96; ++r) {
    if (memcmp(d->uniforms[r], prev[r], 16) == 0) d->own_rows[r >> 5] &= ~(1u << (r & 31));
  }
}

// Returns false, with the vector unchanged in content, when the cap is reached or memory runs out.
// Capacity grows by doubling, from at least 256 items.
template <typename T>
bool grow_push(std::vector<T>& v, size_t cap, const T& item) {
  if (v.size() >= cap) return false;
  try {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(v.capacity() * 2, 256));
    v.push_back(item);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Clearing keeps the vectors' memory, so a reused slot seldom allocates. The PICA state is saved
// here, at the frame's first recorded command, as the starting point for running the frame again.
// The old matches stay until fi_end_frame replaces them.
void start_frame(FiFrame* f) {
  f->commands.clear();
  f->words.clear();
  f->draws.clear();
  f->state.len = 0;
  f->had_commands = 0;
  f->range_count = 0;
  f->copy_used = 0;
  g_draw_number = 0;
  pica_save_state(&f->state);
}

void print_draw_log(const FiFrame* now, const FiFrame* before);

}  // namespace

void fi_enable(int on) {
  {
    std::lock_guard<std::mutex> hold(fi_lock());
    // Only a real change resets the state; repeating the current setting must not drop a recording
    // in progress. Forgetting both finished frames keeps pictures from before a pause from being
    // blended with those after it.
    if ((on != 0) != (g_fi.enabled.load() != 0)) {
      g_fi.enabled.store(on != 0);
      g_fi.recording = 0;
      g_fi.last.store(-1);
      g_fi.before.store(-1);
      g_fi.slot = 0;
      g_fi.last_had_commands.store(0);
    }
  }
  fprintf(stderr, "[settings] frame interpolation %s\n", on ? "on" : "off");
}

int fi_enabled() { return g_fi.enabled.load(std::memory_order_relaxed); }

// Clips the range to VRAM and keeps it for in_last_ranges. The end is 64 bits wide so that a start
// plus a large size does not wrap. A range inside a stored one adds nothing, overlapping ones are
// not merged, and new ones past 64 are dropped.
void fi_add_range(FiFrame* f, uint32_t start, uint64_t end) {
  uint64_t s = std::max<uint64_t>(start, FI_VRAM_START);
  uint64_t e = std::min<uint64_t>(end, FI_VRAM_END);
  if (s >= e) return;
  for (int i = 0; i < f->range_count; ++i) {
    if (s >= f->ranges[i][0] && e <= f->ranges[i][1]) return;
  }
  if (f->range_count >= 64) return;
  f->ranges[f->range_count][0] = uint32_t(s);
  f->ranges[f->range_count][1] = uint32_t(e);
  ++f->range_count;
}

// The first command after recording returns to 0 opens the frame. A frame that outgrows a limit or
// runs out of memory is given up by setting recording to 2: fi_end_frame publishes only from state
// 1, so a partial frame is never matched or shown.
void fi_record_gx_command(const GxCommand* command, const uint32_t* words, uint32_t size) {
  if (!g_fi.enabled.load(std::memory_order_relaxed) || fi_rerun_active.load() ||
      g_fi.recording == 2) {
    return;
  }
  FiFrame* f = &g_fi.frames[g_fi.slot];
  if (g_fi.recording == 0) {
    start_frame(f);
    g_fi.recording = 1;
  }
  if (!grow_push(f->commands, FI_MAX_COMMANDS, FiGxRecord{*command, 0, 0})) {
    g_fi.recording = 2;
    return;
  }
  f->had_commands = 1;
  const uint32_t* p = command->p;
  // Notes the VRAM each command touches, which later decides what a rerun must redirect. Command 2
  // carries up to two start and end pairs. Command 3 packs width and height into p[3]: 0x019000F0
  // is 240 by 400, times 4 bytes.
  switch (command->id) {
    case 0:
      fi_add_range(f, p[1], uint64_t(p[1]) + p[2]);
      break;
    case 2:
      if (p[0]) fi_add_range(f, p[0], p[2]);
      if (p[3]) fi_add_range(f, p[3], p[5]);
      break;
    case 3:
      fi_add_range(f, p[1], uint64_t(p[1]) + uint64_t(p[3] & 0xFFFF) * (p[3] >> 16) * 4);
      break;
    case 4:
      fi_add_range(f, p[1], uint64_t(p[1]) + uint64_t(p[2]) * 2);
      break;
  }
  // The list words are copied, so running the frame again does not depend on the caller's buffer.
  // Size is in bytes, and a remainder below four is dropped.
  if (command->id == 1 && words && size >= 1 && size <= 0x800000) {
    size_t n = size / 4;
    if (f->words.size() + n > FI_MAX_WORDS) {
      g_fi.recording = 2;
      return;
    }
    size_t offset = f->words.size();
    try {
      if (offset + n > f->words.capacity()) {
        // Starts at 262144 words (1 MB) and doubles until the list fits, so later lists rarely
        // move the buffer.
        size_t cap = std::max<size_t>(f->words.capacity(), size_t(1) << 18);
        while (cap < offset + n) cap *= 2;
        f->words.reserve(cap);
      }
      f->words.insert(f->words.end(), words, words + n);
    } catch (const std::bad_alloc&) {
      g_fi.recording = 2;
      return;
    }
    // An offset is stored, not a pointer, because the vector may move when it grows.
    f->commands.back().words_offset = uint32_t(offset);
    f->commands.back().words_count = uint32_t(n);
  }
}

// Copies a draw's indices and vertex data to `destination`, so the draw can be repeated after the
// game has reused its buffers. A first pass over the loaders checks and measures everything and a
// second copies, so a refusal returns 0 with nothing written. The indices come first, which is why
// index_offset stays 0.
int fi_copy_draw_buffers(int indexed, uint32_t destination, uint32_t room, uint32_t* used,
                         uint32_t offsets[12], uint32_t* index_offset) {
  *used = 0;
  *index_offset = 0;
  DrawBuffers d = draw_buffers();
  if (d.count < 1 || d.count > 65536) return 0;
  uint64_t index_bytes = 0, e;
  if (indexed) {
    index_bytes = uint64_t(d.count) * d.index_size;
    if (!in_fcram(d.index_address, index_bytes)) return 0;
    // From here e is the highest vertex number the draw uses. An indexed draw has to look at each
    // index to find it.
    e = 0;
    for (uint32_t i = 0; i < d.count; ++i)
      e = std::max<uint64_t>(e, read_index(d.index_address, d.index_size, i));
  } else {
    // 64 bits: a large first index must not wrap past the checks below.
    e = uint64_t(d.count) + PicaRegisterFile[0x22A] - 1;
  }
  // Each block is rounded up to 16 bytes (156 becomes 160), which also keeps the next draw's place
  // in the area aligned.
  auto align = [](uint64_t n) { return (n + 15) & ~uint64_t(15); };
  uint64_t total = align(index_bytes);
  uint64_t bytes[12] = {};
  for (int j = 0; j < 12; ++j) {
    uint32_t offset, components, stride;
    loader(j, &offset, &components, &stride);
    if (!components || !stride) continue;
    // Copied from vertex 0, not from the first one used, so indices and first vertex need no
    // change. Three vertices from number 10 give e = 12, and at 12 bytes each 13 * 12 = 156 bytes.
    bytes[j] = (e + 1) * stride;
    if (!in_fcram(d.base + offset, bytes[j])) return 0;
    total += align(bytes[j]);
  }
  if (total > room || total > 0x40000) return 0;
  if (!in_windows(destination, total)) return 0;
  uint32_t guest = pica_guest_address(destination);
  uint8_t* out = guest_ptr(guest);
  if (index_bytes) memcpy(out, guest_ptr(pica_guest_address(d.index_address)), index_bytes);
  uint64_t at = align(index_bytes);
  for (int j = 0; j < 12; ++j) {
    uint32_t offset, components, stride;
    loader(j, &offset, &components, &stride);
    // An unused loader keeps the offset its register holds. For the others the offset is counted
    // from the start of the copy, which becomes the new attribute base.
    if (!bytes[j]) {
      offsets[j] = offset;
      continue;
    }
    memcpy(out + at, guest_ptr(pica_guest_address(d.base + offset)), bytes[j]);
    offsets[j] = uint32_t(at);
    at += align(bytes[j]);
  }
  // A renderer that caches by page generation must see the new contents.
  if (total) native_mark_pages_written(guest, guest + uint32_t(total));
  *used = uint32_t(total);
  return 1;
}

// Hashes the index values and the bytes of loader 0 only, at most 256 KB of them. Recording and
// checking both call it, so equal results mean this part of the buffers has not changed. Too many
// indices, or indices outside the windows, give 0 for both hashes.
uint32_t fi_hash_draw_buffers(uint32_t* index_hash) {
  *index_hash = 0;
  DrawBuffers d = draw_buffers();
  if (d.count > 0x10000) return 0;
  uint64_t index_bytes = uint64_t(d.count) * d.index_size;
  if (!in_windows(d.index_address, index_bytes)) return 0;
  uint32_t h = 0x811C9DC5u, largest = 0;
  for (uint32_t i = 0; i < d.count; ++i) {
    uint32_t v = read_index(d.index_address, d.index_size, i);
    h = fnv(h, v);
    largest = std::max(largest, v);
  }
  *index_hash = h;
  uint32_t offset, components, stride;
  loader(0, &offset, &components, &stride);
  uint64_t n = std::min<uint64_t>(uint64_t(stride) * (uint64_t(largest) + 1), 0x40000);
  uint64_t start = d.base + offset;
  uint32_t v = 0x811C9DC5u;
  // Vertices that cannot be read give the hash's starting value; the index hash is already set.
  if (!stride || !in_windows(start, n)) return v;
  const uint8_t* p = guest_ptr(pica_guest_address(start));
  for (uint64_t i = 0; i < n; ++i) v = fnv(v, p[i]);
  return v;
}

// During a rerun the draw goes to fi_rerun_draw and is not recorded. Otherwise it is kept only
// while a GX command has opened a frame. Draws past FI_MAX_DRAWS are left out, but the frame
// itself stays usable.
void fi_on_draw(int indexed) {
  if (!g_fi.enabled.load(std::memory_order_relaxed) || pica_replay_active()) return;
  if (fi_rerun_active.load()) {
    fi_rerun_draw(indexed);
    return;
  }
  if (g_fi.recording != 1) return;
  const int slot = g_fi.slot;
  FiFrame* f = &g_fi.frames[slot];
  if (f->draws.size() >= FI_MAX_DRAWS) return;
  try {
    if (f->draws.size() == f->draws.capacity()) {
      f->draws.reserve(std::max<size_t>(f->draws.capacity() * 2, 512));
    }
    f->draws.emplace_back();
  } catch (const std::bad_alloc&) {
    return;
  }
  FiDraw* d = &f->draws.back();
  // Zeroed as raw memory, so FiDraw must stay plain data. The zeros matter: copy_base stays 0 when
  // no copy is made, and delta stays 0 for a draw without a match.
  memset(d, 0, sizeof *d);
  const uint32_t* r = PicaRegisterFile;
  // The draw's identity: fi_match_frames pairs only draws whose six values are all equal. They
  // include loader 0's offset, the index buffer setting and the vertex count.
  const uint32_t key[6] = {r[0x2BA] & 0xFFFF, r[0x203], r[0x227], r[0x228], r[0x085], r[0x11D]};
  memcpy(d->key, key, sizeof key);
  memcpy(d->uniforms, PicaFloatUniforms, sizeof d->uniforms);
  add_buffer_range(f, 0x11D);
  add_buffer_range(f, 0x11C);
  const FiSwitches& sw = switches();
  if (!sw.no_vcopy) {
    uint32_t used = 0, room = FI_COPY_AREA_SIZE - f->copy_used;
    // Each slot has its own part of the copy area, so recording a new frame does not overwrite the
    // buffers of the two finished ones.
    uint32_t destination =
        FI_COPY_AREA_PHYSICAL + FI_COPY_AREA_SIZE * uint32_t(slot) + f->copy_used;
    if (fi_copy_draw_buffers(indexed, destination, room, &used, d->loader_offsets,
                             &d->index_offset)) {
      d->copy_base = destination;
      f->copy_used += used;
      g_fi_counters.draws_copied.fetch_add(1, std::memory_order_relaxed);
      g_fi_counters.bytes_copied.fetch_add(used, std::memory_order_relaxed);
    } else if (f->copy_used > 0x7F000) {
      g_fi_counters.area_filled.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Counts from 0 in each frame. The hashes read whole buffers, so they are made only for the
  // draws chosen by the switch.
  const int number = g_draw_number++;
  if (sw.vbcheck_from >= 0 && number >= sw.vbcheck_from && number <= sw.vbcheck_to) {
    d->vertex_hash = fi_hash_draw_buffers(&d->index_hash);
  }
  // The new draw is already in the vector, so the one before it is at size - 2. A frame's first
  // draw is compared with the last one recorded earlier, kept in `remembered` because its slot may
  // have been cleared.
  if (f->draws.size() > 1) {
    own_rows(d, f->draws[f->draws.size() - 2].uniforms);
  } else {
    own_rows(d, g_fi.have_remembered ? g_fi.remembered : nullptr);
  }
  memcpy(g_fi.remembered, d->uniforms, sizeof g_fi.remembered);
  g_fi.have_remembered = true;
}

// Called with the draw's number in its frame and the buffers it is about to use; the number must
// be in the range that was hashed while recording. A summary follows after every 500 checks.
void fi_check_draw_buffers(int number, const FiDraw& draw) {
  const FiSwitches& sw = switches();
  if (sw.vbcheck_from < 0 || number < sw.vbcheck_from || number > sw.vbcheck_to) return;
  uint32_t index_hash;
  const uint32_t vertex_hash = fi_hash_draw_buffers(&index_hash);
  const bool indices = index_hash != draw.index_hash, vertices = vertex_hash != draw.vertex_hash;
  if (!indices && !vertices) {
    ++g_buffers_as_recorded;
  } else {
    ++g_buffers_changed;
    if (fi_trace_due(&g_vbcheck_lines, 400)) {
      const uint32_t* k = draw.key;
      fprintf(stderr,
              "fi buffers: draw %d (key %x %x %x %x) run again with %s%s changed since its frame "
              "was recorded\n",
              number, k[0], k[1], k[2], k[3], indices ? "its indices" : "",
              vertices ? (indices ? " and vertices" : "its vertices") : "");
    }
  }
  if ((g_buffers_as_recorded + g_buffers_changed) % 500 == 0) {
    fprintf(stderr, "fi buffers: %u draws run again with their buffers as recorded, %u changed\n",
            g_buffers_as_recorded, g_buffers_changed);
  }
}

namespace {

struct Candidate {
  int32_t now, before;
  float distance;
};
// One 64-bit key per candidate in the sort order (distance, draw of N, draw
// of N-1): distances are never negative, so their bits order as the values
// do, and a NaN distance sorts last. Draw indices are below 2^14.
uint64_t candidate_key(const Candidate& c) {
  // Worked example: distance 1.0 (bits 3F800000) for draws 3 and 5 gives 0x3F80000000030005.
  // Clearing the sign makes -0 equal to 0, and every NaN becomes one value just above infinity.
  uint32_t bits;
  memcpy(&bits, &c.distance, 4);
  bits &= 0x7FFFFFFF;
  if (bits > 0x7F800000) bits = 0x7F800001;
  return uint64_t(bits) << 32 | uint64_t(c.now) << 16 | uint64_t(c.before);
}
// Least significant digit first, 11 bits a pass: a frame of hundreds of
// draws has tens of thousands of candidates, where a comparison sort is slow.
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch) {
  scratch.resize(keys.size());
  // Six passes, with shifts 0 to 55; the last has only 9 bits left.
  for (int shift = 0; shift < 64; shift += 11) {
    // One entry longer than the digits and filled one place up, so that the running sum turns it
    // into start positions: three keys with digit 0 and two with digit 1 give starts 0, 3 and 5.
    uint32_t count[2049] = {};
    for (uint64_t k : keys) ++count[(k >> shift & 2047) + 1];
    // One digit everywhere: nothing would move.
    if (std::find(count + 1, count + 2049, uint32_t(keys.size())) != count + 2049) continue;
    for (int b = 0; b < 2048; ++b) count[b + 1] += count[b];
    // Keys are placed in their present order, so equal digits keep the order of earlier passes.
    // The sort depends on that.
    for (uint64_t k : keys) scratch[count[k >> shift & 2047]++] = k;
    keys.swap(scratch);
  }
}
bool candidate_less(const Candidate& a, const Candidate& b) {
  return candidate_key(a) < candidate_key(b);
}
// Sixteen partial sums in place of one chain: the compiler vectorises it,
// and a frame of hundreds of draws compares up to 96 candidates each.
inline __attribute__((always_inline)) float distance_sum(const FiDraw& a, const FiDraw& b) {
  const float* x = &a.uniforms[0][0];
  const float* y = &b.uniforms[0][0];
  float part[16] = {};
  // 384 floats are the 96 rows of 4.
  for (int i = 0; i < 384; i += 16) {
    for (int k = 0; k < 16; ++k) part[k] += fabsf(x[i + k] - y[i + k]);
  }
  float sum = 0;
  for (int k = 0; k < 16; ++k) sum += part[k];
  return sum;
}
float distance_plain(const FiDraw& a, const FiDraw& b) { return distance_sum(a, b); }
__attribute__((target("avx2"))) float distance_avx2(const FiDraw& a, const FiDraw& b) {
  return distance_sum(a, b);
}
// AVX2 code must not run on a processor without it, so the choice is made at run time.
float distance(const FiDraw& a, const FiDraw& b) {
  return native_has_avx2() ? distance_avx2(a, b) : distance_plain(a, b);
}

}  // namespace

// Comparison in the form qsort takes, with the same order as the radix sort because both use
// candidate_key. The pointers must point to Candidate objects.
int fi_compare_candidates(const void* a, const void* b) {
  const Candidate& x = *static_cast<const Candidate*>(a);
  const Candidate& y = *static_cast<const Candidate*>(b);
  return candidate_less(x, y) ? -1 : candidate_less(y, x) ? 1 : 0;
}

// Pairs each draw of `now` with at most one draw of `before`, then stores the change in its
// uniforms. It first collects candidates with equal keys near the expected place, then hands out
// pairs from the smallest distance up. Returns 1 only when the two frames have the same number of
// draws, all are matched and no uniform differs.
int fi_match_frames(FiFrame* now, const FiFrame* before) {
  const int n = int(now->draws.size());
  const int m = int(before->draws.size());
  static thread_local std::vector<Candidate> candidates;
  static thread_local std::vector<uint8_t> taken;
  try {
    now->matches.assign(n, -1);
    now->distances.assign(n, 0.0f);
    candidates.clear();
    taken.assign(m, 0);
  } catch (const std::bad_alloc&) {
    // Without the match arrays no draw can be looked up, so the frame is left with none.
    now->draws.clear();
    now->matches.clear();
    return 0;
  }
  bool failed = false;
  int cursor = 0;
  for (int i = 0; i < n && !failed; ++i) {
    const FiDraw& d = now->draws[i];
    int best = -1;
    float best_distance = 0;
    // At most 96 draws are tried around the place where the last match ended: a cursor of 100
    // searches 68 to 163. This bounds the work and allows for draws added or removed between
    // frames.
    const int from = std::max(cursor - 32, 0), to = std::min(m - 1, cursor + 63);
    for (int j = from; j <= to; ++j) {
      const FiDraw& p = before->draws[j];
      if (memcmp(d.key, p.key, sizeof d.key) != 0) continue;
      float dist = distance(d, p);
      try {
        candidates.push_back({i, j, dist});
      } catch (const std::bad_alloc&) {
        failed = true;
        break;
      }
      if (best < 0 || dist < best_distance) {
        best = j;
        best_distance = dist;
        // Nothing can beat a distance of 0, so the rest of the window is skipped.
        if (dist == 0) break;
      }
    }
    // The cursor only moves forward; a best match behind it does not pull the window back.
    if (best >= cursor) cursor = best + 1;
  }
  if (!failed) {
    static thread_local std::vector<uint64_t> keys, scratch;
    try {
      keys.resize(candidates.size());
      scratch.reserve(candidates.size());
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    if (!failed) {
      for (size_t k = 0; k < candidates.size(); ++k) keys[k] = candidate_key(candidates[k]);
      radix_sort(keys, scratch);
    }
    // Takes the closest pairs first. If draws 0 and 1 both fit old draw 0, at distances 2 and 0.5,
    // draw 1 gets it and draw 0 falls back to its next free candidate. After a failed allocation
    // nothing is paired and every draw counts as unmatched.
    for (size_t k = 0; k < (failed ? 0 : keys.size()); ++k) {
      uint32_t bits = uint32_t(keys[k] >> 32);
      float dist;
      memcpy(&dist, &bits, 4);
      const Candidate c{int32_t(keys[k] >> 16 & 0xFFFF), int32_t(keys[k] & 0xFFFF), dist};
      if (now->matches[c.now] >= 0 || taken[c.before]) continue;
      now->matches[c.now] = c.before;
      now->distances[c.now] = c.distance;
      taken[c.before] = 1;
    }
  }
  bool repeated = n > 0 && n == m;
  for (int i = 0; i < n; ++i) {
    FiDraw& d = now->draws[i];
    d.matched = now->matches[i] >= 0;
    if (!d.matched) {
      repeated = false;
      continue;
    }
    const FiDraw& p = before->draws[now->matches[i]];
    if (memcmp(d.uniforms, p.uniforms, sizeof d.uniforms) != 0) repeated = false;
    // The change is now minus before, row by row, so a blend can step back from the newer frame by
    // a fraction of it.
    for (int r = 0; r < 96; ++r) {
      for (int c = 0; c < 4; ++c) d.delta[r][c] = d.uniforms[r][c] - p.uniforms[r][c];
    }
  }
  print_draw_log(now, before);
  return repeated;
}

// The upper half of output_dims is the height. 320 ends the wait and lets the next GX command open
// a frame; 400 finishes the top-screen frame, matches it with the last one and publishes it. A
// second 400 without a 320 between them is ignored, because recording is then 2.
void fi_end_frame(uint32_t output_dims) {
  if (!g_fi.enabled.load(std::memory_order_relaxed) || fi_rerun_active.load()) return;
  const uint32_t height = output_dims >> 16;
  if (height == 320) {
    g_fi.recording = 0;
    return;
  }
  if (height != 400 || g_fi.recording != 1) return;
  std::lock_guard<std::mutex> hold(fi_lock());
  FiFrame* f = &g_fi.frames[g_fi.slot];
  const double now = fi_now();
  f->menu_over = qm_menu_over();
  f->hud_replay = pica_frame_had_hud_replay();
  f->frame_number = gsp_top_frame_count.load();
  f->end_time = f->smoothed_time = now;
  const int last = g_fi.last.load();
  const FiFrame* l = last >= 0 ? &g_fi.frames[last] : nullptr;
  if (l && l->had_commands) {
    double interval = now - l->end_time;
    // Gaps outside 2.5 to 100 ms are left out of the average, so a stall or a doubled call does
    // not distort it. Each accepted gap counts for a tenth: a period of 16 ms and a gap of 20 give
    // 16.4.
    if (interval > 0.0025 && interval < 0.1) g_fi.period = 0.9 * g_fi.period + 0.1 * interval;
    const double p = g_fi.period;
    const double expected = l->smoothed_time + p;
    const double d = now - expected;
    // Evens out jitter in the frame times. With a period of 16 ms, a frame 4 ms late moves the
    // smoothed time 2 ms past the expected one, and one 1 ms late or early moves it by 0.1 ms. At
    // 8 ms or more off, smoothing starts afresh from the real time.
    if (fabs(d) < 0.5 * p) f->smoothed_time = d > 0.1 * p ? expected + 0.5 * d : expected + 0.1 * d;
    if (fi_match_frames(f, l)) g_fi_counters.repeated_frames.fetch_add(1);
    g_fi_counters.matched_frames.fetch_add(1);
  } else {
    // With no earlier frame to compare, the matches are still sized to the draws, so every index
    // into them is valid.
    f->matches.assign(f->draws.size(), -1);
    for (FiDraw& d : f->draws) d.matched = 0;
  }
  // Rotation: the recording slot becomes N, N the frame before.
  const int old_before = g_fi.before.load();
  const int new_last = g_fi.slot, new_before = last;
  // The slot freed by the old N-1 is recorded next. From empty, the recording slots run 0, 1, 2
  // and then 0 again.
  int next = old_before >= 0 ? old_before : (g_fi.slot + 1) % 3;
  // The next slot must be neither of the two published frames, or recording would overwrite one
  // still in use.
  if (next == new_last || next == new_before) {
    for (int k = 0; k < 3; ++k) {
      if (k != new_last && k != new_before) next = k;
    }
  }
  g_fi.before.store(new_before);
  g_fi.last.store(new_last);
  g_fi.slot = next;
  // Atomic copies of the frame's facts, so readers such as fi_frame_had_menu_over need neither the
  // lock nor the frame.
  g_fi.last_menu_over.store(f->menu_over);
  g_fi.last_hud_replay.store(f->hud_replay);
  g_fi.last_frame_number.store(f->frame_number);
  g_fi.last_had_commands.store(f->had_commands);
  g_fi.last_end_time.store(f->end_time);
  g_fi.last_smoothed_time.store(f->smoothed_time);
  g_fi.published_period.store(g_fi.period);
  // Commands that follow are ignored until the 320-high output sets recording back to 0.
  g_fi.recording = 2;
}

namespace {

bool in_last_ranges(uint32_t guest) {
  const int last = g_fi.last.load(std::memory_order_relaxed);
  if (last < 0) return false;
  const FiFrame& f = g_fi.frames[last];
  for (int i = 0; i < f.range_count; ++i) {
    if (guest >= f.ranges[i][0] && guest < f.ranges[i][1]) return true;
  }
  return false;
}

}  // namespace

// During a rerun, moves VRAM addresses written to PICA registers into the shadow copy, so the
// repeated frame does not draw over the game's own picture. Other registers, and addresses outside
// VRAM, pass unchanged.
uint32_t fi_redirect_register(uint32_t reg, uint32_t value) {
  if (!fi_rerun_active.load(std::memory_order_relaxed)) return value;
  // Registers hold addresses divided by 8: 0x03060000 stands for 0x18300000.
  const uint32_t a = (value * 8) & 0x7FFFFFF8;
  if (a < 0x18000000 || a >= 0x18600000) return value;
  bool move;
  switch (reg) {
    case 0x11C:
    case 0x11D:
      move = true;
      break;
    case 0x085:
    case 0x086:
    case 0x087:
    case 0x088:
    case 0x089:
    case 0x08A:
    case 0x095:
    case 0x09D:
      // A texture is redirected only if the last frame touched its memory, since otherwise the
      // shadow need not hold its contents. Adding 0x07000000 turns the physical address into the
      // guest one: 0x18300000 becomes 0x1F300000.
      move = in_last_ranges(a + 0x07000000);
      break;
    default:
      move = false;
  }
  return move ? (value & 0xF0000000) | ((a + FI_SHADOW_OFFSET) >> 3) : value;
}

// Moves any VRAM address, while fi_redirect_written_address moves only those in a range the last
// frame noted.
uint32_t fi_redirect_address(uint32_t address) {
  if (!fi_rerun_active.load(std::memory_order_relaxed)) return address;
  return address >= FI_VRAM_START && address < FI_VRAM_END ? address + FI_SHADOW_OFFSET : address;
}

uint32_t fi_redirect_written_address(uint32_t address) {
  if (!fi_rerun_active.load(std::memory_order_relaxed)) return address;
  return in_last_ranges(address) ? address + FI_SHADOW_OFFSET : address;
}

// Answers 0 until a frame has been published, whatever value an earlier one left behind.
int fi_frame_had_menu_over() {
  return g_fi.last.load(std::memory_order_relaxed) >= 0 ? g_fi.last_menu_over.load() : 0;
}
int fi_frame_had_hud_replay() {
  return g_fi.last.load(std::memory_order_relaxed) >= 0 ? g_fi.last_hud_replay.load() : 0;
}

// Tells whether a trace line may be printed now. ZUM_FI_TRACE up to 1 allows the first `limit`
// lines of each counter. A larger value is a time in seconds: 12 opens a window from 12 to 13.5 s,
// in which the limit does not apply.
int fi_trace_due(int32_t* counter, int limit) {
  const FiSwitches& sw = switches();
  if (sw.trace < 0) return 0;
  if (sw.trace <= 1) {
    if (*counter >= limit) return 0;
    ++*counter;
    return 1;
  }
  double seconds;
  if (sw.test_from_load) {
    // Times then come from the test clock, and no line is due while it gives none.
    if (!input_test_clock(0, &seconds)) return 0;
  } else {
    seconds = native_now_seconds() - sw.trace_start;
  }
  return seconds >= sw.trace && seconds < sw.trace + 1.5;
}

namespace {

// Prints set bits as runs of rows: rows 3, 4, 5 and 7 give " c3-5 c7-7".
void print_runs(std::string* line, const uint32_t bits[3]) {
  char part[32];
  for (int r = 0; r < 96;) {
    if (!(bits[r >> 5] >> (r & 31) & 1)) {
      ++r;
      continue;
    }
    int e = r;
    while (e < 96 && (bits[e >> 5] >> (e & 31) & 1)) ++e;
    snprintf(part, sizeof part, " c%d-%d", r, e - 1);
    *line += part;
    r = e;
  }
}

void print_draw_log(const FiFrame* now, const FiFrame* before) {
  const FiSwitches& sw = switches();
  if (sw.drawlog_from < 0) return;
  const int n = int(now->draws.size());
  char part[200];
  for (int i = std::max(0, sw.drawlog_from); i < n && i <= sw.drawlog_to; ++i) {
    // One refusal ends the whole log, since the later draws would be refused as well.
    if (!fi_trace_due(&g_drawlog_lines, 400)) return;
    const FiDraw& d = now->draws[i];
    const uint32_t* k = d.key;
    std::string line;
    snprintf(part, sizeof part, "fi draw %d of %d, key %x %x %x %x %x %x: ", i, n, k[0], k[1], k[2],
             k[3], k[4], k[5]);
    line += part;
    const int j = now->matches[i];
    if (j < 0) {
      line += "unmatched";
    } else {
      snprintf(part, sizeof part, "<- %d (distance %g)", j, double(now->distances[i]));
      line += part;
    }
    line += "; own rows";
    print_runs(&line, d.own_rows);
    if (j >= 0) {
      line += "; its match's own rows";
      print_runs(&line, before->draws[j].own_rows);
    }
    line += "; places:";
    for (int r = 35; r <= 89; r += 9) {
      snprintf(part, sizeof part, " c%d (%g %g %g)", r, double(d.uniforms[r][0]),
               double(d.uniforms[r][1]), double(d.uniforms[r][2]));
      line += part;
    }
    line += "; alike in N-1:";
    // Lists every draw of the earlier frame with the same key, even outside the search window or
    // already paired, so a poor match can be compared with its alternatives.
    for (size_t b = 0; b < before->draws.size(); ++b) {
      if (memcmp(before->draws[b].key, k, sizeof d.key) != 0) continue;
      snprintf(part, sizeof part, " %zu (%g)", b, double(distance(d, before->draws[b])));
      line += part;
    }
    if (j >= 0) {
      const FiDraw& p = before->draws[j];
      for (int r = 0; r < 96; ++r) {
        if (memcmp(p.uniforms[r], d.uniforms[r], 16) == 0) continue;
        snprintf(part, sizeof part, " c%d (%g %g %g %g)->(%g %g %g %g)", r,
                 double(p.uniforms[r][0]), double(p.uniforms[r][1]), double(p.uniforms[r][2]),
                 double(p.uniforms[r][3]), double(d.uniforms[r][0]), double(d.uniforms[r][1]),
                 double(d.uniforms[r][2]), double(d.uniforms[r][3]));
        line += part;
      }
    }
    fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

// Returns the recorder to its starting state under the lock, with the average period back at 1/60
// s. The switches stay as first read, and a clock set for tests remains in place.
void fi_reset_for_tests() {
  std::lock_guard<std::mutex> hold(fi_lock());
  g_fi.enabled.store(0);
  g_fi.recording = 0;
  g_fi.slot = 0;
  g_fi.last.store(-1);
  g_fi.before.store(-1);
  g_fi.period = 1.0 / 60;
  g_fi.have_remembered = false;
  g_fi.last_had_commands.store(0);
  g_fi.last_menu_over.store(0);
  g_fi.last_hud_replay.store(0);
  for (FiFrame& f : g_fi.frames) {
    f.commands.clear();
    f.words.clear();
    f.draws.clear();
    f.matches.clear();
    f.range_count = 0;
    f.copy_used = 0;
    f.had_commands = 0;
  }
  g_fi_counters.matched_frames.store(0);
  g_fi_counters.repeated_frames.store(0);
  g_fi_counters.draws_copied.store(0);
  g_fi_counters.bytes_copied.store(0);
  g_fi_counters.area_filled.store(0);
  g_fi.published_period.store(1.0 / 60);
  g_buffers_as_recorded = g_buffers_changed = 0;
  fi_picture_reset_for_tests();
  fi_rerun_active.store(0);
}
