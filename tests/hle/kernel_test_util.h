// Helpers for kernel tests: guest memory, scripted threads and waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "hle/kernel_internal.h"
#include "runtime/runtime.h"
#include "tests/hle/kernel_script.h"
#include "tests/support/wait_for.h"

inline uint32_t kt_read(uint32_t addr) {
  uint32_t v;
  memcpy(&v, guest_ptr(addr), 4);
  return v;
}
inline void kt_write(uint32_t addr, uint32_t v) { memcpy(guest_ptr(addr), &v, 4); }

inline bool kt_wait_for(const std::function<bool()>& cond, int ms = 3000) {
  return qmtest::wait_for(cond, ms);
}

// Takes the kernel mutex within ms; false when someone keeps it that long.
inline bool kt_lock_within(int ms) { return native_lock_within(&g_kernel.mutex, ms); }

// True when the kernel mutex can be taken within ms (nobody sits on it).
inline bool kernel_mutex_free_within(int ms) {
  if (!kt_lock_within(ms)) return false;
  kernel_unlock();
  return true;
}

// Guest memory, the scripted test module and a fresh kernel, for a suite
// whose guest threads run scripts.
inline void kt_start_scripted_kernel() {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
  kernel_init();
}

// Builds a script for the scripted module.
struct KScript {
  std::vector<uint32_t> w;
  KScript& svc(uint32_t num, uint32_t r0 = 0, uint32_t r1 = 0, uint32_t r2 = 0, uint32_t r3 = 0,
               uint32_t r4 = 0, uint32_t r5 = 0) {
    w.insert(w.end(), {KS_SVC, num, r0, r1, r2, r3, r4, r5});
    return *this;
  }
  KScript& svc_r0_from(uint32_t num, uint32_t addr, uint32_t r1 = 0, uint32_t r2 = 0,
                       uint32_t r3 = 0, uint32_t r4 = 0, uint32_t r5 = 0) {
    w.insert(w.end(), {KS_SVC_R0_FROM, num, addr, r1, r2, r3, r4, r5});
    return *this;
  }
  KScript& tls_store(uint32_t offset, uint32_t v) {
    w.insert(w.end(), {KS_TLS_STORE, offset, v});
    return *this;
  }
  KScript& tls_copy(uint32_t offset, uint32_t addr) {
    w.insert(w.end(), {KS_TLS_COPY, offset, addr});
    return *this;
  }
  KScript& log(uint32_t v) {
    w.insert(w.end(), {KS_LOG, v});
    return *this;
  }
  KScript& spin_until(uint32_t addr, uint32_t v) {
    w.insert(w.end(), {KS_SPIN_UNTIL, addr, v});
    return *this;
  }
  KScript& store(uint32_t addr, uint32_t v) {
    w.insert(w.end(), {KS_STORE, addr, v});
    return *this;
  }
  KScript& end(uint32_t r0 = 0) {
    w.insert(w.end(), {KS_END, r0});
    return *this;
  }
  // Writes [results address, script...] at addr.
  void put(uint32_t addr, uint32_t results) const {
    kt_write(addr, results);
    for (size_t i = 0; i < w.size(); ++i) kt_write(addr + 4 + 4 * uint32_t(i), w[i]);
  }
};

// Starts a scripted guest thread (the script at `script`, its svc results at
// `results`); returns its handle.
inline uint32_t kt_spawn(int priority, const KScript& s, uint32_t script, uint32_t results,
                         uint32_t stack_top, int processor = 0) {
  s.put(script, results);
  uint32_t handle = 0;
  EXPECT_EQ(kernel_create_thread(nullptr, priority, KS_THREAD_ENTRY, script, stack_top, processor,
                                 &handle),
            0u);
  return handle;
}

inline std::vector<uint32_t> kt_log() {
  std::vector<uint32_t> v;
  uint32_t n = kt_read(KS_LOG_ADDR);
  for (uint32_t i = 0; i < n; ++i) v.push_back(kt_read(KS_LOG_ADDR + 4 + 4 * i));
  return v;
}
inline void kt_clear_log() { kt_write(KS_LOG_ADDR, 0); }

// A guest thread record without a host thread: tests run its svcs on their
// own thread (kt_svc). It never parks, so a stop waits for it in vain.
inline GuestThread* kt_make_thread() {
  kernel_lock();
  GuestThread* t = kernel_thread_new();
  kernel_unlock();
  return t;
}

// One svc on thread t, made current on the calling host thread; its
// registers afterwards.
inline GuestCpu kt_svc(GuestThread* t, uint32_t num, std::initializer_list<uint32_t> in) {
  kernel_set_current_thread(t);
  GuestCpu* c = guest_cpu(t);
  uint32_t regs[6] = {};
  size_t n = 0;
  for (uint32_t v : in) {
    if (n < 6) regs[n++] = v;
  }
  memcpy(c->r, regs, sizeof regs);
  svc_dispatch(num, 0x00100000);
  kernel_set_current_thread(nullptr);
  return *c;
}

inline GuestThread* kt_thread_of(uint32_t handle) {
  KernelObject* o = kernel_handle_lookup(handle);
  return o ? o->thread : nullptr;
}
