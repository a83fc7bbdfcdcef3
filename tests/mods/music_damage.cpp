// Damaged music files (built with AddressSanitizer): every prefix of small
// WAV, FLAC, Ogg and MP3 files and random byte changes in them end in a
// conversion or one of the failure texts, within bounded memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>
#include <set>

#include "mods/music_internal.h"
#include "tests/mods/bcwav_reader.h"
#include "tests/mods/music_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace musictest;

// Each test builds a small valid file and damages it. Damage passes the cut and altered copies
// mostly to Decode, which works in memory, and some to Convert, which goes through the temporary
// directory. A refusal has to carry one of these texts, and an accepted copy has to hold up in the
// later steps. The last test applies the same cuts and changes to the head check of a converted
// file.
const std::set<std::string> kFailures = {
    "could not be read",          "has a sample rate below 8000 Hz",
    "is longer than 30 minutes",  "could not be written",
    "is not a wav file this can read", "is not a flac file this can read",
    "is not a ogg file this can read", "is not a mp3 file this can read",
};

class MusicDamage : public testing::Test {
 protected:
  std::string File(const std::string& name) const { return tmp_.file(name); }

  // One damaged file: decoded, its loop settled and encoded, in memory.
  void Decode(const std::string& bytes, const std::string& ext, const std::string& what) {
    DecodedMusic m;
    std::string failure = DecodeMusicBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), ext, m);
    if (!failure.empty()) {
      ASSERT_TRUE(kFailures.count(failure)) << what << ": " << failure;
      return;
    }
    ASSERT_EQ(m.left.size(), m.right.size());
    // An ADPCM frame holds 14 samples, so the loop has to start on a frame boundary: 0, 14, 28 and
    // so on, up to the track's length.
    int64_t loop = SettleMusicLoop(m, true);
    ASSERT_TRUE(loop >= 0 && loop % 14 == 0 && uint64_t(loop) <= m.left.size()) << what;
    AdpcmChannel ch;
    EncodeDspAdpcm(m.left, loop, ch);
    converted_++;
  }

  // And through the whole conversion, files and all.
  void Convert(const std::string& bytes, const std::string& ext, const std::string& what) {
    const std::string in = File("in" + ext), out = File("out.bcwav");
    qmtest::write_file(in, bytes);
    MusicResult r = ConvertMusicFile(in, true, out);
    if (!r.ok) {
      ASSERT_TRUE(kFailures.count(r.text)) << what << ": " << r.text;
      return;
    }
    std::string made = qmtest::read_file(out);
    Bcwav w = ParseBcwav(std::vector<uint8_t>(made.begin(), made.end()));
    ASSERT_EQ(w.error, "") << what;
  }

  void Damage(const std::string& file, const std::string& ext, uint32_t seed) {
    const std::string bytes = qmtest::read_file(file);
    // A failed encoder run does not stop MakeFlac and its siblings, which still return the path,
    // so a file too short to damage has to stop here.
    ASSERT_GT(bytes.size(), 100u);
    for (size_t n = 0; n < bytes.size(); ++n) {
      Decode(bytes.substr(0, n), ext, "prefix " + std::to_string(n));
      // A fatal assertion leaves only the helper it is in, so the loop has to check for it.
      if (HasFatalFailure()) return;
    }
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
      std::string d = bytes;
      int changes = 1 + int(rng() % 4);
      for (int k = 0; k < changes; ++k) d[rng() % d.size()] = char(rng());
      // Rounds 0, 10, up to 290 take the slower way through files: 30 of the 300.
      if (round % 10 == 0) {
        Convert(d, ext, "changes, round " + std::to_string(round));
      } else {
        Decode(d, ext, "changes, round " + std::to_string(round));
      }
      if (HasFatalFailure()) return;
    }
    // Only Decode counts conversions. Without this check, a decoder that refused everything would
    // pass.
    EXPECT_GT(converted_, 0) << "some prefixes still convert";
    struct rusage ru {};
    // The peak belongs to the whole process, so earlier tests in the same run count towards the
    // 512 MiB.
    getrusage(RUSAGE_SELF, &ru);
    EXPECT_LT(ru.ru_maxrss, 512 * 1024) << "kilobytes at the peak";
  }

  std::string Source(uint32_t rate, int channels, size_t frames, int64_t loop = -1) {
    return MakeWav(File("src.wav"), rate, channels, Tone(frames, channels, rate, 7), loop,
                   loop >= 0 ? loop + 150 : -1);
  }

  qmtest::TempDir tmp_{"music-damage"};
  int converted_ = 0;
};

TEST_F(MusicDamage, Wav) { Damage(Source(8000, 2, 300, 20), ".wav", 1); }

TEST_F(MusicDamage, Flac) {
  Damage(MakeFlac(Source(8000, 2, 1500), File("a.flac"), {"LOOPSTART=100", "LOOPLENGTH=600"}),
         ".flac", 2);
}

TEST_F(MusicDamage, Ogg) {
  Damage(MakeOgg(Source(8000, 1, 1500), File("a.ogg"), {"LOOPSTART=100"}), ".ogg", 3);
}

TEST_F(MusicDamage, Mp3) { Damage(MakeMp3(Source(8000, 1, 3000), File("a.mp3")), ".mp3", 4); }

TEST_F(MusicDamage, CachedBcwavHead) {
  Convert(qmtest::read_file(Source(8000, 2, 500)), ".wav", "source");
  // Convert leaves its output under this fixed name.
  std::string good = qmtest::read_file(File("out.bcwav"));
  ASSERT_TRUE(BcwavHeadMatches(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  std::vector<uint8_t> head(kBcwavHeadSize);
  for (size_t n = 0; n < good.size(); ++n) {
    // A cut file: whatever of the head it holds, zeros after.
    std::fill(head.begin(), head.end(), 0);
    // Once n reaches the head's size the buffer holds the complete head, and only the size passed
    // in tells that the file is cut.
    memcpy(head.data(), good.data(), std::min(n, head.size()));
    EXPECT_FALSE(BcwavHeadMatches(head.data(), n)) << "prefix " << n;
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string d = good;
    size_t at = rng() % kBcwavHeadSize;
    d[at] = char(rng());
    // The result is ignored, since the new byte may equal the old one. The random size can exceed
    // the data, so reads must not rely on it.
    BcwavHeadMatches(reinterpret_cast<const uint8_t*>(d.data()), rng() % 2 ? d.size() : rng());
  }
}

}  // namespace
