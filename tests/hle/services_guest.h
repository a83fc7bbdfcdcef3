// A guest caller for service handlers: a thread record whose TLS and command
// buffer lie in guest memory, and a scratch area for buffers and paths.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "hle/ipc.h"
#include "runtime/runtime.h"

struct GuestCaller {
  static constexpr uint32_t kScratch = 0x08000000;

  GuestThread thread{};
  uint32_t kTls;
  uint32_t next;

  // Each caller that runs at the same time as another needs its own slot
  // (its own command buffer) and its own scratch area.
  explicit GuestCaller(int slot = 7)
      : kTls(0x1FF82000 + uint32_t(slot) * 0x200), next(kScratch + uint32_t(slot) * 0x01000000) {
    EXPECT_EQ(native_reserve_guest_memory(), 0);
    thread.slot = slot;
    thread.cpu.tpidruro = kTls;
    memset(guest_ptr(kTls), 0, 0x200);
  }
  uint32_t* cmd() { return reinterpret_cast<uint32_t*>(guest_ptr(kTls + IPC_COMMAND_OFFSET)); }
  uint32_t word(int i) { return cmd()[i]; }
  // Writes the request words and calls the handler; the buffer past them
  // keeps a marker so that stray reply words show.
  uint32_t* call(ServiceHandler h, std::initializer_list<uint32_t> words, KernelObject* session = nullptr) {
    for (int i = 0; i < 64; ++i) cmd()[i] = 0xCCCC0000u + uint32_t(i);
    int i = 0;
    for (uint32_t w : words) cmd()[i++] = w;
    h(&thread, cmd(), session);
    return cmd();
  }
  // Guest memory for a buffer of n bytes (16-byte aligned), filled with fill.
  uint32_t alloc(uint32_t n, uint8_t fill = 0) {
    uint32_t a = next;
    next += (n + 15) & ~15u;
    memset(guest_ptr(a), fill, n);
    return a;
  }
  uint32_t put(const void* data, uint32_t n) {
    uint32_t a = alloc(n);
    memcpy(guest_ptr(a), data, n);
    return a;
  }
  uint32_t put_text(const std::string& s) { return put(s.c_str(), uint32_t(s.size() + 1)); }
  std::vector<uint8_t> bytes(uint32_t addr, uint32_t n) {
    return std::vector<uint8_t>(guest_ptr(addr), guest_ptr(addr) + n);
  }
  void set_static_buffer(uint32_t size, uint32_t addr) {
    uint32_t w[2] = {(size << 14) | 2, addr};
    memcpy(guest_ptr(kTls + IPC_STATIC_BUFFER_OFFSET), w, 8);
  }
};

inline std::vector<uint32_t> words_of(const uint32_t* cmd, int n) { return std::vector<uint32_t>(cmd, cmd + n); }
