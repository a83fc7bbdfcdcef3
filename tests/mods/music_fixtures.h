// Music files for the tests: WAV (with a sampler loop) written here, FLAC,
// Ogg Vorbis and MP3 made from it by the command-line encoders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child.h"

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

// Runs an encoder found on PATH; the test fails when it does not succeed.
inline void RunTool(const std::vector<std::string>& args) {
  qmtest::ChildCommand cmd;
  cmd.args = args;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + args[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      cmd.args[0] = candidate;
      break;
    }
    at = end + 1;
  }
  qmtest::ChildResult r = qmtest::run_child(cmd);
  ASSERT_EQ(r.exit_code, 0) << args[0] << " failed:\n" << r.output;
}

// name.wav written from pcm, then name.<ext> made from it.
inline std::string MakeWav(const std::string& path, uint32_t rate, int channels,
                           const std::vector<int16_t>& pcm, int64_t loop_start = -1,
                           int64_t loop_last = -1) {
  qmtest::write_file(path, WavBytes(rate, channels, pcm, loop_start, loop_last));
  return path;
}
inline std::string MakeFlac(const std::string& wav, const std::string& out,
                            const std::vector<std::string>& tags = {}) {
  std::vector<std::string> args = {"flac", "-s", "-f", "--channel-map=none", "-o", out};
  for (const std::string& t : tags) args.push_back("--tag=" + t);
  args.push_back(wav);
  RunTool(args);
  return out;
}
inline std::string MakeOgg(const std::string& wav, const std::string& out,
                           const std::vector<std::string>& tags = {}) {
  std::vector<std::string> args = {"oggenc", "-Q", "-q", "0", "-o", out};
  for (const std::string& t : tags) {
    args.push_back("-c");
    args.push_back(t);
  }
  args.push_back(wav);
  RunTool(args);
  return out;
}
inline std::string MakeMp3(const std::string& wav, const std::string& out) {
  RunTool({"lame", "--quiet", wav, out});
  return out;
}

}  // namespace musictest
