// Doubles for what the input code calls (clock, system tick, HID event, the
// game layer) and a HID block in a real guest address space.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "hle/ipc.h"
#include "runtime/runtime.h"
#include "video/input_internal.h"

namespace inputtest {

using WorldShortcut = std::function<int(uint32_t* pad, uint32_t directions, int* capture, int* cx,
                                        int* cy, int* x, int* y)>;
using PadShortcut = std::function<int(uint32_t* pad, int* x, int* y)>;

struct Fakes {
  double now = 100.0;
  uint64_t tick = 0x1'0000'0000ull;  // each read adds 1
  int signals = 0;
  bool signalled_under_lock = false;
  int controls_held = 0;
  bool fixed_ab = false;
  WorldShortcut world = [](uint32_t*, uint32_t, int*, int*, int*, int*, int*) { return 0; };
  PadShortcut pad = [](uint32_t*, int*, int*) { return 0; };
  std::vector<std::pair<int, int>> styles;  // qm_buttons_update_style calls
};
inline Fakes g;

// Whether another thread could take the input lock now.
inline bool input_lock_free() {
  bool free = false;
  std::thread([&] {
    if (input_mutex.try_lock()) {
      free = true;
      input_mutex.unlock();
    }
  }).join();
  return free;
}

// Fresh input state with every outside call on the doubles above.
inline void install_fakes() {
  g = Fakes{};
  input_bindings_reset_for_tests();
  input_state_reset_for_tests();
  input_calls.now = [] { return g.now; };
  input_calls.system_tick = [] { return g.tick++; };
  input_calls.signal_event = [](KernelObject*) {
    ++g.signals;
    if (!input_lock_free()) g.signalled_under_lock = true;
  };
  input_calls.controls_held = [] { return g.controls_held; };
  input_calls.world_map_shortcuts = [](uint32_t* pad, uint32_t dirs, int* capture, int* cx, int* cy,
                                       int* x, int* y) {
    return g.world(pad, dirs, capture, cx, cy, x, y);
  };
  input_calls.pad_shortcuts = [](uint32_t* pad, int* x, int* y) { return g.pad(pad, x, y); };
  input_calls.input_touch_stub = [] { return 0; };
  input_calls.fixed_ab = [] { return g.fixed_ab; };
  input_calls.update_button_style = [](int has_pad, int type) {
    g.styles.emplace_back(has_pad, type);
  };
}

// The hid service's block, mapped at `address` in the guest space.
struct HidBlock {
  KernelObject block{};
  KernelObject event{};

  explicit HidBlock(uint32_t address = 0x0800'0000) {
    EXPECT_EQ(native_reserve_guest_memory(), 0);
    block.kind = KOBJ_SHMEM;
    block.size = 0x2B0;
    block.address = address;
    event.kind = KOBJ_EVENT;
    clear();
    input_set_hid_memory(&block, &event);
  }
  ~HidBlock() { input_set_hid_memory(nullptr, nullptr); }
  HidBlock(const HidBlock&) = delete;
  HidBlock& operator=(const HidBlock&) = delete;

  // The bytes of the block that lie in the guest space.
  size_t span() const {
    return size_t(std::min<uint64_t>(0x2B0, NATIVE_GUEST_SPACE - block.address));
  }
  uint8_t* bytes() const { return guest_ptr(block.address); }
  void clear() const { memset(bytes(), 0, span()); }
  bool untouched() const {
    for (size_t i = 0; i < span(); ++i) {
      if (bytes()[i]) return false;
    }
    return true;
  }
  uint32_t u32(uint32_t off) const {
    uint32_t v;
    memcpy(&v, bytes() + off, 4);
    return v;
  }
  int16_t i16(uint32_t off) const {
    int16_t v;
    memcpy(&v, bytes() + off, 2);
    return v;
  }
  uint16_t u16(uint32_t off) const { return uint16_t(i16(off)); }
  uint64_t u64(uint32_t off) const { return u32(off) | uint64_t(u32(off + 4)) << 32; }
  void put64(uint32_t off, uint64_t v) const { memcpy(bytes() + off, &v, 8); }

  // The latest pad entry and the current values.
  uint32_t word() const { return u32(0x1C); }
  std::pair<int, int> circle() const { return {i16(0x20), i16(0x22)}; }
  struct Touch {
    int x, y;
    uint32_t valid;
    bool operator==(const Touch&) const = default;
  };
  Touch touch() const { return {u16(0xC0), u16(0xC2), u32(0xC4)}; }
  uint32_t pad_index() const { return u32(0x10); }
  uint32_t entry_word(int i) const { return u32(0x28 + 16 * i); }
  uint32_t entry_pressed(int i) const { return u32(0x2C + 16 * i); }
  uint32_t entry_released(int i) const { return u32(0x30 + 16 * i); }
};

inline std::ostream& operator<<(std::ostream& os, const HidBlock::Touch& t) {
  return os << "(" << t.x << ", " << t.y << ", valid " << t.valid << ")";
}

}  // namespace inputtest
