// Control-flow analysis of PICA vertex programs for the translator: which
// GLSL form can express a program, the blocks it is made of, and the places
// the dispatcher form must be able to jump to.
//
// Every form runs a program with one meaning, that of the CPU interpreter:
// - CALL, IF and LOOP run their block one nesting level deeper; a block at
//   level 9 ends the program as END does (empty blocks too).
// - BREAK ends the innermost call or loop pass-through: IF blocks pass it on
//   to whatever holds them; with no call or loop around it the program ends.
//   A BREAK in a called block ends only that call.
// - A jump at or past the end of the block it is in, and running past word
//   4095 inside a block, finish that block as reaching its end does.
// - A vertex that has run VSGEN_WORK_BUDGET words stops with its outputs as
//   they stand.
#include <cstring>

#include "gpu/gpu.h"
#include "render/vsgen_internal.h"

VsgenRange vsgen_ranges[VSGEN_MAX_RANGES];
int vsgen_range_count;
const char* vsgen_failure;
uint8_t vsgen_visited[4096];
uint8_t vsgen_label[4096];
int vsgen_uses_stack;

namespace {

const char* const kEntryOutOfRange = "entry point out of range";
const char* const kTooDeep = "nesting deeper than 8";
const char* const kTooManyRanges = "too many ranges";
const char* const kTooManyJumps = "too many jumps";
const char* const kBackwardJump = "a backward jump";
const char* const kIfBeforeItself = "an IF ending before itself";
const char* const kLoopBeforeItself = "a LOOP ending before itself";
const char* const kJumpInto = "a jump into an IF or LOOP";

int fail(const char* reason) {
  vsgen_failure = reason;
  return -1;
}

int find_range(uint32_t start, uint32_t end) {
  for (int i = 0; i < vsgen_range_count; ++i) {
    if (vsgen_ranges[i].start == start && vsgen_ranges[i].end == end) return i;
  }
  return -1;
}

// One scan of [start, end) at a depth; the range's entry is `index`.
int scan(uint32_t start, uint32_t end, int depth, int index) {
  VsgenPending pending;
  const uint32_t* program = PicaShaderMemory.program;
  uint32_t p = start;
  while (p < end && p <= 4095) {
    const uint32_t w = program[p];
    const uint32_t op = vsgen_opcode(w), t = vsgen_target(w), num = vsgen_count(w);
    switch (op) {
      case VSGEN_END:
      case VSGEN_BREAK: {
        const uint32_t next = pending.next_after(p);
        if (next >= end || next > 4095) return 0;
        p = next;
        continue;
      }
      case VSGEN_CALL:
      case VSGEN_CALLC:
      case VSGEN_CALLU:
        if (vsgen_analyse_range(t, t + num, depth + 1) != 0) return -1;
        ++p;
        continue;
      case VSGEN_IFU:
      case VSGEN_IFC:
        if (t + num <= p) return fail(kIfBeforeItself);
        if (vsgen_analyse_range(p + 1, t, depth + 1) != 0) return -1;
        if (vsgen_analyse_range(t, t + num, depth + 1) != 0) return -1;
        if (pending.any_between(p, t + num)) return fail(kJumpInto);
        p = t + num;
        continue;
      case VSGEN_LOOP:
        if (t + 1 <= p) return fail(kLoopBeforeItself);
        if (vsgen_analyse_range(p + 1, t + 1, depth + 1) != 0) return -1;
        if (pending.any_between(p, t + 1)) return fail(kJumpInto);
        p = t + 1;
        continue;
      case VSGEN_JMPC:
      case VSGEN_JMPU:
        if (t <= p) return fail(kBackwardJump);
        // A target past the block only skips the rest of it.
        if (t < end && !pending.add(t)) return fail(kTooManyJumps);
        vsgen_ranges[index].has_jumps = 1;
        ++p;
        continue;
      default:
        ++p;
        continue;
    }
  }
  return 0;
}

}  // namespace

bool VsgenPending::add(uint32_t t) {
  for (int i = 0; i < count; ++i) {
    if (targets[i] == t) return true;
  }
  if (count == VSGEN_MAX_PENDING) return false;
  targets[count++] = uint16_t(t);
  return true;
}

bool VsgenPending::contains(uint32_t t) const {
  for (int i = 0; i < count; ++i) {
    if (targets[i] == t) return true;
  }
  return false;
}

uint32_t VsgenPending::next_after(uint32_t p) const {
  uint32_t best = UINT32_MAX;
  for (int i = 0; i < count; ++i) {
    if (targets[i] > p && targets[i] < best) best = targets[i];
  }
  return best;
}

bool VsgenPending::any_between(uint32_t low, uint32_t high) const {
  for (int i = 0; i < count; ++i) {
    if (targets[i] > low && targets[i] < high) return true;
  }
  return false;
}

int vsgen_analyse_range(uint32_t start, uint32_t end, int depth) {
  // The level comes first: an empty block nine deep still ends the program,
  // which only the dispatcher form can say.
  if (depth > VSGEN_MAX_DEPTH) return fail(kTooDeep);
  if (start >= end || start > 4095) return 0;
  int index = find_range(start, end);
  if (index >= 0) {
    if (vsgen_ranges[index].depth >= depth) return 0;
    // Analysed again so the nesting limit applies where the block is deepest.
    vsgen_ranges[index].depth = int8_t(depth);
  } else {
    if (vsgen_range_count == VSGEN_MAX_RANGES) return fail(kTooManyRanges);
    index = vsgen_range_count++;
    vsgen_ranges[index] = VsgenRange{uint16_t(start), uint16_t(end), int8_t(depth), 0};
  }
  return scan(start, end, depth, index);
}

int vsgen_analyse() {
  const uint32_t entry = vsgen_entry_point();
  if (entry > 4095) return fail(kEntryOutOfRange);
  vsgen_failure = nullptr;
  vsgen_ranges[0] = VsgenRange{uint16_t(entry), 4096, 0, 0};
  vsgen_range_count = 1;
  return scan(entry, 4096, 0, 0);
}

int vsgen_label_pass() {
  const uint32_t entry = vsgen_entry_point();
  if (entry > 4095) return -1;
  memset(vsgen_visited, 0, sizeof vsgen_visited);
  memset(vsgen_label, 0, sizeof vsgen_label);
  vsgen_uses_stack = 0;
  static uint16_t stack[8192];
  int n = 0;
  auto mark = [&](uint32_t a, bool push) {
    if (a > 4095) return;
    vsgen_label[a] = 1;
    if (push && n < 8192) stack[n++] = uint16_t(a);
  };
  mark(entry, true);
  const uint32_t* program = PicaShaderMemory.program;
  while (n > 0) {
    uint32_t p = stack[--n];
    if (vsgen_visited[p]) continue;
    for (;;) {
      vsgen_visited[p] = 1;
      const uint32_t w = program[p];
      const uint32_t op = vsgen_opcode(w), t = vsgen_target(w), num = vsgen_count(w);
      if (op == VSGEN_END) break;
      if (op == VSGEN_BREAK) {
        vsgen_uses_stack = 1;
        break;
      }
      if (op == VSGEN_BREAKC) {
        vsgen_uses_stack = 1;
        mark(p + 1, true);
        break;
      }
      if (op == VSGEN_CALL || op == VSGEN_CALLC || op == VSGEN_CALLU) {
        vsgen_uses_stack = 1;
        mark(t, true);
        mark(t + num, false);
        mark(p + 1, true);
        break;
      }
      if (op == VSGEN_IFU || op == VSGEN_IFC) {
        vsgen_uses_stack = 1;
        mark(p + 1, true);
        mark(t, true);
        mark(t + num, true);
        break;
      }
      if (op == VSGEN_LOOP) {
        vsgen_uses_stack = 1;
        mark(p + 1, true);
        mark(t + 1, true);
        break;
      }
      if (op == VSGEN_JMPC || op == VSGEN_JMPU) {
        mark(t, true);
        mark(p + 1, true);
        break;
      }
      if (p + 1 > 4095 || vsgen_visited[p + 1]) break;
      ++p;
    }
  }
  return 0;
}
