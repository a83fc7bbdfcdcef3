// Converting one music file: the decoders, loop points, limits, resampling and
// the result texts, on files generated for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "mods/music_internal.h"
#include "tests/mods/bcwav_reader.h"
#include "tests/mods/music_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace musictest;

std::vector<uint8_t> Bytes(const std::string& path) {
  std::string s = qmtest::read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Channel c of interleaved frames.
std::vector<int16_t> ChannelOf(const std::vector<int16_t>& pcm, int channels, int c) {
  std::vector<int16_t> out;
  // Starts at channel c and steps by whole frames: with six channels, channel 1 takes the values
  // 1, 7, 13 and so on.
  for (size_t i = size_t(c); i < pcm.size(); i += size_t(channels)) out.push_back(pcm[i]);
  return out;
}

// Files live in a folder of the test's own. A name used twice is simply written again, which the
// conversion table does with out.bcwav for each row.
class MusicFiles : public testing::Test {
 protected:
  std::string File(const std::string& name) const { return tmp_.file(name); }
  // Here loop_last is the last sample inside the loop, as a WAV smpl chunk stores it. The decoded
  // end is one past it, so 20 and 1000 become 20 and 1001.
  std::string Wav(const std::string& name, uint32_t rate, int channels, size_t frames,
                  int64_t loop_start = -1, int64_t loop_last = -1) {
    return MakeWav(File(name), rate, channels, Tone(frames, channels, rate), loop_start, loop_last);
  }
  qmtest::TempDir tmp_{"music"};
};

// Rows that fail fill in only the first two fields; the rest is looked at only after a successful
// conversion.
struct Expect {
  bool ok;
  std::string text;  // whole text; for MP3 only its end
  uint32_t rate = 0;
  int64_t loop = -1;     // loop start in the file, -1 none
  int64_t samples = -1;  // -1: not checked (MP3)
};

// Loop starts move down to a multiple of 14, and the samples before the shift are dropped. For
// 20..1000 the start becomes 14, so 6 samples go and the end 1001 becomes 995. At 96 kHz the
// points 3 and 9001 are halved and rounded to 2 and 4501, then shifted by 2 to 0 and 4499. A rate
// of 2000000000 makes 4000 frames less than one sample at 48 kHz, so nothing is left to write.
TEST_F(MusicFiles, ConversionTable) {
  struct Case {
    const char* name;
    // A function, so that a row's file is made when its turn comes and not while the table is
    // built.
    std::function<std::string()> make;
    bool game_loops;
    Expect expect;
  };
  const std::string mp3 = MakeMp3(Wav("mp3src.wav", 44100, 2, 44100), File("track.mp3"));
  const std::string tone = Wav("tone.wav", 44100, 2, 4410);
  Case cases[] = {
      {"mono", [&] { return Wav("mono.wav", 22050, 1, 11025); }, false,
       {true, "22050 Hz, 0.5 s, not looping (as the game's track)", 22050, -1, 11025}},
      {"44.1 kHz stays", [&] { return tone; }, true,
       {true, "44100 Hz, 0.1 s, looping 0.0-0.1 s (the whole track)", 44100, 0, 4410}},
      {"7999 Hz", [&] { return Wav("low.wav", 7999, 2, 800); }, true,
       {false, "has a sample rate below 8000 Hz"}},
      {"8000 Hz", [&] { return Wav("8k.wav", 8000, 2, 800); }, false,
       {true, "8000 Hz, 0.1 s, not looping (as the game's track)", 8000, -1, 800}},
      {"smpl loop 20..1000", [&] { return Wav("smpl.wav", 44100, 2, 2000, 20, 1000); }, false,
       {true, "44100 Hz, 0.0 s, looping 0.0-0.0 s (its smpl loop)", 44100, 14, 995}},
      {"111-sample loop, game loops", [&] { return Wav("l111.wav", 8000, 2, 2000, 100, 210); },
       true, {true, "8000 Hz, 0.2 s, looping 0.0-0.2 s (the whole track)", 8000, 0, 2000}},
      {"111-sample loop, game does not", [&] { return Wav("l111.wav", 8000, 2, 2000, 100, 210); },
       false, {true, "8000 Hz, 0.2 s, not looping (as the game's track)", 8000, -1, 2000}},
      {"112-sample loop", [&] { return Wav("l112.wav", 8000, 2, 2000, 100, 211); }, false,
       {true, "8000 Hz, 0.0 s, looping 0.0-0.0 s (its smpl loop)", 8000, 98, 210}},
      {"96 kHz", [&] { return Wav("96k.wav", 96000, 2, 9601, 3, 9000); }, false,
       {true, "48000 Hz, 0.1 s, looping 0.0-0.1 s (its smpl loop)", 48000, 0, 4499}},
      {"rate that leaves nothing", [&] { return Wav("huge.wav", 2000000000, 2, 4000); }, true,
       {false, "is not a wav file this can read"}},  // resampled to no sample at all
      {"FLAC tags in mixed case",
       [&] {
         // Tag names match in any case. Start 300 and length 1000 give the end 1300; the start
         // moves down to 294, so 6 samples go and the end is 1294.
         return MakeFlac(Wav("t.wav", 32000, 2, 3000), File("tags.flac"),
                         {"LoopStart=300", "LOOPLENGTH=1000", "TITLE=x"});
       },
       false, {true, "32000 Hz, 0.0 s, looping 0.0-0.0 s (its loop tags)", 32000, 294, 1294}},
      {"Ogg loop end",
       [&] {
         // The start 2000 moves down to 1988, which is 142 times 14. The 12 samples dropped for
         // that turn the end 9000 into 8988.
         return MakeOgg(Wav("o.wav", 22050, 2, 20000), File("tags.ogg"),
                        {"LOOPSTART=2000", "LOOPEND=9000"});
       },
       true, {true, "22050 Hz, 0.4 s, looping 0.1-0.4 s (its loop tags)", 22050, 1988, 8988}},
      {"six-channel FLAC",
       [&] { return MakeFlac(Wav("six.wav", 48000, 6, 4800), File("six.flac")); }, false,
       {true, "48000 Hz, 0.1 s, not looping (as the game's track)", 48000, -1, 4800}},
      {"MP3, game loops", [&] { return mp3; }, true, {true, "(the whole track)", 44100, 0}},
      {"MP3, game does not", [&] { return mp3; }, false,
       {true, "not looping (as the game's track)", 44100, -1}},
      {"MP3 data named .wav",
       [&] {
         // The ending of the name picks the decoder and the content does not, so good MP3 data
         // under .wav is refused.
         qmtest::write_file(File("fake.wav"), qmtest::read_file(mp3));
         return File("fake.wav");
       },
       true, {false, "is not a wav file this can read"}},
      {"WAV data named .FLAC", [&] {
         // The ending is matched in any case, and the message names it in lower case.
         qmtest::write_file(File("fake.FLAC"), qmtest::read_file(tone));
         return File("fake.FLAC");
       },
       true, {false, "is not a flac file this can read"}},
      {"text named .ogg", [&] {
         qmtest::write_file(File("fake.ogg"), "OggS but not really");
         return File("fake.ogg");
       },
       true, {false, "is not a ogg file this can read"}},
      {"empty file", [&] {
         // An empty file is reported as one that could not be read, not as one of the wrong kind.
         qmtest::write_file(File("empty.wav"), "");
         return File("empty.wav");
       },
       true, {false, "could not be read"}},
      {"missing file", [&] { return File("nothing.wav"); }, true, {false, "could not be read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = File("out.bcwav");
    // The previous row's output has to go first, or a failing row would find it and seem to have
    // written something.
    unlink(out.c_str());
    MusicResult r = ConvertMusicFile(c.make(), c.game_loops, out);
    EXPECT_EQ(r.ok, c.expect.ok) << r.text;
    // A row without a sample count is an MP3 that converts. Its decoded length is not fixed here,
    // so only the end of its text is compared.
    if (c.expect.samples >= 0 || !c.expect.ok) {
      EXPECT_EQ(r.text, c.expect.text);
    } else {
      // The size is tested first because the subtraction after it would wrap around for a text
      // shorter than the expected one.
      EXPECT_TRUE(r.text.size() >= c.expect.text.size() &&
                  r.text.compare(r.text.size() - c.expect.text.size(), std::string::npos,
                                 c.expect.text) == 0)
          << r.text;
    }
    if (!c.expect.ok) {
      EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing written";
      continue;
    }
    Bcwav w = ParseBcwav(Bytes(out));
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.rate, c.expect.rate);
    EXPECT_EQ(w.loop_flag, c.expect.loop >= 0 ? 1 : 0);
    // A track without a loop stores 0 as its start, which is why the -1 of the table is raised to
    // 0.
    EXPECT_EQ(int64_t(w.loop_start), std::max<int64_t>(c.expect.loop, 0));
    if (c.expect.samples >= 0) {
      // The end field is also the number of samples in the file, because nothing is kept behind
      // the loop's end.
      EXPECT_EQ(int64_t(w.loop_end), c.expect.samples);
    }
    EXPECT_GT(w.loop_end, 0u);
  }
}

TEST_F(MusicFiles, ChannelsComeOutAsAPair) {
  std::vector<int16_t> mono = Tone(5000, 1, 22050, 3);
  DecodedMusic m;
  ASSERT_TRUE(DecodeWav(Bytes(MakeWav(File("m.wav"), 22050, 1, mono)), m));
  // A single channel is copied to both sides, unchanged in level.
  EXPECT_EQ(m.left, mono);
  EXPECT_EQ(m.right, mono);

  // FLAC is lossless: the first two of six channels exactly, the rest dropped.
  std::vector<int16_t> six = Tone(9000, 6, 44100, 4);
  // MakeFlac reads this file, so it must be written first.
  MakeWav(File("six.wav"), 44100, 6, six);
  DecodedMusic f;
  ASSERT_TRUE(DecodeFlac(Bytes(MakeFlac(File("six.wav"), File("six.flac"))), f));
  EXPECT_EQ(f.rate, 44100u);
  EXPECT_EQ(f.left, ChannelOf(six, 6, 0));
  EXPECT_EQ(f.right, ChannelOf(six, 6, 1));
}

TEST_F(MusicFiles, FloatSamplesUseFullScaleAndClip) {
  const float values[] = {0.0f, 0.5f, -0.5f, 1.0f, 1.5f, -1.0f, -2.0f, 0.25f};
  std::string fmt, data, body = "WAVE";
  // The fields follow the WAV format chunk: type 3 for float, one channel, 8000 Hz, 32000 bytes a
  // second (8000 times 4), 4 bytes a frame and 32 bits a sample.
  PutLe(fmt, 3, 2);
  PutLe(fmt, 1, 2);
  PutLe(fmt, 8000, 4);
  PutLe(fmt, 32000, 4);
  PutLe(fmt, 4, 2);
  PutLe(fmt, 32, 2);
  for (float v : values) data.append(reinterpret_cast<const char*>(&v), 4);
  body += "fmt ";
  PutLe(body, fmt.size(), 4);
  body += fmt + "data";
  PutLe(body, data.size(), 4);
  body += data;
  std::string file = "RIFF";
  // The RIFF size counts what follows it, so it covers "WAVE" and both chunks but not these first
  // eight bytes.
  PutLe(file, body.size(), 4);
  file += body;
  DecodedMusic m;
  ASSERT_TRUE(DecodeWav(std::vector<uint8_t>(file.begin(), file.end()), m));
  EXPECT_EQ(m.left, (std::vector<int16_t>{0, 16384, -16384, 32767, 32767, -32768, -32768, 8192}));
}

// The plain interpolation, computed whole.
std::vector<int16_t> Interpolate(const std::vector<int16_t>& x, uint32_t rate) {
  // Input samples per output sample. At 96 kHz it is 2, so output k reads input 2k; at 88.2 kHz it
  // is 1.8375, and output 1 lies between inputs 1 and 2.
  const double ratio = rate / 48000.0;
  const size_t m = size_t(double(x.size()) / ratio);
  std::vector<int16_t> out(m);
  for (size_t k = 0; k < m; ++k) {
    double p = double(k) * ratio;
    size_t j = size_t(p);
    // The last input sample has no neighbour behind it, so it stands in for its own and the index
    // stays in range.
    size_t j2 = std::min(j + 1, x.size() - 1);
    out[k] = int16_t(std::round(double(x[j2] - x[j]) * (p - double(j)) + x[j]));
  }
  return out;
}

TEST_F(MusicFiles, HighRatesComeDownTo48k) {
  // 96 kHz: every second sample exactly; a loop start of 3 becomes 2.
  std::vector<int16_t> pcm = Tone(9601, 2, 96000, 5);
  DecodedMusic m;
  ASSERT_TRUE(DecodeWav(Bytes(MakeWav(File("96.wav"), 96000, 2, pcm, 3, 8999)), m));
  // Decoding already resamples block by block; this call ends the stream. The rate, length and
  // loop points are final only after it.
  FinishPcmFrames(m);
  EXPECT_EQ(m.rate, 48000u);
  ASSERT_EQ(m.left.size(), 4800u);
  for (size_t k = 0; k < m.left.size(); ++k) {
    // The input is stereo and interleaved, so output k comes from frame 2k: value 4k for the left
    // side and 4k + 1 for the right.
    ASSERT_EQ(m.left[k], pcm[4 * k]) << k;
    ASSERT_EQ(m.right[k], pcm[4 * k + 1]) << k;
  }
  EXPECT_EQ(m.loop_start, 2);
  EXPECT_EQ(m.loop_end, 4500);

  // Rates that do not divide: long enough for the decoder's blocks and the
  // dropped input behind the interpolation.
  for (uint32_t rate : {88200u, 192000u, 50000u}) {
    std::vector<int16_t> noise = Tone(300001, 2, rate, 6);
    DecodedMusic r;
    ASSERT_TRUE(DecodeWav(Bytes(MakeWav(File("r.wav"), rate, 2, noise)), r));
    FinishPcmFrames(r);
    // The decoder works in blocks and drops input it no longer needs, while Interpolate holds the
    // whole channel. An exact match shows that no block border shifts or changes a sample.
    EXPECT_EQ(r.left, Interpolate(ChannelOf(noise, 2, 0), rate)) << rate;
    EXPECT_EQ(r.right, Interpolate(ChannelOf(noise, 2, 1), rate)) << rate;
  }
}

TEST(MusicLimits, DecodingStopsPastThirtyMinutes) {
  std::vector<int16_t> block(2 * 65536, 0);
  // Exactly thirty minutes passes; the next sample stops the decoder.
  DecodedMusic m;
  m.rate = 8000;
  // Thirty minutes at 8000 Hz are 14400000 samples. They do not divide by 65536, so the last block
  // is shorter and the total lands exactly on the limit.
  for (uint64_t left = 8000ull * 1800; left > 0;) {
    uint64_t n = std::min<uint64_t>(left, 65536);
    ASSERT_TRUE(AppendPcmFrames(m, block.data(), n, 2));
    left -= n;
  }
  EXPECT_FALSE(m.over_limit);
  EXPECT_FALSE(AppendPcmFrames(m, block.data(), 65536, 2));
  EXPECT_TRUE(m.over_limit);
  // One sample past the limit is kept and the rest of the block is dropped, so the length itself
  // also shows that the limit was passed.
  EXPECT_EQ(m.left.size(), 8000u * 1800 + 1) << "nothing kept past the first sample too many";
  EXPECT_FALSE(AppendPcmFrames(m, block.data(), 1, 2)) << "stays stopped";

  // Above 48 kHz the limit counts samples at 48 kHz, as they are made.
  for (uint32_t rate : {96000u, 44100u * 4}) {
    DecodedMusic r;
    r.rate = rate;
    // A short limit of 20 seconds keeps this part quick; the counting is the same.
    r.max_seconds = 20;
    uint64_t fed = 0;
    while (AppendPcmFrames(r, block.data(), 65536, 2)) {
      fed += 65536;
      // Stops the loop if the limit never takes hold, with one second of input to spare.
      ASSERT_LT(fed, uint64_t(rate) * 21) << "never stopped";
    }
    EXPECT_EQ(r.left.size(), 48000u * 20 + 1) << rate;
    // fed leaves out the block that was refused. With that block added, at least 20 seconds of
    // input must have gone in, which rules out stopping too early.
    EXPECT_GE(fed + 65536, uint64_t(double(48000 * 20) * rate / 48000)) << rate;
    // The input kept for interpolation must stay below two blocks and a few samples, however much
    // was fed. At 96 kHz that is 131072 + 2 + 2.
    EXPECT_LT(r.window_left.size(), 2 * 65536 + uint64_t(rate / 48000) + 2) << "input not held";
  }
}

// The number is read the way C reads one: leading blanks and a sign are allowed, it ends at the
// first other character, and text without digits gives 0. So "+5=6" is 5, since only the first "="
// splits the tag. Values too big for 64 bits stop at the nearest limit. A field that no tag set
// stays -1.
TEST(MusicLoops, TagsAreReadLikeNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string tag;
    int64_t start, length, end;
  } cases[] = {
      {"LOOPSTART=100", 100, -1, -1},
      {"LoopStart=100", 100, -1, -1},
      {"looplength=250", -1, 250, -1},
      {"LOOPEND=7", -1, -1, 7},
      {"LOOPSTART", -1, -1, -1},  // no "=": not a tag
      {"LOOPSTART=abc", 0, -1, -1},
      {"LOOPSTART= \t42 samples", 42, -1, -1},
      {"LOOPSTART=+5=6", 5, -1, -1},
      {"LOOPSTART=-7", -7, -1, -1},
      {"LOOPSTART=99999999999999999999", kMax, -1, -1},
      {"LOOPEND=-99999999999999999999", -1, -1, kMin},
      {"TITLE=12", -1, -1, -1},
      {"=12", -1, -1, -1},
      {std::string("LOOPSTART=12\0" "34", 15), 12, -1, -1},
  };
  for (const Case& c : cases) {
    DecodedMusic m;
    // The length is passed along because a tag may hold a zero byte. In that row the number ends
    // at the zero byte and gives 12, not 1234.
    ReadLoopTags(c.tag.data(), c.tag.size(), m);
    EXPECT_EQ(m.loop_start, c.start) << c.tag;
    EXPECT_EQ(m.loop_length, c.length) << c.tag;
    EXPECT_EQ(m.loop_end, c.end) << c.tag;
    // The source text is set only when one of the three tags was recognised; other tags leave it
    // empty.
    bool tag = c.start != -1 || c.length != -1 || c.end != -1;
    EXPECT_EQ(m.loop_source, tag ? "its loop tags" : "") << c.tag;
  }
  DecodedMusic twice;
  ReadLoopTags("LOOPSTART=1", 11, twice);
  ReadLoopTags("loopstart=2", 11, twice);
  // When a tag comes twice, the later one wins.
  EXPECT_EQ(twice.loop_start, 2);
}

// The end is one past the last sample. An end that is not above 0 gives way to start plus length:
// 100 + 500 is 600, and the shift from 100 down to 98 makes it 598. An end beyond the 2000 samples
// is cut to 2000, and a huge length must reach the same result without overflowing. Loops under
// 112 samples, or with their end before their start, are dropped, and then the game's flag decides
// between the whole track and no loop.
TEST(MusicLoops, SettlingOnFrames) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t start, end, length;
    bool game_loops;
    int64_t loop;
    size_t kept;
    const char* source;
  } cases[] = {
      {"smpl 20..1000", 20, 1001, -1, false, 14, 995, "src"},
      {"no loop, game loops", -1, -1, -1, true, 0, 2000, "the whole track"},
      {"no loop, game does not", -1, -1, -1, false, -1, 2000, ""},
      {"end given, no start", -1, 500, -1, true, 0, 2000, "the whole track"},
      {"start past the end", 5000, -1, -1, true, 0, 2000, "the whole track"},
      {"end past the end", 100, 9000, -1, false, 98, 1998, "src"},
      {"end 0 with a length", 100, 0, 500, false, 98, 598, "src"},
      {"end below 0 with a length", 100, -3, 500, false, 98, 598, "src"},
      {"neither end nor length", 100, 0, 0, false, 98, 1998, "src"},
      {"length to the 64-bit limit", 100, -1, kMax, false, 98, 1998, "src"},
      {"start at the 64-bit limit", kMax, -1, 10, false, -1, 2000, ""},
      {"end before start", 900, 400, -1, true, 0, 2000, "the whole track"},
      {"111 samples", 100, 211, -1, false, -1, 2000, ""},
      {"112 samples", 100, 212, -1, true, 98, 210, "src"},
      {"on a frame already", 140, 1400, -1, false, 140, 1400, "src"},
  };
  for (const Case& c : cases) {
    DecodedMusic m;
    m.left.assign(2000, 1);
    m.right.assign(2000, 2);
    m.loop_start = c.start;
    m.loop_end = c.end;
    m.loop_length = c.length;
    // Only a loop that is really used keeps this text. Otherwise it becomes "the whole track" or
    // is emptied, so the log does not name a loop that was dropped.
    m.loop_source = "src";
    EXPECT_EQ(SettleMusicLoop(m, c.game_loops), c.loop) << c.name;
    // Both sides must be cut alike, at the front for the shift and at the back for the end, or
    // left and right would drift apart.
    EXPECT_EQ(m.left.size(), c.kept) << c.name;
    EXPECT_EQ(m.right.size(), c.kept) << c.name;
    EXPECT_EQ(m.loop_source, c.source) << c.name;
  }
}

TEST_F(MusicFiles, OggPagesAreCheckedBeforeDecoding) {
  std::vector<uint8_t> ogg =
      Bytes(MakeOgg(Wav("o.wav", 22050, 2, 60000), File("o.ogg"), {"LOOPSTART=10"}));
  ASSERT_EQ(OggIntactLength(ogg.data(), ogg.size()), ogg.size());
  // Page starts, by walking the headers.
  std::vector<size_t> pages;
  for (size_t at = 0; at < ogg.size();) {
    pages.push_back(at);
    // An Ogg page has a 27-byte head whose last byte counts the segments. One length byte for each
    // segment follows, and their sum is the size of the data.
    size_t len = 27 + ogg[at + 26];
    for (size_t i = 0; i < ogg[at + 26]; ++i) len += ogg[at + 27 + i];
    at += len;
  }
  ASSERT_GE(pages.size(), 4u);
  // The last page but one is damaged, so a good page follows it. The intact part must still end at
  // the damage and not pick up again behind it.
  const size_t damaged = pages[pages.size() - 2];
  std::vector<uint8_t> bad = ogg;
  bad[damaged + 40] ^= 1;
  EXPECT_EQ(OggIntactLength(bad.data(), bad.size()), damaged) << "a changed byte";
  // The cut leaves only 30 bytes of this page, its head and a little more, so the page does not
  // count.
  EXPECT_EQ(OggIntactLength(ogg.data(), damaged + 30), damaged) << "a cut page";

  DecodedMusic whole, cut;
  ASSERT_TRUE(DecodeOgg(ogg, whole));
  // Damage shortens the music but does not make the file fail: what lies before the bad page is
  // decoded, and the loop tag from the head pages is kept.
  ASSERT_TRUE(DecodeOgg(bad, cut));
  EXPECT_LT(cut.left.size(), whole.left.size());
  EXPECT_GT(cut.left.size(), 0u);
  EXPECT_EQ(cut.loop_start, 10);
}

TEST_F(MusicFiles, FilesAboveAGibibyteAreNotRead) {
  std::string big = File("big.wav");
  qmtest::write_file(big, WavBytes(8000, 1, Tone(100, 1, 8000)));
  // One byte over the limit. The file still begins as a good WAV, so only its size can be the
  // reason for the refusal.
  ASSERT_EQ(truncate(big.c_str(), (off_t(1) << 30) + 1), 0);  // sparse
  MusicResult r = ConvertMusicFile(big, true, File("big.bcwav"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "could not be read");
}

TEST_F(MusicFiles, AnUnwritableCacheIsReported) {
  // The music is good and would convert; only the folder for the result is missing, so the failure
  // comes from the last step and has its own text.
  MusicResult r = ConvertMusicFile(Wav("w.wav", 8000, 2, 800), true, File("no/such/x.bcwav"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "could not be written");
}

}  // namespace
