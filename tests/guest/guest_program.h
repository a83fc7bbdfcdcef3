// Guest programs are plain C run twice: on the guest CPU (built with
// qm_add_guest_program, QM_GUEST set) and on the host inside the test, which
// compares the words each run writes to `out`.
#pragma once
#include <stdint.h>

#define GUEST_OUT_WORDS 64

#ifdef QM_GUEST
#define QM_GUEST_PROGRAM(name)                  \
  void name(uint32_t* out);                     \
  void guest_main(uint32_t* out) { name(out); } \
  void name(uint32_t* out)
#else
#define QM_GUEST_PROGRAM(name) void name(uint32_t* out)
#endif

static inline uint32_t guest_lcg(uint32_t* s) {
  *s = *s * 1664525u + 1013904223u;
  return *s;
}
