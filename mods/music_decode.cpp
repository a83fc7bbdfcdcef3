// One replacement music file to a BCWAV: decode to 16-bit stereo, take its
// loop points, keep to the limits, bring high rates down to 48000 Hz, settle
// the loop on ADPCM frames, encode and write.
#include <FLAC/metadata.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "mods/mods.h"
#include "mods/mods_internal.h"
#include "mods/music_internal.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

namespace {

constexpr uint64_t kMaxFileBytes = uint64_t(1) << 30;
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 48000;
constexpr int kBlockFrames = 4096;
// Shortest loop worth keeping: eight ADPCM frames.
constexpr int64_t kMinLoopSamples = 112;

// The longest track kept, in samples at the rate the track ends up with.
uint64_t SampleLimit(const DecodedMusic& m) {
  return uint64_t(std::min(m.rate, kMaxRate)) * m.max_seconds;
}

// value / ratio, halves away from zero, saturating.
int64_t ScaleLoopValue(int64_t value, double ratio) {
  if (value < 0) return value;
  double v = std::round(double(value) / ratio);
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

// Output sample k of the linear interpolation between the two input samples
// around k * ratio; last_input is the last input sample there is.
inline int16_t Interpolated(const int16_t* window, uint64_t window_base, double p, uint64_t j,
                            uint64_t last_input) {
  const double f = p - double(j);
  const uint64_t j2 = std::min(j + 1, last_input);
  const int32_t a = window[j - window_base], b = window[j2 - window_base];
  return int16_t(std::round(double(b - a) * f + double(a)));
}

// Every output sample whose two inputs have arrived; false past the limit.
bool ResampleArrived(DecodedMusic& m) {
  const uint64_t limit = SampleLimit(m);
  if (m.frames_in < 2) return true;
  // k is ready while floor(k * ratio) + 1 < frames_in.
  const uint64_t ready = uint64_t(double(m.frames_in - 1) / m.ratio) + 2;
  uint64_t room = ready > m.next_out ? ready - m.next_out : 0;
  room = std::min<uint64_t>(room, limit + 1 - m.left.size());
  const size_t at = m.left.size();
  m.left.resize(at + size_t(room));
  m.right.resize(at + size_t(room));
  size_t made = 0;
  for (; made < room; ++made) {
    const double p = double(m.next_out) * m.ratio;
    const uint64_t j = uint64_t(p);
    if (j + 1 >= m.frames_in) break;
    m.left[at + made] = Interpolated(m.window_left.data(), m.window_base, p, j, j + 1);
    m.right[at + made] = Interpolated(m.window_right.data(), m.window_base, p, j, j + 1);
    m.next_out++;
  }
  m.left.resize(at + made);
  m.right.resize(at + made);
  if (m.left.size() > limit) return false;
  // Drop the input no later output needs, in large steps.
  const uint64_t keep = uint64_t(double(m.next_out) * m.ratio);
  if (keep > m.window_base + 65536) {
    size_t drop = size_t(std::min<uint64_t>(keep - m.window_base, m.window_left.size()));
    m.window_left.erase(m.window_left.begin(), m.window_left.begin() + drop);
    m.window_right.erase(m.window_right.begin(), m.window_right.begin() + drop);
    m.window_base += drop;
  }
  return true;
}

// Full scale is 1.0 (16-bit samples come back exactly); beyond it clips.
int16_t FloatToPcm(float x) {
  if (x != x) return 0;
  if (x >= 32767.0f / 32768.0f) return 32767;
  if (x <= -1.0f) return -32768;
  return int16_t(std::lrint(x * 32768.0f));
}

// Room for the frames a header promises, so long tracks are not copied as
// they grow; a header is not trusted beyond a few samples per byte of file.
void ReserveFrames(DecodedMusic& m, uint64_t frames, size_t file_bytes) {
  frames = std::min<uint64_t>(frames, uint64_t(file_bytes) * 4);
  if (m.rate > kMaxRate) frames = uint64_t(double(frames) * kMaxRate / double(m.rate)) + 1;
  frames = std::min(frames, SampleLimit(m) + 1);
  m.left.reserve(size_t(frames));
  m.right.reserve(size_t(frames));
}

// --- Files in memory -------------------------------------------------------
struct MemoryFile {
  const uint8_t* data;
  int64_t size;
  int64_t pos = 0;

  int64_t Read(void* dst, int64_t n) {
    if (n <= 0 || pos >= size) return 0;
    n = std::min(n, size - pos);
    memcpy(dst, data + pos, size_t(n));
    pos += n;
    return n;
  }
  int Seek(int64_t offset, int whence) {
    int64_t base = whence == SEEK_CUR ? pos : whence == SEEK_END ? size : 0;
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0)
      return -1;
    pos = base + offset;
    return 0;
  }
};

sf_count_t VioLength(void* user) { return static_cast<MemoryFile*>(user)->size; }
sf_count_t VioSeek(sf_count_t offset, int whence, void* user) {
  MemoryFile* f = static_cast<MemoryFile*>(user);
  return f->Seek(offset, whence) == 0 ? f->pos : -1;
}
sf_count_t VioRead(void* dst, sf_count_t n, void* user) {
  return static_cast<MemoryFile*>(user)->Read(dst, n);
}
sf_count_t VioWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VioTell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

size_t FlacRead(void* dst, size_t size, size_t count, FLAC__IOHandle handle) {
  if (size == 0 || count > uint64_t(std::numeric_limits<int64_t>::max()) / size) return 0;
  return size_t(static_cast<MemoryFile*>(handle)->Read(dst, int64_t(size * count))) / size;
}
int FlacSeek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  return static_cast<MemoryFile*>(handle)->Seek(offset, whence);
}
FLAC__int64 FlacTell(FLAC__IOHandle handle) { return static_cast<MemoryFile*>(handle)->pos; }
int FlacEof(FLAC__IOHandle handle) {
  MemoryFile* f = static_cast<MemoryFile*>(handle);
  return f->pos >= f->size;
}

// The format families a file may have for its extension.
enum class Container { Wav, Flac, Mp3 };

bool ContainerMatches(int format, Container want) {
  const int major = format & SF_FORMAT_TYPEMASK;
  switch (want) {
    case Container::Wav:
      return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
    case Container::Flac:
      return major == SF_FORMAT_FLAC;
    case Container::Mp3:
      return major == SF_FORMAT_MPEG;
  }
  return false;
}

// WAV, FLAC and MP3 through one reader; the WAV's first sampler loop with it.
bool DecodeWithSndfile(const std::vector<uint8_t>& bytes, DecodedMusic& m, Container want) {
  MemoryFile file{bytes.data(), int64_t(bytes.size())};
  SF_VIRTUAL_IO io = {VioLength, VioSeek, VioRead, VioWrite, VioTell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
  if (!sf) return false;
  if (!ContainerMatches(info.format, want) || info.channels < 1 || info.samplerate < 0) {
    sf_close(sf);
    return false;
  }
  m.rate = uint32_t(info.samplerate);
  ReserveFrames(m, info.frames > 0 ? uint64_t(info.frames) : 0, bytes.size());
  if (want == Container::Wav) {
    SF_INSTRUMENT inst{};
    if (sf_command(sf, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE && inst.loop_count > 0) {
      // The reader already gives the end as the sample after the loop.
      m.loop_start = inst.loops[0].start;
      m.loop_end = inst.loops[0].end;
      m.loop_source = "its smpl loop";
    }
  }
  // Read as floats and brought to 16 bits here: the library's own short
  // reads do not scale float files, which would come out nearly silent.
  std::vector<float> block(size_t(info.channels) * kBlockFrames);
  std::vector<int16_t> pcm(block.size());
  for (;;) {
    sf_count_t got = sf_readf_float(sf, block.data(), kBlockFrames);
    if (got <= 0) break;
    for (size_t i = 0; i < size_t(got) * size_t(info.channels); ++i) pcm[i] = FloatToPcm(block[i]);
    if (!AppendPcmFrames(m, pcm.data(), uint64_t(got), info.channels)) break;
  }
  sf_close(sf);
  return true;
}

void FlacMetadataCallback(DecodedMusic& m, const FLAC__StreamMetadata* block) {
  if (block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT) return;
  const FLAC__StreamMetadata_VorbisComment& vc = block->data.vorbis_comment;
  for (uint32_t i = 0; i < vc.num_comments; ++i) {
    const FLAC__StreamMetadata_VorbisComment_Entry& c = vc.comments[i];
    if (c.entry) ReadLoopTags(reinterpret_cast<const char*>(c.entry), c.length, m);
  }
}

// The loop tags of a FLAC stream's metadata; a stream whose metadata does not
// read has none.
void ReadFlacTags(const std::vector<uint8_t>& bytes, DecodedMusic& m) {
  FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
  if (!chain) return;
  MemoryFile file{bytes.data(), int64_t(bytes.size())};
  FLAC__IOCallbacks io{};
  io.read = FlacRead;
  io.seek = FlacSeek;
  io.tell = FlacTell;
  io.eof = FlacEof;
  if (FLAC__metadata_chain_read_with_callbacks(chain, &file, io)) {
    FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
    if (it) {
      FLAC__metadata_iterator_init(it, chain);
      do {
        const FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(it);
        if (block) FlacMetadataCallback(m, block);
      } while (FLAC__metadata_iterator_next(it));
      FLAC__metadata_iterator_delete(it);
    }
  }
  FLAC__metadata_chain_delete(chain);
}

uint32_t OggCrc(uint32_t crc, const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

std::string LowerExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = char(AsciiLower(uint8_t(c)));
  return ext;
}

MusicResult Failed(std::string text) { return {false, std::move(text)}; }

}  // namespace

bool AppendPcmFrames(DecodedMusic& m, const int16_t* pcm, uint64_t frames, int channels) {
  if (channels < 1 || m.over_limit) return false;
  if (m.frames_in == 0 && m.rate > kMaxRate) {
    m.resampling = true;
    m.ratio = double(m.rate) / double(kMaxRate);
  }
  const uint64_t limit = SampleLimit(m);
  std::vector<int16_t>& left = m.resampling ? m.window_left : m.left;
  std::vector<int16_t>& right = m.resampling ? m.window_right : m.right;
  // Without resampling nothing past the limit's first sample is kept.
  const uint64_t take = m.resampling ? frames : std::min(frames, limit + 1 - m.left.size());
  const size_t at = left.size();
  left.resize(at + size_t(take));
  right.resize(at + size_t(take));
  const size_t step = size_t(channels);
  const size_t second = channels >= 2 ? 1 : 0;
  for (size_t i = 0; i < take; ++i) {
    left[at + i] = pcm[i * step];
    right[at + i] = pcm[i * step + second];
  }
  m.frames_in += take;
  if (m.resampling ? !ResampleArrived(m) : m.left.size() > limit) {
    m.over_limit = true;
    return false;
  }
  return true;
}

void FinishPcmFrames(DecodedMusic& m) {
  if (m.rate <= kMaxRate) return;
  const double ratio = double(m.rate) / double(kMaxRate);
  if (m.resampling && !m.over_limit && m.frames_in > 0) {
    const uint64_t total = uint64_t(double(m.frames_in) / ratio);
    for (uint64_t k = m.next_out; k < total; ++k) {
      const double p = double(k) * ratio;
      const uint64_t j = uint64_t(p);
      m.left.push_back(Interpolated(m.window_left.data(), m.window_base, p, j, m.frames_in - 1));
      m.right.push_back(Interpolated(m.window_right.data(), m.window_base, p, j, m.frames_in - 1));
    }
    if (m.left.size() > total) {
      m.left.resize(size_t(total));
      m.right.resize(size_t(total));
    }
  }
  m.window_left = {};
  m.window_right = {};
  m.loop_start = ScaleLoopValue(m.loop_start, ratio);
  m.loop_end = ScaleLoopValue(m.loop_end, ratio);
  m.loop_length = ScaleLoopValue(m.loop_length, ratio);
  m.rate = kMaxRate;
}

void ReadLoopTags(const char* text, size_t length, DecodedMusic& m) {
  std::string tag(text, length);
  size_t eq = tag.find('=');
  if (eq == std::string::npos) return;
  std::string key = tag.substr(0, eq);
  for (char& c : key) c = char(AsciiLower(uint8_t(c)));
  int64_t* field = key == "loopstart"    ? &m.loop_start
                   : key == "looplength" ? &m.loop_length
                   : key == "loopend"    ? &m.loop_end
                                         : nullptr;
  if (!field) return;
  // strtoll: white space, a sign, digits; 0 without digits, the nearest
  // limit beyond the range.
  *field = std::strtoll(tag.c_str() + eq + 1, nullptr, 10);
  m.loop_source = "its loop tags";
}

bool DecodeWav(const std::vector<uint8_t>& bytes, DecodedMusic& m) {
  return DecodeWithSndfile(bytes, m, Container::Wav);
}

bool DecodeMp3(const std::vector<uint8_t>& bytes, DecodedMusic& m) {
  return DecodeWithSndfile(bytes, m, Container::Mp3);
}

bool DecodeFlac(const std::vector<uint8_t>& bytes, DecodedMusic& m) {
  ReadFlacTags(bytes, m);
  return DecodeWithSndfile(bytes, m, Container::Flac);
}

size_t OggIntactLength(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= 27) {
    const uint8_t* page = data + at;
    if (memcmp(page, "OggS", 4) != 0 || page[4] != 0) break;
    const size_t segments = page[26];
    if (size - at < 27 + segments) break;
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += page[27 + i];
    if (size - at < length) break;
    uint32_t stored = uint32_t(page[22]) | uint32_t(page[23]) << 8 | uint32_t(page[24]) << 16 |
                      uint32_t(page[25]) << 24;
    // The checksum is taken with its own four bytes as zeros.
    static const uint8_t kZeros[4] = {};
    uint32_t crc = OggCrc(OggCrc(OggCrc(0, page, 22), kZeros, 4), page + 26, length - 26);
    if (crc != stored) break;
    at += length;
  }
  return at;
}

bool DecodeOgg(const std::vector<uint8_t>& bytes, DecodedMusic& m) {
  // The decoder trusts what it is given: it sees only whole pages whose
  // checksums hold, so damaged or cut files end where the damage starts.
  const size_t usable = OggIntactLength(bytes.data(), bytes.size());
  if (usable == 0) return false;
  int error = 0;
  stb_vorbis* v = stb_vorbis_open_memory(bytes.data(), int(usable), &error, nullptr);
  if (!v) return false;
  stb_vorbis_info info = stb_vorbis_get_info(v);
  m.rate = info.sample_rate;
  ReserveFrames(m, stb_vorbis_stream_length_in_samples(v), usable);
  stb_vorbis_comment comments = stb_vorbis_get_comment(v);
  for (int i = 0; i < comments.comment_list_length; ++i) {
    if (comments.comment_list[i])
      ReadLoopTags(comments.comment_list[i], strlen(comments.comment_list[i]), m);
  }
  if (info.channels < 1) {
    stb_vorbis_close(v);
    return false;
  }
  std::vector<short> block(size_t(info.channels) * kBlockFrames);
  for (;;) {
    int got = stb_vorbis_get_samples_short_interleaved(v, info.channels, block.data(),
                                                       int(block.size()));
    if (got <= 0 || !AppendPcmFrames(m, block.data(), uint64_t(got), info.channels)) break;
  }
  stb_vorbis_close(v);
  return true;
}

int64_t SettleMusicLoop(DecodedMusic& m, bool game_loops) {
  const int64_t n = int64_t(m.left.size());
  if (m.loop_start >= 0) {
    const int64_t s = std::min(m.loop_start, n);
    int64_t e = n;
    if (m.loop_end > 0) {
      e = std::min(m.loop_end, n);
    } else if (m.loop_length > 0) {
      e = m.loop_length >= n - s ? n : s + m.loop_length;
    }
    if (e - s >= kMinLoopSamples) {
      // The loop must start on a frame: it starts early and the track ends
      // as early, so the loop keeps its length.
      const int64_t d = s % 14;
      m.left.resize(size_t(e - d));
      m.right.resize(size_t(e - d));
      return s - d;
    }
  }
  m.loop_source.clear();
  if (game_loops) {
    m.loop_source = "the whole track";
    return 0;
  }
  return -1;
}

std::string DecodeMusicBytes(const std::vector<uint8_t>& bytes, const std::string& ext,
                             DecodedMusic& m) {
  const bool decoded = ext == ".ogg"   ? DecodeOgg(bytes, m)
                       : ext == ".wav" ? DecodeWav(bytes, m)
                       : ext == ".mp3" ? DecodeMp3(bytes, m)
                                       : DecodeFlac(bytes, m);
  const std::string unreadable =
      "is not a " + (ext.empty() ? ext : ext.substr(1)) + " file this can read";
  if (!decoded || m.frames_in == 0) return unreadable;
  if (m.rate < kMinRate) return "has a sample rate below 8000 Hz";
  FinishPcmFrames(m);
  if (m.over_limit || m.left.size() > SampleLimit(m)) return "is longer than 30 minutes";
  // A header's rate far above the samples it holds resamples to nothing: no
  // track to serve, so the game's own plays.
  if (m.left.empty()) return unreadable;
  return "";
}

MusicResult ConvertMusicFile(const std::string& path, bool game_loops,
                             const std::string& cache_path) {
  DecodedMusic m;
  {
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path.c_str(), bytes, kMaxFileBytes) || bytes.empty())
      return Failed("could not be read");
    std::string failure = DecodeMusicBytes(bytes, LowerExtension(path), m);
    if (!failure.empty()) return Failed(failure);
  }
  const int64_t loop = SettleMusicLoop(m, game_loops);
  const uint32_t samples = uint32_t(m.left.size());
  AdpcmChannel channels[2];
  EncodeDspAdpcm(m.left, loop, channels[0]);
  EncodeDspAdpcm(m.right, loop, channels[1]);
  if (!WriteBcwav(cache_path, channels, m.rate, loop >= 0, loop >= 0 ? uint32_t(loop) : 0,
                  samples))
    return Failed("could not be written");
  char text[160];
  const double seconds = double(samples) / m.rate;
  if (loop < 0) {
    snprintf(text, sizeof text, "%u Hz, %.1f s, not looping (as the game's track)", m.rate,
             seconds);
  } else {
    snprintf(text, sizeof text, "%u Hz, %.1f s, looping %.1f-%.1f s (%s)", m.rate, seconds,
             double(loop) / m.rate, seconds, m.loop_source.c_str());
  }
  return {true, text};
}
