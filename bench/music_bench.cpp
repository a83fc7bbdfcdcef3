// Replacement music, on a three-minute 44.1 kHz stereo track. Goals: encoding
// both channels in 1.5 s; a whole conversion in 2 s from WAV and 4 s from
// Ogg Vorbis, FLAC or MP3. And a start whose music is all in the cache:
// 2 ms a track or less (the whole layered RomFS build of a small game, per
// track).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/quiet_stderr.h"
#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "mods/music_internal.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"
#include "tools/mkdump/romfs_builder.h"

// Times the way from samples to a game's audio file in three stages: the encoder alone, a
// conversion from a file in each of four formats, and a RomFS build whose tracks were converted
// beforehand. One synthetic track, made on first use, feeds both the encoder and the WAV file, and
// command-line encoders derive the other formats from that WAV. Inputs are prepared outside the
// timed loops, and an empty path tells a benchmark to skip.
extern char** environ;

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 180;

// Something like music: a few drifting tones over a little noise.
std::vector<int16_t> Channel(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> hiss(0, 600);
  std::vector<int16_t> v(kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    double t = double(i) / kRate;
    // The seed also shifts the phase of the 330 Hz tone, so the two channels differ in more than
    // their noise.
    double x = 7000 * std::sin(2 * M_PI * (220 + 3 * std::sin(t)) * t) +
               4000 * std::sin(2 * M_PI * 330 * t + seed) + 2500 * std::sin(2 * M_PI * 1240 * t) +
               hiss(rng);
    // The tones can reach 13 500 together and the noise has no fixed bound. The clamp comes before
    // the cast because converting a double outside the range of int16_t is undefined.
    v[i] = int16_t(std::max(-32768.0, std::min(32767.0, x)));
  }
  return v;
}

struct Track {
  std::vector<int16_t> left = Channel(1), right = Channel(2);
};
const Track& TheTrack() {
  static const Track t;
  return t;
}

// "" when it cannot be made.
std::string Folder() {
  static const std::string dir = qmtest::make_program_temp_dir("music_bench");
  return dir;
}

// Appends the low bytes of v, least significant first, as WAV fields need: 44100 in 4 bytes
// becomes 44 AC 00 00.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
}

// The track's first frames as a 16-bit WAV file.
void WriteWav(const std::string& path, size_t frames) {
  const Track& t = TheTrack();
  std::string data;
  data.reserve(frames * 4);
  // The frame count must not exceed kFrames, since the channels are indexed without a check.
  for (size_t i = 0; i < frames; ++i) {
    Put(data, uint16_t(t.left[i]), 2);
    Put(data, uint16_t(t.right[i]), 2);
  }
  std::string file = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk and
  // 8 for the data header make 36, plus the samples.
  Put(file, 36 + data.size(), 4);
  file += "WAVEfmt ";
  // The 16 bytes of the format chunk: PCM, 2 channels, the rate, 176 400 bytes a second, 4 bytes a
  // frame, 16 bits a sample.
  Put(file, 16, 4);
  Put(file, 1, 2);
  Put(file, 2, 2);
  Put(file, kRate, 4);
  Put(file, kRate * 4, 4);
  Put(file, 4, 2);
  Put(file, 16, 2);
  file += "data";
  Put(file, data.size(), 4);
  file += data;
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
}

std::string WavFile() {
  static const std::string path = [] {
    if (Folder().empty()) return std::string();
    std::string p = Folder() + "/track.wav";
    WriteWav(p, kFrames);
    return p;
  }();
  return path;
}

// The track encoded by a command-line encoder (installed with the build's
// dependencies); "" when it cannot be made.
std::string Encoded(const std::vector<std::string>& args, const std::string& out) {
  if (WavFile().empty()) return "";
  std::vector<char*> argv;
  // These pointers borrow the strings in args, which stay alive until the child has been waited
  // for.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  // A missing program can show up as a spawn error or as a child that exits with 127, so the exit
  // status is tested too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

void BM_EncodeThreeMinutes(benchmark::State& state) {
  const Track& t = TheTrack();
  for (auto _ : state) {
    AdpcmChannel l, r;
    // 14 000 is a whole number of DSP ADPCM frames, which hold 14 samples each.
    EncodeDspAdpcm(t.left, 14 * 1000, l);
    EncodeDspAdpcm(t.right, 14 * 1000, r);
    benchmark::DoNotOptimize(l.frames.data());
    benchmark::DoNotOptimize(r.frames.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}
BENCHMARK(BM_EncodeThreeMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

void Convert(benchmark::State& state, const std::string& file) {
  if (file.empty()) {
    state.SkipWithError("the encoder for this format is not installed");
    return;
  }
  const std::string out = Folder() + "/out.bcwav";
  for (auto _ : state) {
    MusicResult r = ConvertMusicFile(file, true, out);
    if (!r.ok) state.SkipWithError(r.text.c_str());
  }
}

void BM_ConvertWav(benchmark::State& state) { Convert(state, WavFile()); }
void BM_ConvertFlac(benchmark::State& state) {
  // Static, so the encoder runs once, before the timed loop, however often the benchmark is
  // called.
  static const std::string f = Encoded(
      {"flac", "-s", "-f", "-o", Folder() + "/track.flac", WavFile()}, Folder() + "/track.flac");
  Convert(state, f);
}
void BM_ConvertOgg(benchmark::State& state) {
  static const std::string f =
      Encoded({"oggenc", "-Q", "-o", Folder() + "/track.ogg", WavFile()}, Folder() + "/track.ogg");
  Convert(state, f);
}
void BM_ConvertMp3(benchmark::State& state) {
  static const std::string f =
      Encoded({"lame", "--quiet", WavFile(), Folder() + "/track.mp3"}, Folder() + "/track.mp3");
  Convert(state, f);
}
BENCHMARK(BM_ConvertWav)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ConvertFlac)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ConvertOgg)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ConvertMp3)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StartWithCachedMusic(benchmark::State& state) {
  constexpr int kTracks = 16;
  if (Folder().empty()) return state.SkipWithError("no folder");
  const std::string root = Folder() + "/warm";
  std::filesystem::create_directories(root + "/mod/romfs/sound");
  SetModPaths((root + "/user").c_str(), "", "");
  mkdump::RomfsTree tree;
  std::vector<int16_t> tone(14 * 100);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i * 331) % 5000);
  AdpcmChannel ch[2];
  EncodeDspAdpcm(tone, 0, ch[0]);
  EncodeDspAdpcm(tone, 0, ch[1]);
  WriteBcwav(root + "/track.bcwav", ch, 32000, true, 0, uint32_t(tone.size()));
  mkdump::Bytes track;
  // The finished file is read back so that its exact bytes can serve as each of the game's tracks.
  if (FILE* f = fopen((root + "/track.bcwav").c_str(), "rb")) {
    uint8_t buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) track.insert(track.end(), buf, buf + got);
    fclose(f);
  }
  for (int i = 0; i < kTracks; ++i) {
    tree.add_file("sound/track" + std::to_string(i) + ".bcwav", track);
    // The name matches the game's track except for the extension: track3.wav goes with
    // track3.bcwav. Each WAV holds five seconds, or 220 500 frames.
    WriteWav(root + "/mod/romfs/sound/track" + std::to_string(i) + ".wav", kRate * 5);
  }
  mkdump::Recipe recipe;
  recipe.code = mkdump::pattern(0x1000, 1);
  recipe.romfs_level3 = tree.build();
  mkdump::Bytes image;
  mkdump::Layout layout;
  std::string why;
  mkdump::build_dump(recipe, &image, &layout, &why);
  const std::string game = root + "/game.3ds";
  mkdump::write_file(game, image);
  const std::vector<std::string> mods = {root + "/mod/"};
  // Stays in scope until the function returns, so it covers the untimed build as well as the timed
  // ones.
  qmbench::QuietStderr quiet;
  // The first start converts (not timed).
  BuildLayeredFSFrom(mods, game.c_str(), layout.level3, recipe.romfs_level3.size());
  for (auto _ : state) {
    BuildLayeredFSFrom(mods, game.c_str(), layout.level3, recipe.romfs_level3.size());
  }
  // The rate is tracks per second over all passes, and inverting it gives seconds per track: a
  // pass of 32 ms over 16 tracks shows as 0.002.
  state.counters["s_per_track"] = benchmark::Counter(
      kTracks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  DropLayeredFS();
}
BENCHMARK(BM_StartWithCachedMusic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
