// End to end: a guest thread starts the DSP and waits for its interrupts; a
// looping sine in guest memory comes out of SDL's disk audio driver at its
// pitch and level.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "tests/hle/dsp_memory.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"

namespace {

constexpr int kPeriods = 10, kLength = 441;  // 32728 * 10 / 441 = 742.1 Hz
constexpr double kAmplitude = 20000;
constexpr int kWaits = 40;

// The longest stretch without an underrun's silence; its start and length in frames.
void longest_run(const std::vector<int16_t>& s, size_t* start, size_t* length) {
  *start = *length = 0;
  size_t frames = s.size() / 2, run = 0, zeros = 0;
  for (size_t f = 0; f < frames; ++f) {
    zeros = s[2 * f] == 0 ? zeros + 1 : 0;
    if (zeros >= 8) {
      run = 0;
      continue;
    }
    ++run;
    if (run > *length) {
      *length = run;
      *start = f + 1 - run;
    }
  }
}

std::vector<int16_t> read_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() / 4 * 2);
  memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

TEST(DspEndToEnd, GuestFedSineComesOutAtItsPitchAndLevel) {
  qmtest::TempDir dir("dspdisk");
  std::string raw = dir.file("out.raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
  kernel_init();

  // The game's settings: one looping sine, left at half and right at a quarter.
  DspMemory m;
  std::vector<int16_t> sine(kLength);
  for (int k = 0; k < kLength; ++k) {
    sine[size_t(k)] =
        int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * kPeriods * k / kLength + 0.3)));
  }
  m.gains(0, 0, 0.5f, 0.25f);
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, m.put_pcm16(sine), kLength, 1, true);
  m.enable(0, true);

  uint32_t dsp = srv_open_session("dsp::DSP");
  ASSERT_NE(dsp, 0u);
  uint32_t irq;
  kernel_create_event(KRESET_ONESHOT, &irq);
  const uint32_t kState = 0x00320000, kResults = 0x00330000;
  kt_write(kState, 0);
  KScript s;
  s.tls_store(0x80, 0x00150082)
      .tls_store(0x84, 2)
      .tls_store(0x88, 2)
      .tls_store(0x90, irq)
      .svc(0x32, dsp);
  s.tls_store(0x80, 0x000D0082)
      .tls_store(0x84, 2)
      .tls_store(0x88, 1)
      .tls_store(0x90, kState)
      .svc(0x32, dsp);
  for (int k = 0; k < kWaits; ++k) s.svc(0x24, irq, 0, 1000000000, 0);
  s.end();
  s.put(0x00340000, kResults);

  testing::internal::CaptureStderr();
  uint32_t thread = 0;
  ASSERT_EQ(kernel_create_thread(nullptr, 30, KS_THREAD_ENTRY, 0x00340000, 0x0D000000, 0, &thread),
            0u);
  ASSERT_TRUE(kt_wait_for([&] { return kt_thread_of(thread)->finished.load() != 0; }, 60000));
  // Every wait was ended by a frame's interrupt, none by its timeout.
  for (int k = 0; k < kWaits; ++k) ASSERT_EQ(kt_read(kResults + 48 + 24 * uint32_t(k)), 0u) << k;

  // Sound keeps coming while the game no longer waits; a loaded machine may
  // starve the audio thread, so wait for a stretch without underruns.
  std::vector<int16_t> out;
  size_t start = 0, length = 0;
  ASSERT_TRUE(kt_wait_for(
      [&] {
        out = read_samples(raw);
        longest_run(out, &start, &length);
        return length >= 8192 + 1024;
      },
      60000))
      << "longest stretch " << length << " of " << out.size() / 2 << " frames";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zum: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's disk "
                     "driver) on "),
            std::string::npos)
      << err;

  // Past the ramp of the first frame: whole periods for the pitch, peaks for the level.
  qmtest::Tone tone = qmtest::measure_tone(out, start + 1024, 8192, 32728.0);
  ASSERT_GT(tone.crossings, 100);
  double expected = 32728.0 * kPeriods / kLength;
  EXPECT_NEAR(tone.pitch, expected, expected * 0.001) << tone.crossings << " crossings";
  EXPECT_NEAR(tone.peak_left, kAmplitude * 0.5, 60);
  EXPECT_NEAR(tone.peak_right, kAmplitude * 0.25, 30);
}

}  // namespace
