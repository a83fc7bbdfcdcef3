// WAV files written byte by byte and the tones in them, for the music tests
// and the fuzz seeds.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace musictest {

inline void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
}

// A 16-bit PCM WAV of interleaved samples; a smpl chunk when loop_start >= 0
// (loop_last is the loop's last sample, as the chunk stores it).
inline std::string WavBytes(uint32_t rate, int channels, const std::vector<int16_t>& pcm,
                            int64_t loop_start = -1, int64_t loop_last = -1) {
  std::string fmt, data, body = "WAVE";
  PutLe(fmt, 1, 2);
  PutLe(fmt, uint64_t(channels), 2);
  PutLe(fmt, rate, 4);
  PutLe(fmt, uint64_t(rate) * 2 * uint64_t(channels), 4);
  PutLe(fmt, uint64_t(2 * channels), 2);
  PutLe(fmt, 16, 2);
  for (int16_t v : pcm) PutLe(data, uint16_t(v), 2);
  body += "fmt ";
  PutLe(body, fmt.size(), 4);
  body += fmt + "data";
  PutLe(body, data.size(), 4);
  body += data;
  if (loop_start >= 0) {
    std::string smpl;
    uint32_t head[9] = {0, 0, 1000000000u / rate, 60, 0, 0, 0, 1, 0};
    for (uint32_t v : head) PutLe(smpl, v, 4);
    uint32_t loop[6] = {0, 0, uint32_t(loop_start), uint32_t(loop_last), 0, 0};
    for (uint32_t v : loop) PutLe(smpl, v, 4);
    body += "smpl";
    PutLe(body, smpl.size(), 4);
    body += smpl;
  }
  std::string out = "RIFF";
  PutLe(out, body.size(), 4);
  return out + body;
}

inline std::vector<int16_t> Tone(size_t frames, int channels, uint32_t rate, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<int16_t> v(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      double x = 12000 * std::sin(2 * M_PI * (220.0 * (c + 1)) * double(i) / rate);
      v[i * size_t(channels) + size_t(c)] = int16_t(std::lround(x) + int(rng() % 64) - 32);
    }
  }
  return v;
}

}  // namespace musictest
