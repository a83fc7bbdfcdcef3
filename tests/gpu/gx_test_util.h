// GX commands and PICA lists as tests drive them: guest memory, a renderer
// that records its calls (and may claim the work), a draw recorder, and lists
// written command by command.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tests/gpu/gsp_test_util.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

// Renderer calls as lines such as "write_back 1f000000-1f000100".
struct RendererRecorder {
  std::vector<std::string> calls;
  int display_result = 0, screen_result = 0, copy_result = 0;
  // Where pictures are on their way: pending(start, end) answers 1 for a
  // range that meets one of these (asked from any thread).
  std::vector<GxSpan> pending_spans;
  void set_pending(std::vector<GxSpan> spans) {
    std::lock_guard<std::mutex> hold(lock);
    pending_spans = std::move(spans);
  }
  void set_pending_everywhere(bool on) {
    set_pending(on ? std::vector<GxSpan>{{0, 0xFFFFFFFFu}} : std::vector<GxSpan>{});
  }
  int pending_over(uint32_t start, uint32_t end) {
    std::lock_guard<std::mutex> hold(lock);
    for (const GxSpan& p : pending_spans)
      if (p.start < end && start < p.end) return 1;
    return 0;
  }
  // Runs inside before_fill: a test holds the runner there.
  std::function<void()> in_before_fill;
  std::mutex lock;  // renderer calls come from the GX thread and game threads

  static RendererRecorder*& current() {
    static RendererRecorder* r = nullptr;
    return r;
  }
  static void add(const char* fmt, ...) __attribute__((format(printf, 1, 2))) {
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(current()->lock);
    current()->calls.emplace_back(line);
  }
  RendererRecorder() {
    current() = this;
    static const GxRendererCalls kCalls = {
        [](uint32_t s, uint32_t e) { add("write_back %08x-%08x", s, e); },
        [](uint32_t s, uint32_t e) { add("invalidate %08x-%08x", s, e); },
        [](uint32_t s, uint32_t e) {
          add("before_fill %08x-%08x", s, e);
          if (current()->in_before_fill) current()->in_before_fill();
        },
        [](uint32_t s, uint32_t e, uint32_t v, int b) {
          add("fill %08x-%08x %08x %d", s, e, v, b);
        },
        [](const GxLines& l) {
          if (gx_lines_whole(l))
            add("forget %08x-%08x", l.start, l.end);
          else
            add("forget %08x-%08x runs %x every %x", l.start, l.end, l.run, l.stride);
        },
        [](uint32_t s, uint32_t e) { add("depth_read %08x-%08x", s, e); },
        [](uint32_t i, uint32_t o, uint32_t is, uint32_t os, uint32_t f) {
          add("display_transfer %08x %08x %08x %08x %08x", i, o, is, os, f);
          return current()->display_result;
        },
        [](uint32_t i, uint32_t o, uint32_t is, uint32_t os, uint32_t f) {
          add("screen_transfer %08x %08x %08x %08x %08x", i, o, is, os, f);
          return current()->screen_result;
        },
        [](uint32_t s, uint32_t d, uint32_t n, uint32_t il, uint32_t ol) {
          add("texture_copy %08x %08x %x %08x %08x", s, d, n, il, ol);
          return current()->copy_result;
        },
        [](uint32_t s, uint32_t e) {
          add("pending %08x-%08x", s, e);
          return current()->pending_over(s, e);
        },
        [](uint32_t o) { add("list %08x", o); },
    };
    gx_set_renderer_calls(&kCalls);
  }
  ~RendererRecorder() {
    gx_set_renderer_calls(nullptr);
    current() = nullptr;
  }
};

// Draws as the PICA front end hands them over: indexed flag, and the
// immediate-mode vertices pending at the time.
struct DrawRecorder {
  struct Draw {
    int indexed;
    int immediate;
    uint32_t vertices;
    uint32_t reg_0e0, reg_0e1, reg_105, reg_106;
  };
  std::vector<Draw> draws;

  static DrawRecorder*& current() {
    static DrawRecorder* r = nullptr;
    return r;
  }
  static void draw(int indexed) {
    const uint32_t* r = PicaRegisterFile;
    current()->draws.push_back(Draw{indexed, g_pica_immediate.drawing,
                                    g_pica_immediate.drawing ? g_pica_immediate.count : 0, r[0x0E0],
                                    r[0x0E1], r[0x105], r[0x106]});
  }
  DrawRecorder() {
    current() = this;
    pica_set_draw_for_tests(draw);
  }
  ~DrawRecorder() {
    pica_set_draw_for_tests(nullptr);
    current() = nullptr;
  }
};

// A command list built command by command.
struct ListBuilder {
  std::vector<uint32_t> words;
  // header fields: register, byte mask, extra values, consecutive
  ListBuilder& cmd(uint32_t reg, std::initializer_list<uint32_t> values, uint32_t mask = 0xF,
                   bool consecutive = false) {
    std::vector<uint32_t> v(values);
    uint32_t extra = uint32_t(v.size() - 1);
    words.push_back(v[0]);
    words.push_back(reg | mask << 16 | extra << 20 | (consecutive ? 0x80000000u : 0));
    for (size_t i = 1; i < v.size(); ++i) words.push_back(v[i]);
    if (extra & 1) words.push_back(0);
    return *this;
  }
  ListBuilder& raw(std::initializer_list<uint32_t> w) {
    words.insert(words.end(), w);
    return *this;
  }
  uint32_t bytes() const { return uint32_t(words.size() * 4); }
  // Runs the words as a snapshot would (address only names the list).
  void run(uint32_t address = 0x14200000) const { pica_run_list(words.data(), address, bytes()); }
  // Puts the words into guest memory at address.
  void put(uint32_t address) const { memcpy(guest_ptr(address), words.data(), bytes()); }
};

// The working folder moved into a temporary one for the files a test makes.
struct InTempDir {
  qmtest::TempDir dir{"gpu"};
  std::filesystem::path previous = std::filesystem::current_path();
  InTempDir() { std::filesystem::current_path(dir.path()); }
  ~InTempDir() { std::filesystem::current_path(previous); }
};

// A clean PICA and GSP for each test, with guest memory reserved.
struct PicaFixture : testing::Test {
  void SetUp() override {
    // No presenter lends a device here: the software renderer, chosen without
    // the renderer's "unavailable" line.
    setenv("ZUM_RENDERER", "sw", 1);
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    pica_reset_for_tests();
    gsp_reset_for_tests();
  }
  void TearDown() override {
    pica_reset_for_tests();
    gsp_reset_for_tests();
  }
};

inline std::vector<uint8_t> guest_bytes(uint32_t address, uint32_t n) {
  return std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + n);
}
inline void put_guest_bytes(uint32_t address, const std::vector<uint8_t>& b) {
  memcpy(guest_ptr(address), b.data(), b.size());
}
// Runs one command; its interrupts as a pair.
inline std::pair<int, int> run_gx(const GxCommand& c, uint32_t* words = nullptr) {
  int irq[2] = {7, 7};
  gx_run_command(&c, words, irq);
  return {irq[0], irq[1]};
}

inline uint32_t f24_bits(float f) {
  // Test-side encoder for numbers a float24 holds exactly.
  uint32_t b;
  memcpy(&b, &f, 4);
  if ((b & 0x7FFFFFFF) == 0) return (b >> 31) << 23;
  uint32_t sign = b >> 31, exponent = (b >> 23) & 0xFF, mantissa = (b >> 7) & 0xFFFF;
  return sign << 23 | (exponent - 64) << 16 | mantissa;
}
