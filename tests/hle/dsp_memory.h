// Synthetic DSP memory for driving frames: the game's settings in the read
// region, sample buffers in main memory, and the statuses the frame writes.
#pragma once

#include <cstring>
#include <vector>

#include "hle/dsp/dsp_internal.h"
#include "runtime/runtime.h"

// Lays out by hand the guest memory that a DSP frame reads, so tests can drive the mixer without a
// game. Setters write one source's fields into the read region and raise the matching dirty bits;
// dsp_frame_left then runs a frame, and status decodes what that frame wrote to the other region.
// Settings therefore go in before the frame they should affect. A test that makes region 1 the
// newer one must also swap read and write, since no method here updates them.
struct DspStatus {
  uint8_t enabled;
  uint8_t started;
  uint16_t sync;
  uint32_t position;
  uint16_t id;
  uint16_t previous;
};

class DspMemory {
 public:
  // Counters 1 (region 0) and 0 (region 1): region 0 is read, region 1 written.
  uint32_t read = DSP_REGION0, write = DSP_REGION1;
  // Sample buffers: guest main memory and its physical address.
  static constexpr uint32_t kSamples = 0x14100000;
  static constexpr uint32_t kPhysical = kSamples + 0x0C000000;

  DspMemory() {
    native_reserve_guest_memory();
    memset(guest_ptr(DSP_REGION0), 0, 0x8000);
    memset(guest_ptr(DSP_REGION1), 0, 0x8000);
    // Left equal, the counters would select region 1.
    w16(DSP_REGION0 + DSP_FRAME_COUNTER, 1);
    w16(DSP_REGION1 + DSP_FRAME_COUNTER, 0);
    next_ = kSamples;
  }

  static void w8(uint32_t a, uint8_t v) { *guest_ptr(a) = v; }
  static void w16(uint32_t a, uint16_t v) { memcpy(guest_ptr(a), &v, 2); }
  static void w32(uint32_t a, uint32_t v) { memcpy(guest_ptr(a), &v, 4); }
  static void wf(uint32_t a, float v) { memcpy(guest_ptr(a), &v, 4); }
  // Stores the high half first: 0x80000010 becomes 0x8000 at a and 0x0010 at a + 2. A plain w32
  // would leave the halves swapped on a little-endian host.
  static void w32s(uint32_t a, uint32_t v) {
    w16(a, uint16_t(v >> 16));
    w16(a + 2, uint16_t(v));
  }
  static uint16_t r16(uint32_t a) {
    uint16_t v;
    memcpy(&v, guest_ptr(a), 2);
    return v;
  }
  static uint32_t r32(uint32_t a) {
    uint32_t v;
    memcpy(&v, guest_ptr(a), 4);
    return v;
  }

  uint32_t config(int s) const {
    return read + DSP_SOURCE_CONFIG + uint32_t(s) * DSP_SOURCE_CONFIG_SIZE;
  }
  // Adds to the bits already set, so several setters before one frame all take effect; the frame
  // clears the word once it has read it.
  void dirty(int s, uint32_t bits) { w32(config(s), r32(config(s)) | bits); }

  void enable(int s, bool on) {
    w8(config(s) + 0xA0, on);
    dirty(s, 1u << 16);
  }
  void gains(int s, int bus, float fl, float fr, float bl = 0, float br = 0) {
    // Four floats per bus: bus 1 starts at offset 0x14 and raises bit 26.
    uint32_t g = config(s) + 0x04 + 0x10 * uint32_t(bus);
    wf(g, fl);
    wf(g + 4, fr);
    wf(g + 8, bl);
    wf(g + 12, br);
    dirty(s, 1u << (25 + bus));
  }
  void rate(int s, float r) {
    wf(config(s) + 0x34, r);
    dirty(s, 1u << 18);
  }
  // Format and channels, with the embedded buffer when length is not 0.
  void format(int s, uint8_t fmt, int channels) {
    w16(config(s) + 0xB4, uint16_t((fmt << 2) | (channels == 2 ? 2 : 1)));
    dirty(s, 1u << 0);
  }
  void embedded(int s, uint32_t guest, uint32_t length, uint16_t id, bool looping = false,
                uint32_t position = 0) {
    uint32_t c = config(s);
    w32s(c + 0xAC, guest + 0x0C000000);
    w32s(c + 0xB0, length);
    w16(c + 0xBC, uint16_t(looping ? 2 : 0));
    w16(c + 0xBE, id);
    w32s(c + 0xA4, position);
    // The position field is written even when 0, but bit 21 is raised only for a nonzero one.
    dirty(s, (1u << 30) | (position ? 1u << 21 : 0));
  }
  void queued(int s, int slot, uint32_t guest, uint32_t length, uint16_t id, bool looping = false,
              int16_t h1 = 0, int16_t h2 = 0, bool history = false) {
    uint32_t e = config(s) + 0x4C + uint32_t(slot) * 20;
    w32s(e, guest + 0x0C000000);
    w32s(e + 4, length);
    w16(e + 0x0A, uint16_t(h1));
    w16(e + 0x0C, uint16_t(h2));
    w8(e + 0x0E, history);
    w8(e + 0x0F, looping);
    w16(e + 0x10, id);
    // The mask gathers one bit per slot, so buffers queued before the same frame arrive together;
    // slot 2 lies at offset 0x74 and adds 4.
    w16(config(s) + 0x4A, uint16_t(r16(config(s) + 0x4A) | (1u << slot)));
    dirty(s, 1u << 19);
  }
  void coefs(int s, const int16_t (&c)[16]) {
    uint32_t a = read + DSP_ADPCM_COEFS + uint32_t(s) * DSP_ADPCM_COEFS_SIZE;
    memcpy(guest_ptr(a), c, sizeof c);
    dirty(s, 1u << 2);
  }
  DspStatus status(int s) const {
    uint32_t a = write + DSP_SOURCE_STATUS + uint32_t(s) * DSP_STATUS_SIZE;
    return {*guest_ptr(a), *guest_ptr(a + 1), r16(a + 2), (uint32_t(r16(a + 4)) << 16) | r16(a + 6),
            r16(a + 8),    r16(a + 10)};
  }

  // Guest memory for sample data.
  uint32_t put(const void* data, size_t size) {
    uint32_t a = next_;
    memcpy(guest_ptr(a), data, size);
    // Rounds up to 16 bytes to keep the next buffer aligned: 10 bytes advance by 16.
    next_ += uint32_t((size + 15) & ~size_t(15));
    return a;
  }
  uint32_t put_pcm16(const std::vector<int16_t>& v) { return put(v.data(), v.size() * 2); }

 private:
  uint32_t next_;
};

// The game's channel-2 interrupt event, registered as the game does it.
inline void dsp_register_irq(uint32_t handle) {
  uint32_t cmd[64] = {0x00150082, 2, 2, 0, handle};
  dsp_handle_request(nullptr, cmd, nullptr);
}

// One frame and its left and right output.
inline std::vector<int16_t> dsp_frame_left() {
  dsp_run_frame();
  std::vector<int16_t> left(DSP_FRAME_SAMPLES);
  // Samples are interleaved pairs, so the even entries are the left side.
  for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) left[size_t(i)] = dsp_last_mix()[2 * i];
  return left;
}
