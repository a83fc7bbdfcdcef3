// The translation table (GLSL of translated vertex shaders by shader key) and
// the program table (one linked program per vertex kind and fragment key),
// with the request a draw makes for its program. Both only grow, and only the
// GX thread adds: the compile thread reads entries once their count is out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_gl_internal.h"
#include "video/video_gl.h"

// A draw asks for its program by vertex kind and fragment key and gets a GL program name, or 0
// while none can be used. Both tables work alike: a hash picks a slot in an index of 16-bit
// numbers, which lead into a fixed array whose entries never move or go away. A new entry is
// filled in first and then published by a releasing store of the count. A program entry starts in
// state 0, is polled through its fence in state 1 and is handed out directly in state 2.
std::atomic<int> pica_gl_no_compiler{0};

namespace {

// Masking replaces a modulo only while the slot count is a power of two. There must also be more
// slots than table entries, or a probe for an absent key would never meet an empty slot.
constexpr uint32_t kSlotMask = PICA_GL_INDEX_SLOTS - 1;

struct Tables {
  PicaGlTranslation translations[PICA_GL_TABLE_MAX];
  uint16_t translation_index[PICA_GL_INDEX_SLOTS] = {};  // entry + 1, 0 empty
  std::atomic<int> translation_count{0};
  bool translations_full_said = false;

  PicaGlProgram programs[PICA_GL_TABLE_MAX];
  uint16_t program_index[PICA_GL_INDEX_SLOTS] = {};
  std::atomic<int> program_count{0};
  bool programs_full_said = false;

  // The last request, so runs of draws with one program skip the lookup.
  bool memo_valid = false;
  uint32_t memo_kind = 0;
  uint64_t memo_key = 0;
  // Stays right without invalidation because entries keep their index for good.
  int memo_index = 0;
  uint64_t use_clock = 0;
};
constinit Tables g;

// Folds the high half into the low one: key 0x0000000500000003 gives 3 ^ 5 = 6 before the mask.
uint32_t translation_slot(uint64_t key) { return uint32_t(key ^ (key >> 32)) & kSlotMask; }

uint32_t program_slot(uint32_t kind, uint64_t fragment_key) {
  constexpr uint64_t P = 0x100000001b3ull;
  uint64_t h = (kind ^ 0x9e3779b97f4a7c15ull) * P;
  h = ((h ^ (h >> 31)) ^ fragment_key) * P;
  // Multiplication carries differences upwards only, so the shifts bring high bits back down to
  // where the mask keeps them.
  h ^= h >> 31;
  return uint32_t((h >> 32) ^ h) & kSlotMask;
}

// Index of the key, or -1 with *slot at the empty slot where it belongs.
int find_translation(uint64_t key, uint32_t* slot) {
  uint32_t s = translation_slot(key);
  // Linear probing, wrapping at the end; the first empty slot proves the key absent because
  // nothing is ever removed.
  while (uint16_t e = g.translation_index[s]) {
    if (g.translations[e - 1].key == key) return e - 1;
    s = (s + 1) & kSlotMask;
  }
  *slot = s;
  return -1;
}

// Index of (kind, key), or -1 with *slot at the empty slot where it belongs.
int find_program(uint32_t kind, uint64_t fragment_key, uint32_t* slot) {
  uint32_t s = program_slot(kind, fragment_key);
  while (uint16_t e = g.program_index[s]) {
    const PicaGlProgram& p = g.programs[e - 1];
    if (p.kind == kind && p.fragment_key == fragment_key) return e - 1;
    s = (s + 1) & kSlotMask;
  }
  *slot = s;
  return -1;
}

int find_or_add(uint32_t kind, uint64_t fragment_key, uint32_t flags, const uint32_t* words,
                bool* added) {
  *added = false;
  uint32_t slot = 0;
  int found = find_program(kind, fragment_key, &slot);
  // Flags and words are not part of the key: a later call with other values gets the entry as
  // first made.
  if (found >= 0) return found;
  // Tested after the lookup, so programs already in the table are still found.
  if (pica_gl_no_compiler.load(std::memory_order_acquire)) return -1;
  int n = g.program_count.load(std::memory_order_relaxed);
  if (n >= PICA_GL_TABLE_MAX) {
    if (!g.programs_full_said) {
      g.programs_full_said = true;
      fprintf(stderr,
              "pica_gl: the program table is full (%d): new effects draw with their generic "
              "program\n",
              PICA_GL_TABLE_MAX);
    }
    return -1;
  }
  PicaGlProgram& p = g.programs[n];
  p.kind = kind;
  p.flags = flags;
  p.fragment_key = fragment_key;
  p.has_constants = words ? 1 : 0;
  if (words)
    memcpy(p.words, words, sizeof p.words);
  else
    memset(p.words, 0, sizeof p.words);
  p.program = 0;
  p.fence = nullptr;
  p.binary = nullptr;
  p.binary_size = p.binary_format = 0;
  p.last_use.store(0, std::memory_order_relaxed);
  p.state.store(0, std::memory_order_relaxed);
  // The slot is still the empty one found above, as only this thread inserts. Entry 0 is stored as
  // 1, since 0 means empty.
  g.program_index[slot] = uint16_t(n + 1);
  // Pairs with the acquire load in pica_gl_program_table_count: a thread that sees n + 1 also sees
  // entry n filled in.
  g.program_count.store(n + 1, std::memory_order_release);
  *added = true;
  return n;
}

}  // namespace

int pica_gl_find_translation(uint64_t key) {
  uint32_t slot;
  return find_translation(key, &slot);
}

int pica_gl_add_translation(uint64_t key, const char* text, uint32_t length) {
  uint32_t s = 0;
  int found = find_translation(key, &s);
  // With null text this is a plain lookup; a known key keeps its first text.
  if (found >= 0 || !text) return found;
  int n = g.translation_count.load(std::memory_order_relaxed);
  if (n >= PICA_GL_TABLE_MAX) {
    if (!g.translations_full_said) {
      g.translations_full_said = true;
      fprintf(stderr,
              "pica_gl: the translation table is full (%d): new vertex shaders run in the "
              "interpreter\n",
              PICA_GL_TABLE_MAX);
    }
    return -1;
  }
  // Allocated before the entry is touched, so a failure leaves the table as it was. The copy
  // belongs to the table.
  char* copy = static_cast<char*>(malloc(size_t(length) + 1));
  if (!copy) return -1;
  memcpy(copy, text, length);
  copy[length] = 0;
  PicaGlTranslation& t = g.translations[n];
  t.key = key;
  t.text = copy;
  t.length = length;
  t.shader = 0;
  t.status.store(0, std::memory_order_relaxed);
  g.translation_index[s] = uint16_t(n + 1);
  g.translation_count.store(n + 1, std::memory_order_release);
  return n;
}

int pica_gl_translation_count() { return g.translation_count.load(std::memory_order_acquire); }
// No range check: the index must be below the published count.
PicaGlTranslation* pica_gl_translation(int index) { return &g.translations[index]; }

int pica_gl_find_or_add_program(uint32_t kind, uint64_t fragment_key, uint32_t flags,
                                const uint32_t* words) {
  bool added;
  // Unlike pica_gl_request_program, this does not queue a new entry, nor tell the caller that it
  // was added.
  return find_or_add(kind, fragment_key, flags, words, &added);
}

int pica_gl_program_table_count() { return g.program_count.load(std::memory_order_acquire); }
PicaGlProgram* pica_gl_program(int index) { return &g.programs[index]; }

uint32_t pica_gl_request_program(uint32_t kind, uint64_t fragment_key, uint32_t flags,
                                 const uint32_t* words) {
  int index;
  if (g.memo_valid && g.memo_kind == kind && g.memo_key == fragment_key) {
    index = g.memo_index;
  } else {
    bool added;
    index = find_or_add(kind, fragment_key, flags, words, &added);
    // A refusal is not remembered, so the next draw looks again.
    if (index < 0) return 0;
    if (added) pica_gl_queue_program(index);
    g.memo_valid = true;
    g.memo_kind = kind;
    g.memo_key = fragment_key;
    g.memo_index = index;
  }
  PicaGlProgram& p = g.programs[index];
  p.last_use.store(++g.use_clock, std::memory_order_relaxed);
  switch (p.state.load(std::memory_order_acquire)) {
    case 1: {
      // A zero timeout only polls, so the draw never waits; a timeout or a failed wait counts as
      // not ready.
      GLenum r = video_gl.ClientWaitSync(p.fence, 0, 0);
      if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) return 0;
      video_gl.DeleteSync(p.fence);
      p.fence = nullptr;
      p.state.store(2, std::memory_order_relaxed);
      return p.program;
    }
    case 2:
      return p.program;
    default:
      return 0;
  }
}
