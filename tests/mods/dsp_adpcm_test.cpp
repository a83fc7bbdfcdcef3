// The DSP-ADPCM encoder and the BCWAV writer, read back with the tests' own
// reader and decoder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "mods/music_internal.h"
#include "tests/mods/bcwav_reader.h"
#include "tests/support/temp_dir.h"

namespace {

using musictest::Bcwav;
using musictest::DecodeAdpcm;
using musictest::ParseBcwav;

// Eight predictor pairs: the weight of the previous sample, then of the one before it, with 2048
// standing for 1.0. So (2048, 0) repeats the last sample and (3072, -1229) is 1.5 and -0.6.
const int16_t kStartTable[16] = {0,    0, 1024, 0,     2048, 0,     3072, -1229,
                                 3584, -1638, 3891, -1905, 2458, -614, -1024, 0};

// The same seed repeats the same samples within one standard library, but the mapping done by
// uniform_int_distribution may differ in another, so tests must not rely on exact values. The
// amplitude must stay within 32767 to fit the cast.
std::vector<int16_t> Noise(size_t n, uint32_t seed, int amplitude) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = int16_t(d(rng));
  return v;
}

// The amplitude must stay within 32767, since a larger rounded value would not fit int16_t.
std::vector<int16_t> Sine(size_t n, double hz, double rate, double amplitude) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
  return v;
}

// Full scale both ways, with hard edges the predictors overshoot.
std::vector<int16_t> Square(size_t n, size_t half_period) {
  std::vector<int16_t> v(n);
  // With a half period of 3, samples 0 to 2 are 32767 and 3 to 5 are -32768. A half period of 0
  // would divide by zero.
  for (size_t i = 0; i < n; ++i) v[i] = (i / half_period) % 2 ? -32768 : 32767;
  return v;
}

// A file that cannot be opened gives the same empty vector as an empty file, so callers judge by
// the parse error or by the contents.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + got);
  fclose(f);
  return b;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<int16_t> Coefs(const std::vector<int16_t>& samples) {
  int16_t c[16];
  ChooseDspAdpcmCoefs(samples, c);
  return std::vector<int16_t>(c, c + 16);
}

TEST(DspAdpcmCoefs, StartTableWhenThereIsTooLittleToFit) {
  std::vector<int16_t> start(kStartTable, kStartTable + 16);
  // At amplitude 7 the squares of a 14-sample block add up to at most 14 * 49 = 686.
  std::vector<int16_t> quiet = Noise(14 * 200, 3, 7);  // every block below the energy floor
  // That is 895 samples, one short of 64 whole blocks; the 13 left over must not count as a block.
  std::vector<int16_t> loud63 = Noise(14 * 63 + 13, 4, 20000);  // 63 blocks and a partial one
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  } cases[] = {
      {"no samples", {}},
      {"13 samples", Noise(13, 1, 30000)},
      {"silence", std::vector<int16_t>(14 * 500, 0)},
      {"below the energy floor", quiet},
      {"63 usable blocks", loud63},
  };
  for (const Case& c : cases) EXPECT_EQ(Coefs(c.samples), start) << c.name;

  // The seed and amplitude are those of loud63, so this is the same signal with one more sample,
  // which completes block 64. The changed result therefore comes from the block count and not from
  // different noise.
  std::vector<int16_t> loud64 = Noise(14 * 64, 4, 20000);
  EXPECT_NE(Coefs(loud64), start) << "64 blocks are fitted";
}

TEST(DspAdpcmCoefs, ASineFitsItsOwnPredictor) {
  // A pure tone obeys x[i] = 2cos(w) x[i-1] - x[i-2]; the second term is
  // clamped to -0.99, and one entry of the table moves onto the tone.
  const double w = 2 * M_PI * 2000 / 32000;
  std::vector<int16_t> c = Coefs(Sine(32000, 2000, 32000, 20000));
  bool found = false;
  for (int k = 0; k < 8; ++k) {
    // Here w is pi/8, so the first weight should be near 4096 * cos(pi/8) = 3784.2, and 3783 to
    // 3786 pass. The second is -0.99 * 2048 = -2027.5, rounded to -2028. Which of the eight pairs
    // moves is left open.
    if (c[2 * k + 1] == -2028 && std::abs(c[2 * k] - 2048 * 2 * std::cos(w)) <= 2) found = true;
  }
  EXPECT_TRUE(found) << "no pair near (" << 2048 * 2 * std::cos(w) << ", -2028)";
}

TEST(DspAdpcmEncode, SilenceIsAllZeroFrames) {
  AdpcmChannel ch;
  EncodeDspAdpcm(std::vector<int16_t>(14 * 40 + 5, 0), 14 * 3, ch);
  // 565 samples are 40 full frames of 14 and a partial one, which still takes a whole 8-byte
  // frame.
  ASSERT_EQ(ch.frames.size(), 41u * 8);
  for (uint8_t b : ch.frames) ASSERT_EQ(b, 0);
  EXPECT_EQ(ch.ps, 0);
  EXPECT_EQ(ch.loop_ps, 0);
}

// What the encoder counted as decoded is what a decoder plays, frame for
// frame, and from the loop's context on as well.
TEST(DspAdpcmEncode, DecodesBackBitForBit) {
  struct Case {
    std::string name;
    std::vector<int16_t> samples;
  };
  std::vector<Case> cases;
  for (uint32_t seed : {1u, 2u, 3u}) {
    cases.push_back({"noise " + std::to_string(seed), Noise(14 * 700 + 9, seed, 32767)});
    cases.push_back({"quiet noise " + std::to_string(seed), Noise(14 * 700, seed + 10, 300)});
  }
  for (double hz : {50.0, 440.0, 3000.0, 15000.0})
    cases.push_back({"sine " + std::to_string(int(hz)), Sine(14 * 900 + 3, hz, 44100, 32000)});
  cases.push_back({"square", Square(14 * 900, 37)});
  std::vector<int16_t> clipped = Sine(14 * 600, 900, 32000, 32767);
  for (auto& x : clipped) x = x > 20000 ? 32767 : x < -20000 ? -32768 : x;
  cases.push_back({"clipped sine", clipped});
  cases.push_back({"square, short period", Square(14 * 300 + 1, 3)});
  std::vector<int16_t> mixed = Sine(14 * 800, 220, 32000, 12000);
  std::vector<int16_t> hiss = Noise(mixed.size(), 9, 2000);
  // The peaks add up to at most 12000 + 2000, so the sum cannot overflow int16_t.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = int16_t(mixed[i] + hiss[i]);
  cases.push_back({"sine with hiss", mixed});

  for (const Case& c : cases) {
    // Sample 518 starts frame 37, whose bytes begin at 8 * 37 = 296. The loop has to sit on a
    // frame boundary for the tail to be decoded from there, and even the shortest case, 4201
    // samples, reaches past it.
    const int64_t loop = 14 * 37;
    AdpcmChannel ch;
    std::vector<int16_t> decoded;
    EncodeDspAdpcm(c.samples, loop, ch, &decoded);
    ASSERT_EQ(decoded.size(), c.samples.size());
    ASSERT_EQ(DecodeAdpcm(ch.frames.data(), c.samples.size(), ch.coefficients), decoded) << c.name;
    EXPECT_EQ(ch.ps, ch.frames[0]);
    EXPECT_EQ(ch.loop_ps, ch.frames[8 * 37]);
    // The loop history comes from the decoded samples, not the source ones, because a decoder
    // arriving at the loop holds its own output. yn1 is the newer of the two.
    EXPECT_EQ(ch.loop_yn1, decoded[loop - 1]) << c.name;
    EXPECT_EQ(ch.loop_yn2, decoded[loop - 2]) << c.name;
    std::vector<int16_t> tail(decoded.begin() + loop, decoded.end());
    EXPECT_EQ(DecodeAdpcm(ch.frames.data() + 8 * 37, tail.size(), ch.coefficients, ch.loop_yn1,
                          ch.loop_yn2),
              tail)
        << c.name << ": from the loop context";
    double signal = 0, noise = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      signal += double(c.samples[i]) * c.samples[i];
      noise += double(c.samples[i] - decoded[i]) * (c.samples[i] - decoded[i]);
    }
    // The ratio is printed for a reader and not checked. The floor of 1.0 avoids a division by
    // zero when the decoded signal is exact.
    printf("  %-22s SNR %6.1f dB\n", c.name.c_str(), 10 * std::log10(signal / std::max(noise, 1.0)));
  }
}

TEST(DspAdpcmEncode, PredictionsPastFullScaleClamp) {
  // A clipped tone: predictions run past the rails and the encoder counts on
  // the decoder's clamp to land on them.
  std::vector<int16_t> clipped(14 * 300);
  for (size_t i = 0; i < clipped.size(); ++i) {
    double x = 50000 * std::sin(2 * M_PI * 700 * i / 32000.0);
    clipped[i] = int16_t(std::max(-32768.0, std::min(32767.0, std::round(x))));
  }
  AdpcmChannel ch;
  std::vector<int16_t> decoded;
  EncodeDspAdpcm(clipped, -1, ch, &decoded);
  size_t clamps = 0;
  EXPECT_EQ(DecodeAdpcm(ch.frames.data(), decoded.size(), ch.coefficients, 0, 0, &clamps),
            decoded);
  // Without at least one clamp the comparison above would pass without having exercised the
  // clamping at all.
  EXPECT_GT(clamps, 0u);
}

// Write encodes a stereo pair, writes it to one fixed name in the temporary folder and keeps the
// encoded channels in enc_, so a test can compare the file with what went into it. A second Write
// replaces both.
class BcwavFile : public testing::Test {
 protected:
  std::string Write(const std::vector<int16_t>& l, const std::vector<int16_t>& r, bool looping,
                    int64_t loop, uint32_t rate = 32000) {
    AdpcmChannel ch[2];
    // A loop of -1 asks for no loop context, which leaves the loop fields at zero in a file that
    // does not loop.
    EncodeDspAdpcm(l, looping ? loop : -1, ch[0]);
    EncodeDspAdpcm(r, looping ? loop : -1, ch[1]);
    enc_[0] = ch[0];
    enc_[1] = ch[1];
    std::string path = tmp_.file("t.bcwav");
    EXPECT_TRUE(WriteBcwav(path, ch, rate, looping, looping ? uint32_t(loop) : 0,
                           uint32_t(l.size())));
    EXPECT_FALSE(Exists(path + ".part"));
    return path;
  }
  qmtest::TempDir tmp_{"bcwav"};
  AdpcmChannel enc_[2];
};

TEST_F(BcwavFile, SizesFollowTheFrameCount) {
  struct Case {
    size_t samples;
    // Both channels are padded to 32 bytes, after 0x100 bytes of head and 0x20 at the start of the
    // data section. For 57 samples: 5 frames are 40 bytes, padded to 0x40, so the data is 0x20 + 2
    // * 0x40 = 0xA0 and the file 0x1A0. Channel 0's offset is 0x18, so channel 1's is 0x58.
    uint32_t file_size, data_size, channel1_offset;
  } cases[] = {
      {15, 0x160, 0x60, 0x20 + 0x18},  // 2 frames: 16 bytes, rounded to 32
      {0, 0x120, 0x20, 0x18},
      {14 * 4, 0x160, 0x60, 0x38},
      {14 * 4 + 1, 0x1A0, 0xA0, 0x58},  // 5 frames: 40 bytes, rounded to 64
  };
  for (const auto& c : cases) {
    std::string path = Write(Noise(c.samples, 1, 9000), Noise(c.samples, 2, 9000), false, -1);
    Bcwav w = ParseBcwav(ReadAll(path));
    ASSERT_EQ(w.error, "") << c.samples;
    EXPECT_EQ(w.file_size, c.file_size) << c.samples;
    EXPECT_EQ(w.data_size, c.data_size) << c.samples;
    EXPECT_EQ(w.ch[1].data_at - w.ch[0].data_at, c.channel1_offset - 0x18) << c.samples;
    EXPECT_EQ(w.ch[0].data_at, 0x120u);
    EXPECT_EQ(w.encoding, 2);
    EXPECT_EQ(w.loop_end, c.samples);
    EXPECT_TRUE(BcwavHeadMatches(w.bytes.data(), w.bytes.size())) << c.samples;
  }
}

TEST_F(BcwavFile, BothChannelsAndTheLoopReadBack) {
  const size_t n = 14 * 300 + 6;
  std::vector<int16_t> l = Sine(n, 300, 32000, 20000), r = Noise(n, 5, 15000);
  for (int64_t loop : {int64_t(0), int64_t(14 * 5), int64_t(14 * 250)}) {
    Bcwav w = ParseBcwav(ReadAll(Write(l, r, true, loop, 44100)));
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.loop_flag, 1);
    EXPECT_EQ(w.loop_start, uint32_t(loop));
    EXPECT_EQ(w.loop_end, n);
    for (int c = 0; c < 2; ++c) {
      const uint8_t* frames = &w.bytes[w.ch[c].data_at];
      EXPECT_EQ(0, memcmp(frames, enc_[c].frames.data(), enc_[c].frames.size())) << c;
      EXPECT_EQ(w.ch[c].ps, frames[0]);
      // Frames hold 14 samples in 8 bytes: loop 70 is frame 5, at byte 40.
      EXPECT_EQ(w.ch[c].loop_ps, frames[loop / 14 * 8]) << "loop " << loop;
      EXPECT_EQ(w.ch[c].yn1, 0u);
      EXPECT_EQ(w.ch[c].yn2, 0u);
      std::vector<int16_t> all = musictest::DecodeChannel(w, c);
      // A loop to sample 0 has nothing before it, so its history is zero and the index below zero
      // is never formed.
      EXPECT_EQ(w.ch[c].loop_yn1, loop ? all[size_t(loop) - 1] : 0);
      EXPECT_EQ(w.ch[c].loop_yn2, loop ? all[size_t(loop) - 2] : 0);
    }
  }
  Bcwav plain = ParseBcwav(ReadAll(Write(l, r, false, -1)));
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(plain.loop_flag, 0);
  EXPECT_EQ(plain.loop_start, 0u);
  EXPECT_EQ(plain.loop_end, n);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(plain.ch[c].loop_ps, 0u);
    EXPECT_EQ(plain.ch[c].loop_yn1, 0);
    EXPECT_EQ(plain.ch[c].loop_yn2, 0);
  }
}

TEST_F(BcwavFile, AFailedWriteLeavesNothingNewBehind) {
  AdpcmChannel ch[2];
  EncodeDspAdpcm(Noise(14 * 5000, 1, 9000), -1, ch[0]);
  EncodeDspAdpcm(Noise(14 * 5000, 2, 9000), -1, ch[1]);
  EXPECT_FALSE(WriteBcwav(tmp_.file("missing/t.bcwav"), ch, 32000, false, 0, 14 * 5000));
  EXPECT_FALSE(Exists(tmp_.file("missing")));

  // A full disk, as the file size limit gives it: the file under the name
  // stays the earlier one and no unfinished file is left.
  std::string path = tmp_.file("full.bcwav");
  {
    FILE* f = fopen(path.c_str(), "wb");
    fputs("earlier", f);
    fclose(f);
  }
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // One channel alone is 5000 frames of 8 bytes, 40000 in total, so the write must hit this limit
  // partway. Lowering just the soft limit lets the test raise it again.
  small.rlim_cur = 20000;
  // By default SIGXFSZ ends the process; once it is ignored, the write past the limit fails with
  // an error that WriteBcwav can report.
  sighandler_t saved = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool written = WriteBcwav(path, ch, 32000, false, 0, 14 * 5000);
  // The limit holds for the whole process, so it is lifted before the checks, whose output may
  // itself go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, saved);
  EXPECT_FALSE(written);
  EXPECT_FALSE(Exists(path + ".part"));
  std::vector<uint8_t> kept = ReadAll(path);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
}

TEST_F(BcwavFile, TheCacheTrustsOnlyAWholeHead) {
  std::string path = Write(Noise(14 * 100, 1, 9000), Noise(14 * 100, 2, 9000), true, 14);
  std::vector<uint8_t> b = ReadAll(path);
  ASSERT_TRUE(BcwavHeadMatches(b.data(), b.size()));
  EXPECT_FALSE(BcwavHeadMatches(b.data(), b.size() - 32)) << "a cut file";
  // Just the size passed in changes here. It claims 64 bytes more than the vector holds, so the
  // call relies on BcwavHeadMatches not reading up to the claimed end.
  EXPECT_FALSE(BcwavHeadMatches(b.data(), b.size() + 64)) << "a grown file";
  for (size_t at : {size_t(0), size_t(0x0C), size_t(0x28), size_t(0x49), size_t(0x5C),
                    size_t(0x79), size_t(0xB9), size_t(0xF4)}) {
    std::vector<uint8_t> d = b;
    // A fresh copy with a single flipped bit per round shows that this byte alone is enough for a
    // refusal.
    d[at] ^= 0x40;
    EXPECT_FALSE(BcwavHeadMatches(d.data(), d.size())) << "byte " << at;
  }
}

}  // namespace
