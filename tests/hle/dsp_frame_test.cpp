// Audio frames on synthetic DSP memory: regions, queues, looping, rates,
// ADPCM, gain ramps, idle sources, pacing and the bounds on a frame's work.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/hle/dsp_memory.h"

namespace {

class DspFrame : public testing::Test {
 protected:
  void SetUp() override {
    dsp_no_thread_for_tests();
    dsp_output_reset_for_tests();
    dsp_output_fake_device_for_tests(1);
    restart();
  }
  // The start state, with the DSP running.
  static void restart() {
    dsp_reset_for_tests();
    g_dsp.running.store(1);
  }
  // Bus 0 at unit gain, settled (a disabled source takes gains without a ramp).
  void unit_gain(int s) {
    m.gains(s, 0, 1.0f, 1.0f);
    dsp_run_frame();
  }
  DspMemory m;
};

TEST(DspRegions, NewestCounterIsRead) {
  struct Case {
    uint16_t c0, c1;
    bool region1;
  } cases[] = {
      {0xFFFF, 0x0000, true},   // region 0 wrapped: region 1 is newer
      {0x0000, 0xFFFF, false},  // region 1 wrapped
      {0x0005, 0x0005, true},   // equal counters
      {0x0006, 0x0005, false}, {0x0005, 0x0006, true},
      {0xFFFF, 0xFFFE, false}, {0xFFFE, 0xFFFF, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dsp_reads_region1(c.c0, c.c1), c.region1) << std::hex << c.c0 << " " << c.c1;
  }
}

TEST(DspRegions, PhysicalAddresses) {
  struct Case {
    uint32_t physical, guest;
  } cases[] = {
      {0x18000000, 0x1F000000}, {0x18E1FFFF, 0x1FE1FFFF}, {0x18E20000, 0}, {0x20000000, 0x14000000},
      {0x27FFFFFF, 0x1BFFFFFF}, {0x28000000, 0},          {0x1FFFFFFF, 0}, {0x00000000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dsp_physical_to_guest(c.physical), c.guest) << std::hex << c.physical;
}

TEST_F(DspFrame, ReadsTheNewerRegionAndWritesTheOther) {
  unit_gain(0);
  // Region 1 is now the newer: its settings play, statuses go to region 0.
  DspMemory::w16(DSP_REGION1 + DSP_FRAME_COUNTER, 2);
  m.read = DSP_REGION1;
  m.write = DSP_REGION0;
  uint32_t buf = m.put_pcm16(std::vector<int16_t>(400, 1234));
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, buf, 400, 3);
  m.enable(0, true);
  std::vector<int16_t> left = dsp_frame_left();
  EXPECT_EQ(left[10], 1234);
  EXPECT_EQ(m.status(0).id, 3);
  EXPECT_EQ(m.status(0).position, 160u);
  EXPECT_EQ(DspMemory::r32(m.config(0)), 0u) << "dirty word cleared after reading";
}

TEST_F(DspFrame, QueuedBuffersPlayInIdOrderAndReportEachStartOnce) {
  unit_gain(0);
  m.format(0, DSP_PCM16, 1);
  // Two frames of samples each, queued as ids 7, 5, 6.
  m.queued(0, 0, m.put_pcm16(std::vector<int16_t>(320, 700)), 320, 7);
  m.queued(0, 1, m.put_pcm16(std::vector<int16_t>(320, 500)), 320, 5);
  m.queued(0, 2, m.put_pcm16(std::vector<int16_t>(320, 600)), 320, 6);
  m.enable(0, true);
  struct Frame {
    int16_t sample;  // at the middle of the frame
    uint16_t id;
    uint8_t started;
  } frames[] = {
      {500, 5, 1}, {500, 6, 1},  // 5 ends and 6 starts at the end of the frame
      {600, 6, 0}, {600, 7, 1}, {700, 7, 0}, {700, 7, 0},
  };
  for (const Frame& f : frames) {
    std::vector<int16_t> left = dsp_frame_left();
    DspStatus st = m.status(0);
    EXPECT_EQ(left[80], f.sample);
    EXPECT_EQ(st.id, f.id);
    EXPECT_EQ(st.started, f.started) << "id " << st.id;
    EXPECT_EQ(st.enabled, 1);
  }
  EXPECT_EQ(DspMemory::r16(m.config(0) + 0x4A), 0) << "queue mask taken";
  EXPECT_EQ(dsp_frame_left()[80], 0) << "nothing left to play";
}

TEST_F(DspFrame, LoopingBufferPlaysAgainFromTheStartWithoutASecondStartedFlag) {
  unit_gain(0);
  std::vector<int16_t> ramp(200);
  for (int i = 0; i < 200; ++i) ramp[size_t(i)] = int16_t(100 + i);
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, m.put_pcm16(ramp), 200, 4, true);
  m.enable(0, true);
  dsp_frame_left();
  EXPECT_EQ(m.status(0).started, 1);
  std::vector<int16_t> left = dsp_frame_left();
  // The output trails the position by one sample; the end comes at sample 40.
  EXPECT_EQ(left[0], 100 + 159);
  EXPECT_EQ(left[39], 100 + 198);
  EXPECT_EQ(left[40], 100);
  EXPECT_EQ(left[42], 101);
  EXPECT_EQ(left[159], 100 + 118);
  DspStatus st = m.status(0);
  EXPECT_EQ(st.started, 0);
  EXPECT_EQ(st.id, 4);
  EXPECT_EQ(st.position, 120u);
  for (int i = 0; i < 5; ++i) {
    dsp_run_frame();
    EXPECT_EQ(m.status(0).started, 0);
  }
  EXPECT_EQ(m.status(0).enabled, 1);
}

TEST_F(DspFrame, StereoAtHalfRateInterpolatesHalfway) {
  unit_gain(0);
  std::vector<int16_t> pairs;
  for (int i = 0; i < 200; ++i) {
    pairs.push_back(int16_t(100 * i));
    pairs.push_back(int16_t(-100 * i));
  }
  m.format(0, DSP_PCM16, 2);
  m.rate(0, 0.5f);
  m.embedded(0, m.put_pcm16(pairs), 200, 1);
  m.enable(0, true);
  dsp_run_frame();
  const int16_t* out = dsp_last_mix();
  // One source sample every two output samples; odd outputs lie halfway.
  struct Case {
    int i;
    int16_t left;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 50}, {4, 100}, {5, 150}, {100, 4900}, {101, 4950}};
  for (const Case& c : cases) {
    EXPECT_EQ(out[2 * c.i], c.left) << c.i;
    EXPECT_EQ(out[2 * c.i + 1], int16_t(-c.left)) << c.i;
  }
  EXPECT_EQ(m.status(0).position, 80u);
  EXPECT_EQ(m.status(0).started, 0) << "the embedded buffer is not a queued one";
}

TEST_F(DspFrame, Pcm8ScalesBytesAndFormatThreeReadsAsPcm8) {
  for (uint8_t fmt : {uint8_t(DSP_PCM8), uint8_t(3)}) {
    restart();
    unit_gain(0);
    int8_t bytes[200];
    for (int i = 0; i < 200; ++i) bytes[i] = int8_t(i % 2 ? -128 : 127);
    m.format(0, fmt, 1);
    m.embedded(0, m.put(bytes, sizeof bytes), 200, 1);
    m.enable(0, true);
    std::vector<int16_t> left = dsp_frame_left();
    EXPECT_EQ(left[2], -128 * 256) << int(fmt);
    EXPECT_EQ(left[3], 127 * 256) << int(fmt);
  }
}

// DSP-ADPCM written out plainly: whole buffer, 14 samples per 8-byte frame.
std::vector<int16_t> reference_adpcm(const std::vector<uint8_t>& data, const int16_t (&coefs)[16],
                                     int16_t h1, int16_t h2) {
  std::vector<int16_t> out;
  for (size_t f = 0; f + 8 <= data.size(); f += 8) {
    int c1 = coefs[((data[f] >> 4) & 7) * 2], c2 = coefs[((data[f] >> 4) & 7) * 2 + 1];
    int scale = 1 << (data[f] & 15);
    for (int k = 0; k < 14; ++k) {
      uint8_t byte = data[f + 1 + size_t(k) / 2];
      int nibble = k % 2 == 0 ? byte >> 4 : byte & 15;
      if (nibble > 7) nibble -= 16;
      double predicted =
          double(nibble) * scale * 2048.0 + double(c1) * h1 + double(c2) * h2 + 1024.0;
      int64_t v = int64_t(std::floor(predicted / 2048.0));
      v = std::max<int64_t>(-32768, std::min<int64_t>(32767, v));
      h2 = h1;
      h1 = int16_t(v);
      out.push_back(h1);
    }
  }
  return out;
}

TEST_F(DspFrame, AdpcmMatchesAPlainDecoderAtWholeRates) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(8 * 80);
  for (size_t f = 0; f < data.size(); f += 8) {
    data[f] = uint8_t(((rng() % 8) << 4) | (rng() % 13));
    for (int k = 1; k < 8; ++k) data[f + size_t(k)] = uint8_t(rng());
  }
  const int16_t coefs[16] = {2048, 0,   3600, -1700, 1800, -800, 0,    0,
                             -900, 300, 4000, -2000, 1024, 1024, 3000, -1500};
  const int16_t h1 = 321, h2 = -123;
  std::vector<int16_t> ref = reference_adpcm(data, coefs, h1, h2);
  for (int rate : {1, 3}) {
    restart();
    unit_gain(0);
    m.format(0, DSP_ADPCM, 1);
    m.coefs(0, coefs);
    m.rate(0, float(rate));
    m.queued(0, 0, m.put(data.data(), data.size()), uint32_t(ref.size()), 1, false, h1, h2, true);
    m.enable(0, true);
    // Output sample i lies at position rate * i and trails it by one sample.
    size_t i = 0;
    for (int frame = 0; frame < 4; ++frame) {
      dsp_run_frame();
      for (int k = 0; k < DSP_FRAME_SAMPLES; ++k, ++i) {
        size_t at = i == 0 ? 0 : size_t(rate) * i - 1;
        if (at >= ref.size() - 1) break;
        ASSERT_EQ(dsp_last_mix()[2 * k], ref[at]) << "rate " << rate << " sample " << i;
        ASSERT_EQ(dsp_last_mix()[2 * k + 1], ref[at]) << "mono on both sides";
      }
    }
  }
}

TEST_F(DspFrame, GainChangeRampsOverTheNextFrame) {
  m.format(0, DSP_PCM16, 1);
  m.embedded(0, m.put_pcm16(std::vector<int16_t>(1000, 16000)), 1000, 1);
  m.gains(0, 0, 1.0f, 0.5f);
  m.enable(0, true);
  const int16_t* out = dsp_last_mix();
  dsp_run_frame();
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2 * 159], 16000);
  EXPECT_EQ(out[2 * 159 + 1], 8000);
  EXPECT_NEAR(out[2 * 80], 16000 * 80 / 159, 1);
  for (int i = 1; i < DSP_FRAME_SAMPLES; ++i) EXPECT_GE(out[2 * i], out[2 * i - 2]);
  dsp_run_frame();
  EXPECT_EQ(out[0], 16000) << "steady once the ramp is done";
  // A second change ramps from where the first ended.
  m.gains(0, 0, 0.25f, 0.5f);
  dsp_run_frame();
  EXPECT_EQ(out[0], 16000);
  EXPECT_EQ(out[2 * 159], 4000);
  EXPECT_EQ(out[2 * 159 + 1], 8000);
}

TEST_F(DspFrame, SourceWithoutBuffersDisablesItselfAfterFortyIdleFrames) {
  unit_gain(0);
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, m.put_pcm16(std::vector<int16_t>(160, 1)), 160, 9);
  m.enable(0, true);
  dsp_run_frame();  // plays the buffer; it ends with the frame
  for (int idle = 1; idle <= 40; ++idle) {
    dsp_run_frame();
    ASSERT_EQ(m.status(0).enabled, 1) << idle;
    ASSERT_EQ(m.status(0).id, 9);
  }
  dsp_run_frame();
  DspStatus st = m.status(0);
  EXPECT_EQ(st.enabled, 0);
  EXPECT_EQ(st.id, 0);
  EXPECT_EQ(st.previous, 9);
  EXPECT_EQ(st.started, 1);
  dsp_run_frame();
  EXPECT_EQ(m.status(0).started, 0);
  EXPECT_EQ(m.status(0).previous, 9);
}

TEST_F(DspFrame, InterruptWaitsForTheGameAndHoldsTheStartedFlags) {
  uint32_t handle;
  KernelObject* irq = kernel_create_event(KRESET_ONESHOT, &handle);
  dsp_register_irq(handle);
  unit_gain(0);
  EXPECT_EQ(irq->signalled, 1);
  // The game has not taken the interrupt: the frame still mixes, flags stay.
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, m.put_pcm16(std::vector<int16_t>(1000, 77)), 1000, 2);
  m.enable(0, true);
  EXPECT_EQ(dsp_frame_left()[50], 77);
  EXPECT_EQ(m.status(0).started, 1);
  dsp_run_frame();
  EXPECT_EQ(m.status(0).started, 1);
  // Taken: the next frame reports once more, then clears and signals.
  kernel_lock();
  irq->signalled = 0;
  kernel_unlock();
  dsp_run_frame();
  EXPECT_EQ(m.status(0).started, 1);
  EXPECT_EQ(irq->signalled, 1);
  kernel_lock();
  irq->signalled = 0;
  kernel_unlock();
  dsp_run_frame();
  EXPECT_EQ(m.status(0).started, 0);
}

TEST_F(DspFrame, IdleDspOnlyKeepsTime) {
  uint32_t handle;
  KernelObject* irq = kernel_create_event(KRESET_ONESHOT, &handle);
  dsp_register_irq(handle);
  g_dsp.running.store(0);
  unit_gain(0);
  EXPECT_EQ(irq->signalled, 0);
  EXPECT_EQ(g_dsp.frame_counter.load(), 0u);
  EXPECT_EQ(dsp_ring_fill(), 0u);
  g_dsp.running.store(1);
  dsp_run_frame();
  EXPECT_EQ(irq->signalled, 1);
  EXPECT_EQ(g_dsp.frame_counter.load(), 1u);
  EXPECT_EQ(dsp_ring_fill(), 160u);
}

TEST_F(DspFrame, MixerVolumesAndAuxExchange) {
  uint32_t mixer = m.read + DSP_MIXER_CONFIG;
  DspMemory::wf(mixer + 0x04, 0.5f);
  DspMemory::wf(mixer + 0x08, 0.5f);
  DspMemory::w16(mixer + 0x28, 1);
  DspMemory::w32(mixer, (1u << 16) | (1u << 24) | (1u << 8));
  // The game's effect output for bus 1, from the previous frame.
  for (uint32_t i = 0; i < 160; ++i) {
    DspMemory::w32(m.read + DSP_AUX_EXCHANGE[0] + i * 4, 1000);
    DspMemory::w32(m.read + DSP_AUX_EXCHANGE[0] + DSP_AUX_PLANE + i * 4, uint32_t(-2000));
  }
  m.gains(0, 0, 1.0f, 1.0f);
  m.gains(0, 1, 1.0f, 0.0f, 0.0f, 1.0f);
  dsp_run_frame();
  m.format(0, DSP_PCM16, 1);
  m.embedded(0, m.put_pcm16(std::vector<int16_t>(1000, 600)), 1000, 1);
  m.enable(0, true);
  dsp_run_frame();
  EXPECT_EQ(DspMemory::r32(mixer), 0u);
  EXPECT_FLOAT_EQ(g_dsp.volumes[0], 0.5f);
  EXPECT_EQ(g_dsp.aux_enable[0], 1u);
  const int16_t* out = dsp_last_mix();
  // Bus 0 at half (300) plus the exchanged bus 1 at half.
  EXPECT_EQ(out[2 * 80], 300 + 500);
  EXPECT_EQ(out[2 * 80 + 1], 300 - 1000);
  // The source's bus 1 samples went to the write region, plane by plane.
  uint32_t planes = m.write + DSP_AUX_EXCHANGE[0];
  EXPECT_EQ(int32_t(DspMemory::r32(planes + 80 * 4)), 600);
  EXPECT_EQ(int32_t(DspMemory::r32(planes + DSP_AUX_PLANE + 80 * 4)), 0);
  EXPECT_EQ(int32_t(DspMemory::r32(planes + 3 * DSP_AUX_PLANE + 80 * 4)), 600);
  EXPECT_EQ(DspMemory::r32(m.write + DSP_AUX_EXCHANGE[1] + 80 * 4), 0u) << "bus 2 is off";
}

TEST_F(DspFrame, WildGuestGainsAndVolumesStayInRange) {
  m.format(0, DSP_PCM16, 1);
  m.embedded(0, m.put_pcm16(std::vector<int16_t>(1000, -20000)), 1000, 1);
  m.gains(0, 0, 1e30f, std::nanf(""), -INFINITY, 3.0f);
  m.gains(1, 0, 1e30f, 1e30f, 1e30f, 1e30f);  // a second loud source on the same bus
  m.format(1, DSP_PCM16, 1);
  m.embedded(1, m.put_pcm16(std::vector<int16_t>(1000, -20000)), 1000, 1);
  uint32_t mixer = m.read + DSP_MIXER_CONFIG;
  DspMemory::wf(mixer + 0x04, std::nanf(""));
  DspMemory::w32(mixer, 1u << 16);
  dsp_run_frame();
  m.enable(0, true);
  m.enable(1, true);
  dsp_run_frame();
  EXPECT_EQ(dsp_last_mix()[2 * 80], 0) << "a NaN master volume mutes";
  DspMemory::wf(mixer + 0x04, 1e38f);
  DspMemory::w32(mixer, 1u << 16);
  dsp_run_frame();
  EXPECT_EQ(dsp_last_mix()[2 * 80], -32768);
  EXPECT_EQ(dsp_last_mix()[2 * 80 + 1], -32768) << "back right at 3.0 and a NaN front right";
}

TEST_F(DspFrame, HugeRatesAndSeeksAreBoundedPerFrame) {
  unit_gain(0);
  unit_gain(1);
  // A near-endless PCM buffer at a huge rate: each output sample reads two pairs.
  m.format(0, DSP_PCM16, 1);
  m.rate(0, 1e30f);
  m.embedded(0, m.put_pcm16(std::vector<int16_t>(16, 5)), 0x7FFFFFFF, 1);
  m.enable(0, true);
  // An ADPCM buffer started two billion samples in: the decode spreads over frames.
  m.format(1, DSP_ADPCM, 1);
  m.embedded(1, 0x14200000, 0x7FFFFFF0, 2, false, 0x7FFFFF00);
  m.enable(1, true);
  uint64_t before = dsp_adpcm_frames_decoded();
  dsp_run_frame();
  uint64_t one = dsp_adpcm_frames_decoded() - before;
  EXPECT_GT(one, 0u);
  EXPECT_LE(one, 4096u);
  dsp_run_frame();
  EXPECT_LE(dsp_adpcm_frames_decoded() - before, 2 * 4096u);
  EXPECT_EQ(m.status(1).enabled, 1);
  EXPECT_EQ(m.status(0).id, 1);
}

TEST_F(DspFrame, DisabledSourcesAndEmptyQueuesMixNothing) {
  unit_gain(0);
  m.format(0, DSP_PCM16, 1);
  m.embedded(0, m.put_pcm16(std::vector<int16_t>(1000, 900)), 1000, 1);
  std::vector<int16_t> left = dsp_frame_left();
  EXPECT_EQ(left[80], 0);
  EXPECT_EQ(m.status(0).enabled, 0);
  m.enable(0, true);
  EXPECT_EQ(dsp_frame_left()[80], 900);
  // A full queue drops further buffers; a length with its top bit set is no buffer.
  restart();
  m.format(2, DSP_PCM16, 1);
  for (int id = 1; id <= 20; ++id) {
    m.queued(2, 0, m.put_pcm16(std::vector<int16_t>(4, 1)), 4, uint16_t(id));
    dsp_run_frame();
  }
  EXPECT_EQ(g_dsp.sources[2].queue_count, 16);
  EXPECT_EQ(g_dsp.sources[2].queue[15].id, 16);
  m.w32s(m.config(2) + 0xB0, 0x80000010);
  m.dirty(2, 1u << 4 | 1u << 30);
  dsp_run_frame();
  EXPECT_EQ(g_dsp.sources[2].queue_count, 0);
}

TEST(DspPacing, PeriodSteersTheRingTowardItsTarget) {
  const double base = 160.0 / 32728.0;
  struct Case {
    double average;
    uint32_t fill;
    bool device;
    double factor;  // of the base period
    double new_average;
  } cases[] = {
      {2048, 2048, true, 1.0, 2048},
      {2048, 0, false, 1.0, 2048},  // no device: the base, the average kept
      {2048, 4048, true, 1.0 + 20.0 / 2048 * 0.1, 2068},
      {2048, 48, true, 1.0 - 20.0 / 2048 * 0.1, 2028},
      {4000, 4000, true, 1.05, 4000},  // far too full: at most 5% slower
      {0, 0, true, 0.95, 0},
  };
  for (const Case& c : cases) {
    double average = c.average;
    double period = dsp_pace_period(base, &average, c.fill, c.device);
    EXPECT_NEAR(period / base, c.factor, 1e-9) << c.average << " " << c.fill;
    EXPECT_NEAR(average, c.new_average, 1e-9);
  }
}

TEST(DspPacing, FrameClockSleepsCatchesUpOrStartsOver) {
  const int64_t ms = 1000000;
  struct Case {
    int64_t frame_time, now;
    int64_t next, sleep_until;
  } cases[] = {
      {1000 * ms, 1002 * ms, 1005 * ms, 1005 * ms},  // ahead: sleep until the deadline
      {1000 * ms, 1100 * ms, 1005 * ms, 0},          // behind: no sleep, keep the cadence
      {1000 * ms, 1255 * ms, 1005 * ms, 0},          // 0.25 s behind still catches up
      {1000 * ms, 1256 * ms, 1256 * ms, 0},          // further: lost frames are not made up
  };
  for (const Case& c : cases) {
    int64_t sleep_until = -1;
    EXPECT_EQ(dsp_next_frame_time(c.frame_time, 5 * ms, c.now, &sleep_until), c.next) << c.now;
    EXPECT_EQ(sleep_until, c.sleep_until);
  }
}

}  // namespace
