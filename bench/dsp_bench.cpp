// The audio thread's frame (goal: 80 us or less for 24 sources against a
// 4.9 ms period), the final mix, and the audio callback (goal: 3 us, no lock
// or allocation).
#include <benchmark/benchmark.h>

#include <vector>

#include "tests/hle/dsp_memory.h"

namespace {

// Leaves the benchmark's own thread to run frames and callbacks by hand; running is set last,
// after the resets.
void start_dsp() {
  dsp_no_thread_for_tests();
  dsp_reset_for_tests();
  dsp_output_reset_for_tests();
  dsp_output_fake_device_for_tests(1);
  g_dsp.running.store(1);
}

// Drains what a frame adds, so the ring never fills.
void drain() {
  // 160 stereo pairs of 16-bit samples, four bytes a pair.
  static uint8_t out[160 * 4];
  dsp_audio_callback(nullptr, out, sizeof out);
}

// 24 looping sources of one format on all three buses.
void setup_sources(DspMemory& m, uint8_t format, int channels, float rate) {
  start_dsp();
  std::vector<uint8_t> data(8192 * 4);
  // i * 37 alone would repeat every 256 bytes; the shifted term stretches the period to 8192.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + (i >> 5));
  uint32_t buf = m.put(data.data(), data.size());
  const int16_t coefs[16] = {2048, 0,   3600, -1700, 1800, -800, 0,    0,
                             -900, 300, 4000, -2000, 1024, 1024, 3000, -1500};
  for (int s = 0; s < DSP_SOURCES; ++s) {
    for (int b = 0; b < 3; ++b) m.gains(s, b, 0.3f, 0.3f, 0.1f, 0.1f);
    m.format(s, format, channels);
    m.coefs(s, coefs);
    m.rate(s, rate);
    // Both lengths cover the whole 32768-byte buffer: 8192 stereo 16-bit samples at 4 bytes each,
    // or 4096 ADPCM blocks of 8 bytes holding 14 samples each, 57344 in all.
    m.queued(s, 0, buf, format == DSP_ADPCM ? 8192 * 4 / 8 * 14 : 8192, uint16_t(s + 1), true);
    m.enable(s, true);
  }
  g_dsp.aux_enable[0] = g_dsp.aux_enable[1] = 1;
  // One frame runs untimed, so the first pass over the new settings stays out of the measurement.
  dsp_run_frame();
  drain();
}

void BM_DspFramePcm16Stereo(benchmark::State& state) {
  DspMemory m;
  setup_sources(m, DSP_PCM16, 2, 1.0f);
  for (auto _ : state) {
    dsp_run_frame();
    // The drain is timed together with the frame.
    drain();
  }
}
BENCHMARK(BM_DspFramePcm16Stereo);

void BM_DspFrameAdpcm(benchmark::State& state) {
  DspMemory m;
  setup_sources(m, DSP_ADPCM, 1, 1.37f);
  for (auto _ : state) {
    dsp_run_frame();
    drain();
  }
}
BENCHMARK(BM_DspFrameAdpcm);

void BM_DspMixFrame(benchmark::State& state) {
  start_dsp();
  static DspBuses buses;
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) {
      // Values lie between -20000 and 19999, so buses summed at full level can pass the 16-bit
      // range.
      for (int c = 0; c < 4; ++c) buses[b][i][c] = (i * 977 + c * 13 + b) % 40000 - 20000;
    }
  }
  for (auto _ : state) {
    dsp_mix_frame(buses);
    drain();
  }
}
BENCHMARK(BM_DspMixFrame);

void BM_DspAudioCallback512(benchmark::State& state) {
  start_dsp();
  std::vector<int16_t> pairs(2 * 512, 1234);
  static uint8_t out[512 * 4];
  dsp_set_volume(0.8f);
  // Each iteration pushes 512 pairs and takes 512, so these 2048 remain as a cushion.
  std::vector<int16_t> prefill(2 * 2048, 1);
  dsp_ring_push_for_tests(prefill.data(), 2048);
  for (auto _ : state) {
    dsp_ring_push_for_tests(pairs.data(), 512);
    dsp_audio_callback(nullptr, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DspAudioCallback512);

}  // namespace
