// A converted track played by the DSP's own ADPCM path: what the game hears
// is what the tests' decoder reads from the file.
#include <gtest/gtest.h>

#include "mods/music_internal.h"
#include "tests/hle/dsp_memory.h"
#include "tests/mods/bcwav_reader.h"
#include "tests/mods/music_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace musictest;

TEST(MusicOnTheDsp, ConvertedTrackPlaysAsDecoded) {
  qmtest::TempDir tmp("music-dsp");
  const std::string wav = MakeWav(tmp.file("t.wav"), 32000, 2, Tone(3000, 2, 32000, 11), 700, 2500);
  MusicResult r = ConvertMusicFile(wav, true, tmp.file("t.bcwav"));
  ASSERT_TRUE(r.ok) << r.text;
  std::string bytes = qmtest::read_file(tmp.file("t.bcwav"));
  Bcwav w = ParseBcwav(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.loop_flag, 1);

  dsp_no_thread_for_tests();
  dsp_output_reset_for_tests();
  dsp_output_fake_device_for_tests(1);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    dsp_reset_for_tests();
    g_dsp.running.store(1);
    DspMemory m;
    m.gains(0, 0, 1.0f, 1.0f);
    dsp_run_frame();
    m.format(0, DSP_ADPCM, 1);
    m.coefs(0, w.ch[c].coefs);
    const std::vector<int16_t> expect = DecodeChannel(w, c);
    const size_t frames = (w.loop_end + 13) / 14;
    m.queued(0, 0, m.put(&w.bytes[w.ch[c].data_at], frames * 8), w.loop_end, 1, false,
             int16_t(w.ch[c].yn1), int16_t(w.ch[c].yn2), true);
    m.enable(0, true);
    // Output sample i plays buffer sample i - 1 (the first plays sample 0).
    size_t i = 0;
    while (i < expect.size()) {
      dsp_run_frame();
      for (int k = 0; k < DSP_FRAME_SAMPLES && i < expect.size(); ++k, ++i) {
        size_t at = i == 0 ? 0 : i - 1;
        ASSERT_EQ(dsp_last_mix()[2 * k], expect[at]) << "sample " << i;
      }
    }
  }
  dsp_output_reset_for_tests();
}

}  // namespace
