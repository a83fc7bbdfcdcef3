// Shared by the scripted test module and the tests that write its scripts.
#pragma once

#include <cstdint>

enum : uint32_t {
  KS_END = 0,
  KS_SVC = 1,
  KS_LOG = 2,
  KS_SPIN_UNTIL = 3,
  KS_STORE = 4,
  KS_SVC_R0_FROM = 5,  // num addr r1..r5: r0 is the guest word at addr
  KS_TLS_STORE = 6,    // offset value: a word of the thread's TLS
  KS_TLS_COPY = 7,     // offset addr: copies a TLS word to addr
};

constexpr uint32_t KS_STEP = 0x00100000;
constexpr uint32_t KS_AFTER_SVC = 0x00100004;
constexpr uint32_t KS_THREAD_ENTRY = 0x00100010;
constexpr uint32_t KS_MAIN_ENTRY = 0x00100020;
constexpr uint32_t KS_MAIN_SCRIPT = 0x00200000;
constexpr uint32_t KS_LOG_ADDR = 0x00300000;
