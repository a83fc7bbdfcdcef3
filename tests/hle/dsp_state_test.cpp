// The DSP section of the quick save: a source resumes where it was, and a
// damaged section changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "tests/hle/dsp_memory.h"

namespace {

// Checks that a captured DSP section brings playback back exactly and that a damaged one is
// refused without a trace. SetUp leaves a looping stereo source part of the way through its buffer
// with a second buffer queued, so position, rate and queue all matter to the next mix. The tests
// take the frames an undisturbed run gives, reset, load the section and compare the mix sample by
// sample. Both ways in are covered: the section struct directly, and the byte stream of the state
// writer and reader.
class DspState : public testing::Test {
 protected:
  void SetUp() override {
    dsp_no_thread_for_tests();
    dsp_reset_for_tests();
    dsp_output_reset_for_tests();
    dsp_output_fake_device_for_tests(1);
    g_dsp.running.store(1);
    // A looping stereo ramp mid-way through its second pass, a queue behind it.
    m.gains(0, 0, 1.0f, 1.0f);
    dsp_run_frame();
    std::vector<int16_t> pairs;
    for (int i = 0; i < 300; ++i) {
      pairs.push_back(int16_t(i * 7));
      pairs.push_back(int16_t(-i * 3));
    }
    m.format(0, DSP_PCM16, 2);
    m.rate(0, 0.75f);
    uint32_t buf = m.put_pcm16(pairs);
    m.queued(0, 0, buf, 300, 4, true);
    m.queued(0, 1, buf, 50, 9);
    m.enable(0, true);
    // At rate 0.75 a frame of 160 samples uses 120 pairs, so three frames use 360. That passes the
    // end at 300 and stops 60 pairs into the second round.
    for (int i = 0; i < 3; ++i) dsp_run_frame();
  }
  // The mix is copied out because the next frame replaces it.
  static std::vector<int16_t> next_frame() {
    dsp_run_frame();
    return std::vector<int16_t>(dsp_last_mix(), dsp_last_mix() + 2 * DSP_FRAME_SAMPLES);
  }
  DspMemory m;
};

TEST_F(DspState, SourcesResumeWhereTheyWereSaved) {
  auto saved = std::make_unique<DspSection>();
  dsp_capture_section(saved.get());
  // The expected frames come from running on after the capture. Comparing two of them also catches
  // state that goes wrong only once the first is mixed.
  std::vector<int16_t> expected = next_frame();
  std::vector<int16_t> expected2 = next_frame();
  dsp_reset_for_tests();
  ASSERT_EQ(dsp_apply_section(*saved), 0);
  EXPECT_EQ(next_frame(), expected);
  EXPECT_EQ(next_frame(), expected2);
  EXPECT_EQ(g_dsp.sources[0].queue_count, 2);
}

TEST_F(DspState, DamagedSectionIsRefusedWhole) {
  auto good = std::make_unique<DspSection>();
  dsp_capture_section(good.get());
  struct Case {
    // Each case changes one thing in a copy of a good section, so a refusal can only come from
    // that one.
    const char* what;
    std::function<void(DspSection&)> damage;
  } cases[] = {
      {"queue count", [](DspSection& s) { s.sources[3].queue_count = 17; }},
      {"queue order",
       [](DspSection& s) { std::swap(s.sources[0].queue[0], s.sources[0].queue[1]); }},
      {"format", [](DspSection& s) { s.sources[0].format = 4; }},
      {"queued format", [](DspSection& s) { s.sources[0].queue[1].format = 9; }},
      {"channels", [](DspSection& s) { s.sources[5].channels = 0; }},
      {"position", [](DspSection& s) { s.sources[0].position = std::nan(""); }},
      {"negative position", [](DspSection& s) { s.sources[0].position = -4; }},
      {"rate", [](DspSection& s) { s.sources[0].rate = INFINITY; }},
      {"gain", [](DspSection& s) { s.sources[0].gain_from[2][1] = std::nanf(""); }},
      {"sample index", [](DspSection& s) { s.sources[0].sample_index = -7; }},
      {"ADPCM frame", [](DspSection& s) { s.sources[0].adpcm_frame_index = -2; }},
      {"buffer length", [](DspSection& s) { s.sources[0].buffer.length = 0x80000000u; }},
      {"flag", [](DspSection& s) { s.sources[0].enabled = 2; }},
      {"running", [](DspSection& s) { s.running = 5; }},
      {"frame counter", [](DspSection& s) { s.frame_counter = 0x10000; }},
      {"volume", [](DspSection& s) { s.volumes[1] = std::nanf(""); }},
      {"aux enable", [](DspSection& s) { s.aux_enable[1] = 3; }},
      {"event", [](DspSection& s) { s.pipe_events[2] = 12345; }},
      {"semaphore", [](DspSection& s) { s.semaphore_event = 0x7FFFFFFF; }},
  };
  auto before = std::make_unique<DspSection>();
  auto after = std::make_unique<DspSection>();
  for (const Case& c : cases) {
    auto bad = std::make_unique<DspSection>(*good);
    c.damage(*bad);
    // The live state is captured on both sides of the refused load and compared as raw bytes,
    // which would show a load that had applied some fields before it found the bad one.
    dsp_capture_section(before.get());
    EXPECT_EQ(dsp_apply_section(*bad), -1) << c.what;
    dsp_capture_section(after.get());
    EXPECT_EQ(memcmp(before.get(), after.get(), sizeof(DspSection)), 0) << c.what;
  }
  // An overlong pipe length is no damage: the pipe is just empty.
  good->pipe_length = 65;
  EXPECT_EQ(dsp_apply_section(*good), 0);
  EXPECT_EQ(g_dsp.pipe_length, 0u);
}

TEST_F(DspState, LoadEmptiesTheRing) {
  auto saved = std::make_unique<DspSection>();
  dsp_capture_section(saved.get());
  // Without this the check for an empty ring could pass with nothing ever queued.
  EXPECT_GT(dsp_ring_fill(), 0u);
  ASSERT_EQ(dsp_apply_section(*saved), 0);
  uint8_t out[64];
  // The callback asks for 64 bytes, a tenth of the 640 that one frame of 160 stereo pairs takes,
  // so playing alone does not explain an empty ring.
  dsp_audio_callback(nullptr, out, sizeof out);
  EXPECT_EQ(dsp_ring_fill(), 0u);
}

TEST_F(DspState, SectionThroughTheStateWriter) {
  StateWriter w{};
  dsp_save_state(&w);
  ASSERT_EQ(w.len, DSP_SECTION_SIZE);
  // Taken after the save and before the reset, since the frame moves the live state on.
  std::vector<int16_t> expected = next_frame();
  dsp_reset_for_tests();
  StateReader r{w.data, w.len, 0, 0};
  ASSERT_EQ(dsp_load_state(&r), 0);
  EXPECT_EQ(r.damaged, 0);
  // Saved again before another frame is mixed, or the bytes would differ from the first save.
  StateWriter again{};
  dsp_save_state(&again);
  ASSERT_EQ(again.len, w.len);
  EXPECT_EQ(memcmp(again.data, w.data, w.len), 0) << "save, load, save gives the same bytes";
  EXPECT_EQ(next_frame(), expected);
  // The cuts run from no bytes at all to one byte short; each must fail and mark the reader as
  // damaged.
  for (size_t cut : {size_t(0), size_t(95), w.len / 2, w.len - 1}) {
    StateReader bad{w.data, cut, 0, 0};
    EXPECT_EQ(dsp_load_state(&bad), -1) << cut;
    EXPECT_EQ(bad.damaged, 1);
  }
  // The buffers the writers allocated belong to the test, and the readers above only point into
  // the first of them.
  free(w.data);
  free(again.data);
}

}  // namespace
