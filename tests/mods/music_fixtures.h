// Music files for the tests: WAV (with a sampler loop, wav_bytes.h), FLAC,
// Ogg Vorbis and MP3 made from it by the command-line encoders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/mods/wav_bytes.h"
#include "tests/support/child.h"

namespace musictest {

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
