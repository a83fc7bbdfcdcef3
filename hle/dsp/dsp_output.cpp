// Between the audio thread and the host's audio device: the final mix, the
// output ring (one writer each side, no lock), the SDL device, the volume and
// the optional WAV dump.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hle/dsp/dsp_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kRingFrames = 16384;
// Works as an index mask only because kRingFrames is a power of two; that also keeps slots in
// sequence when the 32-bit counters wrap.
constexpr uint32_t kRingMask = kRingFrames - 1;
// Ten mixed frames of 160, about 49 ms, must be waiting before playback starts or resumes.
constexpr uint32_t kPrefill = 1600;
constexpr size_t kWavHeader = 44;

struct Output {
  // Frame k lives at k & kRingMask: left in the low half, right in the high.
  uint32_t ring[kRingFrames];
  // Both counters run freely and wrap at 32 bits; written minus played is the fill, so 16384 means
  // full and 0 empty.
  std::atomic<uint32_t> written{0};  // the DSP thread's
  std::atomic<uint32_t> played{0};   // the callback's
  std::atomic<uint32_t> underruns{0};
  std::atomic<uint32_t> dropped{0};
  // A load's request to empty the ring: (1 << 32) | the played count to take.
  std::atomic<uint64_t> discard{0};
  // 0 while the callback waits for the prefill, 1 while it plays.
  int started = 0;  // callback only
  std::atomic<float> volume{1.0f};
  std::atomic<SDL_AudioDeviceID> device{0};
  std::atomic<int> fake_device{0};
  // Under the DSP lock.
  bool opened = false;
  FILE* wav = nullptr;
  uint64_t wav_bytes = 0;
  int16_t last_mix[DSP_FRAME_SAMPLES * 2];
};
Output g_out;

// The bounds are tested before the cast, since converting an out-of-range double to int16_t is
// undefined. In-range values truncate toward zero: -1.9 gives -1.
int16_t clamp16(double v) {
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return int16_t(v);
}

void write_wav_header(FILE* f, uint32_t riff, uint32_t data) {
  uint8_t h[kWavHeader];
  auto put32 = [&](int at, uint32_t v) { memcpy(h + at, &v, 4); };
  auto put16 = [&](int at, uint16_t v) { memcpy(h + at, &v, 2); };
  memcpy(h, "RIFF", 4);
  put32(4, riff);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 2);
  put32(24, uint32_t(DSP_SAMPLE_RATE));
  put32(28, uint32_t(DSP_SAMPLE_RATE) * 4);
  put16(32, 4);
  put16(34, 16);
  memcpy(h + 36, "data", 4);
  put32(40, data);
  fwrite(h, 1, sizeof h, f);
}

void open_wav() {
  const char* path = getenv("ZUM_DSP_WAV");
  if (!path || !*path) return;
  FILE* f = fopen(path, "wb");
  if (!f) return;
  // The sizes stay 0 until dsp_finish_wav rewrites the header with the real ones.
  write_wav_header(f, 0, 0);
  g_out.wav = f;
  g_out.wav_bytes = 0;
  static std::once_flag registered;
  // Registered once per process, however often a reset lets the dump open again.
  std::call_once(registered, [] { atexit(dsp_finish_wav); });
}

void open_device() {
  if (native_mute.load()) {
    if (!getenv("ZUM_DSP_DUMMY_TEST")) return;
    // Must come before SDL_InitSubSystem, which picks the driver.
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    fprintf(stderr, "dsp: SDL audio: %s\n", SDL_GetError());
    return;
  }
  SDL_AudioSpec want{}, have{};
  want.freq = DSP_SAMPLE_RATE;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 512;
  want.callback = [](void* user, Uint8* stream, int length) {
    dsp_audio_callback(user, stream, length);
  };
  // With no changes allowed, SDL converts to the wanted format itself, so the callback can count
  // on 4 bytes per stereo frame.
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (dev == 0) {
    fprintf(stderr, "dsp: SDL_OpenAudioDevice: %s\n", SDL_GetError());
    return;
  }
  g_out.device.store(dev);
  SDL_PauseAudioDevice(dev, 0);

  char* name = nullptr;
  SDL_AudioSpec def{};
  bool known = SDL_GetDefaultAudioInfo(&name, &def, 0) == 0;
  const char* driver = SDL_GetCurrentAudioDriver();
  char line[512];
  int n = snprintf(
      line, sizeof line,
      "zum: audio output opened (%d Hz, %d channels, %d-frame buffer; SDL's %s driver) on %s",
      have.freq, int(have.channels), int(have.samples), driver ? driver : "?",
      known && name ? name : "the system's default output");
  // snprintf returns the length it wanted, so a truncated line must not be extended: line + n
  // would lie past the buffer.
  if (known && n > 0 && size_t(n) < sizeof line) {
    snprintf(line + n, sizeof line - size_t(n), " (the device: %d Hz, %d channels)", def.freq,
             int(def.channels));
  }
  fprintf(stderr, "%s\n", line);
  SDL_free(name);
}

// Stores what fits and drops the newest rest. With a fill of 16300 and 160 frames to add, 84 go in
// and 76 count as dropped.
void push_frames(const int16_t* pairs, uint32_t count) {
  uint32_t w = g_out.written.load(std::memory_order_relaxed);
  // Acquire pairs with the callback's release store, so a slot is reused only after its old frame
  // has been read.
  uint32_t p = g_out.played.load(std::memory_order_acquire);
  for (uint32_t k = 0; k < count; ++k) {
    if (w - p > kRingMask) {
      g_out.dropped.fetch_add(count - k, std::memory_order_relaxed);
      break;
    }
    // The casts through uint16_t stop a negative left sample from sign-extending over the right
    // one: -1 must become 0x0000FFFF.
    g_out.ring[w & kRingMask] =
        uint32_t(uint16_t(pairs[2 * k])) | (uint32_t(uint16_t(pairs[2 * k + 1])) << 16);
    ++w;
  }
  // The frames are in place before the callback can see the new count.
  g_out.written.store(w, std::memory_order_release);
}

}  // namespace

void dsp_mix_frame(const DspBuses& buses) {
  double volume[3];
  for (int b = 0; b < 3; ++b) volume[b] = double(g_dsp.volumes[b]);
  int16_t* out = g_out.last_mix;
  for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) {
    for (int side = 0; side < 2; ++side) {
      int16_t bus[3];
      for (int b = 0; b < 3; ++b) {
        // Back channels fold into the front ones at 64 bits, before the volume and the clamp.
        bus[b] = clamp16(double(buses[b][i][side] + buses[b][i][side + 2]) * volume[b]);
      }
      // The order of the clamps is audible: master 30000 plus aux 0 10000 saturates to 32767, and
      // aux 1 at -5000 then gives 27767, where a single sum would give 35000 and clamp to 32767.
      int16_t first = clamp16(double(int32_t(bus[1]) + bus[0]));
      out[2 * i + side] = clamp16(double(int32_t(first) + bus[2]));
    }
  }
  if (g_out.wav) {
    fwrite(out, 4, DSP_FRAME_SAMPLES, g_out.wav);
    g_out.wav_bytes += DSP_FRAME_SAMPLES * 4;
  }
  if (dsp_device_open()) push_frames(out, DSP_FRAME_SAMPLES);
}

void dsp_audio_callback(void*, uint8_t* stream, int length) {
  Output& o = g_out;
  // Bit 32 keeps a request nonzero even when the count to take is 0. It is applied before the fill
  // is computed, and playback then waits for a new prefill.
  if (uint64_t d = o.discard.exchange(0, std::memory_order_acquire)) {
    o.played.store(uint32_t(d), std::memory_order_release);
    o.started = 0;
  }
  uint32_t frames = length > 0 ? uint32_t(length) / 4 : 0;
  uint32_t played = o.played.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right across the wrap: written 5 and played 0xFFFFFFFB give 10.
  uint32_t fill = o.written.load(std::memory_order_acquire) - played;
  if (!o.started && fill >= kPrefill) o.started = 1;
  uint32_t n = 0;
  if (o.started) {
    n = fill < frames ? fill : frames;
    float volume = o.volume.load(std::memory_order_relaxed);
    int16_t* out = reinterpret_cast<int16_t*>(stream);
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t f = o.ring[(played + k) & kRingMask];
      // The product fits 16 bits because dsp_set_volume keeps the volume within 0 to 1.
      out[2 * k] = int16_t(float(int16_t(f & 0xFFFF)) * volume);
      out[2 * k + 1] = int16_t(float(int16_t(f >> 16)) * volume);
    }
    o.played.store(played + n, std::memory_order_release);
  }
  // If 512 frames are wanted and 300 remain, 300 play, 212 are silence and one underrun is
  // counted. Clearing started brings the prefill wait back, and silence during that wait counts no
  // underrun.
  if (n < frames) {
    if (o.started) o.underruns.fetch_add(1, std::memory_order_relaxed);
    memset(stream + size_t(n) * 4, 0, size_t(frames - n) * 4);
    o.started = 0;
  }
}

void dsp_open_output() {
  if (g_out.opened) return;
  // Set before the attempts, so a failed open is not retried on later calls.
  g_out.opened = true;
  open_wav();
  open_device();
}

bool dsp_device_open() { return g_out.device.load() != 0 || g_out.fake_device.load() != 0; }

uint32_t dsp_ring_fill() {
  return g_out.written.load(std::memory_order_acquire) -
         g_out.played.load(std::memory_order_acquire);
}
uint32_t dsp_ring_dropped() { return g_out.dropped.load(); }
uint32_t dsp_ring_played() { return g_out.played.load(); }

void dsp_ring_discard() {
  // Only frames written up to now are discarded; those pushed before the callback takes the
  // request survive.
  uint32_t to = g_out.written.load(std::memory_order_relaxed);
  if (dsp_device_open()) {
    g_out.discard.store((uint64_t(1) << 32) | to, std::memory_order_release);
  } else {
    // No callback runs without a device.
    g_out.played.store(to, std::memory_order_release);
  }
}

const int16_t* dsp_last_mix() { return g_out.last_mix; }

void dsp_wav_sizes(uint64_t data_bytes, uint32_t* riff, uint32_t* data) {
  const uint64_t top = 0xFFFFFFFFull;
  *data = uint32_t(data_bytes > top ? top : data_bytes);
  *riff = uint32_t(data_bytes + 36 > top ? top : data_bytes + 36);
}

void dsp_set_volume(float volume) {
  // Written as a negated test so that NaN also becomes 0.
  if (!(volume > 0.0f)) volume = 0.0f;
  if (volume > 1.0f) volume = 1.0f;
  g_out.volume.store(volume);
}

unsigned dsp_underruns() { return g_out.underruns.load(); }

void dsp_print_ring_stats() {
  if (!dsp_device_open()) return;
  fprintf(stderr, "zum: audio ring fill %u frames, underruns %u, dropped %u\n", dsp_ring_fill(),
          dsp_underruns(), dsp_ring_dropped());
}

// Takes the DSP lock itself, so the caller must not hold it. Clearing the pointer under the lock
// stops the mix from writing to a closed file and makes a second call harmless.
void dsp_finish_wav() {
  std::lock_guard<std::mutex> hold(g_dsp.lock);
  FILE* f = g_out.wav;
  if (!f) return;
  g_out.wav = nullptr;
  uint32_t riff, data;
  dsp_wav_sizes(g_out.wav_bytes, &riff, &data);
  if (fseek(f, 0, SEEK_SET) == 0) write_wav_header(f, riff, data);
  fclose(f);
}

void dsp_ring_push_for_tests(const int16_t* pairs, uint32_t count) { push_frames(pairs, count); }

void dsp_output_fake_device_for_tests(int on) {
  g_out.fake_device.store(on);
  // Keeps dsp_open_output from opening a real device or a dump.
  if (on) g_out.opened = true;
}

void dsp_output_reset_for_tests() {
  // Closed first, so that no callback is running while the counters and started are reset.
  if (SDL_AudioDeviceID dev = g_out.device.exchange(0)) SDL_CloseAudioDevice(dev);
  dsp_finish_wav();
  g_out.opened = false;
  g_out.fake_device.store(0);
  g_out.written.store(0);
  g_out.played.store(0);
  g_out.underruns.store(0);
  g_out.dropped.store(0);
  g_out.discard.store(0);
  g_out.started = 0;
  g_out.volume.store(1.0f);
  memset(g_out.last_mix, 0, sizeof g_out.last_mix);
}
