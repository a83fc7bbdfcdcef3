// Fixture guest memory, a guest thread and the switches for game-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "hle/kernel_internal.h"
#include "overlay/overlay.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace gametest {

inline void put(uint32_t a, uint32_t w) { memcpy(native_guest_base + a, &w, 4); }
inline uint32_t word(uint32_t a) {
  uint32_t w;
  memcpy(&w, native_guest_base + a, 4);
  return w;
}
inline void put_float(uint32_t a, float f) { put(a, qm_bits(f)); }
inline float get_float(uint32_t a) { return qm_float(word(a)); }
inline int16_t half(uint32_t a) {
  int16_t v;
  memcpy(&v, native_guest_base + a, 2);
  return v;
}
inline void put_half(uint32_t a, int16_t v) { memcpy(native_guest_base + a, &v, 2); }

constexpr uint32_t kDummyHookAddress = 0x00FFFFF0;
inline void dummy_hook(GuestThread*) {}

// Registers n hooks of no interest.
inline void add_dummy_hooks(int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(native_add_hook(kDummyHookAddress, dummy_hook), 1);
}
// The number of hooks in the table; fills it to find out.
inline int hook_count_then_fill() {
  int free_slots = 0;
  while (native_add_hook(kDummyHookAddress, dummy_hook)) ++free_slots;
  return 32 - free_slots;
}

// The instruction words the installers compare, as the game has them.
struct CodeWord {
  uint32_t address, word;
};
inline const std::vector<CodeWord>& game_code_words() {
  static const std::vector<CodeWord> words = {
      // timer
      {0x176A98, 0xE92D4010},
      {0x176A9C, 0xE1A04000},
      {0x176AA4, 0xE1A01004},
      {0x176AF0, 0xE92D4010},
      {0x176AFC, 0xE3A01016},
      {0x176AEC, 0x000055DA},
      // lives
      {0x138C38, 0xE92D4010},
      {0x138C4C, 0xE1D013FE},
      {0x28E680, 0xE59F0004},
      {0x28E670, 0xE5900014},
      // job queue
      {0x1FB0C8, 0xE5900068},
      {0x1FB0D0, 0xE92D40F8},
      {0x1FB0DC, 0xE5810014},
      {0x1FB0F8, 0xE594002C},
      {0x1FB114, 0xE1A00001},
      // camera
      {0x265BC0, 0xE92D4FF0},
      {0x274638, 0xEBFFC560},
      {0x158CB4, 0xEB043DFD},
      {0x324334, 0xEBFD105D},
      {0x1C5994, 0xEB022117},
      {0x1C59C0, 0x44FA0000},
  };
  return words;
}
inline void put_game_code() {
  for (const CodeWord& w : game_code_words()) put(w.address, w.word);
}

// An environment variable set for one scope (unset again at its end).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Lines of a captured text.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < text.size()) {
    size_t b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    out.push_back(text.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

// A heap for the fixtures' records.
constexpr uint32_t kHeap = 0x08000000;

// A job queue in the heap: its list head at +0x2C, each entry's link at +0x14.
constexpr uint32_t kQueue = kHeap + 0x100;
constexpr uint32_t kQueueObject = kHeap + 0x80;  // +0x68: the queue
inline uint32_t queue_entry(int i) { return kHeap + 0x200 + 0x40 * uint32_t(i); }
inline void make_queue_list(const std::vector<uint32_t>& entries) {
  uint32_t link = kQueue + 0x2C;
  for (uint32_t e : entries) {
    put(link, e);
    link = e + 0x14;
  }
  put(link, 0);
}
inline std::vector<uint32_t> queue_list() {
  std::vector<uint32_t> out;
  for (uint32_t e = word(kQueue + 0x2C); e && out.size() < 16; e = word(e + 0x14)) {
    out.push_back(e);
  }
  return out;
}

class GameTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    native_hooks_reset();
    qm_game_hooks_reset_for_tests();
    // The game's code area and a heap for the fixtures' records.
    memset(native_guest_base + 0x00100000, 0, 0x00400000);
    memset(native_guest_base + kHeap, 0, 0x00100000);
    g_kernel.region_count = 0;
    qm_extras_mask.store(0);
    QM::published_settings.wide_culling.store(true);
    QM::published_settings.widescreen.store(true);
    qm_3ds_mode_on.store(false);
    native_init_guest_cpu(&t, 0x00100000);
  }
  void TearDown() override {
    native_hooks_reset();
    qm_game_hooks_reset_for_tests();
    kernel_set_current_thread(nullptr);
  }
  // Runs f with stderr captured; returns what it wrote.
  template <typename F>
  std::string captured(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
  GuestCpu& cpu() { return t.cpu; }

  GuestThread t{};
};

}  // namespace gametest
