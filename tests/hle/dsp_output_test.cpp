// The output ring and its callback, the final mix, the volume, the WAV dump
// and the SDL device (the dummy driver stands in for a sound card).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "hle/dsp/dsp_internal.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Exercises the last stage of the audio path: bus sums are mixed and clamped into a ring, and an
// audio callback drains it. Tests fill the ring with push or dsp_mix_frame and play the sound
// card's part themselves by calling the callback through pull. The ring, its counters and the
// device flag are global, so they are reset around each test. A reset also takes the fake device
// away, which is why it is set again after one. The WAV dump is checked byte by byte, and a single
// test opens a device through SDL.
class DspOutput : public testing::Test {
 protected:
  void SetUp() override {
    dsp_no_thread_for_tests();
    dsp_reset_for_tests();
    dsp_output_reset_for_tests();
  }
  void TearDown() override {
    dsp_output_reset_for_tests();
    // Two tests mute the game and leave it so; without this, later tests would run muted.
    native_mute.store(0);
  }
  static void push(uint32_t frames, int16_t left = 1000, int16_t right = -1000) {
    std::vector<int16_t> pairs;
    for (uint32_t k = 0; k < frames; ++k) {
      pairs.push_back(left);
      pairs.push_back(right);
    }
    dsp_ring_push_for_tests(pairs.data(), frames);
  }
  // One callback request of n frames; its samples.
  static std::vector<int16_t> pull(uint32_t frames) {
    // The nonzero fill proves that silence was written: samples the callback left alone would not
    // read as 0.
    std::vector<int16_t> out(frames * 2, 0x5A5A);
    // The callback takes its length in bytes, 4 to a stereo frame.
    dsp_audio_callback(nullptr, reinterpret_cast<uint8_t*>(out.data()), int(frames * 4));
    return out;
  }
  // from counts samples, not frames, so callers double a frame index.
  static bool silent(const std::vector<int16_t>& v, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i) {
      if (v[i] != 0) return false;
    }
    return true;
  }
};

TEST_F(DspOutput, CallbackWaitsForThePrefillAndWaitsAgainAfterAnUnderrun) {
  dsp_output_fake_device_for_tests(1);
  // One frame short of the 1600 that start playback; the single frame pushed below completes it.
  push(1599);
  EXPECT_TRUE(silent(pull(512)));
  EXPECT_EQ(dsp_ring_fill(), 1599u);
  EXPECT_EQ(dsp_underruns(), 0u) << "waiting is no underrun";
  push(1);
  std::vector<int16_t> out = pull(512);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[1023], -1000);
  EXPECT_EQ(dsp_ring_fill(), 1088u);
  // More asked than there is: what there is, then silence and one underrun.
  out = pull(2000);
  // 1600 - 512 leaves 1088 frames, so frame 1087 is the last with sound and the other 912 of the
  // 2000 are zeros.
  EXPECT_EQ(out[2 * 1087], 1000);
  EXPECT_TRUE(silent(out, 2 * 1088));
  EXPECT_EQ(dsp_underruns(), 1u);
  // Playing resumes only at the prefill again.
  push(1000);
  // 1000 frames are below the prefill: they stay in the ring, and the wait adds no second
  // underrun.
  EXPECT_TRUE(silent(pull(256)));
  EXPECT_EQ(dsp_underruns(), 1u);
  push(600);
  EXPECT_EQ(pull(256)[0], 1000);
  // Only real frames count as played: 512 + 1088 + 256, without the silence.
  EXPECT_EQ(dsp_ring_played(), 1600u + 256);
}

TEST_F(DspOutput, FullRingDropsTheEndOfABatch) {
  dsp_output_fake_device_for_tests(1);
  push(16300);
  static DspBuses buses;
  dsp_mix_frame(buses);
  EXPECT_EQ(dsp_ring_fill(), 16384u);
  // 84 of the mixed frame's 160 samples fit: 16300 + 160 - 16384 = 76 are lost.
  EXPECT_EQ(dsp_ring_dropped(), 76u);
  CaptureStderr();
  dsp_print_ring_stats();
  EXPECT_EQ(GetCapturedStderr(), "zum: audio ring fill 16384 frames, underruns 0, dropped 76\n");
}

TEST_F(DspOutput, VolumeIsClampedAndTruncatesTowardZero) {
  dsp_output_fake_device_for_tests(1);
  struct Case {
    float volume;
    int16_t low, high;  // -32768 and 32767 as played
  } cases[] = {{0.5f, -16384, 16383}, {1.5f, -32768, 32767}, {-0.2f, 0, 0}, {1.0f, -32768, 32767}};
  for (const Case& c : cases) {
    // Empties the ring; otherwise the 1596 frames left by the previous case would play first, at
    // the wrong samples for a new check.
    dsp_output_reset_for_tests();
    dsp_output_fake_device_for_tests(1);
    dsp_set_volume(c.volume);
    // The full prefill is needed even though only 4 frames are pulled.
    push(1600, -32768, 32767);
    std::vector<int16_t> out = pull(4);
    EXPECT_EQ(out[0], c.low) << c.volume;
    EXPECT_EQ(out[1], c.high) << c.volume;
  }
}

// The order of clamping shows in the results. In the third case each bus doubles to 30000 in size;
// 30000 + 30000 clamps to 32767, and subtracting 30000 gives 2767, where a single clamp at the end
// would give 30000.
TEST_F(DspOutput, MixClampsEachBusAndEachSum) {
  dsp_output_fake_device_for_tests(1);
  struct Case {
    int64_t bus0, bus1, bus2;  // front left of each bus; back left adds the same
    float volume0, volume1;
    int16_t out;
  } cases[] = {
      {10000, -5000, 0, 1.0f, 1.0f, 10000},
      {20000, -5000, 0, 1.0f, 1.0f, 32767 - 10000},         // bus 0 clamped before the sum
      {15000, 15000, -15000, 1.0f, 1.0f, 32767 - 30000},    // the first sum clamped
      {-20000, -20000, 30000, 1.0f, 1.0f, -32768 + 32767},  // each bus clamped, then each sum
      {2147483648LL, 0, 0, 1.0f / 1048576, 0.0f, 4096},     // wide sums scale before the clamp
      {1, 0, 0, 0.5f, 1.0f, 1},
  };
  static DspBuses buses;
  for (const Case& c : cases) {
    for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) {
      int64_t v[3] = {c.bus0, c.bus1, c.bus2};
      for (int b = 0; b < 3; ++b) {
        buses[b][i][0] = buses[b][i][2] = v[b];
        // Both right channels stay 0, so the check of output 1 catches left samples leaking
        // across.
        buses[b][i][1] = buses[b][i][3] = 0;
      }
    }
    g_dsp.volumes[0] = c.volume0;
    g_dsp.volumes[1] = g_dsp.volumes[2] = c.volume1;
    dsp_mix_frame(buses);
    // Read from the last mix rather than pulled: six cases of 160 frames stay below the prefill
    // and would play as silence.
    EXPECT_EQ(dsp_last_mix()[0], c.out) << c.bus0 << " " << c.bus1 << " " << c.bus2;
    EXPECT_EQ(dsp_last_mix()[1], 0);
  }
}

TEST_F(DspOutput, LoadEmptiesTheRingThroughTheCallback) {
  dsp_output_fake_device_for_tests(1);
  push(3000);
  EXPECT_EQ(pull(100)[0], 1000);
  // With a device this only requests the discard: the fill stays at 2900 until the next callback
  // drops it all and plays silence, which is no underrun.
  dsp_ring_discard();
  EXPECT_EQ(dsp_ring_fill(), 2900u) << "the callback owns the played count";
  EXPECT_TRUE(silent(pull(100)));
  EXPECT_EQ(dsp_ring_fill(), 0u);
  EXPECT_EQ(dsp_underruns(), 0u);
  // Without a device nothing plays, so the load empties the ring itself.
  dsp_output_reset_for_tests();
  push(500);
  dsp_ring_discard();
  EXPECT_EQ(dsp_ring_fill(), 0u);
}

TEST_F(DspOutput, WavDumpOfAMutedGameWithoutADevice) {
  qmtest::TempDir dir("dspwav");
  std::string path = dir.file("out.wav");
  setenv("ZUM_DSP_WAV", path.c_str(), 1);
  native_mute.store(1);
  CaptureStderr();
  dsp_open_output();
  EXPECT_FALSE(dsp_device_open());
  static DspBuses buses;
  // Each left sample holds its own index, so the seventh can be recognised in the file below.
  for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) buses[0][i][0] = i;
  for (int f = 0; f < 1000; ++f) dsp_mix_frame(buses);
  dsp_print_ring_stats();
  EXPECT_EQ(GetCapturedStderr(), "") << "muted: no device, no ring line";
  EXPECT_EQ(dsp_ring_fill(), 0u);
  dsp_finish_wav();
  unsetenv("ZUM_DSP_WAV");

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 1000 mixes of 160 frames at 4 bytes each, after a 44-byte header.
  ASSERT_EQ(wav.size(), 44u + 640000u);
  auto u32 = [&](size_t at) {
    // The top byte is widened before its shift, since a set high bit would not fit in an int.
    return uint32_t(wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | uint32_t(wav[at + 3]) << 24);
  };
  auto u16 = [&](size_t at) { return uint16_t(wav[at] | wav[at + 1] << 8); };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size is the data plus the 36 header bytes that follow the size field.
  EXPECT_EQ(u32(4), 640036u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 2);
  EXPECT_EQ(u32(24), 32728u);
  EXPECT_EQ(u32(28), 130912u);
  EXPECT_EQ(u16(32), 4);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32(40), 640000u);
  EXPECT_EQ(u16(44 + 4 * 7), 7) << "the mixed frames follow the header";
  // A second finish does nothing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "x";
  dsp_finish_wav();
  in.close();
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            "x");
}

// The two sizes saturate separately: at 0xFFFFFFFF - 35 bytes the RIFF size has reached its cap
// while the data size is still exact.
TEST(DspWav, SizesSaturate) {
  struct Case {
    uint64_t bytes;
    uint32_t riff, data;
  } cases[] = {
      {0, 36, 0},
      {640000, 640036, 640000},
      {0xFFFFFFFFull - 36, 0xFFFFFFFFu, 0xFFFFFFFFu - 36},
      {0xFFFFFFFFull - 35, 0xFFFFFFFFu, 0xFFFFFFFFu - 35},
      {20000000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu},  // about 42 hours
  };
  for (const Case& c : cases) {
    uint32_t riff, data;
    dsp_wav_sizes(c.bytes, &riff, &data);
    EXPECT_EQ(riff, c.riff) << c.bytes;
    EXPECT_EQ(data, c.data) << c.bytes;
  }
}

TEST_F(DspOutput, MutedGameOpensTheDummyDeviceForTests) {
  // The requested driver must lose to the dummy one, which the opening message names, and the
  // device opens despite the mute.
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  setenv("ZUM_DSP_DUMMY_TEST", "1", 1);
  native_mute.store(1);
  CaptureStderr();
  dsp_open_output();
  std::string err = GetCapturedStderr();
  unsetenv("ZUM_DSP_DUMMY_TEST");
  ASSERT_TRUE(dsp_device_open()) << err;
  // rfind from position 0 matches only at the start, so nothing may be printed before this line.
  EXPECT_EQ(err.rfind("zum: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's "
                      "dummy driver) on ",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.back(), '\n');
  CaptureStderr();
  dsp_print_ring_stats();
  EXPECT_EQ(GetCapturedStderr().rfind("zum: audio ring fill ", 0), 0u);
  // Opened once: a second call changes nothing.
  CaptureStderr();
  dsp_open_output();
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
