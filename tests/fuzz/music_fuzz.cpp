// Replacement music on any file, decoded by the decoder its extension names
// and taken the conversion's way to a BCWAV: loop settled, both channels
// encoded, the file written through its ".part" name. A refusal says why and
// writes nothing; a decoded track has samples at a rate of 8000-48000 Hz, and
// the file written is the one file in its folder, with exactly the head the
// cache trusts. Also the loop flag of a game track's head.
//
// Input: byte 0 (bits 0-1: .ogg .wav .mp3 .flac; bit 2: the game's track
// loops), then the file's bytes.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/music_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Tracks are cut here rather than at the product's 30 minutes: a few bytes
// of FLAC or MP3 can stand for minutes of sound, and each run would encode
// all of it for nothing a shorter track does not reach.
constexpr uint64_t kSecondsMax = 20;

const char* const kExtensions[4] = {".ogg", ".wav", ".mp3", ".flac"};

}  // namespace

// A damaged Ogg stream handed to the WAV, MP3 or FLAC reader leaves an
// allocation of libvorbis behind inside libsndfile, which closes the file
// without freeing it: the library's own leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string ext = kExtensions[data[0] & 3];
  const bool game_loops = data[0] & 4;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  MusicTrackLoops(bytes.data(), bytes.size());

  DecodedMusic m;
  m.max_seconds = kSecondsMax;
  const std::string failure = DecodeMusicBytes(bytes, ext, m);
  if (!failure.empty()) return 0;
  QM_FUZZ_CHECK(m.rate >= 8000 && m.rate <= 48000, "fuzz: a track at %u Hz", m.rate);
  QM_FUZZ_CHECK(m.left.size() == m.right.size(), "fuzz: channels of %zu and %zu samples",
                m.left.size(), m.right.size());
  QM_FUZZ_CHECK(!m.left.empty(), "fuzz: a decoded track without samples");
  QM_FUZZ_CHECK(m.left.size() <= uint64_t(m.rate) * kSecondsMax, "fuzz: %zu samples at %u Hz",
                m.left.size(), m.rate);

  const int64_t loop = SettleMusicLoop(m, game_loops);
  const uint32_t samples = uint32_t(m.left.size());
  QM_FUZZ_CHECK(loop < 0 || (loop % 14 == 0 && loop < int64_t(samples)),
                "fuzz: loop at %lld of %u samples", (long long)loop, samples);
  QM_FUZZ_CHECK(m.left.size() == m.right.size(),
                "fuzz: channels of %zu and %zu samples after the loop", m.left.size(),
                m.right.size());
  AdpcmChannel channels[2];
  EncodeDspAdpcm(m.left, loop, channels[0]);
  EncodeDspAdpcm(m.right, loop, channels[1]);

  static const std::string folder = qmfuzz::scratch_file("music");
  static const std::string path = folder + "/track.bcwav";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const bool written =
      WriteBcwav(path, channels, m.rate, loop >= 0, loop >= 0 ? uint32_t(loop) : 0, samples);
  QM_FUZZ_CHECK(written, "fuzz: a %u-sample track could not be written", samples);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    (void)e;
    ++files;
  }
  QM_FUZZ_CHECK(files == 1, "fuzz: %zu files in the music folder", files);
  uint8_t head[kBcwavHeadSize] = {};
  FILE* f = fopen(path.c_str(), "rb");
  const size_t got = f ? fread(head, 1, sizeof head, f) : 0;
  if (f) fclose(f);
  const uint64_t file_size = fs::file_size(path, ec);
  QM_FUZZ_CHECK(got == sizeof head && BcwavHeadMatches(head, file_size),
                "fuzz: the cache would not trust the %llu-byte file written for %u samples",
                (unsigned long long)file_size, samples);
  return 0;
}
