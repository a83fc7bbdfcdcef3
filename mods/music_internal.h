// Replacement music: the DSP-ADPCM encoder, the BCWAV writer and the
// conversion of one music file. Shared inside the mods subsystem and with its
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// DSP-ADPCM and BCWAV
// ---------------------------------------------------------------------------
// One encoded channel: 8-byte frames of 14 samples each.
struct AdpcmChannel {
  std::vector<uint8_t> frames;
  int16_t coefficients[16] = {};  // eight (c1, c2) pairs, 2048 = 1.0
  uint8_t ps = 0;                 // header byte of the first frame
  uint8_t loop_ps = 0;            // header byte of the loop's first frame
  int16_t loop_yn1 = 0;           // the decoder's two samples before the loop
  int16_t loop_yn2 = 0;
};

// Eight predictor pairs fitted to the channel (the start table when it has
// too little to fit).
void ChooseDspAdpcmCoefs(const std::vector<int16_t>& samples, int16_t coefficients[16]);
// Encodes a channel into a zeroed record. loop_start is a multiple of 14, or
// -1. decoded, when given, receives the samples a decoder will play.
void EncodeDspAdpcm(const std::vector<int16_t>& samples, int64_t loop_start, AdpcmChannel& channel,
                    std::vector<int16_t>* decoded = nullptr);
// A two-channel BCWAV at path, written under path + ".part" first; true when
// the whole file is in place under its name.
bool WriteBcwav(const std::string& path, const AdpcmChannel channels[2], uint32_t rate,
                bool looping, uint32_t loop_start, uint32_t samples);

constexpr size_t kBcwavHeadSize = 0x100;  // CWAV header and INFO block
// True when head (the first 0x100 bytes of a file of file_size bytes) is the
// head WriteBcwav writes for a file of that size: the cache trusts nothing else.
bool BcwavHeadMatches(const uint8_t* head, uint64_t file_size);

// ---------------------------------------------------------------------------
// Decoding one music file
// ---------------------------------------------------------------------------
struct MusicResult {
  bool ok = false;
  std::string text;  // what was made, or why not
};

// A track being decoded: always two channels of the same length.
struct DecodedMusic {
  std::vector<int16_t> left, right;
  uint32_t rate = 0;  // Hz, set by the decoder before it appends
  int64_t loop_start = -1, loop_end = -1, loop_length = -1;  // -1: not given
  std::string loop_source;
  uint64_t max_seconds = 30 * 60;  // longer tracks are refused

  // Frames the decoder gave, at the file's own rate.
  uint64_t frames_in = 0;
  // Set once decoding stopped at the length limit (the track is too long).
  bool over_limit = false;
  // Above 48000 Hz the frames are brought down to 48000 Hz as they arrive, so
  // only the window the interpolation still needs is held at the file's rate.
  bool resampling = false;
  double ratio = 1.0;
  uint64_t next_out = 0;  // the next output sample
  uint64_t window_base = 0;  // input index of window_left[0]
  std::vector<int16_t> window_left, window_right;
};

// Appends interleaved frames (the first two channels; one channel goes to
// both sides). False once the track has passed the 30-minute limit at its
// rate: the decoder stops there.
bool AppendPcmFrames(DecodedMusic& music, const int16_t* pcm, uint64_t frames, int channels);
// After the decoder: the last resampled samples, loop values at 48000 Hz.
void FinishPcmFrames(DecodedMusic& music);
// One Vorbis comment ("LOOPSTART=1234"): the loop tags.
void ReadLoopTags(const char* text, size_t length, DecodedMusic& music);
bool DecodeMp3(const std::vector<uint8_t>& bytes, DecodedMusic& music);
bool DecodeWav(const std::vector<uint8_t>& bytes, DecodedMusic& music);
bool DecodeFlac(const std::vector<uint8_t>& bytes, DecodedMusic& music);
bool DecodeOgg(const std::vector<uint8_t>& bytes, DecodedMusic& music);
// The length of the Ogg stream's leading run of whole pages with good
// checksums: the decoder is given only those.
size_t OggIntactLength(const uint8_t* data, size_t size);
// A whole file's bytes decoded by the decoder its extension (".wav" …,
// lower case) names, held to the limits, at 48000 Hz at most: "" or the
// failure text.
std::string DecodeMusicBytes(const std::vector<uint8_t>& bytes, const std::string& ext,
                             DecodedMusic& music);
// Loop points settled on the decoded track: the loop start (a multiple of 14)
// or -1, the channels cut at the loop's end.
int64_t SettleMusicLoop(DecodedMusic& music, bool game_loops);

// The music file at path as a BCWAV at cache_path. game_loops: whether the
// track it replaces loops.
MusicResult ConvertMusicFile(const std::string& path, bool game_loops,
                             const std::string& cache_path);

// ---------------------------------------------------------------------------
// The music cache (the conversion run is LayeredFS::ConvertMusic)
// ---------------------------------------------------------------------------
// Whether a game track loops, from its first bytes (all of them when it is
// shorter than 96): its INFO loop flag, and true for anything unreadable.
bool MusicTrackLoops(const uint8_t* head, size_t size);
// "path|size|mtime_ns|loops|1" of a music file as it is now.
std::string MusicCacheKey(const std::string& music_path, bool loops);
// The cache file name of a key: "%016llx.bcwav".
std::string MusicCacheName(const std::string& key);
// Tests: the hardware thread count to assume (-1: the platform's), and the
// worker threads the last run started besides the calling thread.
void SetMusicHardwareThreadsForTests(int count);
int MusicWorkersStartedForTests();
