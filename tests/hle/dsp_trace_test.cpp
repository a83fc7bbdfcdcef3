// The audio thread's trace lines: printed on change only.
#include <gtest/gtest.h>

#include "tests/hle/dsp_memory.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The switches are read once, at the first frame.
const int kSwitches = (setenv("ZUM_DSP_TRACE", "1", 1), setenv("ZUM_DSP_DC", "1", 1), 0);

TEST(DspTrace, MixerAndSourceLinesOnChangeAndTheDcReport) {
  (void)kSwitches;
  dsp_no_thread_for_tests();
  dsp_reset_for_tests();
  dsp_output_fake_device_for_tests(1);
  g_dsp.running.store(1);
  DspMemory m;
  uint32_t mixer = m.read + DSP_MIXER_CONFIG;
  DspMemory::w16(mixer + 0x2E, 1);
  DspMemory::w16(mixer + 0x60, 7);  // a reverb setting
  m.gains(0, 0, 1.0f, 1.0f);
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, m.put_pcm16(std::vector<int16_t>(4096, 2000)), 4096, 3, true);
  m.enable(0, true);

  CaptureStderr();
  dsp_run_frame();
  dsp_run_frame();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(
      err,
      "dsp: frame 0 mixer: volumes 1.000 0.000 0.000 aux bus 0 0 delay enable 1 0 reverb "
      "configured (not implemented)\n"
      "dsp: frame 0 src 0 enabled=1 cur_id=3 last_id=0 queue=1 sync=0 rate=1.000 cur_len=4096 "
      "pos=160\n");

  // About a second of a constant 2000 has its mean reported; frame 500 a line of its own.
  CaptureStderr();
  for (int f = 0; f < 498; ++f) dsp_run_frame();
  err = GetCapturedStderr();
  EXPECT_NE(err.find("dspdc: source 0 mean 2000 over 32800 samples (format 1, mono, rate 1.000, "
                     "buffer 14100000 len 4096, coef 0 0)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dsp: t="), std::string::npos) << "the 500th-frame line";
}

}  // namespace
